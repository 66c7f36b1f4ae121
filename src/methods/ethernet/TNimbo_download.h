#pragma once

#include "methods/ethernet/TNimboDownloadEngine.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class RegistryStore;

// The form "Bin download (Ethernet)": the device's address, the state of the download, the file
// size, the restart countdown, a progress bar, "Start Download", "PING" and the close button, which
// reads "ABORT" while a download runs. The download itself is its engine's; the form is its view.
//
// Created once at program start and kept; the legacy download wizard shows it for a marked ".bin"
// file (startLegacyEthernetDownload below). The main window keeps the address between runs
// (section "NIMBOSET", value "IP": loadSettings / saveSettings) and re-enables its buttons when the
// form is closed (closed()).
class TNimbo_download : public QWidget, public TNimboView {
    Q_OBJECT
public:
    explicit TNimbo_download(QWidget* parent = nullptr, RegistryStore* registry = nullptr);
    ~TNimbo_download() override;

    TNimboDownloadEngine* engine() const { return m_engine; }

    // The image to send and the device's address (Edit1).
    QString downfilename;
    QString address() const;
    void setAddress(const QString& address);

    // The whole transfer to the address in the field; true when the device reported "F".
    bool Download(const QString& filename);
    // ICMP echo to `address` with sequence number `seq`: the reply text. Throws EQvtError.
    QString Ping(const QString& address, quint16 seq);

    // The address field's value kept by the main window ("NIMBOSET", "IP"; default "127.0.0.1").
    void loadSettings(RegistryStore& reg);
    void saveSettings(RegistryStore& reg) const;
    // Window position ("NimboDownPosSize", "NimboDownState", "NIMBO_SET\NimboDownDispMonitor").
    void SaveWindowPos();
    void RestoreWindowPos(const QWidget* mainWindow = nullptr);

    // Controls, as the form names them.
    QLabel* const Label3;        // "IP-Address"
    QLineEdit* const Edit1;      // the device's address
    QLabel* const Label1;        // state text
    QLabel* const Label2;        // file size
    QLabel* const Label4;        // countdown
    QProgressBar* const ProgressBar1;
    QPushButton* const Button1;  // "Start Download"
    QPushButton* const Button2;  // "PING"
    QPushButton* const Closebutton;

    quint16 pn = 1;  // sequence number of the next ping

    // --- TNimboView ---------------------------------------------------------------------------
    void setStateText(const QString& text) override;
    void setFileSizeText(const QString& text) override;
    void setCountdownText(const QString& text) override;
    void setProgressRange(int minimum, int maximum) override;
    void setProgress(int position) override;
    void setStartEnabled(bool on) override;
    void setCloseCaption(const QString& caption) override;
    void message(const QString& text) override;

signals:
    // The form was closed (FormClose): the main window enables its download and file buttons.
    void closed();
    // A download started with "Start Download" ended; true when the device reported "F".
    void downloadEnded(bool ok);

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void Button1Click();
    void Button2Click();
    void ClosebuttonClick();

    RegistryStore* m_reg;
    TNimboDownloadEngine* m_engine;
};

// The hand-over of the legacy download wizard (and of the download dispatch) for a marked ".bin"
// file: gives `window` the file, places it 30 pixels right of and 100 pixels below `mainWindow`'s
// top-left corner (when given) and shows it. With `runNow` (resume mode: unattended runs and the
// dispatch's resume) it takes `address` into the address field — the address already in the field
// when `address` is empty — and runs the download at once; the result is the download's (true: the
// device reported "F"). Without `runNow` the user starts it with "Start Download"; the result is
// false.
bool startLegacyEthernetDownload(TNimbo_download* window, const QString& file, const QString& address,
                                 const QWidget* mainWindow, bool runNow);
