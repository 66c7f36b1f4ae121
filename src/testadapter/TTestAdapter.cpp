/*
 * Operates the test adapter through a borrowed serial line: DTR and RTS choose the interface
 * state, and two-byte commands carry the pin image. SetPin() and ClearPin() change the image kept
 * in `pins` and send all of it, and DeviceHWReset() is built from the two. startTestAdapter()
 * takes the port over, runs the fixed power-up sequence and gives the port back with its receive
 * handler.
 */
#include "testadapter/TTestAdapter.h"

#include "core/TStatusFenster.h"
#include "core/TextHelpers.h"
#include "core/WaitMs.h"
#include "platform/QvtError.h"
#include "serial/SerialLine.h"

namespace {

void logWithTime(const QString& line)
{
    if (TStatusFenster* log = statusLog())
        log->logStringWithTime(line);
}

} // namespace

QString portStateName(TPortState state)
{
    switch (state) {
    case psoff: return QStringLiteral("aus");
    case ps232: return QStringLiteral("RS 232");
    case ps485: return QStringLiteral("RS 485");
    case psopen: return QStringLiteral("an");
    case psError: return QStringLiteral("Fehler");
    case psUndefined: break;
    }
    return QStringLiteral("undefiniert");
}

void TTestAdapter::SetPortstate(TPortState value)
{
    // Both checks throw before a control line is touched, so a refused call leaves lines and
    // stored state as they were.
    if (!FPort)
        throw EQvtError(QStringLiteral("TTestAdapter.SetPortState: Keine Schnittstelle"));
    bool dtr = false, rts = false;
    // The four states use up the four DTR/RTS combinations; psError and psUndefined have none and
    // fall to the default.
    switch (value) {
    case psoff: dtr = true; rts = true; break;
    case ps232: dtr = true; rts = false; break;
    case ps485: dtr = false; rts = true; break;
    case psopen: dtr = false; rts = false; break;
    default:
        throw EQvtError(QStringLiteral("TTestAdapter.SetPortState: ungültiger Wert ") + portStateName(value));
    }
    const bool dtrSet = FPort->setDtr(dtr);
    const bool rtsSet = FPort->setRts(rts);
    if (!dtrSet || !rtsSet) {
        // A pseudo-terminal (the simulator) has no control lines; the pin commands still go out.
        logWithTime(QStringLiteral("TTestAdapter: DTR/RTS for \"%1\" not set on %2: %3")
                        .arg(portStateName(value), FPort->portName(),
                             FPort->isOpen() ? QStringLiteral("the port has no control lines") : QStringLiteral("the port is not open")));
    }
    // The lines are set on each call, but the callback runs only for a change. It runs before
    // FLastSetState is updated, so Portstate() still gives the old state inside it. As the initial
    // state is psoff, a first call with psoff does not trigger it.
    if (value != FLastSetState) {
        if (OnStateChanged)
            OnStateChanged(this);
        FLastSetState = value;
    }
}

void TTestAdapter::sendPins()
{
    if (!FPort)
        return;
    // The length is given explicitly and the image is appended as a single char, so an image of
    // 0x00 is still sent as a second byte.
    FPort->Send(QByteArray{"\x01", 1} + char(pins));
    if (!FPort->waitForSent(1000))
        logWithTime(QStringLiteral("TTestAdapter: pin command not sent on %1").arg(FPort->portName()));
}

void TTestAdapter::SetPin(quint8 mask)
{
    if (doLog) {
        logWithTime(QStringLiteral("SetPin ") + intToBinStr(mask, 8));
        logWithTime(QStringLiteral(" Pins ") + intToBinStr(mask, 8));
    }
    pins |= mask;
    sendPins();
}

void TTestAdapter::ClearPin(quint8 mask)
{
    if (doLog)
        logWithTime(QStringLiteral("ClearPin ") + intToBinStr(mask, 8));
    // ~ works on a promoted int, hence the cast back to eight bits: clearing 0x20 from 0x61 leaves
    // 0x41.
    pins &= static_cast<quint8>(~mask);
    sendPins();
}

void TTestAdapter::DeviceHWReset(int resetTime)
{
    if (doLog)
        logWithTime(QStringLiteral(" --- DeviceHWReset - clear/setPin(reset)"));
    // Reset is active while its bit is clear. resetTime is used twice, for the pulse and for the
    // pause after release, so 85 means 170 ms in all.
    ClearPin(pinRESET);
    waitMs(resetTime);
    SetPin(pinRESET);
    waitMs(resetTime);
}

TTestAdapter& testAdapter()
{
    // One object for the whole run, so pin image and last state carry over from one download to
    // the next.
    static TTestAdapter adapter;
    return adapter;
}

void startTestAdapter(TTestAdapter& adapter, SerialLine& com, const QString& whichDownload, int logLevel)
{
    TStatusFenster* log = statusLog();
    auto line = [log, &whichDownload](const QString& text) {
        if (log)
            log->logString(whichDownload + text, entryTimestamped);
    };
    auto step = [&](const char* text) {
        if (logLevel > 14)
            line(QString::fromLatin1(text));
    };

    if (log)
        log->resize(log->width(), 500);
    line(QStringLiteral("Testadapter ansteuern - hole port"));

    // The adapter takes the port: 9600 baud on the same port. Nothing it might hear is wanted. The
    // handler in force now is in force again when the port goes back.
    const SerialLine::DataHandler previous = com.dataHandler();
    // The line is closed while handler and baud rate change. A failure to set the rate or to open
    // is logged, and the sequence still goes on.
    com.closeLine();
    adapter.setPort(&com);
    com.setDataHandler([&com](int) { com.readAvailable(); });
    if (const LineResult r = com.setBaudRate(9600); !r)
        line(QStringLiteral("Testadapter: ") + r.reason);
    if (const LineResult r = com.openLine(); !r)
        line(QStringLiteral("Testadapter: ") + r.reason);
    line(QStringLiteral("Active Baudrate usedforTest ") + QString::number(com.baudRate()));

    step("erst mal alles aus Portstate off");
    adapter.SetPortstate(psoff);
    waitMs(150);
    step("do set Portstate 485");
    // The pin commands below go out in this state. From an image of 0x00 they send 0x00, 0x60 and
    // 0x61, then 0x41 and 0x61 for the reset. The fixed waits of the whole sequence add up to 1970
    // ms.
    adapter.SetPortstate(ps485);
    waitMs(150);
    step("clearPin BE");
    adapter.ClearPin(TTestAdapter::pinBE);
    step("setPin RESET or CFG");
    adapter.SetPin(TTestAdapter::pinRESET | TTestAdapter::pinCFG);
    step("setPin VXPower");
    adapter.SetPin(TTestAdapter::pinVXPower);
    step("DeviceHWReset");
    adapter.DeviceHWReset(85);
    waitMs(500);
    step("do set Portstate off");
    adapter.SetPortstate(psoff);
    waitMs(500);
    step("do set Portstate 232");
    adapter.SetPortstate(ps232);
    waitMs(500);

    line(QStringLiteral("Port zurück geben"));
    com.closeLine();
    // An empty handler cannot be put back, so the line then gets its own. Only the handler is
    // restored, not the baud rate, so a caller that needs another speed sets it after this.
    if (previous)
        com.setDataHandler(previous);
    else
        com.installOwnHandler();
    if (const LineResult r = com.openLine(); !r)
        line(QStringLiteral("Testadapter: ") + r.reason);
    line(QStringLiteral("Active Baudrate end usedforTest ") + QString::number(com.baudRate()));
}
