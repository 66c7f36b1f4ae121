#pragma once

#include <QWidget>

class LanguageSelect;
class QLabel;
class QProgressBar;
class QPushButton;

// What the running transfer tells the progress window about itself when it steps.
struct TProgressTexts {
    QString tpsTransferText; // the TPS update's transfer text
    int tpsBlockCount = 0;   // the TPS update's number of blocks
    QString lpcTransferText; // the LPC session's current transfer text
};

// "Debugger": the progress window of the TPS and LPC transfers, driven by the main window with the
// progress messages the transfers send (core/ProgressMessages.h).
class TProgress : public QWidget {
    Q_OBJECT
public:
    explicit TProgress(QWidget* parent = nullptr);

    // Requested top-left corner; xpos = −1 asks for the fixed place (100, 100).
    int xpos = -1;
    int ypos = -1;
    void doPositioning();

    LanguageSelect* language = nullptr;

    // Applies one progress message (WM_PROGRESS_*); false for another message number.
    bool applyMessage(int msg, qint64 wParam, qint64 lParam, const TProgressTexts& texts = {});

    bool isMarquee() const;

    QLabel* lAction;
    QProgressBar* ProgressBar1;
    QPushButton* ButtonCancel;  // stops the transfer under way (cancelRequested)

signals:
    void cancelRequested();

private:
    QString translate(const QString& key) const;
    void stepIt();

    int m_step = 1;
};
