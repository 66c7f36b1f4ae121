/*
 * Loads a firmware image and carries it to the master as a state machine that moves on with the
 * caller's ticks and does not block. A run starts from begin() in automatic mode or from start()
 * otherwise; each UpdateTimerTick then checks the deadline and the connection and performs the
 * current step. The steps enter the update function, unlock it, send the image line by line,
 * restart the master and initialise it, ending at step 17. Failures return to step 0 and leave a
 * result code and an English error text. Commands and answers pass through the tables of the host
 * object, whose exchange must keep running meanwhile.
 */
#include "FdatLoader.h"

#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QFile>
#include <QLocale>

#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

namespace Velquin {

using K = HOSTconst;

namespace {
// A .fdat file of 1000 lines is about 400 KB; anything far larger is not one.
constexpr qint64 MaxFileSize = 4 * 1024 * 1024;
// Ticks a plain send step waits for room in the send queue before the run fails.
constexpr std::uint32_t MaxSendFailures = 100;
} // namespace

namespace {
// Stored as UTF-8 and converted by textIn, which is why the German texts may hold umlauts.
struct Texts {
    const char* english;
    const char* german;
};
// The progress messages, English and German, in the order of FirmwareUpdateEngine::Msg; %1/%2
// are filled in where they appear.
constexpr Texts messageTexts[] = {
    {"No firmware file given\r\n", "Keine Firmware-Datei angegeben\r\n"},
    {"Cannot open the file %1: %2\r\n", "Datei %1 kann nicht geöffnet werden: %2\r\n"},
    {"Reading the file ....", "Datei wird gelesen ...."},
    {"\r\nRead error in the file\r\n", "\r\nLesefehler in der Datei\r\n"},
    {" OK\r\n", " OK\r\n"},
    {"Activating the update function ...", "Aktiviere Update-Funktion ..."},
    {"\r\nUpdate function cancelled!\r\n", "\r\nUpdate-Funktion abgebrochen!\r\n"},
    {" Error\r\n", " Fehler\r\n"},
    {" Timeout\r\n", " Timeout\r\n"},
    {"Morlendax does not answer!\r\n", "Morlendax reagiert nicht!\r\n"},
    {"Morlendax reports status %1 at line %2\r\n", "Morlendax meldet Status %1 bei Zeile %2\r\n"},
    {"Morlendax reports status %1\r\n", "Morlendax meldet Status %1\r\n"},
    {"Connection to Morlendax lost%1\r\n", "Verbindung zum Morlendax verloren%1\r\n"},
    {"Morlendax refuses the update function!\r\n", "Morlendax verweigert die Update-Funktion!\r\n"},
    {"Starting the update ...", "Starte Update ..."},
    {"Restarting Morlendax ....", "Restart Morlendax ...."},
    {"Initialising the firmware ....", "Initialize Firmware ...."},
    {"Firmware update finished successfully.\r\n", "Firmware-Update erfolgreich beendet.\r\n"},
    {".", "."},
    {"No QCoreApplication: UpdateFirmware needs an application whose timer calls DataExchange\r\n",
     "Kein QCoreApplication-Objekt: UpdateFirmware braucht eine Anwendung, deren Timer DataExchange aufruft\r\n"},
};
// Ties the table to the enum, which indexes it directly: a message added to only one of them stops
// the build here. It cannot notice entries in the wrong order.
static_assert(std::size(messageTexts) == std::size_t(FirmwareUpdateEngine::Msg::NoApplication) + 1);

// What a message says as one line of an error text: "Timeout: Morlendax does not answer!".
QString asErrorText(QString text)
{
    // The line break at the end is trimmed away before the inner ones are replaced; the other way
    // round the text would end in a stray colon.
    return text.remove(QLatin1Char('\r')).trimmed().replace(QLatin1Char('\n'), QLatin1String(": "));
}
} // namespace

FirmwareUpdateEngine::Language FirmwareUpdateEngine::systemLanguage()
{
    // The locale of messages, as the C library chooses it; Qt's system locale when none is set.
    QLocale locale = QLocale::system();
    // The first variable that is not empty decides, even if it names a language other than the two
    // known here.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) {
            // Drops the character set and the modifier, so "de_DE.UTF-8" and "de_DE@euro" both
            // become "de_DE".
            locale = QLocale(value.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0));
            break;
        }
    }
    return locale.language() == QLocale::German ? Language::German : Language::English;
}

FirmwareUpdateEngine::Language FirmwareUpdateEngine::language() const
{
    return m_language == Language::System ? systemLanguage() : m_language;
}

QString FirmwareUpdateEngine::textIn(Language language, Msg m)
{
    const Texts& t = messageTexts[std::size_t(m)];
    return QString::fromUtf8(language == Language::German ? t.german : t.english);
}

QString FirmwareUpdateEngine::text(Msg m) const { return textIn(language(), m); }

FirmwareUpdateEngine::FirmwareUpdateEngine(HOSTfunctions& host, QObject* parent)
    : QObject(parent)
    , HOST(host)
{
}

// The signal goes out only on a real change, so callers may set the state as often as they like.
void FirmwareUpdateEngine::setStartEnabled(bool on)
{
    if (m_startEnabled == on)
        return;
    m_startEnabled = on;
    emit startEnabledChanged(on);
}

// Replaces the image in memory and leaves the outcome in iFirmwareReturnCode as well as in the
// result. Shown messages follow the chosen language, while m_lastErrorText stays English.
std::int32_t FirmwareUpdateEngine::LoadFirmwareDatei(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_PFAD;
        m_lastErrorText = path.isEmpty() ? QStringLiteral("no firmware file given")
                                         : QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        append(path.isEmpty() ? text(Msg::NoFile) : text(Msg::CannotOpen).arg(path, file.errorString()));
        return iFirmwareReturnCode;
    }
    append(Msg::Reading);
    emit fileNameShown(path);
    // Whatever happens below, the image of an earlier file is gone.
    ucUpdateFlashDaten.clear();
    uiUpdateZeilenAnz = 0;
    FdatImage image;
    // Preset because the size test below can fail before the parser runs; the fault then already
    // says that the file is too large.
    FdatFault fault{FdatFault::Kind::TooLarge};
    const bool ok = file.size() <= MaxFileSize && parseFdat(file.read(MaxFileSize), image, &fault);
    if (!ok) {
        setStartEnabled(false);
        append(text(Msg::ReadError) + fdatFaultText(fault, language() == Language::German) + QStringLiteral("\r\n"));
        m_lastErrorText = QStringLiteral("%1 is no firmware file: %2").arg(path, fdatFaultText(fault));
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_DATEN;
        return iFirmwareReturnCode;
    }
    ucUpdateFlashDaten = std::move(image.bytes);
    uiUpdateZeilenAnz = image.lines;
    ulUpdateDatenZeiger = 0;
    append(Msg::Ok);
    setStartEnabled(true);
    iFirmwareReturnCode = K::FIRM_UPDATE_OK;
    return iFirmwareReturnCode;
}

// Resets the state of a run and, in menu mode 1, loads the file and starts right away. If loading
// fails the step stays 0, and the next tick reports the load's result code through
// closeWhenAutomatic. In other modes the engine waits for start().
void FirmwareUpdateEngine::begin()
{
    m_active = true;
    m_started = false;
    m_closeRequested = false;
    m_sendFailures = 0;
    m_wasConnected = false;
    m_lastErrorText.clear();
    emit displayCleared();
    setStartEnabled(false);
    emit progress(0);
    stepTo(0);
    if (uiFirmwareMenueMode != 1)
        return;
    if (LoadFirmwareDatei(sFirmwareDateiName) == K::FIRM_UPDATE_OK) {
        stepTo(1);
        ucUpdateTry = 0;
        m_started = true;
        append(Msg::Activating);
    }
}

// Starts a run by hand. It does nothing unless the engine rests at step 0 with a loaded image and
// start is enabled, so a repeated call cannot restart a run in progress.
void FirmwareUpdateEngine::start()
{
    if (ucUpdateStep != 0 || !m_startEnabled || !imageLoaded())
        return;
    stepTo(1);
    ucUpdateTry = 0;
    m_sendFailures = 0;
    m_started = true;
    iFirmwareReturnCode = K::FIRM_UPDATE_OK;
    append(Msg::Activating);
}

void FirmwareUpdateEngine::cancel()
{
    if (ucUpdateStep == 0)
        return;
    stepTo(0);
    // Only a run still going gets the error code. After success m_started is already false, and
    // the result stays as it was.
    if (m_started) {
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_COM;
    }
    append(Msg::Cancelled);
}

void FirmwareUpdateEngine::end()
{
    m_active = false;
    if (m_started) {
        // Closed in the middle of a run: the master may hold half an image.
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_COM;
        stepTo(0);
    }
}

// Reading the mark also clears it, so an answer is seen only once. A step must ask once per tick
// and act on that result.
bool FirmwareUpdateEngine::statusReceived()
{
    return (HOST.GetTeleStatus(K::KENNER_STAT, 0) & K::TELE_EMPFANGEN) != 0;
}

// Gives the last status byte in the table, whether or not it is new; statusReceived() tells if it
// is.
std::uint8_t FirmwareUpdateEngine::status() const { return HOST.GetData(K::KENNER_STAT, K::POS_STA_STATUS); }

void FirmwareUpdateEngine::clearStatus() { HOST.GetTeleStatus(K::KENNER_STAT, 0); }

// Queues a command and says whether it went. On false the caller must return without changing the
// step, because the failure may just have ended the run and set the step to 0.
bool FirmwareUpdateEngine::command(std::uint8_t cmd, std::uint8_t d0, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3)
{
    if (HOST.SendCommand(cmd, d0, d1, d2, d3)) {
        m_sendFailures = 0;
        return true;
    }
    // The send queue is full: the step is tried again on the next tick, but not for ever.
    if (++m_sendFailures > MaxSendFailures)
        fail({Msg::Error, Msg::NoAnswer});
    return false;
}

// Ends the run: shows the text, keeps the English form for callers and goes back to step 0. The
// error code is set only if a run was under way.
void FirmwareUpdateEngine::fail(const QString& shown, const QString& english)
{
    append(shown);
    m_lastErrorText = asErrorText(english);
    stepTo(0);
    if (m_started) {
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_COM;
    }
}

// Builds the text twice from the same parts, once in the user's language and once in English for
// the error text.
void FirmwareUpdateEngine::fail(std::initializer_list<Msg> parts)
{
    QString shown, english;
    for (Msg m : parts) {
        shown += text(m);
        english += textIn(Language::English, m);
    }
    fail(shown, english);
}

void FirmwareUpdateEngine::timeout()
{
    // Say what the master last reported when it answered, but not what was awaited.
    const std::uint8_t s = status();
    // Depends on the current step, so both texts have to be built before fail() sets the step to
    // 0.
    const auto say = [&](Language l) {
        QString t = textIn(l, Msg::Timeout) + textIn(l, Msg::NoAnswer);
        // The line number has already been raised by sendLine, so it names the line being waited
        // for, counted from 1.
        if (ucUpdateStep == 9 && s != K::HOST_STA_OK)
            t += textIn(l, Msg::StatusAtLine).arg(s).arg(uiUpdateAktZeile);
        else if ((ucUpdateStep == 5 || ucUpdateStep == 7) && s != K::HOST_STA_OK)
            t += textIn(l, Msg::Status).arg(s);
        return t;
    };
    fail(say(language()), say(Language::English));
}

// Sets the time allowed for the answer to what was just sent: 10 units are 100 ms from now. The
// deadline is what counts; uiUpdateTimer is worked out from it again on each tick.
void FirmwareUpdateEngine::arm(std::uint32_t units)
{
    uiUpdateTimer = units;
    m_deadline = now() + std::int64_t(units) * TimerUnitMs;
}

// A clock set from outside takes precedence. The default is the steady clock, so a change of the
// system time does not disturb the deadlines.
std::int64_t FirmwareUpdateEngine::now() const
{
    if (m_clock)
        return m_clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Limits repeats to one per timer unit. A true result also notes the time, so it should be asked
// only when a repeat will follow.
bool FirmwareUpdateEngine::resendDue()
{
    const std::int64_t t = now();
    if (t - m_lastResend < TimerUnitMs)
        return false;
    m_lastResend = t;
    return true;
}

void FirmwareUpdateEngine::UpdateTimerTick()
{
    ++m_ticks;
    // The time-outs are times, whatever the caller's tick: what is left, in units of 10 ms.
    const std::int64_t left = m_deadline - now();
    // Rounded up, so 0 means that the deadline has really passed: 95 ms left give 10 units and 1
    // ms left still gives 1.
    uiUpdateTimer = left <= 0 ? 0 : std::uint32_t((left + TimerUnitMs - 1) / TimerUnitMs);
    // The line is watched only during a run, and its loss counts only once a connection has been
    // seen. A run started before the port is open ends by its time-outs instead.
    if (m_started && ucUpdateStep != 0 && ucUpdateStep != 17) {
        const bool connected = HOST.GetComPortStatus() >= K::COM_PORT_CONNECT;
        if (connected) {
            m_wasConnected = true;
        } else if (m_wasConnected) {
            // The line went away under the run: that is no time-out of the master.
            const QString why = HOST.GetComPortError();
            const QString reason = why.isEmpty() ? QString() : QStringLiteral(": ") + why;
            fail(text(Msg::Error) + text(Msg::LineLost).arg(reason),
                 QStringLiteral("the connection to the master was lost%1").arg(reason));
            // The step is 0 by now, so in automatic mode this reports the end within the same
            // tick.
            runStep();
            return;
        }
    }
    runStep();
}

// What the steps that send a command send: the command and its four parameters, whether the
// acknowledgement of an earlier command is forgotten first (only a fresh one counts), what is said
// once the command has gone, and how long its answer may take (10 ms units).
struct FirmwareUpdateEngine::StepCommand {
    std::uint8_t step;
    std::uint8_t cmd;
    std::uint8_t d0, d1, d2, d3;
    bool freshAck;
    std::optional<Msg> said;
    std::uint32_t units;
};

// Finds the entry by its step number. Steps that wait or send image data have no entry, so it may
// be called only for the steps listed.
const FirmwareUpdateEngine::StepCommand& FirmwareUpdateEngine::stepCommand(std::uint8_t step)
{
    static constexpr StepCommand commands[] = {
        {1, K::HOST_CMD_FIRM_UPDATE, 0, 0, 0, 0, true, std::nullopt, 10},
        {3, K::HOST_CMD_FIRM_UPDATE, K::CMD_PAR_JMP_PROG, 0, K::CMD_PAR_JMP_PROG, 0, false, std::nullopt, 10},
        {4, K::HOST_CMD_FIRM_UPDATE, 0xF0, 0x5A, 0xA5, 0x0F, false, Msg::Starting, 10},
        {6, K::HOST_CMD_FIRM_UPDATE, 0xA5, 0x0F, 0xF0, 0x5A, false, std::nullopt, 10},
        {10, K::HOST_CMD_FIRM_UPDATE, K::CMD_PAR_JMP_PROG, 0, 0, 0, false, Msg::Restarting, 100},
        {12, K::HOST_CMD_HARDW_INIT, K::CMD_PAR_STEU, 0x55, 0xAA, 0xF0, false, Msg::Initializing, 10},
        {13, K::HOST_CMD_HARDW_INIT, K::CMD_PAR_STEU, 0xF0, 0xAA, 0x55, false, Msg::Dot, 10},
        {14, K::HOST_CMD_HARDW_INIT, K::CMD_PAR_PROG_EEPROM, 0, 0, 0, false, std::nullopt, 100},
        {15, K::HOST_CMD_HARDW_INIT, K::CMD_PAR_RESET, 0, 0, 0, true, Msg::Dot, 100},
    };
    for (const StepCommand& c : commands)
        if (c.step == step)
            return c;
    // Tells the compiler that the search always succeeds; a step sent through here without an
    // entry would be undefined behaviour.
    Q_UNREACHABLE();
}

// Performs one step per tick. A step that moves on only sets the next number, and the work
// belonging to it begins with the following tick.
void FirmwareUpdateEngine::runStep()
{
    switch (ucUpdateStep) {
    case 0:
    case 17:
        closeWhenAutomatic();
        break;
    case 1:
    case 3:
    case 4:
    case 6:
    case 10:
    case 12:
        // Steps 1 and 3 both lead to 2, where the answer to either is judged; the others lead to
        // the wait that follows them, for example 4 to 5.
        sendStepCommand(ucUpdateStep == 1 || ucUpdateStep == 3 ? 2 : std::uint8_t(ucUpdateStep + 1));
        break;
    case 2:
        awaitUpdateFunction();
        break;
    case 5:
    case 7:
        awaitUnlock();
        break;
    case 8:
        sendLine();
        break;
    case 9:
        awaitLineWritten();
        break;
    case 11:
        awaitRestart();
        break;
    case 13:
    case 14:
    case 15:
        initialiseAfterStatus();
        break;
    case 16:
        awaitReset();
        break;
    default:
        stepTo(0);
        break;
    }
}

void FirmwareUpdateEngine::closeWhenAutomatic()
{
    // The flag lets the signal out once per run, although ticks may go on arriving at step 0 or
    // 17.
    if (uiFirmwareMenueMode == 1 && !m_closeRequested) {
        m_closeRequested = true;
        emit finished(iFirmwareReturnCode);
    }
}

bool FirmwareUpdateEngine::sendListed(const StepCommand& c)
{
    if (c.freshAck)
        HOST.GetTeleStatus(K::KENNER_QUIT, 0);
    return command(c.cmd, c.d0, c.d1, c.d2, c.d3);
}

void FirmwareUpdateEngine::sendStepCommand(std::uint8_t next)
{
    const StepCommand& c = stepCommand(ucUpdateStep);
    // Cleared before sending, so that the waiting step cannot take an older status for the answer
    // to this command.
    clearStatus();
    if (!sendListed(c))
        return;
    if (c.said)
        append(*c.said);
    arm(c.units);
    // Steps 13 to 15 use this flag to remember an answer; it must be down when step 12 hands over
    // to them.
    m_pendingCommand = false;
    stepTo(next);
}

// Judges the answer to the request for the update function. NOK is the status that lets the run go
// on, a command error leads to the jump command of step 3, and silence repeats step 1. Other
// statuses are passed over until the time is up.
void FirmwareUpdateEngine::awaitUpdateFunction()
{
    if (statusReceived()) {
        const std::uint8_t s = status();
        if (s == K::HOST_STA_ERR_CMD) {
            // A master that answers 3 again and again never enters its update function.
            if (++ucUpdateTry > 10) {
                fail({Msg::Error, Msg::Refused});
                return;
            }
            append(Msg::Dot);
            stepTo(3);
        } else if (s == K::HOST_STA_NOK) {
            append(Msg::Ok);
            stepTo(4);
        }
    } else if (uiUpdateTimer == 0) {
        // Shares its counter with the refusals above, so both together may use up the 10 repeats;
        // the eleventh ends the run.
        if (++ucUpdateTry > 10) {
            timeout();
            return;
        }
        append(Msg::Dot);
        stepTo(1);
    }
}

// Waits for OK after each of the two unlock commands. Another status does not end the wait; it is
// named by timeout() once the deadline has passed.
void FirmwareUpdateEngine::awaitUnlock()
{
    if (statusReceived() && status() == K::HOST_STA_OK) {
        append(Msg::Dot);
        if (ucUpdateStep == 7) {   // unlocked: the image goes from its first line
            uiUpdateAktZeile = 0;
            ulUpdateDatenZeiger = 0;
        }
        stepTo(std::uint8_t(ucUpdateStep + 1));
    } else if (uiUpdateTimer == 0) {
        timeout();
    }
}

void FirmwareUpdateEngine::sendLine()
{
    // Keeps the copy below inside the image, including the case of an image that has been cleared.
    if (ulUpdateDatenZeiger + LineBytes > ucUpdateFlashDaten.size()) {
        fail({Msg::ReadError});
        return;
    }
    std::memcpy(ucDatenZeile, ucUpdateFlashDaten.data() + ulUpdateDatenZeiger, LineBytes);
    HOST.SetData(K::KENNER_COMM, K::POS_COM_COMMAND, K::HOST_CMD_FLASH_WRITE);
    HOST.SetDataString(K::KENNER_COMM, K::POS_COM_D0, LineBytes, ucDatenZeile);
    // Comes before the send, so the OK for the previous line cannot confirm this one.
    clearStatus();
    if (!HOST.SendTele(K::KENNER_COMM, 0, 207)) {
        if (++m_sendFailures > MaxSendFailures)
            fail({Msg::Error, Msg::NoAnswer});
        return;   // not sent: the same line again on the next tick
    }
    m_sendFailures = 0;
    // The position moves on only once the line is in the queue, which is what makes the retry
    // above send the same line.
    ulUpdateDatenZeiger += LineBytes;
    ++uiUpdateAktZeile;
    const int percent = int(std::uint64_t(uiUpdateAktZeile) * 100 / uiUpdateZeilenAnz);
    emit progress(percent);
    // One line has 600 ms to be written, against 100 ms for most of the commands.
    arm(60);
    stepTo(9);
}

// Returns to step 8 until the last line is confirmed. A status other than OK is used up here and
// the wait goes on, so the run then ends by time-out with that status in the message.
void FirmwareUpdateEngine::awaitLineWritten()
{
    if (statusReceived() && status() == K::HOST_STA_OK) {
        if (uiUpdateAktZeile < uiUpdateZeilenAnz) {
            stepTo(8);
        } else {
            append(Msg::Ok);
            stepTo(10);
        }
    } else if (uiUpdateTimer == 0) {
        timeout();
    }
}

// Any status counts as a sign that the master is back, whatever its value. The repeated command
// does not extend the deadline set in step 10, so the whole wait is limited to 1 second.
void FirmwareUpdateEngine::awaitRestart()
{
    if (statusReceived()) {
        append(Msg::Ok);
        stepTo(12);
    } else if (uiUpdateTimer == 0) {
        fail({Msg::Error, Msg::NoAnswer});
    } else if (resendDue()) {   // once per 10 ms, however fast the caller ticks
        clearStatus();
        HOST.SendCommand(K::HOST_CMD_FIRM_UPDATE, 0, 0, 0, 0);   // a full queue already holds enough of these
    }
}

// Serves steps 13 to 15: waits for the answer to the command before, then sends its own. The flag
// keeps the answer in mind, because reading the mark clears it and a full queue may delay the send
// by several ticks.
void FirmwareUpdateEngine::initialiseAfterStatus()
{
    // Each of these commands goes once the master has answered the one before.
    if (statusReceived())
        m_pendingCommand = true;
    if (!m_pendingCommand) {
        if (uiUpdateTimer == 0)
            timeout();
        return;
    }
    // Once the answer is in, the old deadline no longer matters; from here only the limit on
    // failed sends can end the step.
    const StepCommand& c = stepCommand(ucUpdateStep);
    if (!sendListed(c))
        return;
    m_pendingCommand = false;
    if (c.said)
        append(*c.said);
    arm(c.units);
    stepTo(std::uint8_t(ucUpdateStep + 1));
}

// Waits for the acknowledgement of the reset command and not for a status. Step 15 cleared the
// older mark before sending, so one found here is new.
void FirmwareUpdateEngine::awaitReset()
{
    if (HOST.GetTeleStatus(K::KENNER_QUIT, 0) & K::TELE_EMPFANGEN) {
        append(Msg::Ok);
        append(Msg::Done);
        // Must be cleared before the run is closed; otherwise end() would take it for a broken run
        // and replace the good result with an error.
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_OK;
        stepTo(17);
    } else if (uiUpdateTimer == 0) {
        fail({Msg::Error, Msg::NoAnswer});
    } else if (resendDue()) {
        // The repeats use a command without parameters, so the reset itself is not sent again; the
        // deadline of step 15 stays in force.
        clearStatus();
        HOST.SendCommand(K::HOST_CMD_HARDW_INIT, 0, 0, 0, 0);
    }
}

} // namespace Velquin
