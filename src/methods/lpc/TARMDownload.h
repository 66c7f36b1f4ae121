#pragma once

#include "methods/lpc/LpcIspSession.h"
#include "methods/lpc/TFormSectorSelect.h"

#include <QWidget>

#include <functional>

class QAction;
class QPlainTextEdit;
class QPushButton;

// The LPC download window ("ARM Download"): shows the session's log and offers the buttons with
// which a service technician drives the ISP loader by hand - start the communication, start the
// transfer of the prepared image, read flash, erase sectors, check sectors for blank, ask for a
// signature or a CRC of a range. It owns the session (LpcIspSession) and is its view.
//
// "Start transfer" is enabled only while an image prepared for the part that answered in this
// session waits for it; the maintenance buttons only while the loader is synchronised and idle.
class TARMDownload : public QWidget, public LpcSessionView {
    Q_OBJECT
public:
    explicit TARMDownload(SerialLine* line, QWidget* parent = nullptr);
    ~TARMDownload() override;

    LpcIspSession* session;
    TFormSectorSelect* sectorSelect;
    QPlainTextEdit* SynMemo1;
    QPushButton* ButtonInit;
    QPushButton* ButtonStartTransfer;
    QPushButton* ButtonReadFlash;
    QPushButton* ButtonEraseFlash;
    QPushButton* ButtonBlankCheck;
    QPushButton* ButtonCalcSignature;
    QPushButton* ButtonCalcChecksum;
    QPushButton* ButtonClose;
    QAction* ActionHide;      // "Do not show this window again"
    QAction* ActionLogAll;    // "Log everything"

    // The main window's log level (read and set through these; a window on its own keeps one).
    std::function<int()> getLogLevel;
    std::function<void(int)> setLogLevel;
    // The main window's monitor view; by default the status log.
    std::function<void(const QString&)> monitor;

    int logLevel() const { return getLogLevel ? getLogLevel() : m_logLevel; }
    // The level of a window that has no getLogLevel.
    void useLogLevel(int level) { m_logLevel = level; }

    // The buttons.
    void onInitCommunication();
    void onStartTransfer();
    void onReadFlash();
    void onEraseFlash();
    void onBlankCheck();
    void onCalcSignature();
    void onCalcChecksum();
    void onClose();
    void updateButtons();
    // A download run's job holds the session: "Init communication" may not start it over.
    void setHeldByRun(bool on)
    {
        m_heldByRun = on;
        updateButtons();
    }

    // LpcSessionView
    void logLine(const QString& line, int level) override;
    void monitorText(const QString& text) override;
    void errorBox(const QString& text) override;
    void warningBox(const QString& text) override;
    DeviceMode askDeviceMode() override;
    void imagePrepared() override { updateButtons(); }
    void commandDone() override { updateButtons(); }
    void readData(const QByteArray& bytes) override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool m_heldByRun = false;
    // Shows the range dialog for a command and gives it the values; `refused` when it does not take them.
    void askAndRun(const TFormSectorSelect::Field& first, const TFormSectorSelect::Field& second, bool range,
                   const std::function<bool(quint32, quint32)>& command, const QString& refused);
    void askSectorsAndRun(bool (LpcIspSession::*command)(int, int));

    int m_logLevel = 10;
    quint32 m_readAddress = 0;
};
