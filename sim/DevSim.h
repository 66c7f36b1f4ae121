#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "src/platform/UniqueFd.h"

#include <deque>
#include <memory>
#include <vector>

class DeviceModel;
class QSocketNotifier;
class QTemporaryDir;
class QTimer;

// How a simulated device is set up.
struct DevSimOptions {
    QString model = QStringLiteral("gateway");
    QMap<QString, QString> config;  // model settings (see the models; e.g. deviceType, bootloader)
    QString linkPath;               // the stable port path; empty: "ttySIM" in a private temporary folder
    QString device;                 // attach to this serial device instead of opening a pseudo-terminal
    int baudRate = 0;               // the line rate; 0: follow what the host set on the port
    int bitsPerChar = 10;           // start bit, 8 data bits, stop bit
    bool pace = true;               // false: no line-rate emulation
    // A receive FIFO in front of the host, as a PC's UART has: what the device sends reaches the
    // host's terminal in groups of this many characters, or once the line has been quiet for four
    // character times. 0: each character the moment it has crossed the line.
    int hostFifo = 0;
    QString flashFile;              // initial flash contents
    bool trace = false;             // each transfer as a hex line on standard error
};

// A simulated device on a serial line. It opens a pseudo-terminal (the host connects to portPath())
// or attaches to a given serial device, carries the bytes of both directions at the line rate,
// injects faults on request and runs one device model at a time (DeviceModel.h).
//
// portPath() is a symbolic link to the pseudo-terminal's slave. A hang-up closes the terminal and
// removes the link, as when a USB adapter is pulled; comeBack() opens a new terminal and points the
// same link at it, so the host finds its port again under the same name.
//
// Not thread-safe: use it on the thread it lives on. Tests that run it on its own thread go
// through DevSimThread (DevSimThread.h).
class DevSim : public QObject {
    Q_OBJECT
public:
    enum Direction { ToDevice = 0, ToHost = 1 };
    // Drop, Corrupt and Delay act on one byte. The others start at a byte and last: HangUp pulls the
    // port at that byte (back after `ms` when >= 0); from that byte on a Silent device neither
    // hears nor says anything and a Garbage device answers with bytes of noise, for `ms` (-1: until
    // clearFaults()).
    enum FaultKind { Drop, Corrupt, Delay, HangUp, Silent, Garbage };

    using Options = DevSimOptions;

    explicit DevSim(const Options& options = Options(), QObject* parent = nullptr);
    ~DevSim() override;

    bool start(QString* error = nullptr);
    void stop();

    QString portPath() const;           // where the host connects (stable across hang-ups)
    QString slavePath() const;          // the current pseudo-terminal slave (or the attached device)
    bool lineUp() const { return m_fd.valid(); }

    // --- The line ----------------------------------------------------------------------------
    void send(const QByteArray& bytes); // device → host, paced at the line rate
    int lineRate() const;               // the rate the line runs at now
    qint64 charNs() const;              // one character's time on the line now (0 without pacing)
    int hostBaudRate() const;           // what the host set on the pseudo-terminal (0 when unknown)
    // The rate the device listens at; 0 follows the host. When both are known and differ, every
    // byte arrives garbled in both directions, as on a real line.
    void setDeviceBaudRate(int baud) { m_deviceBaud = baud; }
    int deviceBaudRate() const { return m_deviceBaud; }
    bool txIdle() const { return m_tx.empty(); }
    bool rxIdle() const { return m_rx.empty(); }

    // --- Faults ------------------------------------------------------------------------------
    // The nth byte (1 = the next one) in the direction from now on is dropped, corrupted (XOR
    // `mask`) or delayed by `delayMs` (the line stands still, later bytes follow it); for the
    // lasting kinds `delayMs` is their time (see FaultKind).
    void addFault(Direction dir, FaultKind kind, int nth, int delayMs = 0, quint8 mask = 0x55);
    void clearFaults();
    bool silent() const;               // a Silent (or pending HangUp) fault holds the line now
    bool answersGarbage() const;
    // Nothing moves on the line for `ms` (-1: until resume()); bytes wait, none is lost.
    void stall(int ms);
    void resume();
    bool stalled() const { return m_stalled; }
    // The line goes away: the terminal is closed and the port path removed; bytes on the way are
    // lost. With `comeBackAfterMs` >= 0 the port returns by itself after that time.
    void hangUp(int comeBackAfterMs = -1);
    bool comeBack(QString* error = nullptr);

    // --- The device --------------------------------------------------------------------------
    QByteArray& flash() { return m_flash; }
    const QByteArray& flash() const { return m_flash; }
    // Sets the flash size; new bytes get `fill` (erased flash reads 0xFF).
    void resizeFlash(int size, char fill = char(0xFF));
    bool dumpFlash(const QString& path, QString* error = nullptr) const;

    DeviceModel* model() const;
    QString modelName() const { return m_modelName; }
    // Hands the line to another model (e.g. the gateway to its bootloader). Safe from inside the
    // current model's received(): the old model is deleted later.
    bool switchModel(const QString& name, const QString& reason = QString());
    void restartDevice();

    const QMap<QString, QString>& config() const { return m_options.config; }
    QString configValue(const QString& key, const QString& def = QString()) const;
    void setConfigValue(const QString& key, const QString& value) { m_options.config[key] = value; }
    const Options& options() const { return m_options; }

    // --- What crossed the line (after faults) -------------------------------------------------
    const QByteArray& receivedBytes() const { return m_receivedLog; }  // host → device, as the model saw it
    const QByteArray& sentBytes() const { return m_sentLog; }          // device → host, as written to the line
    void clearLogs();
    qint64 byteCount(Direction dir) const { return m_count[dir]; }
    // The time the line carried characters in `dir`: each character's frame at the rate in force
    // when it crossed (the lower bound of any transfer over this line), in ns.
    qint64 wireNs(Direction dir) const { return m_wireNs[dir]; }
    // From the start of the first character on the line (either way) to the end of the last one,
    // in ns; 0 before the first.
    qint64 activeSpanNs() const { return m_lastEndNs - m_firstStartNs; }
    // The part of that span in which the line stood still for 50 ms or more at a time (a side
    // waiting on purpose rather than answering), in ns.
    qint64 pausedNs() const { return m_pausedNs; }

signals:
    void bytesReceived(const QByteArray& bytes);  // after the model got them
    void modelChanged(const QString& name);
    void lineWentDown();
    void lineCameUp();

private:
    struct Fault {
        FaultKind kind;
        qint64 index;  // byte count at which it applies
        int delayMs;
        quint8 mask;
    };
    struct Pending {
        char byte;
        qint64 earliestNs;     // its frame does not start before this
        bool checked = false;  // faults applied
        bool keep = true;      // false: dropped on the line
        qint64 queuedNs = 0;   // when it was handed to the line
    };

    bool openLine(QString* error);
    void closeLine();
    bool pointLink(QString* error);
    void onReadable();
    void onWritable();
    void pump();
    void pumpOnce();
    void handOnFifo();
    QByteArray drain(std::deque<Pending>& queue, qint64& lineFree, Direction dir);
    // Wakes the simulator's thread at `dueNs` (CLOCK_MONOTONIC) to release the next character.
    void schedule(qint64 dueNs);
    void onPaceTimer();
    void disarmPaceTimer();
    static qint64 nowNs();
    bool garbled() const;
    // Applies the faults of `dir` to the next byte; false when it is dropped.
    bool applyFault(Direction dir, char& byte, qint64& delayNs, qint64 queuedNs);
    bool lastingFaultNext(Direction dir) const;
    void writeOut();
    void trace(const char* dir, const QByteArray& bytes) const;

    Options m_options;
    UniqueFd m_fd;         // pseudo-terminal master or the attached device
    UniqueFd m_slaveHold;  // the slave kept open, so the master never sees a hang-up of its own
    QString m_slavePath;
    QString m_linkPath;
    std::unique_ptr<QTemporaryDir> m_tempDir;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    // The line's clock: a timerfd on CLOCK_MONOTONIC, armed for the end of the next character's
    // frame, so each character is released at its own time rather than on a millisecond tick.
    UniqueFd m_paceFd;
    QSocketNotifier* m_paceNotifier = nullptr;
    qint64 m_paceArmedNs = 0;  // when the timer fires next (0: disarmed)
    QTimer* m_stallTimer;
    QTimer* m_comeBackTimer;

    std::deque<Pending> m_rx;  // host → device, waiting for their time
    std::deque<Pending> m_tx;  // device → host
    qint64 m_rxFree = 0;       // when the line is free for the next byte (ns)
    qint64 m_txFree = 0;
    QByteArray m_outBuffer;    // on the wire, not yet taken by the terminal
    QByteArray m_fifo;         // crossed the line, held in the host's receive FIFO (hostFifo)
    std::vector<Fault> m_faults[2];
    qint64 m_count[2] = {0, 0};
    qint64 m_wireNs[2] = {0, 0};
    qint64 m_firstStartNs = 0, m_lastEndNs = 0;
    qint64 m_pausedNs = 0;
    bool m_stalled = false;
    bool m_hangUpPending = false;  // a HangUp fault struck; the line goes as soon as the pump is out
    qint64 m_silentUntilNs = 0;    // Silent: until then (-1: for good)
    qint64 m_garbageUntilNs = 0;   // Garbage: until then (-1: for good)
    qint64 m_silentSinceNs = 0;    // what the device sent before these moments still goes out as sent
    qint64 m_garbageSinceNs = 0;
    qint64 m_hangUpSinceNs = 0;
    quint32 m_noise = 0x2545F491;  // the garbage bytes (the same run after run)
    bool m_pumping = false;
    bool m_pumpAgain = false;
    int m_deviceBaud = 0;

    QByteArray m_flash;
    QPointer<DeviceModel> m_model;
    QString m_modelName;
    QByteArray m_receivedLog, m_sentLog;
};
