/*
 * Carries out the short exchanges with the 8051 boot loader, such as reading single values,
 * erasing and finishing, and holds the helpers for checksums, waits and time-outs they rest on. An
 * exchange clears firmwaredownloadDataReceived, sends a record with its checksum and sits in
 * waitFor until the receive handler has collected the reply or the time is up; the verdict comes
 * from the collected text. The receive handler therefore has to be installed before an exchange,
 * and finish gives it back through finishPort. A lost line sets m_lineLost, which ends the running
 * wait and keeps later ones from waiting until beginRun clears it.
 */
#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include "core/LogSink.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"

#include <QTimer>

#include <algorithm>

using namespace c51wire;

void TC51View::message(const QString& text, bool /*yesButton*/)
{
    LogSink::withTime(QStringLiteral("Firmware Download: ") + text);
}

const TC51Variant& TC51Variant::rd2()
{
    static const TC51Variant v{"RD", true, 16, 44000, 1, 4000, false, 4};
    return v;
}

const TC51Variant& TC51Variant::re2()
{
    static const TC51Variant v{"RE2", false, 128, 22000, 2, 2000, true, 14};
    return v;
}

// Without a view the built-in m_noView stands in, so m_view is never null. A null line only skips
// the connections here; the operations dereference it, so they need a real one.
TC51Bootloader::TC51Bootloader(SerialLine* line, TC51RunState& state, TC51View* view, QObject* parent)
    : QObject(parent), Timer1(new QTimer(this)), m_com(line), s(state), m_view(view ? view : &m_noView)
{
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TC51Bootloader::onTimer1);
    m_expectGuard = new QTimer(this);
    m_expectGuard->setSingleShot(true);
    // Fewer characters came than were announced: back to waking for each one, so that a short
    // answer is not left lying in the port.
    connect(m_expectGuard, &QTimer::timeout, this, [this] { expectAnswer(0); });
    if (m_com) {
        // The device side going away ends every wait at once (a pulled adapter, a closed terminal).
        connect(m_com->events(), &SerialLineEvents::hungUp, this, &TC51Bootloader::onLineLost);
        connect(m_com->events(), &SerialLineEvents::lineError, this, [this](int code, const QString&) {
            if (code == SerialLine::ecDeviceRead)
                onLineLost();
        });
    }
}

TC51Bootloader::~TC51Bootloader() = default;

// ---------------------------------------------------------------------------------------------
// Helpers

QByteArray TC51Bootloader::withChecksum(const QByteArray& record)
{
    // The checksum is the two's complement of the byte sum, so all bytes with it add up to 0
    // modulo 256. For ":00000001" the sum is 1 and "FF" is appended; for ":0100000307" it is 0x0B,
    // which gives "F5".
    quint8 sum = 0;
    for (qsizetype p = record.startsWith(':') ? 1 : 0; p + 1 < record.size(); p += 2) {
        const int b = hexByteAt(record, p);
        if (b >= 0)
            sum = quint8(sum + b);
    }
    return record + hex(quint8(-sum), 2).toLatin1();
}

// Only the low 16 bits of an address fit the record, so 0x10030 is sent as "0030" and the bank has
// to be selected beforehand. The range 0 to 0x7F gives ":050000040000007F00".
QByteArray TC51Bootloader::displayRecord(quint32 start, quint32 end)
{
    return ":05000004" + hex(start & 0xFFFF, 4).toLatin1() + hex(end & 0xFFFF, 4).toLatin1() + "00";
}

int TC51Bootloader::blockTimeoutMs(int n, int factor, int baud)
{
    if (baud <= 0)
        baud = 9600;
    // Two hex digits a byte, and 7 more characters ("AAAA=", CR, LF) for each full 16 bytes. With
    // n = 128, factor 44000 and 9600 baud that is (256 + 56) * 44000 / 9600 = 1430 ms. The product
    // is taken in 64 bits because a block of 64 KiB would overflow an int.
    return int(qint64(2 * n + 7 * (n / 16)) * factor / baud);
}

QString TC51Bootloader::programErrorText(int result, bool re2)
{
    switch (result) {
    case prChecksum:
        return QStringLiteral("Checksum Error on Firmware Download Operation!\rDevice did not confirm last record.\rLast records checksum was wrong.");
    case prProgram:
        return QStringLiteral("Program Error on Firmware Download Operation!\rDevices Result was \"P\".\rAt least one byte of the last line could not programmed by the device!");
    case prTimeout:
        return QStringLiteral("Timeout on Firmware Download Operation!\rDevice did not confirm last record at all.");
    case prUnknown:
        return re2 ? QStringLiteral("Unknown Error on Firmware Download Operation RE2!\rDevices Result was not \".\", \"P\" or \"X\".")
                   : QStringLiteral("Unknown Error on Firmware Download Operation RD!\rDevices Result was not \".\", \"P\" or \"X\".");
    default:
        return {};
    }
}

void TC51Bootloader::log(const QString& line) const { LogSink::indented(line); }

void TC51Bootloader::logTime(const QString& line) const { LogSink::withTime(line); }

// Every condition here changes in COMTriggerAvail, in onTimer1 or with the view's answer, and each
// of those calls waitConditionsChanged().
bool TC51Bootloader::waitFor(const std::function<bool()>& done, int ms)
{
    // Asked first, so an answer that is already there counts even with no time left or after the
    // line was lost.
    if (done())
        return true;
    // A line that went away answers nothing more: no wait runs its time out for it.
    if (m_lineLost || ms <= 0)
        return false;
    // A loss during the wait makes it fail, whatever has been received by then.
    return waitUntil([&] { return m_lineLost || done(); }, ms) && !m_lineLost;
}

void TC51Bootloader::onLineLost()
{
    // A hang-up and a read error can both report the same loss; only the first is logged and acted
    // on.
    if (m_lineLost)
        return;
    m_lineLost = true;
    logTime(QStringLiteral("The serial port ") + m_com->portName() + QStringLiteral(" went away"));
    expectAnswer(0);
    // Stopped so that it cannot report a time-out later for a block that the loss has already
    // ended. The flag is set before wakeWaits because the woken waits test it.
    Timer1->stop();
    wakeWaits();
}

void TC51Bootloader::showMessage(const QString& text)
{
    // Once the line is gone every further step fails for that one reason: the run says it once.
    if (m_lineLost)
        log(text);
    else
        m_view->message(text);
}

void TC51Bootloader::wakeWaits() { waitConditionsChanged(); }


// Empties the port only. The reply text collected so far stays, so callers clear
// firmwaredownloadDataReceived themselves.
void TC51Bootloader::discard()
{
    m_com->flushOutput();
    m_com->flushInput();
    m_com->readAvailable();
}

void TC51Bootloader::send(const QByteArray& data)
{
    bytesSent += data.size();
    // On the line now, not in the event loop's next round: the reply's handler that sends the next
    // record puts it out in the same wake-up.
    m_com->sendNow(data);
}

void TC51Bootloader::expectAnswer(int chars)
{
    m_expected = chars;
    applyExpected();
}

void TC51Bootloader::applyExpected()
{
    if (m_expected <= 1 || !m_com->isOpen()) {
        m_expected = 0;
        m_expectGuard->stop();
        if (m_com->isOpen())
            m_com->setReadThreshold(1);
        return;
    }
    // A long answer is counted in pieces of at most 255 characters: for 600 expected ones the
    // first threshold is 255.
    const int chunk = std::min(m_expected, 255);
    // If the line cannot count characters, the expectation is dropped and no guard is needed.
    if (!m_com->setReadThreshold(chunk)) {
        m_expected = 0;
        m_expectGuard->stop();
        return;
    }
    // Twice the chunk's time at 11 bit times a character, and room for the device's own work.
    const int baud = std::max(m_com->baudRate(), 300);
    // At 9600 baud a full chunk gets 255 * 22000 / 9600 + 50 = 634 ms.
    m_expectGuard->start(int(qint64(chunk) * 22000 / baud) + 50);
}

// A small block at a high rate can compute to 0 ms (2 * 22000 / 115200), which would fire as soon
// as the event loop runs.
void TC51Bootloader::armTimer1(int ms) { Timer1->start(std::max(ms, 1)); }

void TC51Bootloader::onTimer1()
{
    log(QStringLiteral("Timout by timer - setze verifyError auf 5"));
    VerifyError = veTimeout;
    wakeWaits();
}

bool TC51Bootloader::portUsable(const QString& step)
{
    // Only tests the port and does not open it. On failure m_portError receives the text for the
    // user, with the line's own refusal taking precedence over the general one.
    if (m_com->isOpen())
        return true;
    if (const QString refusal = m_com->openRefusal(); !refusal.isEmpty()) {
        log(QStringLiteral("Exception in Baudrate Test - Port may not be opened (%1)").arg(step));
        m_portError = refusal;
        return false;
    }
    log(QStringLiteral("Exception in Baudrate Test - Port used by another application (%1)").arg(step));
    m_portError = QStringLiteral("The serial port ") + m_com->portName() +
                  QStringLiteral(" is used by another application, serial communication will not be available. Please change the port settings.");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Single values

bool TC51Bootloader::ReadByteValue(const QByteArray& record, int timeout, quint8* value)
{
    if (value)
        *value = 0;
    // Cleared before sending, since a leftover ".\r\n" would end the wait at once.
    firmwaredownloadDataReceived.clear();
    const QByteArray text = withChecksum(record);
    send(text);
    log(QStringLiteral("ReadByteValue: ->") + QString::fromLatin1(text));
    waitFor([this] {
        if (logLevel() > 14)
            log(QStringLiteral("ReadByteValue: <-") + withCrLf(firmwaredownloadDataReceived));
        return firmwaredownloadDataReceived.endsWith(".\r\n");
    }, timeout);
    // The text decides, not the wait's result: a '.' whose CR LF did not arrive in time still
    // counts.
    const qsizetype dot = firmwaredownloadDataReceived.indexOf('.');
    if (dot < 0)
        return false;
    if (logLevel() > 9)
        log(QStringLiteral("ReadByteValue: <-") + withCrLf(firmwaredownloadDataReceived));
    // The value is the two hex digits right before the dot: "3F.\r\n" gives 63.
    const int b = hexByteAt(firmwaredownloadDataReceived, dot - 2);
    if (b < 0)
        return false;
    log(QStringLiteral("ReadByteValue: ") + QString::number(b));
    if (value)
        *value = quint8(b);
    return true;
}

// Accepts both kinds of RE2 answer: '.' CR LF for a command, and "AAAA=dd" CR LF for a display. A
// bare '.' succeeds with *value left at 0, so a caller that needs the byte must send a display
// record.
bool TC51Bootloader::ReadByteValueRE(const QByteArray& record, int timeout, quint8* value)
{
    if (value)
        *value = 0;
    log(QStringLiteral("ReadByteValueRE ----------- "));
    firmwaredownloadDataReceived.clear();
    send(withChecksum(record));
    waitFor([this] {
        const QByteArray& r = firmwaredownloadDataReceived;
        if (r.endsWith(".\r\n"))
            return true;
        const qsizetype eq = r.indexOf('=');
        return eq >= 0 && r.indexOf("\r\n", eq) >= 0;
    }, timeout);
    const QByteArray reply = firmwaredownloadDataReceived;
    if (logLevel() > 14)
        log(QStringLiteral("ReadByteValueRE: ") + withCrLf(reply));
    bool ok = false;
    // Shorter replies such as ".\r\n" or "X\r\n" hold no value. In "0000=82\r\n" the '=' is at 4,
    // so the digits are read at 5 and give 0x82; without '=' they are read from the start.
    if (reply.size() >= 5) {
        const qsizetype eq = reply.indexOf('=');
        const qsizetype at = eq >= 0 ? eq + 1 : 0;
        const int b = hexByteAt(reply, at);
        if (b >= 0) {
            ok = true;
            if (value)
                *value = quint8(b);
            log(QStringLiteral("ReadByteValue: $") + QString::fromLatin1(reply.mid(at, 2)));
        } else {
            log(QStringLiteral("ReadByteValue: Wert erwartet, hat aber gefehlt"));
        }
    }
    if (reply.contains('.')) {
        ok = true;
        log(QStringLiteral("ReadByteValueRE: ") + withCrLf(reply));
    }
    log(QStringLiteral("ReadByteValueRE exit end "));
    return ok;
}

bool TC51Bootloader::ReadStringValueRE2(const QByteArray& record, QByteArray* reply)
{
    discard();
    firmwaredownloadDataReceived.clear();
    const QByteArray text = withChecksum(record);
    log(QStringLiteral("ReadStringValueE2 for ") + QString::fromLatin1(text));
    send(text);
    waitFor([this] { return firmwaredownloadDataReceived.size() > 2 && endsWithCrLf(firmwaredownloadDataReceived); }, 10000);
    log(QStringLiteral("ReadStringValueRE2 returning ") + withCrLf(firmwaredownloadDataReceived));
    log(QStringLiteral("ReadStringValueRE2 returning ") + QString::fromLatin1(firmwaredownloadDataReceived));
    if (reply)
        *reply = firmwaredownloadDataReceived;
    // More than two characters are enough for success, even if the closing CR LF never came within
    // the 10 seconds.
    return firmwaredownloadDataReceived.size() > 2;
}

bool TC51Bootloader::ReadProcvalDummy()
{
    // Nothing is sent after a cancel, and true keeps the callers from showing an error for it.
    if (m_view->cancelled())
        return true;
    // Each display is preceded by its own selection of a space, and the last record leaves space 0
    // selected. The values read are not used; only whether each record was answered matters.
    const QList<QByteArray> records = {
        selectSpace(6), displayOne(0x30), selectSpace(6), displayOne(0x31), selectSpace(6), displayOne(0x60),
        selectSpace(6), displayOne(0x61), selectSpace(3), displayOne(0x01), selectSpace(3), displayOne(0x02),
        selectSpace(3), displayOne(0x00), selectSpace(8), displayOne(0x00), selectSpace(7), displayOne(0x00),
        selectSpace(0),
    };
    bool ok = true;
    for (int k = 0; k < records.size() && !m_lineLost; ++k) {
        if (!ReadByteValueRE(records[k], 6000)) {
            // The number is the record's place in the list counted from 1, so a failing second
            // record shows "Prog_Err2". The remaining records are still sent.
            showMessage(QStringLiteral("Prog_Err") + QString::number(k + 1));
            ok = false;
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Erase

bool TC51Bootloader::eraseDevice()
{
    discard();
    firmwaredownloadDataReceived.clear();
    const QByteArray record = withChecksum(":0100000307");
    send(record);
    waitFor([this] { return endsWithCrLf(firmwaredownloadDataReceived); }, 28000);
    // The reply has to be exactly the echoed record and ".\r\n", here ":0100000307F5.\r\n", so
    // this works only with a loader that echoes.
    return firmwaredownloadDataReceived == record + ".\r\n";
}

bool TC51Bootloader::globalEraseRE2()
{
    // The steps run in this order, and a null error text marks the place of ReadProcvalDummy. The
    // last record is the same for both banks, as it carries only 16-bit addresses; the selection
    // before it decides which bank it reaches.
    const struct {
        QByteArray record;
        const char* error;
    } steps[] = {
        {selectSpace(0), "Error 1 Global Erase"},
        {":0500000400FF000002", "Error 2 Global Erase"},
        {{}, nullptr},  // ReadProcvalDummy
        {kSelectLowerBank, "Error 3 Global Erase"},
        {":050000040000FFFF01", "Error 4 Global Erase"},
        {kSelectUpperBank, "Error 5 Global Erase"},
        {":050000040000FFFF01", "Error 6 Global Erase"},
    };
    bool ok = true;
    for (const auto& step : steps) {
        if (m_lineLost)
            return false;
        if (!step.error) {
            // The call stands left of && so that it runs even after an earlier step has failed.
            ok = ReadProcvalDummy() && ok;
            continue;
        }
        if (!ReadByteValueRE(step.record, 10000)) {
            showMessage(QString::fromLatin1(step.error));
            ok = false;
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Finish

bool TC51Bootloader::sendCommandRecord(const QByteArray& record)
{
    Timing::pause(pauses::c51::commandGap);
    discard();
    firmwaredownloadDataReceived.clear();
    const QByteArray text = withChecksum(record);
    send(text);
    // The echo plus '.', CR and LF: ":00000001FF" has 11 characters, so 14 are awaited and the '.'
    // must be at index 11. A longer reply fails too.
    const qsizetype expected = text.size() + 3;
    waitFor([&] { return firmwaredownloadDataReceived.size() >= expected; }, 1000);
    // Copied before the pause, so that anything arriving later does not change the verdict.
    const QByteArray reply = firmwaredownloadDataReceived;
    Timing::pause(pauses::c51::commandGap);
    discard();
    return reply.size() == expected && reply[text.size()] == '.';
}

// Puts the port back to 9600 baud, 8 data bits, no parity and 1 stop bit. All four settings are
// made before the loop looks at the results, so a refused one is logged without holding up the
// others. The input is emptied before restoreHandler, so that the earlier handler does not get
// leftovers of the loader's answers.
void TC51Bootloader::finishPort()
{
    m_com->StandardSerialOptions();
    for (const LineResult& r : {m_com->setBaudRate(9600), m_com->setStopBits(1), m_com->setDataBits(8),
                                m_com->setParity(QSerialPort::NoParity)})
        if (!r)
            log(QStringLiteral("Finish: ") + r.reason);
    m_com->flushInput();
    m_com->readAvailable();
    m_com->StandardSerialOptions();
    restoreHandler();
}

namespace {

struct FinishCommand {
    QByteArray record;
    const char* error;  // the message when it fails; null: its answer is not judged
};

// What makes the loader start the new firmware. The RD2: the end-of-file record, then the boot
// vector and the boot status byte programmed. The RE2: 0x82 written to address 0 of space 8.
QList<FinishCommand> finishCommands(const TC51Variant& variant)
{
    // The records carry no checksum yet; both senders add it.
    if (variant.banks > 1)
        return {{selectSpace(8), "Finish_Err01"}, {displayOne(0), "Finish_Err02"}, {":0100000082", "Finish_Err03"}};
    return {{":00000001", nullptr}, {":030000030601FC", nullptr}, {":03000003060000", nullptr}};
}

} // namespace

// The finish page, the finishing commands and the port given back. The RD2 goes on whatever its
// loader answers; a failing RE2 command is shown, fails the finish and leaves the Finish button
// disabled.
bool TC51Bootloader::finish(const TC51Variant& variant)
{
    m_view->showFinishPage();
    m_view->setFinishButtonEnabled(false);
    bool ok = true;
    // In binary record mode no finishing command is sent, so the finish succeeds and just returns
    // the port.
    if (!s.binaryRecordMode) {
        for (const FinishCommand& command : finishCommands(variant)) {
            // The echo decides how the answer is read: sendCommandRecord counts the echoed
            // characters, which an RE2 would never send. A failure does not stop the commands
            // after it.
            const bool done = variant.echo ? sendCommandRecord(command.record) : ReadByteValueRE(command.record, 4000);
            if (!done && command.error) {
                showMessage(QString::fromLatin1(command.error));
                ok = false;
            }
        }
        if (variant.banks > 1 && !ReadProcvalDummy()) {
            showMessage(QStringLiteral("Finish_Err04"));
            ok = false;
        }
    }
    if (ok)
        m_view->setFinishButtonEnabled(true);
    // Done after a failure as well, so the port and its handler are given back either way.
    finishPort();
    return ok;
}
