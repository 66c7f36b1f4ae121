#pragma once

#include "core/Pauses.h"
#include "core/TransferProgress.h"
#include "methods/ethernet/CiShellMatcher.h"
#include "platform/WinMessage.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

class QTcpSocket;
class TftpServer;
class QTimer;

// The session's own messages (to itself).
constexpr int WM_CI_NEXT_COMMAND = WM_USER + 100;   // $0464: send the next shell command
constexpr int WM_CI_FINISH = WM_USER + 101;         // $0465: all files handled
constexpr int WM_CI_RESTARTED = WM_USER + 102;      // $0466: the device has restarted
constexpr int WM_CI_DEVICE_ERROR = WM_USER + 106;   // $046A: the device reported an error

// What the shell session shows. The Ethernet window implements it with its view and buttons; every
// member has a default, so a test runs a session without a window.
class CiShellView {
public:
    virtual ~CiShellView() = default;
    // A line for the view; `level` 0 always, 5 detail, 10 more detail (the window filters).
    virtual void showLine(const QString& /*text*/, int /*level*/) {}
    virtual void showProgressMark() {}
    // Start and Close enabled again, Ping without Bootmode; the window may be closed.
    virtual void enableControls() {}
    virtual void setCloseEnabled(bool /*on*/) {}
};

// Limits and ports of a session. The defaults are what the devices use; the settings window's
// section "NIMBO_CI_SET" may change the ports ("ShellPort", "TftpPort") and the restart limit
// ("RestartLimit", seconds); tests on loopback shorten the waits.
struct CiShellSettings {
    quint16 shellPort = 23;
    int connectLimitMs = 5000;    // the TCP connection must be up by then
    int watchdogMs = 20000;       // Timer1: a session with nothing from the device for this long ends
    int restartLimitS = 120;      // the wait for the restarted device
    int pingTimeoutMs = 2000;
    int exitPauseMs = pauses::eth::exit.ms;       // after "exit" before the restart counts
    int execPauseMs = pauses::eth::exec.ms;       // after "blsc-exec" before the restart wait starts
    int restartPingPauseMs = pauses::eth::restartPing.ms;
};

// The device shell session of the common-interface Ethernet download, without widgets: from
// connectDevice on it checks the address, pings the device, opens the shell (a plain TCP
// connection, Latin-1, no Telnet negotiation), answers the shell's keywords with one command per
// file ("load" in the configuration firmware's Nexil shell, "blsc-add" in the boot loader's micro
// shell), finishes ("exit" / "blsc-exec") and waits for the restart.
//
// Every session started with beginRun() ends with exactly one sessionEnded(): true when the device
// restarted, false for every failure (address, ping, connection, device error, watchdog, a refused
// or incomplete file transfer, the restart limit, cancel()). The TFTP server that serves the files
// belongs to the window; its events come in through the tftp... functions, and each of them counts
// as life for the watchdog, so a large file fetched over TFTP does not look like a silent device.
class CiShellSession : public QObject {
    Q_OBJECT
public:
    explicit CiShellSession(CiShellView* view = nullptr, QObject* parent = nullptr);
    ~CiShellSession() override;

    void setView(CiShellView* view) { m_view = view ? view : &m_noView; }
    void setSettings(const CiShellSettings& s) { m_settings = s; }
    const CiShellSettings& settings() const { return m_settings; }

    // --- The run -----------------------------------------------------------------------------
    // The unpacked files (names in `zipOutPath`) the device is told to fetch, in this order.
    void setFiles(const QString& zipOutPath, const QStringList& files);
    QStringList filesToLoad;
    QString zipOutPath;
    // Where the fetched bytes of the run are reported (the download run's progress when one watches).
    TransferProgress* progress = &TransferProgress::none();
    int currentFileIndex = 0;
    // The PC's address the device fetches from. Empty: the local address of the shell connection
    // (the adapter that reaches the device, with its current address).
    QString adapterip;
    quint16 pn = 1;  // ICMP sequence number of the next ping

    // A session begins: exactly one sessionEnded() follows.
    void beginRun();
    bool runActive() const { return m_armed; }
    // Ends the session before the device was reached (an archive error, no device found): the text
    // is shown, the files deleted, the controls enabled, failure reported.
    void failRun(const QString& text);
    // The window is closed or the user gives up: the connection is closed and failure reported.
    void cancel();

    // Address check, ping, TCP connection to the shell; the rest follows the device's answers.
    void connectDevice(const QString& address);

    // An address as the device shell takes it: four decimal numbers of at most 255, not 0.0.0.0.
    static bool validAddress(const QString& address);

    // --- The TFTP server's events ------------------------------------------------------------
    // Takes the server's signals (emitted on its own thread, delivered here queued).
    void connectFileServer(TftpServer* server);
    void tftpActivity();
    void tftpReadRequest(const QString& peer, const QString& name, const QString& mode);
    void tftpWriteRefused(const QString& peer, const QString& name);
    // A host other than the device asked for a file: shown and logged, no sign of the device's life.
    void tftpPeerRefused(const QString& peer, const QString& name);
    void tftpTransferComplete(const QString& name, bool ok, qint64 bytes, const QString& error);
    void tftpException(const QString& text);

    // --- State, for the window and tests -----------------------------------------------------
    bool TelnetConnect = false;          // the connection is up
    bool TFTPError = false;              // the device reported an error or a time-out
    bool deviceRestart = false;          // the restart has been reported
    bool telentMessageReceived = false;  // life from the device since the last watchdog tick
    bool prog_success = false;           // the device reported success
    QString telnetempfang;               // the last text received from the shell
    CiShellMatcher::ShellKind shellKind() const { return m_matcher.kind(); }
    QString deviceAddress() const { return m_address; }
    // The text the last failed session ended with (without braces).
    QString lastError() const { return m_lastError; }

    // Deletes the run's files and their folder.
    void deleteTempFiles();

signals:
    void sessionEnded(bool restarted);
    // The command that makes the device restart ("exit", "blsc-exec") has gone out: whatever the
    // device says from now on comes from its restart.
    void restartCommanded();

protected:
    bool event(QEvent* e) override;

private:
    void show(const QString& text, int level = 0) { m_view->showLine(text, level); }
    static QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }
    void onConnected();
    void onSocketError();
    void onDisconnected();
    void onReadyRead();
    void onWatchdog();
    void nextCommand();
    void finish();
    void restarted();
    void deviceError();
    void sendCommand(const QByteArray& cmd);
    void fail(const QString& text);
    void endSession(bool ok);
    void closeSocket();
    bool waitForRestart();

    CiShellView m_noView;
    CiShellView* m_view;
    CiShellSettings m_settings;
    CiShellMatcher m_matcher;
    QPointer<QTcpSocket> m_socket;
    QTimer* m_timer1;        // the watchdog
    QTimer* m_connectLimit;
    QString m_address;
    QString m_lastError;
    bool m_armed = false;
    bool m_finishing = false;
    bool m_nextPending = false;  // a keyword asked for the next command before the shell's kind was known
    bool m_transferFailed = false;
    bool m_cancelled = false;
    QSet<QString> m_transferred; // files of the run fetched completely
    qint64 m_bytesFetched = 0;   // their bytes
};
