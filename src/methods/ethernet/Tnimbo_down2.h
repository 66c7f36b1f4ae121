#pragma once

#include "methods/ethernet/CiShellSession.h"

#include <QWidget>

#include <functional>
#include <memory>

class PcapLibrary;

class LanguageSelect;
class QAction;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class RegistryStore;
class TftpServer;
class DeviceScanControl;

// The form "Load file download (Ethernet)": the download of a load file (".zip" / ".ldz") into a
// device with the common network interface. The archive is unpacked into the private temporary
// folder's "QVT/zout", the form's own TFTP server serves those files (and only the current run's),
// and the shell session (CiShellSession) tells the device over its shell to fetch them. The view
// shows what happens: failures in braces (red), successes in double quotes (green).
//
// In configuration mode the device's address is typed in; in boot mode (Bootmode checked) the
// device has none and is found by the network scan (DeviceScanControl), which also gives it its
// link-local address.
//
// Created once at program start and kept. The legacy download wizard hands a load file over with
// handOver(); a package entry of the common-interface method runs through the same Start. The form
// reports the end of every started download once (downloadEnded), and its own closing (closed).
class Tnimbo_down2 : public QWidget, public CiShellView {
    Q_OBJECT
public:
    // `captureLibrary`: the packet capture library of the scan (null: the program's).
    explicit Tnimbo_down2(QWidget* parent = nullptr, RegistryStore* registry = nullptr, const PcapLibrary* captureLibrary = nullptr);
    ~Tnimbo_down2() override;

    CiShellSession* session() const { return m_session; }
    TftpServer* server() const { return IdTrivialFTPServer1.get(); }

    // --- Fields --------------------------------------------------------------------------------
    QString firmwarefilename;  // the archive to load
    bool autoStart = false;    // unattended run: the end is reported to the main window
    bool firststart = true;
    bool closedownloading = true;  // the form may be closed now
    QString zipOutPath;        // the unpack folder
    QString TFTPPath;          // the folder the server serves
    LanguageSelect* language = nullptr;

    // --- Controls ------------------------------------------------------------------------------
    QLineEdit* const EditIpAdress;
    QCheckBox* const CheckBox1;   // "Bootmode"
    QPushButton* const Button1;   // "Start"
    QPushButton* const Button3;   // "Ping"
    QPushButton* const Button2;   // "Close"
    QPushButton* const ButtonResetNetworkSettings;
    QPlainTextEdit* const Memo1;
    QAction* const actSnapToMain;
    QAction* const actSetLoglevel;  // "Debug output on" (Ctrl+L)
    QAction* const actClearView;

    // --- Hooks the program sets ----------------------------------------------------------------
    std::function<int()> getLogLevel;          // the main window's log level
    std::function<void(int)> setLogLevel;
    std::function<bool()> productionMode;      // the main window's KestrovaVersion
    std::function<void()> portToMain;          // the serial port's handler back to the main window
    std::function<void()> resetNetworkSettings; // the download options' network defaults emptied and saved
    std::function<void(const QString& page)> showHelpTopic; // opens a page of the help (its file name)
    const QWidget* mainWindow = nullptr;

    // The network side: the packet library check and the adapters at the first activation, the
    // adapter for a typed address, and in boot mode the scan and gleaning (or the stored device in
    // production mode). Its settings hooks (the stored device) are the program's to set.
    DeviceScanControl* scanControl() const { return m_scan; }

    // The scan found the device: `address` is its (link-local) address, `adapterIp` ours.
    void deviceFound(const QString& address, const QString& adapterIp);
    // The scan ended without a device (aborted, or an error already shown).
    void deviceScanEnded(const QString& text);

    // --- Operations ----------------------------------------------------------------------------
    // The legacy wizard's hand-over of a load file: sets the file; with `runNow` (automatic runs and
    // resume) Bootmode is checked when the address field is empty and unchecked otherwise, the form
    // shown and Start pressed; otherwise it is only shown.
    void handOver(const QString& file, bool runNow, bool automatic);
    void Button1Click();  // Start
    void Button3Click();  // Ping
    void Button2Click();  // Close
    void CheckBox1Click();
    void EditIpAdressExit();
    void ButtonResetNetworkSettingsClick();
    void actSnapToMainExecute();
    void actSetLoglevelExecute();
    void actClearViewExecute();

    QString address() const;
    void setAddress(const QString& address);
    bool bootmode() const;
    void setBootmode(bool on);
    // "NIMBO_CI_SET": "ShellPort", "TftpPort", "TftpAnyPeer", "RestartLimit" (and the session's
    // other limits).
    void readSessionSettings();
    quint16 tftpPort() const { return m_tftpPort; }
    // Starts the TFTP server unless it runs; false with the reason (in braces). With the device's
    // address it serves that host only (unless "TftpAnyPeer") and listens on `adapterIp`, or on
    // the address toward the device; without one it serves nobody yet.
    bool activateServer(QString* errorText = nullptr, const QString& device = {}, const QString& adapterIp = {});

    void SaveWindowPos();
    void RestoreWindowPos(const QWidget* mainWindow = nullptr);

    // --- CiShellView ---------------------------------------------------------------------------
    void showLine(const QString& text, int level) override;
    void showProgressMark() override;
    void enableControls() override;
    void setCloseEnabled(bool on) override;

signals:
    // The started download ended: true when the device restarted.
    void downloadEnded(bool restarted);
    // The device was told to restart; downloadEnded() follows once the restart counts.
    void deviceRestarting();
    // The form was closed.
    void closed();

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormActivate();
    void connectDevice();
    // The adapter address for the typed address; "" when no adapter's network holds it (then the
    // shell connection's own local address is the one the device fetches from).
    QString chooseAdapter(bool tellUser);
    QString tr(const QString& key) const;
    int logLevel() const { return getLogLevel ? getLogLevel() : 0; }

    RegistryStore* m_reg;
    std::unique_ptr<TftpServer> IdTrivialFTPServer1;
    CiShellSession* m_session;
    DeviceScanControl* m_scan;
    quint16 m_tftpPort = 69;
    bool m_tftpAnyPeer = false;
    bool m_scanning = false;
};
