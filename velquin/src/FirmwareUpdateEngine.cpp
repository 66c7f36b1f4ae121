#include "FdatLoader.h"

#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QFile>

#include <chrono>
#include <cstring>

namespace Velquin {

using K = HOSTconst;

namespace {
// A .fdat file of 1000 lines is about 400 KB; anything far larger is not one.
constexpr qint64 MaxFileSize = 4 * 1024 * 1024;
// Ticks a plain send step waits for room in the send queue before the run fails.
constexpr std::uint32_t MaxSendFailures = 100;
const QString msgTimeout = QStringLiteral(" Timeout\r\n");
const QString msgNoAnswer = QStringLiteral("Morlendax reagiert nicht!\r\n");
} // namespace

FirmwareUpdateEngine::FirmwareUpdateEngine(HOSTfunctions& host, QObject* parent)
    : QObject(parent)
    , HOST(host)
{
}

void FirmwareUpdateEngine::setStartEnabled(bool on)
{
    if (m_startEnabled == on)
        return;
    m_startEnabled = on;
    emit startEnabledChanged(on);
}

std::int32_t FirmwareUpdateEngine::LoadFirmwareDatei(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_PFAD;
        m_lastErrorText = path.isEmpty() ? QStringLiteral("no firmware file given")
                                         : QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        append(path.isEmpty() ? QStringLiteral("Keine Firmware-Datei angegeben\r\n")
                              : QStringLiteral("Datei %1 kann nicht geöffnet werden: %2\r\n").arg(path, file.errorString()));
        return iFirmwareReturnCode;
    }
    append(QStringLiteral("Datei wird gelesen ...."));
    emit fileNameShown(path);
    // Whatever happens below, the image of an earlier file is gone.
    ucUpdateFlashDaten.clear();
    uiUpdateZeilenAnz = 0;
    FdatImage image;
    QString why;
    const bool ok = file.size() <= MaxFileSize ? parseFdat(file.read(MaxFileSize), image, &why)
                                               : (why = QStringLiteral("file too large"), false);
    if (!ok) {
        setStartEnabled(false);
        append(QStringLiteral("\r\nLesefehler in der Datei\r\n") + why + QStringLiteral("\r\n"));
        m_lastErrorText = QStringLiteral("%1 is no firmware file: %2").arg(path, why);
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_DATEN;
        return iFirmwareReturnCode;
    }
    ucUpdateFlashDaten = std::move(image.bytes);
    uiUpdateZeilenAnz = image.lines;
    ulUpdateDatenZeiger = 0;
    append(QStringLiteral(" OK\r\n"));
    setStartEnabled(true);
    iFirmwareReturnCode = K::FIRM_UPDATE_OK;
    return iFirmwareReturnCode;
}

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
        append(QStringLiteral("Aktiviere Update-Funktion ..."));
    }
}

void FirmwareUpdateEngine::start()
{
    if (ucUpdateStep != 0 || !m_startEnabled || !imageLoaded())
        return;
    stepTo(1);
    ucUpdateTry = 0;
    m_sendFailures = 0;
    m_started = true;
    iFirmwareReturnCode = K::FIRM_UPDATE_OK;
    append(QStringLiteral("Aktiviere Update-Funktion ..."));
}

void FirmwareUpdateEngine::cancel()
{
    if (ucUpdateStep == 0)
        return;
    stepTo(0);
    if (m_started) {
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_COM;
    }
    append(QStringLiteral("\r\nUpdate-Funktion abgebrochen!\r\n"));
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

bool FirmwareUpdateEngine::statusReceived()
{
    return (HOST.GetTeleStatus(K::KENNER_STAT, 0) & K::TELE_EMPFANGEN) != 0;
}

std::uint8_t FirmwareUpdateEngine::status() const { return HOST.GetData(K::KENNER_STAT, K::POS_STA_STATUS); }

void FirmwareUpdateEngine::clearStatus() { HOST.GetTeleStatus(K::KENNER_STAT, 0); }

bool FirmwareUpdateEngine::command(std::uint8_t cmd, std::uint8_t d0, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3)
{
    if (HOST.SendCommand(cmd, d0, d1, d2, d3)) {
        m_sendFailures = 0;
        return true;
    }
    // The send queue is full: the step is tried again on the next tick, but not for ever.
    if (++m_sendFailures > MaxSendFailures)
        fail(QStringLiteral(" Fehler\r\n") + msgNoAnswer);
    return false;
}

void FirmwareUpdateEngine::fail(const QString& what)
{
    append(what);
    m_lastErrorText = QString(what).remove(QLatin1Char('\r')).trimmed().replace(QLatin1Char('\n'), QLatin1String(": "));
    stepTo(0);
    if (m_started) {
        m_started = false;
        iFirmwareReturnCode = K::FIRM_UPDATE_ERROR_COM;
    }
}

void FirmwareUpdateEngine::timeout()
{
    QString text = msgTimeout + msgNoAnswer;
    // Say what the master last reported when it answered, but not what was awaited.
    const std::uint8_t s = status();
    if (ucUpdateStep == 9 && s != K::HOST_STA_OK)
        text += QStringLiteral("Morlendax meldet Status %1 bei Zeile %2\r\n").arg(s).arg(uiUpdateAktZeile);
    else if ((ucUpdateStep == 5 || ucUpdateStep == 7) && s != K::HOST_STA_OK)
        text += QStringLiteral("Morlendax meldet Status %1\r\n").arg(s);
    fail(text);
}

void FirmwareUpdateEngine::arm(std::uint32_t units)
{
    uiUpdateTimer = units;
    m_deadline = now() + std::int64_t(units) * TimerUnitMs;
}

std::int64_t FirmwareUpdateEngine::now() const
{
    if (m_clock)
        return m_clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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
    uiUpdateTimer = left <= 0 ? 0 : std::uint32_t((left + TimerUnitMs - 1) / TimerUnitMs);
    if (m_started && ucUpdateStep != 0 && ucUpdateStep != 17) {
        const bool connected = HOST.GetComPortStatus() >= K::COM_PORT_CONNECT;
        if (connected) {
            m_wasConnected = true;
        } else if (m_wasConnected) {
            // The line went away under the run: that is no time-out of the master.
            const QString why = HOST.GetComPortError();
            fail(QStringLiteral(" Fehler\r\nVerbindung zum Morlendax verloren%1\r\n")
                     .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why));
            m_lastErrorText = QStringLiteral("the connection to the master was lost%1")
                                  .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
            runStep();
            return;
        }
    }
    runStep();
}

void FirmwareUpdateEngine::runStep()
{
    switch (ucUpdateStep) {
    case 0:
    case 17:
        if (uiFirmwareMenueMode == 1 && !m_closeRequested) {
            m_closeRequested = true;
            emit finished(iFirmwareReturnCode);
        }
        break;
    case 1:
        clearStatus();
        HOST.GetTeleStatus(K::KENNER_QUIT, 0);   // an acknowledgement from before proves nothing
        if (command(K::HOST_CMD_FIRM_UPDATE, 0, 0, 0, 0)) {
            arm(10);
            stepTo(2);
        }
        break;
    case 2:
        if (statusReceived()) {
            const std::uint8_t s = status();
            if (s == K::HOST_STA_ERR_CMD) {
                // A master that answers 3 again and again never enters its update function.
                if (++ucUpdateTry > 10) {
                    fail(QStringLiteral(" Fehler\r\nMorlendax verweigert die Update-Funktion!\r\n"));
                    break;
                }
                append(QStringLiteral("."));
                stepTo(3);
            } else if (s == K::HOST_STA_NOK) {
                append(QStringLiteral(" OK\r\n"));
                stepTo(4);
            }
        } else if (uiUpdateTimer == 0) {
            if (++ucUpdateTry > 10) {
                timeout();
                break;
            }
            append(QStringLiteral("."));
            stepTo(1);
        }
        break;
    case 3:
        clearStatus();
        if (command(K::HOST_CMD_FIRM_UPDATE, K::CMD_PAR_JMP_PROG, 0, K::CMD_PAR_JMP_PROG, 0)) {
            arm(10);
            stepTo(2);
        }
        break;
    case 4:
        clearStatus();
        if (command(K::HOST_CMD_FIRM_UPDATE, 0xF0, 0x5A, 0xA5, 0x0F)) {
            append(QStringLiteral("Starte Update ..."));
            arm(10);
            stepTo(5);
        }
        break;
    case 5:
        if (statusReceived() && status() == K::HOST_STA_OK) {
            append(QStringLiteral("."));
            stepTo(6);
        } else if (uiUpdateTimer == 0) {
            timeout();
        }
        break;
    case 6:
        clearStatus();
        if (command(K::HOST_CMD_FIRM_UPDATE, 0xA5, 0x0F, 0xF0, 0x5A)) {
            arm(10);
            stepTo(7);
        }
        break;
    case 7:
        if (statusReceived() && status() == K::HOST_STA_OK) {
            append(QStringLiteral("."));
            uiUpdateAktZeile = 0;
            ulUpdateDatenZeiger = 0;
            stepTo(8);
        } else if (uiUpdateTimer == 0) {
            timeout();
        }
        break;
    case 8: {
        if (ulUpdateDatenZeiger + LineBytes > ucUpdateFlashDaten.size()) {
            fail(QStringLiteral("\r\nLesefehler in der Datei\r\n"));
            break;
        }
        std::memcpy(ucDatenZeile, ucUpdateFlashDaten.data() + ulUpdateDatenZeiger, LineBytes);
        HOST.SetData(K::KENNER_COMM, K::POS_COM_COMMAND, K::HOST_CMD_FLASH_WRITE);
        HOST.SetDataString(K::KENNER_COMM, K::POS_COM_D0, LineBytes, ucDatenZeile);
        clearStatus();
        if (!HOST.SendTele(K::KENNER_COMM, 0, 207)) {
            if (++m_sendFailures > MaxSendFailures)
                fail(QStringLiteral(" Fehler\r\n") + msgNoAnswer);
            break;   // not sent: the same line again on the next tick
        }
        m_sendFailures = 0;
        ulUpdateDatenZeiger += LineBytes;
        ++uiUpdateAktZeile;
        const int percent = int(std::uint64_t(uiUpdateAktZeile) * 100 / uiUpdateZeilenAnz);
        emit progress(percent);
        arm(60);
        stepTo(9);
        break;
    }
    case 9:
        if (statusReceived() && status() == K::HOST_STA_OK) {
            if (uiUpdateAktZeile < uiUpdateZeilenAnz) {
                stepTo(8);
            } else {
                append(QStringLiteral(" OK\r\n"));
                stepTo(10);
            }
        } else if (uiUpdateTimer == 0) {
            timeout();
        }
        break;
    case 10:
        clearStatus();
        if (command(K::HOST_CMD_FIRM_UPDATE, K::CMD_PAR_JMP_PROG, 0, 0, 0)) {
            append(QStringLiteral("Restart Morlendax ...."));
            arm(100);
            stepTo(11);
        }
        break;
    case 11:
        if (statusReceived()) {
            append(QStringLiteral(" OK\r\n"));
            stepTo(12);
        } else if (uiUpdateTimer == 0) {
            fail(QStringLiteral(" Fehler\r\n") + msgNoAnswer);
        } else {
            if (resendDue()) {   // once per 10 ms, however fast the caller ticks
                clearStatus();
                HOST.SendCommand(K::HOST_CMD_FIRM_UPDATE, 0, 0, 0, 0);   // a full queue already holds enough of these
            }
        }
        break;
    case 12:
        clearStatus();
        if (command(K::HOST_CMD_HARDW_INIT, K::CMD_PAR_STEU, 0x55, 0xAA, 0xF0)) {
            append(QStringLiteral("Initialize Firmware ...."));
            arm(10);
            m_pendingCommand = false;
            stepTo(13);
        }
        break;
    case 13:
    case 14:
    case 15: {
        if (statusReceived())
            m_pendingCommand = true;
        if (!m_pendingCommand) {
            if (uiUpdateTimer == 0)
                timeout();
            break;
        }
        bool sent = false;
        if (ucUpdateStep == 13)
            sent = command(K::HOST_CMD_HARDW_INIT, K::CMD_PAR_STEU, 0xF0, 0xAA, 0x55);
        else if (ucUpdateStep == 14)
            sent = command(K::HOST_CMD_HARDW_INIT, K::CMD_PAR_PROG_EEPROM, 0, 0, 0);
        else {
            HOST.GetTeleStatus(K::KENNER_QUIT, 0);   // only an acknowledgement of the reset counts
            sent = command(K::HOST_CMD_HARDW_INIT, K::CMD_PAR_RESET, 0, 0, 0);
        }
        if (!sent)
            break;
        m_pendingCommand = false;
        if (ucUpdateStep != 14)
            append(QStringLiteral("."));
        arm(ucUpdateStep == 13 ? 10 : 100);
        stepTo(std::uint8_t(ucUpdateStep + 1));
        break;
    }
    case 16:
        if (HOST.GetTeleStatus(K::KENNER_QUIT, 0) & K::TELE_EMPFANGEN) {
            append(QStringLiteral(" OK\r\n"));
            append(QStringLiteral("Firmware-Update erfolgreich beendet.\r\n"));
            m_started = false;
            iFirmwareReturnCode = K::FIRM_UPDATE_OK;
            stepTo(17);
        } else if (uiUpdateTimer == 0) {
            fail(QStringLiteral(" Fehler\r\n") + msgNoAnswer);
        } else {
            if (resendDue()) {
                clearStatus();
                HOST.SendCommand(K::HOST_CMD_HARDW_INIT, 0, 0, 0, 0);
            }
        }
        break;
    default:
        stepTo(0);
        break;
    }
}

} // namespace Velquin
