#pragma once

// The update dialog; part of libvelquin-widgets (CMake Velquin::widgets, pkg-config velquin-widgets).
#include <velquin/FirmwareUpdateEngine.h>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace Velquin {

// The update dialog "Updater" that shows a FirmwareUpdateEngine: in manual mode the user loads a
// file, starts and may cancel; in automatic mode it shows only the messages and the progress and
// closes by itself at the end.
class VELQUIN_EXPORT FirmwareUpdate : public QDialog {
    Q_OBJECT
public:
    // Lets the core library show this dialog from HOSTfunctions::UpdateFirmware and its
    // information box from InfoMenue (done when libvelquin-widgets is loaded).
    static void registerWithCore();
    explicit FirmwareUpdate(HOSTfunctions& HOST, QWidget* parent = nullptr);

    void SetFirmwareDateiName(const QString& name) { m_engine.SetFirmwareDateiName(name); }
    void SetFirmwareMenueMode(std::uint32_t mode) { m_engine.SetFirmwareMenueMode(mode); }
    std::int32_t GetFirmwareReturnCode() const { return m_engine.GetFirmwareReturnCode(); }
    void UpdateTimerTick() { m_engine.UpdateTimerTick(); }
    FirmwareUpdateEngine& engine() { return m_engine; }

    // Exposed for tests and for programs that drive the dialog.
    QPushButton* loadButton() const { return buttonLoadFirmwareDatei; }
    QPushButton* startButton() const { return buttonStartUpdate; }
    QPushButton* cancelButton() const { return buttonCancelUpdate; }
    QPushButton* closeButton() const { return button3Close; }
    QLabel* fileNameLabel() const { return label1; }
    QPlainTextEdit* messages() const { return textBoxUpdateStatus; }
    QString percentText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void MenueFirmwareUpdate_VisibleChanged();
    void buttonLoadFirmwareDatei_Click();
    void buttonStartUpdate_Click();
    void buttonCancelUpdate_Click();
    void buttonClose_Click();
    void showTexts();   // in the engine's language
    void layoutManual();
    void layoutAutomatic();

    FirmwareUpdateEngine& m_engine;
    QLabel* label1;
    QLineEdit* textBox1FirmwareDateiName;
    QPushButton* buttonLoadFirmwareDatei;
    QLabel* label2;
    QPlainTextEdit* textBoxUpdateStatus;
    QPushButton* buttonStartUpdate;
    QPushButton* buttonCancelUpdate;
    QLabel* label3;
    QLineEdit* textBoxProzentUpdate;
    QProgressBar* progressBarUpdate;
    QPushButton* button3Close;
};

} // namespace Velquin
