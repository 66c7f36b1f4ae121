/*
 * Drives a firmware download through the serial ISP loader as a state machine: a step sends a
 * command and starts the reply time, then the arriving bytes or the timeout decide what follows.
 * DoCOMTriggerAvail() collects bytes in m_reply and handleReply() dispatches on m_state, from
 * detection and synchronization over part id and image to the UU or binary transfer. m_state says
 * how the next reply is to be read, so a step sets it along with its command. Success, failure and
 * abort all meet in end(), which reports once per run.
 */
#include "methods/lpc/LpcIspSession.h"

#include "core/Crc32.h"
#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "methods/lpc/LpcMaintenance.h"
#include "platform/QvtError.h"
#include "platform/WinMessage.h"

#include <QTimer>

#include <exception>

namespace {

constexpr int kCrcLineWaitMs = 7000;   // S answered "0": its CRC line follows within this

quint32 crcOf(const QByteArray& b) { return crc32(reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size())); }

// Shows a control character as the key that makes it: 0x14 becomes "STRG+T", because 0x14 + 0x40
// is 'T'. The step through quint8 matters where char is signed: a byte above 0x7F would be
// negative and pass for a control character.
QString printable(const QByteArray& text)
{
    QString out;
    for (char c : text) {
        const quint8 u = quint8(c);
        if (u < 0x20)
            out += QStringLiteral("STRG+") + QChar(char(u + 0x40));
        else
            out += QChar(u);
    }
    return out;
}

} // namespace

// The four steps from the autobaud to the unlock: each checks the reply to the command before it
// and sends the next one. The echo is on until "A 0" has been answered, so a reply holds the
// echoed command line before the loader's own answer; `alone` is the answer that makes a reply
// complete on its own line (a loader whose echo is off already). A step without `alone` is
// complete with its first line.
struct LpcSyncStep {
    // The state in which this row's reply is awaited. The type stays outside the unnamed namespace
    // because handleSync() is a member of the class and takes it as a parameter.
    int state;
    const char* answers[2];    // accepted as the whole normalised reply
    bool orSyncstrings;        // the accepted answers of the language file count as well
    const char* alone;
    const char* error;
    int next;
    const char* command;       // sent on entering `next`; nullptr: the baud rate in decimal
};

namespace {

using S = LpcIspSession;
// The rows form a chain through `next`. At 19200 baud: "?" brings "Synchronized", which is sent
// back; "SynchronizedOK" lets "19200" go out; "19200OK" is accepted through the language file's
// list or the added rate, and "A 0" follows; its echo and answer read "A00", and the unlock
// command goes out. INIT_SYNC_READY has no row, so its reply is treated as a return code.
const LpcSyncStep kSyncSteps[] = {
    {S::SYNCHRONIZED, {"Synchronized", nullptr}, false, nullptr, "Init communication failed: Not synchronized", S::SET_BAUDRATE,
     "Synchronized"},
    {S::SET_BAUDRATE, {"SynchronizedOK", "OK"}, false, "OK", "Init communication failed: Not synchronized", S::ECHO_OFF, nullptr},
    {S::ECHO_OFF, {"OK", nullptr}, true, "OK", "Init communication failed: Baudrate not exchanged", S::UNLOCK, "A 0"},
    {S::UNLOCK, {"A00", "0"}, false, "0", "Init communication failed: Echo not off, will not be able to evaluate return values",
     S::INIT_SYNC_READY, "U 23130"},
};

// A null result is the normal case after the start-up; handleReply() uses it to tell the two
// phases apart.
const LpcSyncStep* syncStep(int state)
{
    for (const LpcSyncStep& step : kSyncSteps)
        if (step.state == state)
            return &step;
    return nullptr;
}

} // namespace

// Builds the command line without its line end, numbers in decimal: "C" with 0x13000, 0x10000200
// and 4096 gives "C 77824 268435968 4096". The 64-bit arguments hold unsigned 32-bit addresses
// without a change of sign.
QByteArray LpcIspSession::commandText(const char* letter, std::initializer_list<qint64> args)
{
    QByteArray t(letter);
    for (qint64 a : args)
        t += ' ' + QByteArray::number(a);
    return t;
}

QString LpcIspSession::stateName(int s)
{
    switch (s) {
    case INIT_SYNCHRONIZE: return QStringLiteral("INIT_SYNCHRONIZE");
    case SYNCHRONIZED: return QStringLiteral("SYNCHRONIZED");
    case SET_BAUDRATE: return QStringLiteral("SET_BAUDRATE");
    case ECHO_OFF: return QStringLiteral("ECHO_OFF");
    case UNLOCK: return QStringLiteral("UNLOCK");
    case INIT_SYNC_READY: return QStringLiteral("INIT_SYNC_READY");
    case TRANSFER: return QStringLiteral("TRANSFER");
    case WRITE_DATA: return QStringLiteral("WRITE_DATA");
    case READ_DATA: return QStringLiteral("READ_DATA");
    case ERASE: return QStringLiteral("ERASE");
    case COPY_TO_FLASH: return QStringLiteral("COPY_TO_FLASH");
    case WRITE_PREPARE: return QStringLiteral("WRITE_PREPARE");
    case TRANSFER_READY: return QStringLiteral("TRANSFER_READY");
    case FINISHED: return QStringLiteral("FINISHED");
    case SECTOR_PREPARE: return QStringLiteral("SECTOR_PREPARE");
    case SECTOR_ERASE: return QStringLiteral("SECTOR_ERASE");
    case TRANSFER_BINARY_DATA: return QStringLiteral("TRANSFER_BINARY_DATA");
    case READ_CHECKSUM: return QStringLiteral("READ_CHECKSUM");
    case STOP_ON_ERROR: return QStringLiteral("STOP_ON_ERROR");
    case DETECT_DEVICE_MODE: return QStringLiteral("DETECT_DEVICE_MODE");
    case DETECT_DEVICE_KONFIG: return QStringLiteral("DETECT_DEVICE_KONFIG");
    case DETECT_DEVICE_BOOT: return QStringLiteral("DETECT_DEVICE_BOOT");
    case DETECT_DEVICE_KONFIG_CONFIRM: return QStringLiteral("DETECT_DEVICE_KONFIG_CONFIRM");
    case READ_PART_ID: return QStringLiteral("READ_PART_ID");
    case PREPARE_IMAGE: return QStringLiteral("PREPARE_IMAGE");
    case ISP_READY: return QStringLiteral("ISP_READY");
    case BOOT: return QStringLiteral("BOOT");
    case BLANK_CHECK: return QStringLiteral("BLANK_CHECK");
    case READ_SIGNATURE: return QStringLiteral("READ_SIGNATURE");
    // Numbers without a name of their own read as IDLE as well.
    default: return QStringLiteral("IDLE");
    }
}

// A missing view is replaced by m_noView, so the calls on m_view need no null test. A missing line
// is allowed here and reported by start().
LpcIspSession::LpcIspSession(SerialLine* line, LpcSessionView* view, QObject* parent)
    : QObject(parent)
    , m_line(line)
    , m_view(view ? view : &m_noView)
    , m_replyTimer(new QTimer(this))
    , m_maintenance(std::make_unique<LpcMaintenance>(*this))
{
    m_replyTimer->setSingleShot(true);
    if (m_line) {
        // A port that goes away ends the session at once, not only when the reply time runs out.
        auto lost = [this] {
            if (running())
                fail(QStringLiteral("The serial port ") + m_line->portName() + QStringLiteral(" went away during the download"));
        };
        connect(m_line->events(), &SerialLineEvents::hungUp, this, lost);
        connect(m_line->events(), &SerialLineEvents::closed, this, lost);
    }
    // The timer is single shot: one expectReply() gives at most one timeout, and the next one
    // restarts it.
    connect(m_replyTimer, &QTimer::timeout, this, [this] { guarded(&LpcIspSession::onReplyTimeout); });
}

// For steps called from the event loop by timers. An exception must not escape into Qt's event
// loop, so it is turned into the end of the session here.
void LpcIspSession::guarded(void (LpcIspSession::*step)())
{
    try {
        (this->*step)();
    } catch (const EQvtError& e) {
        fail(e.text());
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
    }
}

// Defined here, where LpcMaintenance is a complete type, as destroying the owned m_maintenance
// requires.
LpcIspSession::~LpcIspSession() = default;

// --- Reports and helpers -----------------------------------------------------------------------

QString LpcIspSession::translate(const QString& key) const { return language ? language->translate(key) : key; }

// The view gets all lines with their level; the log file gets those of level 0 and below.
void LpcIspSession::log(const QString& line, int level)
{
    m_view->logLine(line, level);
    if (level <= 0)
        LogSink::indented(QStringLiteral("ARM: ") + line);
}

void LpcIspSession::progress(int msg, qint64 wParam)
{
    if (caller)
        postWinMessage(caller, msg, wParam, progressLpc);
}

// stateChanged() is emitted on a real change only, so a step that stays in its state, such as the
// next group in TRANSFER, gives no signal.
void LpcIspSession::setState(int s)
{
    if (m_state == s)
        return;
    m_state = s;
    emit stateChanged(s);
}

// A byte takes ten bits on the line: start, eight data bits, stop. 100 bytes at 9600 baud give 104
// ms, plus 1 so that the result is not 0 for a short write. An unset rate counts as 9600.
int LpcIspSession::lineTimeMs(qint64 bytes) const
{
    const int baud = m_line->baudRate() > 0 ? m_line->baudRate() : 9600;
    return int(bytes * 10 * 1000 / baud) + 1;
}

// Clearing the reply first means that what is needed from the old one must be copied before
// sending. m_unsent adds up over several writes until expectReply() turns it into waiting time.
void LpcIspSession::sendRaw(const QByteArray& bytes)
{
    m_reply.clear();  // what comes now answers this write
    m_line->sendNow(bytes);
    bytesSent += bytes.size();
    m_unsent += bytes.size();
}

// The CR LF is added here, so callers pass the bare text. A negative level stands for the
// configured level of commands. Single characters, such as the "?" of the autobaud, go through
// sendRaw() instead because they must not carry a line end.
void LpcIspSession::command(const QByteArray& text, int level)
{
    lastCommand = QString::fromLatin1(text);
    log(QStringLiteral("--> ") + printable(text), level < 0 ? logLevelOfCommands : level);
    sendRaw(text + "\r\n");
}

// Call it once after the last write of a step. A 32768-byte block and its 19-byte "S" line at
// 115200 baud give 2847 ms of line time, so 4270 ms are added to the reply time. A negative `ms`
// selects replyTimeoutMs.
void LpcIspSession::expectReply(int ms)
{
    // Counted from the end of the write: its time on the line (with room for a slower line) first.
    const int total = lineTimeMs(m_unsent) * 3 / 2 + (ms < 0 ? replyTimeoutMs : ms);
    m_unsent = 0;
    m_replyTimer->start(total);
}

bool LpcIspSession::accepted(const QString& reply) const
{
    // Empty entries are skipped, since an empty reply would otherwise equal them and pass as an
    // answer.
    for (const QString& a : m_accepted)
        if (!a.isEmpty() && reply == a)
            return true;
    return false;
}

// False means come back with the next bytes. The wait is started once per CRC request: further
// pieces find m_crcLineWait set and do not prolong it. If the time runs out, the flag tells
// onReplyTimeout() to report error 102 rather than a silent device.
bool LpcIspSession::crcLineArrived()
{
    // S answered "0": its CRC follows on a line of its own, possibly much later.
    if (m_reply.lineCount() >= 2) {
        m_crcLineWait = false;
        return true;
    }
    if (!m_crcLineWait) {
        m_crcLineWait = true;
        m_replyTimer->start(kCrcLineWaitMs);
    }
    return false;
}

// Leaves `code` untouched when there is no line yet or the line is no return code, so callers have
// to test the result.
bool LpcIspSession::firstLineCode(int* code) const
{
    return !m_reply.lines().isEmpty() && IspReply::returnCode(m_reply.lines().first(), code);
}

// The one way out of a run. The first call wins: a second one, or one before any start(), does
// nothing, so an abort after a failure cannot replace the first error.
void LpcIspSession::end(int how, const QString& error)
{
    if (m_ended || !m_started)
        return;
    // Set before the log, the state signal and the messages, so that a receiver calling abort() or
    // close() from there finds the session ended already.
    m_ended = true;
    m_replyTimer->stop();
    lastError = error;
    if (!error.isEmpty())
        log(error, 0);
    setState(how == lpcDone ? FINISHED : how == lpcFailed ? STOP_ON_ERROR : IDLE);
    progress(WM_PROGRESS_END);
    // The run number lets the receiver of this posted message tell a finished run from one started
    // since.
    if (caller)
        postWinMessage(caller, WM_LPC_ENDED, how, m_runNumber);
    emit sessionEnded(how);
}

void LpcIspSession::fail(const QString& text) { end(lpcFailed, text); }

void LpcIspSession::abort(const QString& reason) { end(lpcFailed, reason.isEmpty() ? translate(QStringLiteral("download.lpc.canceled")) : reason); }

void LpcIspSession::close() { end(lpcClosed, QString()); }

// Turns a code into text and ends the session in all cases. Codes up to 29 are the loader's return
// codes; 100 to 102 are raised by the session itself: RAM transfer given up, flash check failed,
// CRC line missing.
void LpcIspSession::deviceError(int code)
{
    QString text;
    switch (code) {
    case 1: text = QStringLiteral("Error: Invalid command - ") + QString::number(m_state); break;
    case 2: text = QStringLiteral("Error: Source address error"); break;
    case 3: text = QStringLiteral("Error: Destination address error"); break;
    case 4: text = QStringLiteral("Error: Source address not mapped"); break;
    case 5: text = QStringLiteral("Error: Destination address not mapped"); break;
    case 6: text = QStringLiteral("Error: Count error"); break;
    case 7: text = QStringLiteral("Error: Invalid sector."); break;
    case 8: text = QStringLiteral("Error: Sector not blank."); break;
    case 9: text = QStringLiteral("Error: Sector not prepared for write operation."); break;
    case 10: text = QStringLiteral("Error: Compare Error."); break;
    case 11: text = QStringLiteral("Error: Busy."); break;
    case 12: text = QStringLiteral("Error: Parameter error."); break;
    case 13: text = QStringLiteral("Error: Address error."); break;
    case 14: text = QStringLiteral("Error: Address not mapped."); break;
    case 15: text = QStringLiteral("Error: Commad locked."); break;
    case 16: text = QStringLiteral("Error: Invalid code."); break;
    case 17: text = QStringLiteral("Error: Invalid baud rate."); break;
    case 18: text = QStringLiteral("Error: Invalid stop bit."); break;
    case 19: text = QStringLiteral("Error: Code read protection enabled."); break;
    case 21: text = QStringLiteral("Error: Valid enhanced image present with invalid CRC."); break;
    case 29: text = QStringLiteral("Error: Image does not pass validation checks."); break;
    case 100:
        // The message depends on whether a copy to flash has succeeded: before that, the old
        // firmware has not been overwritten by a copy and a restart is suggested; after it, the
        // flash may hold a mixture.
        if (m_anythingWritten) {
            text = QStringLiteral("Error: Transfer to RAM not successful for 5 times, memory may be corrupted.");
            m_view->errorBox(QStringLiteral("Transfer to RAM not successful for 5 times, memory may be corrupted. Aborting firmware download!"));
        } else {
            text = QStringLiteral("Error: Transfer to RAM not successful for 5 times. Try to restart the process");
            m_view->errorBox(QStringLiteral("Transfer to RAM not successful for 5 times. Aborting firmware download!\n\nTry to restart the process. \n"
                                            "If this message appears repeatedly, please check the serial communication."));
        }
        break;
    case 101:
        text = QStringLiteral("Error: Writing to FLASH, memory may be corrupted.");
        m_view->errorBox(QStringLiteral("Error: Writing to FLASH, memory may be corrupted. Aborting firmware download!\r\nBootmode....."));
        break;
    case 102: text = QStringLiteral("Error: Missing answer."); break;
    default:
        // Codes the table does not name still end the session; the text says which it was.
        text = QStringLiteral("Error: return code ") + QString::number(code);
        break;
    }
    m_view->monitorText(QStringLiteral("\r\n") + text + QStringLiteral("\r\n"));
    fail(text);
}

// --- Start -------------------------------------------------------------------------------------

void LpcIspSession::resetState()
{
    m_replyTimer->stop();
    lastError.clear();
    lpcTransferMessage.clear();
    lastCommand.clear();
    m_reply.clear();
    m_part.reset();
    m_image.clear();
    m_imageFile.clear();
    m_imageReady = false;
    m_anythingWritten = false;
    m_position = 0;
    m_progressSteps = 0;
    m_groups.clear();
    currentFlashBlock = 0;
    currentFlashBlockOffset = 0;
    resendCount = 0;
    bytesSent = 0;
    m_unsent = 0;
    m_crcLineWait = false;
    m_maintenance->reset();
    m_copyCheck = false;
    // Assigned directly, so going back to IDLE for a new run emits no stateChanged().
    m_state = IDLE;
}

// The index counts the groups of the RAM block being sent, not flash blocks. Outside the range the
// result is empty.
QList<QByteArray> LpcIspSession::getBlock(int index) const
{
    return index >= 0 && index < m_groups.size() ? m_groups.at(index).lines : QList<QByteArray>();
}

quint32 LpcIspSession::getChecksumforBlock(int index) const
{
    return index >= 0 && index < m_groups.size() ? m_groups.at(index).checksum : 0;
}

// True means the session is under way, not that the download succeeded; the outcome comes later
// through end(). False means it has ended already, with the reason in lastError.
bool LpcIspSession::start(bool bootMode)
{
    if (running())
        abort();  // the session before ends with its own report
    resetState();
    m_started = true;
    m_ended = false;
    ++m_runNumber;

    if (!m_line) {
        end(lpcFailed, QStringLiteral("No serial line"));
        return false;
    }
    // The line keeps this handler and may outlive the session; the guarded pointer turns bytes
    // arriving after its deletion into nothing.
    QPointer<LpcIspSession> self(this);
    m_line->setDataHandler([self](int) {
        if (self)
            self->DoCOMTriggerAvail();
    });
    if (!m_line->isOpen()) {
        const LineResult r = m_line->openLine();
        if (!r) {
            log(r.reason, 0);
            if (caller)
                postWinMessage(caller, WM_PORT_BACK, 0, 0);
            end(lpcFailed, QStringLiteral("Connection to COM port not abvailabel.\r\nUse the menu \"Connection state\" to establish the conneciton."));
            return false;
        }
    }
    // The loader talks 8N1. The input is flushed afterwards so that leftovers from before are not
    // read as the first reply.
    m_line->setDataBits(8);
    m_line->setParity(QSerialPort::NoParity);
    m_line->setStopBits(1);
    m_line->flushInput();
    m_clock.start();
    // Nobody above start() is expected to handle these exceptions, so a failing first write ends
    // the run like any other failure.
    try {
        begin(bootMode);
    } catch (const EQvtError& e) {
        fail(e.text());
    }
    return !m_ended;
}

// Boot mode means the loader is already waiting, so the autobaud starts at once. It is also called
// again from onReplyTimeout() when the user chooses the configuration mode, without a new
// resetState().
void LpcIspSession::begin(bool bootMode)
{
    if (bootMode) {
        synchronize();
        return;
    }
    // The device runs its firmware: it answers the probe, asks "download(J/N)?" and hands over.
    setState(DETECT_DEVICE_MODE);
    const LineResult r = m_line->setBaudRate(9600);
    // A refused rate is logged only; if the device then stays silent, the detection time ends the
    // attempt.
    if (!r)
        log(QStringLiteral("invalid baudrate 9600 ") + r.reason, 0);
    progress(WM_PROGRESS_MARQUEE);
    setState(DETECT_DEVICE_KONFIG);
    log(QStringLiteral("--> STRG+T"));
    // 0x14 is Ctrl+T, sent bare: command() would add a CR LF to it.
    sendRaw(QByteArray(1, 0x14));
    expectReply(detectTimeoutMs);
}

// Picks the rate, then starts the autobaud. A production rate is tried alone with 115200 as the
// fallback; otherwise the first rate of the list that the port takes is used. baudrate stays 0
// until a rate has been set, which is how failure is noticed below.
void LpcIspSession::synchronize()
{
    setState(INIT_SYNCHRONIZE);
    baudrate = 0;
    if (productionBaudrate > 0) {
        log(QStringLiteral("Setze Baudrate Produktion aus der registry"));
        const LineResult r = m_line->setBaudRate(productionBaudrate);
        if (r) {
            baudrate = productionBaudrate;
            log(QStringLiteral("Baudrate Produktion ") + QString::number(baudrate));
        } else {
            log(QStringLiteral("invalid settings for production: baudrate ") + QString::number(productionBaudrate) + QStringLiteral(" ") + r.reason, 0);
            log(QStringLiteral("invalid settings for production: nutze 115200"), 0);
            if (m_line->setBaudRate(115200))
                baudrate = 115200;
        }
    } else {
        for (const QString& rate : baudrates) {
            // toInt() gives 0 for text that is no number, so such entries are passed over without
            // a message.
            const int b = rate.trimmed().toInt();
            if (b <= 0)
                continue;
            const LineResult r = m_line->setBaudRate(b);
            if (r) {
                baudrate = b;
                break;
            }
            log(QStringLiteral("invalid baudrate ") + rate + QStringLiteral(" ") + r.reason, 0);
        }
    }
    if (baudrate <= 0) {
        fail(QStringLiteral("Init communication failed: no baud rate could be set on ") + m_line->portName());
        return;
    }
    // The rate in use is answered as "<rate>OK"; it counts as accepted even when the list lacks it.
    m_accepted = syncstrings;
    if (!m_accepted.contains(QString::number(baudrate) + QStringLiteral("OK")))
        m_accepted << QString::number(baudrate) + QStringLiteral("OK");
    lpcTransferMessage = translate(QStringLiteral("lpc.download.synchronize"));
    progress(WM_PROGRESS_START, 120);
    setState(SYNCHRONIZED);
    // Bytes received at the former rate would be garbage at the new one and spoil the comparison
    // with "Synchronized".
    m_line->flushInput();
    log(QStringLiteral("--> ?"), 0);
    lastCommand = QStringLiteral("?");
    // The loader measures the bit times of this single character to find the rate, so it goes out
    // alone.
    sendRaw("?");
    expectReply();
}

// --- Replies -----------------------------------------------------------------------------------

void LpcIspSession::DoCOMTriggerAvail()
{
    const QByteArray bytes = m_line->readAvailable();
    if (!m_started || m_ended || m_state == PREPARE_IMAGE || m_state == ISP_READY || m_state == BOOT)
        return;  // nothing is expected; a late or unasked reply changes nothing
    m_reply.append(bytes);
    try {
        handleReply();
    } catch (const EArmCommunicationError& e) {
        m_view->warningBox(e.text());
        fail(e.text());
    } catch (const EQvtError& e) {
        fail(e.text());
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
    }
}

// Runs for each piece received, with the whole reply so far, so the handlers must return without
// effect while it is incomplete. The order of the tests matters: start-up and detection replies
// carry echoes or free text, and the maintenance steps read their own; only what remains can be
// taken as a return code.
void LpcIspSession::handleReply()
{
    if (const LpcSyncStep* step = syncStep(m_state)) {
        handleSync(*step);
        return;
    }
    if (m_state == DETECT_DEVICE_KONFIG || m_state == DETECT_DEVICE_KONFIG_CONFIRM || m_state == DETECT_DEVICE_BOOT) {
        handleDetection();
        return;
    }
    if (m_maintenance->handles(m_state)) {
        m_maintenance->handleReply();
        return;
    }
    if (m_reply.lines().isEmpty())
        return;
    // The groups are answered with "OK" or "RESEND", which the return code test below would
    // refuse.
    if (m_state == TRANSFER) {
        handleUu();
        return;
    }
    // From the unlock on, a reply begins with its return code; anything but 0 ends the session.
    int code = -1;
    if (!firstLineCode(&code)) {
        fail(QStringLiteral("Unexpected answer in ") + stateName(m_state) + QStringLiteral(": ") + m_reply.answer());
        return;
    }
    if (code != 0 && m_state == INIT_SYNC_READY) {
        // The loader refused the unlock code: a failure of the start-up like the others.
        log(QStringLiteral("Trigger ") + m_reply.answer());
        throw EArmCommunicationError(QStringLiteral("Init communication failed: Failed to unlock"));
    }
    if (code != 0) {
        log(QStringLiteral("Trigger ") + m_reply.answer());
        deviceError(code);
        return;
    }
    switch (m_state) {
    case INIT_SYNC_READY:
        // The unlock has been answered, so its time stops before the part id is asked for.
        m_replyTimer->stop();
        setState(READ_PART_ID);
        progress(WM_PROGRESS_STEP);
        command("J", 0);
        expectReply();
        return;
    case READ_PART_ID: {
        // The id follows its "0" on a line of its own, possibly much later at a low rate.
        if (m_reply.lineCount() < 2)
            return;
        quint32 id = 0;
        log(QStringLiteral("Trigger ") + m_reply.answer());
        if (!IspReply::number(m_reply.lines().at(1), &id)) {
            fail(QStringLiteral("Init communication failed: unreadable part id ") + QString::fromLatin1(m_reply.lines().at(1)));
            return;
        }
        partIdRead(id);
        return;
    }
    default:
        break;
    }
    // In the transfer states the code is 0 here, so the handlers need not look at it again.
    if (m_part && m_part->uuPath)
        handleUu();
    else
        handleBinary();
}

// The firmware's text comes in pieces and may start with other output, so the end of the whole
// normalised reply is compared, and no match just means wait on. The way is Ctrl+T, Ctrl+F, "J",
// then synchronize() as soon as the firmware reports the start of the loader.
void LpcIspSession::handleDetection()
{
    const QString a = m_reply.answer();
    bool match = false;
    for (const QString& s : m_accepted.isEmpty() ? syncstrings : m_accepted)
        if (!s.isEmpty() && a.endsWith(s))
            match = true;
    if (m_state == DETECT_DEVICE_BOOT) {
        // Compared without blanks, since answer() removes them: "Start ISP ok" reads "StartISPok".
        if (!a.contains(QLatin1String("StartISPok")))
            return;
        log(QStringLiteral("match   ") + a);
        synchronize();
        return;
    }
    if (!match) {
        log(QStringLiteral("no match ") + a, 15);
        return;
    }
    log(QStringLiteral("match   ") + a);
    if (m_state == DETECT_DEVICE_KONFIG) {
        setState(DETECT_DEVICE_KONFIG_CONFIRM);
        log(QStringLiteral("--> STRG+F"));
        sendRaw(QByteArray(1, 0x06));
    } else {
        setState(DETECT_DEVICE_BOOT);
        log(QStringLiteral("--> J"));
        lastCommand = QStringLiteral("J");
        sendRaw("J");
    }
    expectReply();
}

// Waits until the step's reply is complete, compares it as a whole and sends the next command. A
// complete reply that does not match is thrown, so that it is reported with a warning box.
void LpcIspSession::handleSync(const LpcSyncStep& step)
{
    const QList<QByteArray>& lines = m_reply.lines();
    if (lines.isEmpty())
        return;
    // After "Synchronized" has been sent, its echo arrives as the first line and is not "OK", so
    // the step waits for the second. With the echo off the first line is "OK" itself and is
    // enough.
    if (step.alone && lines.size() < 2 && lines.first() != step.alone)
        return;  // the echoed line has come; the answer follows
    const QString a = m_reply.answer();
    bool match = step.orSyncstrings && accepted(a);
    for (const char* answer : step.answers)
        match = match || (answer && a == QLatin1String(answer));
    if (!match)
        throw EArmCommunicationError(QString::fromLatin1(step.error));
    // `a` was taken before the send: command() clears m_reply and with it the list behind `lines`.
    log(QStringLiteral("match   ") + a);
    setState(step.next);
    progress(WM_PROGRESS_STEP);
    command(step.command ? QByteArray(step.command) : QByteArray::number(baudrate), 0);
    expectReply();
}

// --- Part and image ----------------------------------------------------------------------------

void LpcIspSession::partIdRead(quint32 id)
{
    m_replyTimer->stop();
    log(QStringLiteral("Part id auswerten ") + QString::number(id), 5);
    m_part = lpcPartFor(id);
    if (!m_part) {
        m_part = LpcPart{id, true, 0, 0, 0};  // remembered for the message; never written to
        fail(QStringLiteral("Firmware is not appropriate for your device"));
        return;
    }
    // In this state DoCOMTriggerAvail() drops incoming bytes, so nothing disturbs the session
    // while the image is converted.
    setState(PREPARE_IMAGE);
    // The conversion waits for a program: not inside the data handler.
    QTimer::singleShot(0, this, [this] { guarded(&LpcIspSession::prepareImage); });
}

// Needs m_part. It changes the caller's list: the entries looked at are marked as processed, and
// in a longer list the unsuitable LPC entries become fmNotApplicable. "auto" is accepted for a
// single file only; among several, the revision id must equal the part id in decimal.
bool LpcIspSession::selectFile(QString* file, QString* why)
{
    *why = QStringLiteral("Firmware is not appropriate for your device");
    if (!files || files->isEmpty())
        return false;
    const QString id = QString::number(m_part->partId);
    if (files->size() == 1) {
        TDownlaodFileInfo& f = (*files)[0];
        if (f.filemethod != fmLPC)
            return false;
        if (f.revisionId.compare(QLatin1String("auto"), Qt::CaseInsensitive) != 0 && f.revisionId.trimmed() != id)
            return false;
        f.processed = true;
        log(QStringLiteral("Download für ") + f.revisionId, 5);
        *file = f.filename;
        return true;
    }
    bool found = false;
    for (TDownlaodFileInfo& f : *files) {
        log(QStringLiteral("PartID mit revisionId aus dem file vergleichen ") + f.revisionId, 5);
        // Files of other methods and those handled before are left as they are.
        if (f.filemethod != fmLPC || f.processed)
            continue;
        f.processed = true;
        if (found || f.revisionId.trimmed() != id) {
            // The first match wins; a later one would only overwrite it.
            f.filemethod = fmNotApplicable;
            continue;
        }
        log(QStringLiteral("Load file ") + f.filename, 5);
        *file = f.filename;
        found = true;
    }
    return found;
}

// load() keeps the event loop running while it waits, so an abort can end the session in between.
// m_ended is therefore tested again afterwards, and a load error after an abort is not reported on
// top.
void LpcIspSession::prepareImage()
{
    if (m_ended)
        return;
    QString file, why;
    if (!selectFile(&file, &why)) {
        fail(why);
        return;
    }
    QString error;
    if (!LpcImage::load(file, m_part->flashSize, &m_image, &error, converter)) {
        if (!m_ended)
            fail(error);
        return;
    }
    if (m_ended)
        return;
    m_imageFile = file;
    m_imageReady = true;
    m_position = 0;
    log(QStringLiteral("Filesize is: ") + QString::number(m_image.size()));
    log(m_part->uuPath ? QStringLiteral("Download für 1192836935") : QStringLiteral("Download für 4294264x or 2140489221"));
    setState(ISP_READY);
    m_view->imagePrepared();
    // The session then rests in ISP_READY, with no reply time running, until startTransfer() is
    // called from outside.
    if (holdForStartButton) {
        log(QStringLiteral("Eine Moment bitte warten mit \"Start transfer\""), 0);
        return;
    }
    startTransfer();
}

// Refuses a second start: once the transfer has begun the state has left ISP_READY, and a flash
// that was written to or a moved position rules it out as well.
bool LpcIspSession::canStartTransfer() const
{
    return running() && m_state == ISP_READY && m_imageReady && m_part && !m_anythingWritten && m_position == 0;
}

bool LpcIspSession::startTransfer()
{
    if (!canStartTransfer())
        return false;
    m_position = 0;
    currentFlashBlock = 0;
    currentFlashBlockOffset = 0;
    const int block = m_part->uuPath ? kUuBlock : kBinaryBlock;
    // Rounded up, since a last partial block is a step too: 100000 bytes are 25 steps of 4096 or 4
    // steps of 32768.
    m_progressSteps = int((m_image.size() + block - 1) / block);
    lpcTransferMessage = translate(QStringLiteral("lpc.download.tranfser.data"));
    progress(WM_PROGRESS_START, m_progressSteps);
    if (m_part->uuPath)
        nextBlock();
    else
        sendBinaryBlock();
    return true;
}

// --- UU path -----------------------------------------------------------------------------------

void LpcIspSession::nextBlock()
{
    // Done when the position reaches the size: an image of whole blocks gets no block after it.
    if (m_position >= m_image.size()) {
        finishDownload();
        return;
    }
    QByteArray block = m_image.mid(m_position, kUuBlock);
    // The count announced is a whole block, so the rest is filled: an image of 10000 bytes has
    // 1808 bytes left for its third block and gets 2288 filling bytes.
    if (block.size() < kUuBlock)
        block.append(QByteArray(kUuBlock - block.size(), char(0x01)));
    m_groups = LpcUu::encodeGroups(block);
    m_currentGroup = 0;
    resendCount = 0;
    setState(WRITE_DATA);
    command(commandText("W", {kUuRam, kUuBlock}), 0);
    expectReply();
}

// Sends the current group's UU lines followed by its checksum in one write. It changes neither
// m_currentGroup nor m_groups, so calling it again repeats the same group.
void LpcIspSession::sendGroup()
{
    QByteArray text;
    for (const QByteArray& l : getBlock(m_currentGroup))
        text += l + "\r\n";
    const quint32 checksum = getChecksumforBlock(m_currentGroup);
    text += QByteArray::number(checksum) + "\r\n";
    log(QStringLiteral("--> Sending data for block no. ") + QString::number(m_currentGroup) + QStringLiteral(" and flashBlock ") +
        QString::number(currentFlashBlock) + QStringLiteral(" - ") + QString::number(currentFlashBlockOffset), 15);
    log(QStringLiteral("--> Sending checksum ") + QString::number(checksum), 15);
    sendRaw(text);
    expectReply();
}

void LpcIspSession::handleUu()
{
    switch (m_state) {
    case WRITE_DATA:
        setState(TRANSFER);
        sendGroup();
        return;
    case TRANSFER: {
        // A copy, because sendGroup() clears m_reply.
        const QByteArray reply = m_reply.lines().first().trimmed();
        // The language file's answers count as "OK" here too, except "RESEND" and "0", which must
        // not pass as a confirmed group even if the list holds them.
        if (reply == "OK" || (reply != "RESEND" && accepted(QString::fromLatin1(reply)) && reply != "0")) {
            resendCount = 0;
            if (++m_currentGroup < m_groups.size()) {
                sendGroup();
                return;
            }
            // A 4 KiB sector is filled by this one block and always erased. A 32 KiB sector takes
            // eight blocks and is erased before the first only; an erase before a later one would
            // wipe those already copied.
            const bool smallSector = m_part->sectorSize(currentFlashBlock) == kUuBlock;
            sectorSequence(smallSector || currentFlashBlockOffset == 0);
            return;
        }
        if (reply == "RESEND") {
            // The limit holds for one group, since an accepted group sets the counter back to 0.
            if (++resendCount > kMaxRetries) {
                deviceError(100);
                return;
            }
            log(QStringLiteral("RESEND for block no. ") + QString::number(m_currentGroup) + QStringLiteral(", count ") + QString::number(resendCount), 5);
            sendGroup();
            return;
        }
        int code = 0;
        if (IspReply::returnCode(reply, &code) && code != 0) {
            deviceError(code);
            return;
        }
        fail(QStringLiteral("Unexpected answer in TRANSFER: ") + QString::fromLatin1(reply));
        return;
    }
    default:
        break;
    }
    switch (m_state) {  // the reply was 0
    // The state names what the awaited "0" permits, not the command on its way: in ERASE the
    // answer to "P" has come and "E" may be sent, in WRITE_PREPARE the erase is done and "P" is
    // sent again.
    case ERASE:
        setState(WRITE_PREPARE);
        command(commandText("E", {currentFlashBlock, currentFlashBlock}));
        expectReply();
        return;
    case WRITE_PREPARE:
        setState(COPY_TO_FLASH);
        command(commandText("P", {currentFlashBlock, currentFlashBlock}));
        expectReply();
        return;
    case COPY_TO_FLASH:
        copyNext();
        return;
    case TRANSFER_READY:
        afterCopy();
        return;
    default:
        fail(QStringLiteral("Unexpected answer in ") + stateName(m_state) + QStringLiteral(": ") + m_reply.answer());
        return;
    }
}

// Starts the sequence for currentFlashBlock. Both ways begin with the same "P"; the state alone
// decides whether its answer leads to the erase or straight to copyNext().
void LpcIspSession::sectorSequence(bool erase)
{
    // prepare, erase, prepare again, copy; a 4 KiB part after the first of a 32 KiB sector only
    // prepare and copy (the sector was erased for its first part).
    setState(erase ? ERASE : COPY_TO_FLASH);
    command(commandText("P", {currentFlashBlock, currentFlashBlock}));
    expectReply();
}

// Sends the copy as destination, source, count. UU: sector 16 with offset 3 goes to 0x10000 +
// 0x3000 = 0x13000, from the start of the buffer each time. Binary: the RAM source moves along
// with the flash address, as the buffer holds the whole sector.
void LpcIspSession::copyNext()
{
    setState(TRANSFER_READY);
    if (m_part->uuPath) {
        const quint32 flash = m_part->sectorStart(currentFlashBlock) + quint32(currentFlashBlockOffset) * kUuBlock;
        command(commandText("C", {flash, kUuRam, kUuBlock}));
    } else {
        const quint32 flash = m_part->sectorStart(currentFlashBlock) + quint32(m_copyPart) * 4096u;
        command(commandText("C", {flash, kBinaryRam + quint32(m_copyPart) * 4096u, 4096}));
    }
    expectReply();
}

// Reached when the loader has confirmed a copy. The binary path repeats prepare and copy for the
// eight 4 KiB parts of the sector, then asks for the CRC of the flash; the UU path goes on with
// the next block.
void LpcIspSession::afterCopy()
{
    m_anythingWritten = true;
    if (!m_part->uuPath) {
        if (m_copyPart < 7) {
            ++m_copyPart;
            setState(COPY_TO_FLASH);
            // A successful copy protects the sectors again, so each part needs its own prepare.
            command(commandText("P", {currentFlashBlock, currentFlashBlock}));
            expectReply();
            return;
        }
        // Marks the coming CRC as that of the flash; the request for the RAM uses the same state.
        m_copyCheck = true;
        setState(READ_CHECKSUM);
        log(QStringLiteral("streamin.position  ") + QString::number(m_position) + QStringLiteral(" size ") + QString::number(m_image.size()));
        command(commandText("S", {m_part->sectorStart(currentFlashBlock), kBinaryBlock}));
        expectReply();
        return;
    }
    // Moves on by a whole block even after a filled one, so the position may pass the image size;
    // nextBlock() tests for that.
    m_position += kUuBlock;
    progress(WM_PROGRESS_STEP);
    // Sector 16 is complete after offsets 0 to 7, eight times 4096 bytes; the small sectors below
    // it are complete after one block.
    if (m_part->sectorSize(currentFlashBlock) == kUuBlock || currentFlashBlockOffset >= 7) {
        log(QStringLiteral("inc Block reset Offset "));
        ++currentFlashBlock;
        currentFlashBlockOffset = 0;
    } else {
        log(QStringLiteral("inc Offset "));
        ++currentFlashBlockOffset;
    }
    nextBlock();
}

// --- Binary path -------------------------------------------------------------------------------

void LpcIspSession::sendBinaryBlock()
{
    if (m_position >= m_image.size()) {
        finishDownload();
        return;
    }
    currentFlashBlock = int(m_position / kBinaryBlock);
    log(QStringLiteral("startTransferBinary putCommand W"));
    setState(TRANSFER_BINARY_DATA);
    command(commandText("W", {kBinaryRam, kBinaryBlock}), 0);
    expectReply();
}

// Reads the replies of the binary path: the "0" to "W" releases the data, the CRC replies are
// compared, and the flash sequence is left to handleUu().
void LpcIspSession::handleBinary()
{
    switch (m_state) {
    case TRANSFER_BINARY_DATA: {
        QByteArray block = m_image.mid(m_position, kBinaryBlock);
        log(block.size() == kBinaryBlock ? QStringLiteral("Ganzen Block kopieren Nr.: ") + QString::number(currentFlashBlock)
                                         : QStringLiteral("noch den Rest kopieren ") + QString::number(block.size()));
        if (block.size() < kBinaryBlock)
            block.append(QByteArray(kBinaryBlock - block.size(), char(0xFF)));
        // Computed over the filled block as sent, since the loader's CRC covers the full count.
        // The same value serves for the RAM and later for the flash.
        m_ramCrc = crcOf(block);
        m_copyCheck = false;
        m_crcLineWait = false;
        sendRaw(block);
        // The loader takes exactly the announced count, so the CRC request can follow at once.
        setState(READ_CHECKSUM);
        command(commandText("S", {kBinaryRam, kBinaryBlock}));
        expectReply();
        return;
    }
    case READ_CHECKSUM: {
        if (!crcLineArrived())
            return;
        quint32 crc = 0;
        // Safe to index: crcLineArrived() returned true, so there is a second line.
        const bool readable = IspReply::number(m_reply.lines().at(1), &crc);
        log(QStringLiteral("Checksum read ") + m_reply.answer());
        log(QStringLiteral("Resend count  ") + QString::number(resendCount));
        log(QStringLiteral("Copy check    ") + (m_copyCheck ? QStringLiteral("true") : QStringLiteral("false")));
        if (m_copyCheck) {
            if (!readable) {
                deviceError(101);
                return;
            }
            checkFlashCrc(crc);
        } else {
            // An unreadable CRC is passed on as 0, so a block whose own CRC differs from 0 is sent
            // again. For the flash, an unreadable one ends the session above.
            checkRamCrc(readable ? crc : 0);
        }
        return;
    }
    case ERASE:
    case WRITE_PREPARE:
    case COPY_TO_FLASH:
    case TRANSFER_READY:
        handleUu();  // the same prepare, erase, copy sequence
        return;
    default:
        fail(QStringLiteral("Unexpected answer in ") + stateName(m_state) + QStringLiteral(": ") + m_reply.answer());
        return;
    }
}

// Only a block that arrived intact in RAM may replace flash content, so the erase starts after
// this comparison. On a mismatch the block is announced and sent again from the same position.
void LpcIspSession::checkRamCrc(quint32 crc)
{
    log(QStringLiteral("RAM Checksumme prüfen"));
    log(QStringLiteral("mychecksum : ") + QString::number(m_ramCrc));
    if (crc == m_ramCrc) {
        // Back to 0, so the flash check that follows has its own full number of attempts.
        resendCount = 0;
        m_copyPart = 0;
        sectorSequence(true);
        return;
    }
    log(QStringLiteral("Fehler beim Checksummenvergleich nach dem RAM "), 5);
    if (++resendCount > kMaxRetries) {
        log(QStringLiteral("Resend count ") + QString::number(resendCount) + QStringLiteral("  überschritten Fehler "), 0);
        deviceError(100);
        return;
    }
    log(QStringLiteral("Den gleiche block noch mal übertragen"), 5);
    sendBinaryBlock();
}

// The position moves on only here, after the flash itself has been compared; until then the block
// counts as not done.
void LpcIspSession::checkFlashCrc(quint32 crc)
{
    log(QStringLiteral("Flash und RAM Checksumme vergleichen"));
    if (crc == m_ramCrc) {
        log(QStringLiteral("Alles gut, es kann weiter gehen"));
        m_copyCheck = false;
        resendCount = 0;
        m_position += kBinaryBlock;
        progress(WM_PROGRESS_STEP);
        sendBinaryBlock();
        return;
    }
    log(QStringLiteral("Nicht das Gleiche in RAM und FLASH, Fehler!"), 5);
    // Repeated copies do not pass checkRamCrc(), so the counter keeps growing over the attempts
    // for this sector.
    if (++resendCount > kMaxRetries) {
        deviceError(101);
        return;
    }
    // The RAM still holds the block: erase the sector again and copy it anew (a copy programs
    // with AND, so copying over a wrong sector without an erase could not mend it).
    m_copyCheck = false;
    m_copyPart = 0;
    sectorSequence(true);
}

// --- Finish ------------------------------------------------------------------------------------

void LpcIspSession::finishDownload()
{
    log(QStringLiteral("is lastFlashBlock"));
    log(QStringLiteral("Send Boot image T"), 5);
    setState(BOOT);
    command("T", 0);
    m_replyTimer->stop();
    // Draining the line waits: after the data handler has returned.
    QTimer::singleShot(0, this, [this] { completeFinish(); });
}

void LpcIspSession::completeFinish()
{
    // The session may have been aborted between the queued call and now.
    if (m_ended)
        return;
    // "T" must have left the port before the rate is changed below, or it would go out garbled and
    // the firmware would not start.
    if (!m_line->waitForSent(lineTimeMs(16) + 2000)) {
        fail(QStringLiteral("The start command \"T\" could not be sent"));
        return;
    }
    // Counted from start(), so detection, conversion and any wait for the start button are
    // included. 75 s are shown as "01:15".
    const qint64 secs = m_clock.elapsed() / 1000;
    const QString time = QStringLiteral("%1:%2").arg(secs / 60, 2, 10, QLatin1Char('0')).arg(secs % 60, 2, 10, QLatin1Char('0'));
    log(QStringLiteral("===  DOWNLOAD FINISHED"), 0);
    log(QStringLiteral("===  in ") + time, 0);
    lpcTransferMessage = translate(QStringLiteral("download.lpc.success"));
    progress(WM_PROGRESS_COMPLETE);
    m_view->monitorText(QStringLiteral("===  DOWNLOAD FINISHED\r\n===  ") + time + QStringLiteral("\r\n"));
    // The firmware talks at 9600 again; the rate changes on the open port.
    m_line->setBaudRate(9600);
    end(lpcDone, QString());
}

// --- Maintenance -------------------------------------------------------------------------------

bool LpcIspSession::readFlash(quint32 start, quint32 count) { return m_maintenance->readFlash(start, count); }
// These calls just start the action; its replies and timeouts come back through handleReply() and
// onReplyTimeout(), which offer them to m_maintenance.
bool LpcIspSession::eraseSectors(int first, int last) { return m_maintenance->eraseSectors(first, last); }
bool LpcIspSession::blankCheck(int first, int last) { return m_maintenance->blankCheck(first, last); }
bool LpcIspSession::calcSignature(quint32 start, quint32 count) { return m_maintenance->calcSignature(start, count); }
bool LpcIspSession::calcChecksum(quint32 start, quint32 count) { return m_maintenance->calcChecksum(start, count); }

// Asks in order who was waiting: the CRC line, a maintenance step, the mode detection, and last
// the general case of a silent device, which ends the session.
void LpcIspSession::onReplyTimeout()
{
    if (m_ended)
        return;
    if (m_crcLineWait) {
        m_crcLineWait = false;
        deviceError(102);
        return;
    }
    if (m_maintenance->timedOut())
        return;
    log(QStringLiteral("Device is not respondig, reset state und sonst?. (") + stateName(m_state) + QStringLiteral(")"), 0);
    // Silence on the first probe may just mean that the device is already in its loader, so the
    // user chooses: boot mode goes straight to the autobaud, configuration mode probes again, and
    // cancel ends the session.
    if (m_state == DETECT_DEVICE_KONFIG) {
        log(QStringLiteral("Device is not respondig, please select device mode and restart."), 0);
        switch (m_view->askDeviceMode()) {
        case LpcSessionView::modeBoot:
            synchronize();
            return;
        case LpcSessionView::modeConfig:
            begin(false);
            return;
        case LpcSessionView::modeCancel:
            break;
        }
        fail(QStringLiteral("Device is not respondig, please select device mode, restart the device and press the corresponding button."));
        return;
    }
    m_view->warningBox(QStringLiteral("Device not responding."));
    fail(QStringLiteral("Device not responding. (") + stateName(m_state) + QStringLiteral(")"));
}
