#pragma once

#include "methods/lpc/IspReply.h"
#include "methods/lpc/LpcImage.h"
#include "methods/lpc/LpcMessages.h"
#include "methods/lpc/LpcUu.h"
#include "package/PackageTypes.h"
#include "platform/QvtError.h"
#include "serial/SerialLine.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>

class LanguageSelect;
class LpcMaintenance;
class QTimer;
struct LpcSyncStep;

// A synchronisation step got another answer than the loader's (the text says which step).
class EArmCommunicationError : public EQvtError {
public:
    EArmCommunicationError(const QString& text, int code = 0) : EQvtError(text), errorCode(code) {}
    int errorCode;
};

// What the ISP session shows and asks. The LPC download window implements it; every method has a
// default, so a test drives the session without any window.
class LpcSessionView {
public:
    virtual ~LpcSessionView() = default;

    // A log line of the session; the window shows it when the log level is at least `level`.
    virtual void logLine(const QString& /*line*/, int /*level*/) {}
    // The main window's monitor view (error texts, the finish lines).
    virtual void monitorText(const QString& /*text*/) {}
    // A box titled "ERROR" (some error codes show one besides the monitor text).
    virtual void errorBox(const QString& /*text*/) {}
    // A warning box titled "ARM download" ("Device not responding.").
    virtual void warningBox(const QString& /*text*/) {}
    // The device did not answer the detection: "Bootmode", "Configmode" or cancel.
    enum DeviceMode { modeCancel, modeBoot, modeConfig };
    virtual DeviceMode askDeviceMode() { return modeCancel; }
    // An image was prepared for the part that answered in this session; the transfer waits for
    // startTransfer() when the session holds it.
    virtual void imagePrepared() {}
    // A maintenance command ended (the session is ready for the next one).
    virtual void commandDone() {}
    // Data of a read (R) as it arrives.
    virtual void readData(const QByteArray& /*bytes*/) {}
};

// One firmware download into an NXP LPC ARM controller through its ISP loader, without a window:
// the device's firmware is asked to hand over to the loader (or the device was started in boot
// mode), the session synchronises, turns the echo off, unlocks, reads the part id, picks the
// package file for that part and writes it block by block - 4 KiB of UU lines through the RAM
// buffer at 0x10000200 (UU path) or 32 KiB raw blocks through 0x20000000 checked with CRC-32
// (binary path) - and finally sends "T" to start the new image. The flash maintenance commands
// (read, erase, blank check, signature, checksum) run on the same synchronised session.
//
// It is a state machine driven by the line's data handler and one reply timer: nothing inside the
// handler waits. Every state that waits for a reply has a time-out counted from the end of the
// last write (the write's time on the line at the current rate plus replyTimeoutMs). Every end of
// a started session - success, a device error, silence, a refused file, an exception - is posted
// to `caller` exactly once as WM_LPC_ENDED (LpcMessages.h).
class LpcIspSession : public QObject {
    Q_OBJECT
public:
    // State numbers as the log and the maintenance window name them.
    enum State {
        INIT_SYNCHRONIZE = 100, SYNCHRONIZED = 101, SET_BAUDRATE = 102, ECHO_OFF = 103, UNLOCK = 104,
        INIT_SYNC_READY = 105, TRANSFER = 106, WRITE_DATA = 107, READ_DATA = 108, ERASE = 109,
        COPY_TO_FLASH = 110, WRITE_PREPARE = 111, TRANSFER_READY = 112, FINISHED = 113,
        SECTOR_PREPARE = 115, SECTOR_ERASE = 116, TRANSFER_BINARY_DATA = 118, READ_CHECKSUM = 122,
        STOP_ON_ERROR = 199, DETECT_DEVICE_MODE = 200, DETECT_DEVICE_KONFIG = 201, DETECT_DEVICE_BOOT = 202,
        DETECT_DEVICE_KONFIG_CONFIRM = 203, READ_PART_ID = 301, PREPARE_IMAGE = 302, ISP_READY = 303,
        BOOT = 304, BLANK_CHECK = 305, READ_SIGNATURE = 306, IDLE = 0,
    };
    static QString stateName(int state);
    // A command line without its line end: the letter and its decimal arguments, blank-separated.
    static QByteArray commandText(const char* letter, std::initializer_list<qint64> args);

    static constexpr quint32 kUuRam = 0x10000200u;
    static constexpr quint32 kBinaryRam = 0x20000000u;
    static constexpr int kUuBlock = 4096;
    static constexpr int kBinaryBlock = 32768;
    static constexpr int kMaxRetries = 5;  // a sixth RESEND or wrong CRC fails the block

    explicit LpcIspSession(SerialLine* line, LpcSessionView* view = nullptr, QObject* parent = nullptr);
    ~LpcIspSession() override;

    // --- Set up before start() -----------------------------------------------------------------
    QPointer<QObject> caller;         // receives the reports
    LanguageSelect* language = nullptr;
    QStringList syncstrings;          // accepted answers ("Synchronized", "<rate>OK", "A00", "0", "OK", ...)
    QStringList baudrates;            // rates to try, in order
    int productionBaudrate = 0;       // > 0: production or test-adapter mode uses this rate
    QVector<TDownlaodFileInfo>* files = nullptr;  // the package's entries (a single file is one entry)
    QString converter = QStringLiteral("srec_cat");
    bool holdForStartButton = false;  // after the image is prepared, wait for startTransfer()
    int replyTimeoutMs = 5000;        // silence after the end of a write that ends the session
    int detectTimeoutMs = 12000;      // silence of the firmware before the device mode is asked
    int logLevelOfCommands = 10;

    // Starts a session: borrows the line (installs the data handler), opens it when closed and
    // begins with the firmware's hand-over (bootMode false) or with the synchronisation (the device
    // runs its ISP loader already). Returns false when nothing could be started; a report is
    // posted in every case.
    bool start(bool bootMode);
    // Back to the state before a session: no reply, no part, no image, counters 0.
    void resetState();
    // "Start transfer": only when an image was prepared for the part that answered in this
    // session and nothing has been written yet; false (and nothing sent) otherwise.
    bool startTransfer();
    bool canStartTransfer() const;
    // Ends the session as cancelled (wParam lpcFailed, "Download cancelled"). Nothing after it.
    void abort(const QString& reason = QString());
    // The user closed the window: the report is lpcClosed.
    void close();

    // Flash maintenance on a synchronised session (ISP_READY); false when it is not ready or
    // the values are out of range (nothing is sent then).
    bool readFlash(quint32 start, quint32 count);
    bool eraseSectors(int first, int last);
    bool blankCheck(int first, int last);
    bool calcSignature(quint32 start, quint32 count);  // start 99: the whole flash ("Z")
    bool calcChecksum(quint32 start, quint32 count);

    // --- What the session knows ---------------------------------------------------------------
    int state() const { return m_state; }
    bool running() const { return m_started && !m_ended; }
    bool ended() const { return m_ended; }
    // Counts the sessions started; WM_LPC_ENDED carries it in lParam, so that the report of an
    // earlier session is told from the one under way.
    int runNumber() const { return m_runNumber; }
    std::optional<LpcPart> part() const { return m_part; }
    // The controller's RAM buffer: 0x10000200 (UU path) or 0x20000000 (binary path); 0 before the part is known.
    quint32 currentRamStartAddress() const { return m_part ? m_part->ramAddress : 0; }
    // The current UU block: the text lines of group `index` (empty past the last) and its checksum,
    // the whole sum of the group's raw bytes.
    QList<QByteArray> getBlock(int index) const;
    quint32 getChecksumforBlock(int index) const;
    const QByteArray& image() const { return m_image; }
    // Bytes of the image sent so far; whether the image transfer has begun (after synchronising).
    qint64 transferPosition() const { return std::min<qint64>(m_position, m_image.size()); }
    bool transferStarted() const { return m_progressSteps > 0; }
    QString imageFile() const { return m_imageFile; }
    QString lastError;                // why the session failed
    QString lpcTransferMessage;       // the progress window's action text
    QString answer() const { return m_reply.answer(); }
    QString lastCommand;
    int baudrate = 0;
    int currentFlashBlock = 0;        // sector being written
    int currentFlashBlockOffset = 0;  // 4 KiB part inside a 32 KiB sector
    int resendCount = 0;              // retries of the current group or block
    qint64 bytesSent = 0;
    QByteArray lastRead;              // the data of the last read command
    quint32 lastChecksum = 0;         // the CRC the last S command reported

signals:
    void stateChanged(int state);
    void sessionEnded(int how);

private:
    void DoCOMTriggerAvail();
    void handleReply();
    void handleDetection();
    void handleSync(const LpcSyncStep& step);
    void handleUu();
    void handleBinary();
    void onReplyTimeout();
    // Runs a step outside the data handler; an exception ends the session with its text.
    void guarded(void (LpcIspSession::*step)());

    void begin(bool bootMode);
    void detectStep();
    void synchronize();
    void partIdRead(quint32 id);
    void prepareImage();
    bool selectFile(QString* file, QString* why);
    void nextBlock();
    void sendGroup();
    void sectorSequence(bool erase);
    void copyNext();
    void afterCopy();
    void sendBinaryBlock();
    void checkRamCrc(quint32 crc);
    void checkFlashCrc(quint32 crc);
    void finishDownload();
    void completeFinish();

    void setState(int s);
    void command(const QByteArray& text, int level = -1);
    void sendRaw(const QByteArray& bytes);
    // The reply timer: the time the last write needs on the line plus `ms` (replyTimeoutMs by default).
    void expectReply(int ms = -1);
    int lineTimeMs(qint64 bytes) const;
    void deviceError(int code);
    void fail(const QString& text);
    void end(int how, const QString& error);
    void progress(int msg, qint64 wParam = 0);
    void log(const QString& line, int level = 10);
    QString translate(const QString& key) const;
    bool accepted(const QString& reply) const;
    bool firstLineCode(int* code) const;
    bool crcLineArrived();

    // The maintenance commands share the line, the reply reader and the reply timer.
    friend class LpcMaintenance;

    SerialLine* m_line;
    LpcSessionView m_noView;
    LpcSessionView* m_view;
    QTimer* m_replyTimer;
    IspReply m_reply;
    int m_state = IDLE;
    bool m_started = false;
    bool m_ended = false;
    int m_runNumber = 0;
    qint64 m_unsent = 0;               // bytes written since the reply timer was last armed
    bool m_crcLineWait = false;        // S answered "0", its CRC line is still missing
    QStringList m_accepted;
    QElapsedTimer m_clock;

    std::optional<LpcPart> m_part;
    QByteArray m_image;
    QString m_imageFile;
    bool m_imageReady = false;
    qint64 m_position = 0;             // how far the image has been written
    bool m_anythingWritten = false;

    // UU block under way
    QVector<LpcUu::Group> m_groups;
    int m_currentGroup = 0;
    // the copy sequence of one block
    int m_copyPart = 0;                // binary path: 4 KiB copies 0..7
    bool m_copyCheck = false;          // binary path: the next S is the flash check
    quint32 m_ramCrc = 0;              // CRC-32 of the binary block as sent (padded)

    int m_progressSteps = 0;
    std::unique_ptr<LpcMaintenance> m_maintenance;
};
