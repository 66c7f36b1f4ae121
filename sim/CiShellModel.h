#pragma once

#include "DeviceModel.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;

// How a simulated device with the common network interface is set up (CiShellDevice below).
struct CiShellOptions {
    enum class Mode { Boot, Config };

    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 listenPort = 23;        // the shell's TCP port; 0 takes a free one (see shellPort())
    Mode mode = Mode::Config;
    quint16 tftpPort = 69;          // the PC's TFTP server port the device fetches from
    int blksize = 0;                // 0: plain 512-byte blocks; else the device asks for this block size
    int tftpTimeoutMs = 1000;       // the device's wait for each DATA before it acknowledges again
    int tftpRetries = 5;
    int rebootMs = 500;             // how long the device is away after "exit" / "blsc-exec"

    // --- Faults --------------------------------------------------------------------------------
    QList<int> splitAt;             // the reply stream is cut after these byte counts (the rest follows 50 ms later)
    bool noPrompt = false;          // the banner comes without its prompt, and the shell hangs
    int silentAfter = 0;            // command k (1-based) gets no answer, nor anything after it
    int closeAfter = 0;             // command k closes the connection unanswered
    int errorOn = 0;                // command k is answered with a device error text
    int dropData = 0;               // the Nth DATA packet that reaches the device is lost
    int dropAck = 0;                // the Nth ACK of the device is lost
    int duplicateAck = 0;           // the Nth ACK of the device is sent twice
    int duplicateData = 0;          // the Nth DATA packet reaches the device twice (it acknowledges both)
    int ackDelayMs = 0;             // every ACK leaves this late (a slow device: a long, silent fetch)
    int corruptAck = 0;             // the Nth ACK of the device leaves with a changed block number
    int stallOn = 0;                // command k is taken in only after stallMs, with nothing said meanwhile
    int stallMs = 0;                //   (dropped when its shell has gone by then)
    int noiseFrom = 0;              // from command k on every reply is noise of the same length
    QString hostileName;            // fetched in place of the file of command `hostileOn`
    int hostileOn = 0;
};

// A device with the common network interface, its shell on a TCP port and its TFTP client, without
// the serial line: the simulator's model "ci-shell" runs it on loopback, and a network namespace
// test hosts it on port 23 of the namespace's address.
//
// Boot mode: the micro shell ("Welcome to the micro shell", prompt "micro shell> ");
//   blsc-add IP "name"   puts name into the boot script: "name added to script"
//   blsc-exec IP         "Executing script", closes the shell, fetches every listed file from IP's
//                        TFTP server and reboots
// Configuration mode: the firmware shell ("Welcome to Nexil", prompt "Nexil> ");
//   load IP name         fetches name from IP's TFTP server: "name download successful", or
//                        "load: error ..." when the server refused it or stopped answering
//   exit                 "Bye", closes the shell and reboots
// Anything else: "Error: unknown command". A reboot takes the shell away for `rebootMs`; the
// reboot callback runs first (a namespace host takes the address away meanwhile).
//
// Lives on the thread that created it; not thread-safe.
class CiShellDevice : public QObject {
    Q_OBJECT
public:
    explicit CiShellDevice(const CiShellOptions& options, QObject* parent = nullptr);
    ~CiShellDevice() override;

    bool start(QString* error = nullptr);
    quint16 shellPort() const;
    const CiShellOptions& options() const { return m_options; }
    // The faults may change between shell sessions (the device "repaired" for the next run).
    CiShellOptions& faults() { return m_options; }

    // Called when the device reboots (down = true) and when its shell is back (down = false).
    std::function<void(bool down)> onReboot;

    // --- What arrived, for tests and the simulator's report -------------------------------------
    QStringList commands() const { return m_commands; }            // command lines, without CR LF
    QMap<QString, QByteArray> files() const { return m_files; }     // fetched files by the name asked for
    QStringList fetchOrder() const { return m_fetchOrder; }         // names fetched, in order
    QStringList tftpErrors() const { return m_tftpErrors; }         // "name: code text" of refused fetches
    QStringList script() const { return m_script; }                 // the boot script (micro shell)
    int reboots() const { return m_reboots; }
    int connections() const { return m_connections; }
    int dataPackets() const { return m_dataPackets; }
    int acksSent() const { return m_acksSent; }

private:
    struct Fetch {
        QString name;         // the name asked for
        QHostAddress server;
        bool reply = true;    // answer on the shell when done
    };

    void onNewConnection();
    void onShellData();
    void onShellGone();
    void command(const QByteArray& line);
    void perform(const QByteArray& line, int k);
    void reply(const QByteArray& text);
    void writeOut();
    void prompt();
    void closeShell();
    void reboot();
    QByteArray banner() const;
    QByteArray promptText() const;

    // The TFTP client (RFC 1350 with the blksize option of RFC 2348).
    void startFetch(const Fetch& f);
    void fetchNext();
    void onTftpData();
    void onTftpTimeout();
    void sendAck(quint16 block);
    void fetchDone(bool ok, const QString& error);

    CiShellOptions m_options;
    QTcpServer* m_server;
    QPointer<QTcpSocket> m_shell;
    QUdpSocket* m_udp = nullptr;
    QTimer* m_splitTimer;
    QTimer* m_tftpTimer;
    QTimer* m_rebootTimer;
    quint16 m_port = 0;

    QByteArray m_lineBuffer;
    QByteArray m_pending;     // reply bytes held back behind a split
    bool m_holding = false;
    qint64 m_sentTotal = 0;
    int m_commandCount = 0;
    bool m_silent = false;
    bool m_rebooting = false;
    quint32 m_noise = 0x2545F491u;

    // The running fetch.
    QList<Fetch> m_queue;
    Fetch m_fetch;
    bool m_fetching = false;
    QByteArray m_received;
    quint16 m_expectedBlock = 1;
    quint16 m_serverPort = 0;   // the server's transfer port (0: not yet known)
    int m_blockSize = 512;
    int m_tries = 0;
    QByteArray m_lastSent;      // RRQ or the last ACK, sent again on a time-out
    bool m_rebootAfterFetches = false;

    QStringList m_commands, m_fetchOrder, m_tftpErrors, m_script;
    QMap<QString, QByteArray> m_files;
    int m_reboots = 0;
    int m_connections = 0;
    int m_dataPackets = 0;
    int m_acksSent = 0;
};

// The simulator's model "ci-shell": a CiShellDevice set up from the model settings, reporting what
// arrived on standard error. Settings: listen (address:port, 127.0.0.1:2323), mode (boot | config),
// tftpPort (69), blksize, rebootMs, and the faults of CiShellOptions by the same names (splitAt as a
// comma-separated list, hostileName with hostileOn).
class CiShellModel : public DeviceModel {
    Q_OBJECT
public:
    explicit CiShellModel(DevSim* sim);
    ~CiShellModel() override;

    void start(const QString& reason) override;
    void received(const QByteArray&) override {}
    void restart() override {}

    CiShellDevice* device() const { return m_device; }
    static CiShellOptions optionsFrom(const std::function<QString(const QString&, const QString&)>& setting, QString* error);

private:
    CiShellDevice* m_device = nullptr;
};
