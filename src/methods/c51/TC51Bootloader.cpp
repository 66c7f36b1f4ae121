#include "methods/c51/TC51Bootloader.h"

#include "core/LogSink.h"
#include "core/TextHelpers.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

int hexValue(char c) { return hexNibble(QLatin1Char(c)); }

// The byte of two hex digits at `pos`, -1 when they are not two hex digits.
int hexByteAt(const QByteArray& text, qsizetype pos)
{
    if (pos < 0 || pos + 1 >= text.size())
        return -1;
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Data bytes of a display reply: the hex pairs after its first '='.
QByteArray displayBytes(const QByteArray& reply)
{
    QByteArray out;
    const qsizetype eq = reply.indexOf('=');
    if (eq < 0)
        return out;
    for (qsizetype p = eq + 1;; p += 2) {
        const int b = hexByteAt(reply, p);
        if (b < 0)
            break;
        out.append(char(b));
    }
    return out;
}

QString hex(quint32 value, int digits) { return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper(); }

QString withCrLf(const QByteArray& text)
{
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("<CR LF>"));
    return s;
}

bool endsWithCrLf(const QByteArray& b) { return b.endsWith("\r\n"); }

constexpr quint32 kBlockRead = 256;
constexpr quint32 kBlockVerify = 1024;

const QByteArray kSelectLowerBank = ":020000020000";
const QByteArray kSelectUpperBank = ":020000021000";

QByteArray selectSpace(int space) { return ":02000004" + QByteArray::number(space, 16).toUpper().rightJustified(2, '0') + "00"; }
QByteArray displayOne(quint8 address)
{
    const QByteArray a = QByteArray::number(address, 16).toUpper().rightJustified(4, '0');
    return ":05000004" + a + a + "00";
}

} // namespace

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

TC51Bootloader::TC51Bootloader(SerialLine* line, TC51RunState& state, TC51View* view, QObject* parent)
    : QObject(parent), Timer1(new QTimer(this)), m_com(line), s(state), m_view(view ? view : &m_noView)
{
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TC51Bootloader::onTimer1);
}

TC51Bootloader::~TC51Bootloader() = default;

// ---------------------------------------------------------------------------------------------
// Helpers

QByteArray TC51Bootloader::withChecksum(const QByteArray& record)
{
    quint8 sum = 0;
    for (qsizetype p = record.startsWith(':') ? 1 : 0; p + 1 < record.size(); p += 2) {
        const int b = hexByteAt(record, p);
        if (b >= 0)
            sum = quint8(sum + b);
    }
    return record + hex(quint8(-sum), 2).toLatin1();
}

QByteArray TC51Bootloader::displayRecord(quint32 start, quint32 end)
{
    return ":05000004" + hex(start & 0xFFFF, 4).toLatin1() + hex(end & 0xFFFF, 4).toLatin1() + "00";
}

int TC51Bootloader::blockTimeoutMs(int n, int factor, int baud)
{
    if (baud <= 0)
        baud = 9600;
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
    if (done())
        return true;
    return ms > 0 && waitUntil(done, ms);
}

void TC51Bootloader::wakeWaits() { waitConditionsChanged(); }

bool TC51Bootloader::showsRunningFirmware(const QByteArray& output)
{
    // A loader says nothing by itself, and what it says at all is upper-case hex, '.', 'X', 'P',
    // ':' and '=': a lower-case letter is the firmware's (its start-up text, its prompt).
    for (char c : output)
        if (c >= 'a' && c <= 'z')
            return true;
    return false;
}

void TC51Bootloader::discard()
{
    m_com->flushOutput();
    m_com->flushInput();
    m_com->readAvailable();
}

void TC51Bootloader::send(const QByteArray& data)
{
    bytesSent += data.size();
    m_com->Send(data);
}

void TC51Bootloader::armTimer1(int ms) { Timer1->start(std::max(ms, 1)); }

void TC51Bootloader::onTimer1()
{
    log(QStringLiteral("Timout by timer - setze verifyError auf 5"));
    VerifyError = veTimeout;
    wakeWaits();
}

bool TC51Bootloader::portUsable(const QString& step)
{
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
// The receive path

void TC51Bootloader::installReceiveHandler()
{
    // Installed already (the dispatch installs it before the run that installs it again): the
    // handler saved first is the one to give back.
    if (m_handlerSaved) {
        m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
        return;
    }
    fTriggerAvail = m_com->dataHandler();
    m_handlerSaved = true;
    m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
}

void TC51Bootloader::restoreHandler()
{
    if (!m_handlerSaved)
        return;
    m_com->setDataHandler(fTriggerAvail);
    m_handlerSaved = false;
}

void TC51Bootloader::COMTriggerAvail(int)
{
    const QByteArray data = m_com->readAvailable();
    bytesReceived += data.size();
    for (char c : data) {
        const quint8 u = quint8(c);
        if (u == '\r' || u == '\n' || (u >= 0x21 && u <= 0x7F))
            firmwaredownloadDataReceived.append(c);
    }
    if (fReceiving) {
        const TC51Variant& variant = TC51Variant::of(s);
        for (char c : data)
            charInput(c, variant);
    }
    wakeWaits();
}

void TC51Bootloader::charInput(char c, const TC51Variant& variant)
{
    if (c == '\r')
        return;
    if (c == '\n') {
        const QByteArray line = lineBuffer;
        lineBuffer.clear();
        if (!variant.echo && logLevel() > 14) {
            log(QStringLiteral("Satz vollständig"));
            log(QStringLiteral("CharInputRE2 ") + QString::fromLatin1(line));
        }
        displayLine(line, variant);
        return;
    }
    if (lineBuffer.size() < 4096)
        lineBuffer.append(c);
}

void TC51Bootloader::displayLine(const QByteArray& line, const TC51Variant& variant)
{
    const bool re2 = variant.banks > 1;
    const qsizetype eq = line.indexOf('=');
    if (line.size() <= 5 || eq < 0)
        return;
    const int hi = hexByteAt(line, eq - 4);
    const int lo = hexByteAt(line, eq - 2);
    if (hi < 0 || lo < 0) {
        if (variant.echo)
            showMessage(QStringLiteral("'%1' is not a valid address").arg(QString::fromLatin1(line.mid(std::max<qsizetype>(eq - 4, 0), 4))));
        return;
    }
    const quint32 address = quint32(hi) << 8 | quint32(lo);
    const quint32 base = re2 ? s.bankOffset : 0;
    const int perLine = variant.bytesPerDisplayLine;
    bool difference = false;
    for (int i = 0; i < perLine; ++i) {
        const int b = hexByteAt(line, eq + 1 + 2 * i);
        if (b < 0)
            break;
        const quint32 a = base + address + quint32(i);
        if (a >= quint32(s.fVerifyMem.size()))
            break;
        s.fVerifyMem[a] = quint8(b);
        if (address == 0x1FF0 && (!re2 || (s.bankOffset == 0 && i < 15)) && i < 16) {
            s.EN_Number[size_t(i)] = quint8(b);
            if (!re2)
                log(QStringLiteral("EN Nummer ") + QString::number(b));
            if (fonlyread)
                status(QStringLiteral("Reading EN..."));
        }
        if (!fonlyread && quint8(b) != s.fFlashMem[a]) {
            if (!difference)
                log(QString::asprintf("Verify difference at %5.5X: device %2.2X, image %2.2X", a, b, s.fFlashMem[a]));
            difference = true;
        }
    }
    if (difference && VerifyError == veWaiting) {
        VerifyError = veDifference;
        if (!re2)
            log(QString::fromLatin1(line));
        if (!m_stopSent) {
            m_stopSent = true;
            send("stop");
        }
    }

    const int position = int(base + address);
    if (!fonlyread)
        progress->advance(verifyProgress(qint64(position) + perLine - qint64(s.fMinFlashAddress)));
    qint64 range = qint64(s.fMaxFlashAddress) - qint64(s.fMinFlashAddress) + 1;
    if (re2 && fonlyread)
        range += 0x10000;
    // The line read covers `perLine` bytes from `position`; the last one may run past the image.
    const int percent = showPercent(qint64(position) + perLine - qint64(s.fMinFlashAddress), range);
    if ((address & 0xFF) == 0 || percent == 100)
        m_view->setProgressLabel(QString::asprintf("Address : %4.4x = %d %%", address, percent));
    if (address + quint32(variant.echo ? perLine - 1 : perLine) >= fVerifyEndAddress && VerifyError == veWaiting)
        VerifyError = veComplete;
}

// ---------------------------------------------------------------------------------------------
// Baud rate, handshake, processor

bool TC51Bootloader::BaudrateTest(int baudrate)
{
    log(QStringLiteral("Baudratetest executing"));
    m_portError.clear();
    if (!m_com->isOpen()) {
        logTime(QStringLiteral("Baudratetest - Open COM ") + QString::number(m_com->baudRate()));
        m_com->closeLine();
        if (const LineResult opened = m_com->openLine(); !opened)
            log(QStringLiteral("Baudratetest - Open COM: ") + opened.reason);
    }
    if (!portUsable(QStringLiteral("open")))
        return false;
    Timing::pause(pauses::c51::baudOpen);
    // The adapter sequence borrows the port and gives back the handler it found.
    if (m_view->testAdapterMode())
        m_view->startTestAdapter(QString(), false);

    // The test reads its answer itself, whoever owned the port before.
    const SerialLine::DataHandler previous = m_com->dataHandler();
    m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
    struct Restore {
        SerialLine* com;
        SerialLine::DataHandler handler;
        ~Restore() { com->setDataHandler(handler); }
    } restore{m_com, previous};

    if (const LineResult r = m_com->setBaudRate(baudrate); !r)
        log(QStringLiteral("Baudratetest: ") + r.reason);
    log(QStringLiteral("Port open ") + (m_com->isOpen() ? QStringLiteral("True") : QStringLiteral("False")) +
        QStringLiteral(" on ") + m_com->portName());
    log(QStringLiteral("Baudrate for QVT ") + QString::number(baudrate));
    if (const LineResult r = m_com->setStopBits(2); !r)
        log(QStringLiteral("Baudratetest: ") + r.reason);
    // What the device sent by itself until now is dropped; it also tells whether its firmware runs.
    m_com->flushOutput();
    deviceOutput += m_com->readAvailable();
    Timing::pause(pauses::c51::baudSettle);
    deviceOutput += m_com->readAvailable();
    m_com->flushInput();
    m_com->readAvailable();
    if (!portUsable(QStringLiteral("rate")))
        return false;

    log(QStringLiteral("Sending U"));
    firmwaredownloadDataReceived.clear();
    answerBuffer.clear();
    send("U");
    // The running firmware never answers the 'U'. When its own output has already shown that it
    // runs, the fast profile does not wait the probe's time-out out.
    const bool known = showsRunningFirmware(deviceOutput);
    deviceOutput.clear();
    if (known)
        log(QStringLiteral("The device's firmware runs: its own output came first"));
    waitFor([this] { return !firmwaredownloadDataReceived.isEmpty(); },
            Timing::lengthMs(known ? pauses::c51::uProbeKnown : pauses::c51::uProbe));
    answerBuffer = firmwaredownloadDataReceived.left(41);
    log(QStringLiteral("Received: ") + QString::fromLatin1(answerBuffer));
    return answerBuffer.startsWith('U');
}

bool TC51Bootloader::DownloadSupport()
{
    log(QStringLiteral("DownloadSupport executing"));
    m_com->readAvailable();
    discard();
    firmwaredownloadDataReceived.clear();
    const auto offered = [this] {
        const QByteArray lower = firmwaredownloadDataReceived.toLower();
        return lower.contains("download(j/n)?") || lower.contains("newfirmware[y/n]?");
    };
    send(QByteArray(1, '\x06'));
    if (!waitFor(offered, 2000)) {
        firmwaredownloadDataReceived.clear();
        send(QByteArray(1, '\x01'));
        if (!waitFor(offered, 1500))
            return false;
    }
    Timing::pause(pauses::c51::offerAnswer);
    if (moduleNumber < 10) {
        DoVerify = false;
        send(QByteArray(1, moduleNumber == 0 ? 'A' : char('0' + moduleNumber)));
    } else {
        send("J");
    }
    Timing::pause(pauses::c51::handover);
    return true;
}

void TC51Bootloader::checkProcessor()
{
    status(QStringLiteral("Check-Processor-Type"));
    log(QStringLiteral("Check-Processor-Type"));
    firmwaredownloadDataReceived.clear();
    send(":050000040000000000F7");
    waitFor([this] { return firmwaredownloadDataReceived.size() > 3; }, 2000);
    if (firmwaredownloadDataReceived.startsWith(':')) {
        // The echo: an RD2. Let the rest of the display pass.
        waitFor([this] {
            const qsizetype eq = firmwaredownloadDataReceived.indexOf('=');
            return eq >= 0 && firmwaredownloadDataReceived.indexOf("\r\n", eq) >= 0;
        }, 4000);
        s.re2Mode = false;
        status(QStringLiteral("Prozessor RD2"));
        log(QStringLiteral("Prozessor RD2"));
    } else {
        s.re2Mode = true;
        status(QStringLiteral("Prozessor RE2"));
        log(QStringLiteral("Prozessor RE2 - ") + withCrLf(firmwaredownloadDataReceived));
        // Let the rest of its answer pass: until the line has been quiet for 10 ms.
        QDeadlineTimer deadline(4000);
        for (;;) {
            const QByteArray last = firmwaredownloadDataReceived;
            if (!waitFor([&] { return firmwaredownloadDataReceived != last; }, pauses::c51::re2Settle.ms) || deadline.hasExpired())
                break;
        }
    }
}

void TC51Bootloader::checkProcold()
{
    log(QStringLiteral("procold? "));
    s.procold = true;
    quint8 value = 0;
    if (ReadByteValue(":020000050002", 4000, &value) && value != 0xFC) {
        s.procold = false;
        log(QStringLiteral("procold? NÖ"));
    }
}

// ---------------------------------------------------------------------------------------------
// Single values

bool TC51Bootloader::ReadByteValue(const QByteArray& record, int timeout, quint8* value)
{
    if (value)
        *value = 0;
    firmwaredownloadDataReceived.clear();
    const QByteArray text = withChecksum(record);
    send(text);
    log(QStringLiteral("ReadByteValue: ->") + QString::fromLatin1(text));
    waitFor([this] {
        if (logLevel() > 14)
            log(QStringLiteral("ReadByteValue: <-") + withCrLf(firmwaredownloadDataReceived));
        return firmwaredownloadDataReceived.endsWith(".\r\n");
    }, timeout);
    const qsizetype dot = firmwaredownloadDataReceived.indexOf('.');
    if (dot < 0)
        return false;
    if (logLevel() > 9)
        log(QStringLiteral("ReadByteValue: <-") + withCrLf(firmwaredownloadDataReceived));
    const int b = hexByteAt(firmwaredownloadDataReceived, dot - 2);
    if (b < 0)
        return false;
    log(QStringLiteral("ReadByteValue: ") + QString::number(b));
    if (value)
        *value = quint8(b);
    return true;
}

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
    return firmwaredownloadDataReceived.size() > 2;
}

// ---------------------------------------------------------------------------------------------
// Configuration area and EN number

void TC51Bootloader::CheckFlashConfig()
{
    logTime(QStringLiteral("CheckFlashConfig"));
    fReceiving = false;
    s.StartFlashConfig = TC51RunState::kNoConfigArea;
    discard();
    {
        if (!s.binaryRecordMode) {
            const QByteArray record = withChecksum(displayRecord(0x0FFC, 0x0FFF));
            firmwaredownloadDataReceived.clear();
            send(record);
            if (logLevel() > 9)
                m_view->showStatusLog();
            log(QStringLiteral("->  Read flash start address"));
            log(QStringLiteral("-> ") + QString::fromLatin1(record));
            waitFor([&] {
                const QByteArray& r = firmwaredownloadDataReceived;
                if (logLevel() > 14) {
                    log(QStringLiteral("<-  length sstring ") + QString::number(record.size()));
                    log(QStringLiteral("<-  length receive ") + QString::number(r.size()));
                }
                return endsWithCrLf(r) && r.size() > record.size() + 4;
            }, 4000);
            log(QStringLiteral("<-     sollte  <CR LF> entahlten"));
            log(withCrLf(firmwaredownloadDataReceived));
            quint32 start = 0xFFFF;
            if (firmwaredownloadDataReceived.size() > record.size() + 7) {
                const QByteArray bytes = displayBytes(firmwaredownloadDataReceived);
                if (bytes.size() >= 2) {
                    start = quint32(quint8(bytes[0])) << 8 | quint8(bytes[1]);
                    log(QStringLiteral("<-  flash start address ") + QString::number(start));
                }
            }
            if (start != 0xFFFF) {
                discard();
                firmwaredownloadDataReceived.clear();
                const QByteArray area = withChecksum(displayRecord(start, std::min<quint32>(start + 16, 0xFFFF)));
                send(area);
                log(QStringLiteral("->  Read value for 5A, 5B or 5C"));
                log(QString::fromLatin1(area));
                // The display of start … start + 16 is two lines.
                const auto complete = [this] {
                    return firmwaredownloadDataReceived.count('=') >= 2 && endsWithCrLf(firmwaredownloadDataReceived);
                };
                QDeadlineTimer deadline(4000);
                if (!Timing::awaitAnswer(pauses::c51::configArea, complete) || !Timing::fast()) {
                    QByteArray last;
                    do {
                        last = firmwaredownloadDataReceived;
                        waitFor([&] { return firmwaredownloadDataReceived != last || (Timing::fast() && complete()); },
                                pauses::c51::configQuiet.ms);
                        log(withCrLf(firmwaredownloadDataReceived));
                    } while (last != firmwaredownloadDataReceived && !(Timing::fast() && complete()) && !deadline.hasExpired());
                } else {
                    log(withCrLf(firmwaredownloadDataReceived));
                }
                const QByteArray bytes = displayBytes(firmwaredownloadDataReceived);
                if (bytes.size() >= 14) {
                    const quint8 marker = quint8(bytes[5]);
                    if (marker == 0x5A || marker == 0x5B || marker == 0x5C) {
                        s.StartFlashConfig = quint16(start);
                        s.SerialNo = quint32(quint8(bytes[10])) << 24 | quint32(quint8(bytes[11])) << 16 |
                                     quint32(quint8(bytes[12])) << 8 | quint8(bytes[13]);
                    }
                }
            }
        }
        log(QStringLiteral("-- StartFlashConfig ") + QString::number(s.StartFlashConfig));
        log(QStringLiteral("-- SerialNo         ") + QString::number(s.SerialNo));
        discard();
    }
}

void TC51Bootloader::CheckFlashConfigRE2()
{
    log(QStringLiteral("CheckFlashConfigRE2"));
    fReceiving = false;
    s.StartFlashConfig = TC51RunState::kNoConfigArea;
    discard();
    if (s.binaryRecordMode)
        return;
    {
        Timing::pause(pauses::c51::re2ConfigStart);
        log(QStringLiteral("Select Memory 6 page 0"));
        if (!selectRE2(kSelectLowerBank))
            showMessage(QStringLiteral("Error Select Menory"));
        Timing::pause(pauses::c51::re2ConfigStep);
        log(QStringLiteral("Reading Bytes1"));
        QByteArray reply;
        if (!ReadStringValueRE2(":050000040FFA100200", &reply))
            showMessage(QStringLiteral("Error Reading Bytes1"));
        if (reply.size() > 5 && reply.contains('=')) {
            const QByteArray bytes = displayBytes(reply);
            if (bytes.size() >= 4) {
                s.configAreaLength = quint32(quint8(bytes[0])) << 8 | quint8(bytes[1]);
                s.StartFlashConfig = quint16(quint8(bytes[2]) << 8 | quint8(bytes[3]));
            }
        }
        if (s.StartFlashConfig != TC51RunState::kNoConfigArea) {
            Timing::pause(pauses::c51::re2ConfigStep);
            log(QStringLiteral("Select Menory 6 page 1"));
            if (!selectRE2(kSelectUpperBank)) {
                log(QStringLiteral("Error Reading  Select Memory 6 page 1"));
                showMessage(QStringLiteral("Error Select Menory"));
            }
            QByteArray head;
            if (!ReadStringValueRE2(":050000048000804000", &head))
                showMessage(QStringLiteral("Error Reading Bytes2"));
            const QByteArray headBytes = displayBytes(head);
            quint32 length = 0;
            if (headBytes.size() >= 2 && quint8(headBytes[1]) <= 100) {
                log(QStringLiteral("Reading Bytes2 :05000004808080F000"));
                QByteArray tail;
                ReadStringValueRE2(":05000004808080F000", &tail);
                const QByteArray tailBytes = displayBytes(tail);
                if (tailBytes.size() >= 64)
                    length = quint32(quint8(tailBytes[62])) << 8 | quint8(tailBytes[63]);
            } else if (headBytes.size() >= 32) {
                length = quint32(quint8(headBytes[30])) << 8 | quint8(headBytes[31]);
            }
            if (length > 0)
                s.configAreaLength = ((length + 64) / 1024 + 1) * 1024;
            s.configAreaLength = std::min<quint32>(s.configAreaLength, 0x4000);
        }
        Timing::pause(pauses::c51::re2ConfigStep);
        log(QStringLiteral("Select Memory 6 page 0 :020000020000"));
        if (!selectRE2(kSelectLowerBank))
            log(QStringLiteral("Error Memory 6 page 0 :020000020000"));
        discard();
    }
}

bool TC51Bootloader::readBlocks(quint32 first, quint32 limit, int blockSize, int factor, bool verify, const QString& logPrefix)
{
    // Blocks from `first` while their start is below `limit` (addresses of the current bank).
    const int interval = blockTimeoutMs(blockSize, factor, m_com->baudRate());
    m_stopSent = false;
    for (quint32 start = first; start < limit && VerifyError == veComplete; start += quint32(blockSize)) {
        if (m_view->cancelled() && verify)
            return false;
        if (verify)
            discard();
        VerifyError = veWaiting;
        fVerifyEndAddress = std::min<quint32>(start + quint32(blockSize) - 1, 0xFFFF);
        const QByteArray record = displayRecord(start, fVerifyEndAddress);
        const QByteArray checksum = withChecksum(record).right(2);
        send(record);
        log(logPrefix + QString::fromLatin1(record) + (s.re2Mode ? QString::fromLatin1(checksum) : QString()));
        if (verify)
            m_com->waitForSent(1000);
        armTimer1(interval);
        send(checksum);
        if (verify)
            m_com->waitForSent(1000);
        waitFor([this] { return VerifyError != veWaiting || !m_view->windowVisible(); }, interval + 10000);
        Timer1->stop();
        if (VerifyError == veWaiting)  // the window went away
            VerifyError = veTimeout;
        if (!verify)
            log(QStringLiteral("PerformRead: <-") + QString::fromLatin1(record));
    }
    return VerifyError == veComplete;
}

bool TC51Bootloader::PerformRead()
{
    log(QStringLiteral("Perform read"));
    s.fMaxFlashAddress = s.procold ? 0xFC00 : 0xFFFF;
    s.fMinFlashAddress = 0;
    fReceiving = fonlyread = true;
    std::fill_n(s.fVerifyMem.begin(), 0x10000, 0xFF);
    Timing::pause(pauses::c51::readStart);
    discard();
    lineBuffer.clear();
    m_view->setTotalsizeLabel(QStringLiteral("Reading..."));
    VerifyError = veComplete;
    const bool ok = readBlocks(s.StartFlashConfig & 0xFF00, 0xFFFF, kBlockRead, 22000, false, QStringLiteral("PerformRead: ->"));
    Timing::pause(pauses::c51::readEnd);
    discard();
    s.fMinFlashAddress = 0xFFFF;
    s.fMaxFlashAddress = 0;
    fReceiving = fonlyread = false;
    return ok;
}

bool TC51Bootloader::PerformReadRE2()
{
    log(QStringLiteral("PerformReadRE2"));
    m_view->showDownloadPage();
    s.fMaxFlashAddress = quint32(s.StartFlashConfig) + s.configAreaLength;
    s.bankOffset = 0x10000;
    if (!selectRE2(kSelectUpperBank))
        showMessage(QStringLiteral("Read Err - PerformReadRE2 - Memory 6 page 1 not selected"));
    s.fMinFlashAddress = 0;
    fReceiving = fonlyread = true;
    std::fill_n(s.fVerifyMem.begin(), 0x20000, 0xFF);
    Timing::pause(pauses::c51::readStart);
    discard();
    lineBuffer.clear();
    m_view->setTotalsizeLabel(QStringLiteral("Reading..."));
    m_view->memoAdd(QStringLiteral("Reading..."));
    m_view->setProgressRange(0, 100);
    VerifyError = veComplete;
    const bool ok = readBlocks(s.StartFlashConfig & 0xFF00, std::min<quint32>(s.fMaxFlashAddress, 0x10000), kBlockRead, 22000,
                               false, QStringLiteral("PerformRead: ->"));
    Timing::pause(pauses::c51::readEnd);
    discard();
    s.fMinFlashAddress = 0xFFFF;
    s.fMaxFlashAddress = 0;
    fReceiving = fonlyread = false;
    return ok;
}

void TC51Bootloader::checkConfigChecksumRE2()
{
    const auto compute = [this] {
        quint16 sum = 0;
        for (quint32 i = 4; i <= 0x3FFF; ++i) {
            const quint32 a = 0x10000 + s.StartFlashConfig + i;
            if (a < quint32(s.fVerifyMem.size()))
                sum = quint16(sum + s.fVerifyMem[a]);
        }
        return sum;
    };
    const quint16 stored = quint16(s.fVerifyMem[0x18002] << 8 | s.fVerifyMem[0x18003]);
    const quint16 computed = compute();
    status(QStringLiteral("CS int. : ") + hex(stored, 4) + QStringLiteral(" / ") + QStringLiteral("CS calc.: ") + hex(computed, 4));
    if (stored != computed) {
        log(QStringLiteral("nach dem Lesen passt die checksumme nicht, noch mal lesen. "));
        status(QStringLiteral("2. Reading RE2 "));
        PerformReadRE2();
    }
}

bool TC51Bootloader::Read_EN()
{
    fReceiving = fonlyread = true;
    fVerifyAddress = 0x1FF0;
    fVerifyEndAddress = 0x1FFF;
    discard();
    lineBuffer.clear();
    const QByteArray record = displayRecord(0x1FF0, 0x1FFF);
    VerifyError = veWaiting;
    send(record);
    send(withChecksum(record).right(2));
    log(QStringLiteral("Read_EN: ") + QString::fromLatin1(record));
    waitFor([this] { return VerifyError != veWaiting; }, pauses::c51::enRead.ms);
    VerifyError = veComplete;
    fReceiving = fonlyread = false;
    return true;
}

bool TC51Bootloader::Read_ENRE2()
{
    s.bankOffset = 0;
    fReceiving = false;
    discard();
    if (!selectRE2(kSelectLowerBank))
        showMessage(QStringLiteral("Error Select Menory"));
    fReceiving = fonlyread = true;
    fVerifyAddress = 0x1FF0;
    fVerifyEndAddress = 0x1FFF;
    lineBuffer.clear();
    const QByteArray record = displayRecord(0x1FF0, 0x1FFF);
    VerifyError = veWaiting;
    send(withChecksum(record));
    log(QStringLiteral("Read_EN: ") + QString::fromLatin1(record));
    waitFor([this] { return VerifyError != veWaiting; }, pauses::c51::enRead.ms);
    VerifyError = veComplete;
    fReceiving = fonlyread = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Identification

void TC51Bootloader::readDeviceInfo()
{
    Timing::pause(pauses::c51::deviceInfo);
    m_view->memoClear();
    quint8 v = 0;
    QString line;
    if (ReadByteValue(":020000050000", 4000, &v)) {
        fManufacturer = v;
        const QString name = v == 0x58 ? QStringLiteral("ATMEL/TEMIC") : QString::asprintf("unknown, Code (%2.2x)", v);
        log(QStringLiteral("Manufacturer ") + name);
        line = QStringLiteral("Manufacturer ") + name;
    }
    if (ReadByteValue(":020000050001", 4000, &v)) {
        fFamily = v;
        const QString name = (v == 0x57 || v == 0xD7) ? QStringLiteral("C51 X2") : QString::asprintf("unknown, code 0x%2.2x", v);
        log(QStringLiteral("Family ") + name);
        line += QStringLiteral(", Family ") + name;
    }
    m_view->memoAdd(line);
    const auto show = [&](const QByteArray& record, const char* format) -> int {
        quint8 value = 0;
        if (!ReadByteValue(record, 4000, &value))
            return -1;
        const QString text = QString::asprintf(format, value);
        log(text);
        m_view->memoAdd(text);
        return value;
    };
    show(":020000050002", "Memory Size and Type = %2.2x");
    show(":020000050003", "Product Name and Revision = %2.2x");
    show(":020000050700", "Software Security Bits = %2.2x");
    show(":020000050701", "Boot Status Byte = %2.2x");
    show(":020000050702", "Boot Vector = %2.2x");
    bool wrong = false;
    if (s.procold) {
        const int hsb = show(":020000050703", "Hardware Security Byte = %2.2x");
        wrong = hsb >= 0x20;
        show(":020000050800", "Bootloader Version = %2.2x");
    } else {
        const int hsb = show(":020000050B00", "Hardware Security Byte = %2.2x");
        wrong = hsb >= 0 && (hsb & 0x40);
        show(":020000050F00", "Bootloader Version = %2.2x");
    }
    if (wrong)
        m_view->message(QStringLiteral("Hardware Security Byte is wrong.\r\nThis byte has an extrordinary value\r\nPlease complete download and restart device.\r\nIf the device is not restarting properly contact Kestrova Automation."),
                        true);
    if (s.StartFlashConfig < TC51RunState::kNoConfigArea && s.SerialNo != 0)
        m_view->memoAdd(QStringLiteral("Serialnumber = %1").arg(s.SerialNo));
}

void TC51Bootloader::readDeviceInfoRE2()
{
    Timing::pause(pauses::c51::deviceInfo);
    m_view->memoClear();
    quint8 v = 0;
    QString line;
    if (ReadByteValueRE(selectSpace(6), 4000) && ReadByteValueRE(displayOne(0x30), 4000, &v)) {
        fManufacturer = v;
        line = QStringLiteral("Manufacturer ") + (v == 0x58 ? QStringLiteral("ATMEL/TEMIC") : QString::asprintf("unknown, Code (%2.2x)", v));
    }
    if (ReadByteValueRE(selectSpace(6), 4000) && ReadByteValueRE(displayOne(0x31), 4000, &v)) {
        fFamily = v;
        line += QStringLiteral(", Family ") + ((v == 0x57 || v == 0xD7) ? QStringLiteral("C51 X2") : QString::asprintf("unknown, code 0x%2.2x", v));
        line += QStringLiteral(", Type RE2");
        m_view->memoAdd(line);
    }
    if (ReadByteValueRE(selectSpace(6), 4000) && ReadByteValueRE(displayOne(0x60), 4000, &v))
        m_view->memoAdd(QString::asprintf("Product Name = %2.2x", v));
    if (ReadByteValueRE(selectSpace(6), 4000) && ReadByteValueRE(displayOne(0x61), 4000, &v))
        m_view->memoAdd(QString::asprintf("Product Revision = %2.2x", v));
    if (!ReadByteValueRE(selectSpace(3), 4000))
        showMessage(QStringLiteral("Read_ERR - select memory page 3/0"));
    if (!ReadByteValueRE(displayOne(1), 4000))
        showMessage(QStringLiteral("Read_ERR - addr 01"));
    if (!ReadByteValueRE(displayOne(2), 4000))
        showMessage(QStringLiteral("Read_ERR - addr 02"));
    if (!ReadByteValueRE(displayOne(0), 4000))
        showMessage(QStringLiteral("Read_ERR - addr 00"));
    if (ReadByteValueRE(selectSpace(8), 4000) && ReadByteValueRE(displayOne(0), 4000, &v))
        m_view->memoAdd(QString::asprintf("Fuse Configuration Bits = %2.2x", v));
    if (ReadByteValueRE(selectSpace(7), 4000) && ReadByteValueRE(displayOne(0), 4000, &v))
        m_view->memoAdd(QString::asprintf("Software Security Bits = %2.2x", v));
    if (!ReadByteValueRE(selectSpace(0), 4000))
        showMessage(QStringLiteral("Read_ERR - select memory page 0/0"));
}

bool TC51Bootloader::ReadProcvalDummy()
{
    if (m_view->cancelled())
        return true;
    const QList<QByteArray> records = {
        selectSpace(6), displayOne(0x30), selectSpace(6), displayOne(0x31), selectSpace(6), displayOne(0x60),
        selectSpace(6), displayOne(0x61), selectSpace(3), displayOne(0x01), selectSpace(3), displayOne(0x02),
        selectSpace(3), displayOne(0x00), selectSpace(8), displayOne(0x00), selectSpace(7), displayOne(0x00),
        selectSpace(0),
    };
    bool ok = true;
    for (int k = 0; k < records.size(); ++k) {
        if (!ReadByteValueRE(records[k], 6000)) {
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
    return firmwaredownloadDataReceived == record + ".\r\n";
}

bool TC51Bootloader::globalEraseRE2()
{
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
        if (!step.error) {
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
// Programming

int TC51Bootloader::showPercent(qint64 done, qint64 total)
{
    const int percent = total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 0;
    m_view->setProgress(percent);
    return percent;
}

void TC51Bootloader::updateProgress(int position, int maximum, const QElapsedTimer& started, int& estimate)
{
    const int percent = showPercent(position, maximum);
    m_view->setTotalsizeLabel(QString::asprintf("%d kByte of total %d kByte, %d %%", position / 1024, std::max(maximum / 1024, 1), percent));
    const qint64 elapsed = started.elapsed() / 1000;
    // An estimate needs something to estimate from: two seconds and a twentieth of the image.
    if (elapsed >= 2 && position > 0 && qint64(position) * 20 >= maximum)
        estimate = int(std::max<qint64>(elapsed, std::llround(double(maximum) / double(position) * double(elapsed))));
    if (estimate > 0)
        m_view->setProgressLabel(QString::asprintf("%d:%2.2d of approx %d:%2.2d minutes", int(elapsed / 60), int(elapsed % 60),
                                                   estimate / 60, estimate % 60));
    else
        m_view->setProgressLabel(QString::asprintf("%d:%2.2d minutes", int(elapsed / 60), int(elapsed % 60)));
}

// The next record of the text: from its ':' through its last hex digit. The cursor moves to the
// following ':'.
static bool takeRecord(const char*& cursor, const char* end, QByteArray& record)
{
    const char* colon = std::find(cursor, end, ':');
    if (colon == end) {
        cursor = end;
        return false;
    }
    const char* p = colon + 1;
    while (p < end && hexValue(*p) >= 0)
        ++p;
    record = QByteArray(colon, p - colon);
    cursor = std::find(p, end, ':');
    return true;
}

bool TC51Bootloader::sendRecord(const char*& cursor, const char* end, int& result, const TC51Variant& variant)
{
    QByteArray record;
    if (!takeRecord(cursor, end, record))
        return false;
    const qsizetype digits = record.size() - 1;
    // Data digits: after length, address and type, before the checksum.
    if (variant.skipBlankRecords && digits > 10 && record.mid(9, digits - 10).count('F') >= 256) {
        result = prOk;  // 128 bytes of 0xFF: erased flash holds them already
        return true;
    }
    // Where the answer character stands: behind the echo on an RD2, first on an RE2. A loader that
    // sends one character more (or an RE2 that echoes after all) has its '.' one place further.
    const qsizetype answerAt = variant.echo ? record.size() : 0;
    const qsizetype lateAnswerAt = variant.echo ? record.size() + 1 : record.size();
    const auto answered = [this, &variant] {
        const QByteArray& r = firmwaredownloadDataReceived;
        return (variant.echo ? endsWithCrLf(r) : r.size() > 2) || m_view->cancelled();
    };
    for (int attempt = 1; attempt <= 9; ++attempt) {
        firmwaredownloadDataReceived.clear();
        send(record);
        const qsizetype where = variant.echo ? digits : qsizetype(cursor - s.FDestHexFile.constData());
        status(QStringLiteral("Programming Line:") + QString::number(linecounter) + QStringLiteral(" / ") + QString::number(attempt) +
               QStringLiteral(" / ") + QString::number(where));
        const bool complete = waitFor(answered, variant.recordTimeoutMs);
        if (m_view->cancelled()) {
            result = prCancelled;
            return true;
        }
        const QByteArray& r = firmwaredownloadDataReceived;
        if (logLevel() > 14)
            log(QStringLiteral("Programming Line ") + QString::number(linecounter) + QStringLiteral(" result ") + withCrLf(r));
        // An RD2 answer is complete with its CR LF; an RE2 answer that came in part still counts.
        if (!complete && (variant.echo || r.isEmpty())) {
            result = prTimeout;
            return true;
        }
        const char c = answerAt < r.size() ? r[answerAt] : '\0';
        if (c == '.')
            result = prOk;
        else if (c == 'P')
            result = prProgram;
        else if (c == 'X')
            result = prChecksum;
        else
            result = (lateAnswerAt < r.size() && r[lateAnswerAt] == '.') ? prOk : prUnknown;
        if (result == prOk)
            break;
        if (logLevel() > variant.logRecordsAbove && logLevel() <= 14)
            log(QStringLiteral("Programming Line %1 attempt %2 answer ").arg(linecounter).arg(attempt) + withCrLf(r));
    }
    return true;
}

int TC51Bootloader::sendBinaryRecord(const char*& cursor, const char* end)
{
    // A frame: 0xAA, length, address high, address low, the data, then the 8-bit sum of all of
    // these bytes. A frame of length 0 at 0xFFFF (AA 00 FF FF A8) ends the transfer.
    QByteArray frame(1, char(0xAA));
    QByteArray record;
    if (!takeRecord(cursor, end, record)) {
        frame.append(QByteArray::fromHex("00FFFFA8"));
    } else {
        const QByteArray bytes = QByteArray::fromHex(record.mid(1));
        if (bytes.size() < 5)
            return prUnknown;
        frame.append(bytes.left(3));                           // length, address
        frame.append(bytes.mid(4, quint8(bytes[0])));           // data; type and checksum stay home
        quint8 sum = 0;
        for (char c : frame)
            sum = quint8(sum + quint8(c));
        frame.append(char(sum));
    }
    int result = prTimeout;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        firmwaredownloadDataReceived.clear();
        send(frame);
        if (!waitFor([this] { return !firmwaredownloadDataReceived.isEmpty() || m_view->cancelled(); }, 2000))
            return prTimeout;
        if (m_view->cancelled())
            return prCancelled;
        const char c = firmwaredownloadDataReceived[0];
        if (c == '.' || c == 'O')
            return prOk;
        result = (c == 'E' || c == 'R') ? prProgram : c == 'X' ? prChecksum : prUnknown;
        Timing::pause(pauses::c51::binaryRepeat);  // let the rest of the answer pass before the frame goes again
    }
    return result;
}

int TC51Bootloader::program(const TC51Variant& variant)
{
    if (variant.echo)
        logTime(QStringLiteral("DownloadString RD"));
    else
        log(QStringLiteral("DownloadStringRE2"));
    linecounter = 0;
    bytesSent = bytesReceived = 0;
    const int maximum = int(s.fSize);
    m_view->setProgressRange(0, 100);
    // The records cover offsets 0 through fSize; progress counts the image's own bytes.
    const qint64 imageBytes = s.imageBytes;
    progress->lineRate(!m_com ? 0 : m_com->baudRate());
    progress->phase(QStringLiteral("program"), imageBytes);
    QElapsedTimer started;
    started.start();
    if (s.binaryRecordMode) {
        firmwaredownloadDataReceived.clear();
        send(QByteArray::fromHex("06F9"));
        if (!waitFor([this] { return !firmwaredownloadDataReceived.isEmpty(); }, 1000))
            return prTimeout;
    } else if (variant.banks > 1) {
        log(QStringLiteral("ReadByteValue - Select Memory 6 page 0"));
        if (!selectRE2(kSelectLowerBank)) {
            showMessage(QStringLiteral("Prog_Err0"));
            return prTimeout;
        }
    }
    const char* cursor = s.FDestHexFile.constData();
    const char* const end = cursor + s.FDestHexFile.size();
    // Bytes a record carries: 16 on an RD2 with old firmware, else 128.
    const int step = variant.banks == 1 && s.procold ? 16 : 128;
    // Records in the lower bank (64 KiB); the rest go to the upper one.
    const int recordsPerBank = 0x10000 / 128;
    int result = prOk;
    int position = 0, estimate = 0;
    updateProgress(0, maximum, started, estimate);
    while (cursor < end && result == prOk && !m_view->cancelled()) {
        if (s.binaryRecordMode) {
            result = sendBinaryRecord(cursor, end);
        } else {
            if (!sendRecord(cursor, end, result, variant))
                break;
            ++linecounter;
        }
        position = std::min(position + step, maximum);
        if (maximum > 0)
            progress->advance(qint64(position) * imageBytes / maximum);
        updateProgress(position, maximum, started, estimate);
        if (variant.banks > 1 && linecounter == recordsPerBank && result == prOk && cursor < end &&
            std::find(cursor, end, ':') != end) {
            if (!selectRE2(kSelectUpperBank)) {
                showMessage(QStringLiteral("Prog_Err2"));
                result = prTimeout;
            }
        }
    }
    if (m_view->cancelled())
        return prCancelled;
    if (result != prOk)
        return result;
    if (s.binaryRecordMode) {
        const char* none = end;
        const int last = sendBinaryRecord(none, end);  // the end frame
        if (last == prOk) {
            progress->advance(imageBytes);
            progress->written(imageBytes);
        }
        return last;
    }
    if (variant.banks > 1 && !ReadProcvalDummy())
        return prTimeout;
    if (result == prOk) {
        progress->advance(imageBytes);
        progress->written(imageBytes);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Verify

// The compare reads the flash range the records covered; its progress is told in the image's bytes,
// like the programming before it.
qint64 TC51Bootloader::verifyRange() const { return std::max<qint64>(1, qint64(s.fMaxFlashAddress) - qint64(s.fMinFlashAddress) + 1); }

qint64 TC51Bootloader::verifyProgress(qint64 compared) const
{
    const qint64 range = verifyRange();
    compared = std::clamp<qint64>(compared, 0, range);
    return s.imageBytes > 0 ? compared * qint64(s.imageBytes) / range : compared;
}

bool TC51Bootloader::verify(const TC51Variant& variant)
{
    const bool twoBanks = variant.banks > 1;
    if (twoBanks) {
        s.bankOffset = 0;
        // Programming ended in the upper bank; the compare starts in the lower one.
        fReceiving = false;
        if (!selectRE2(kSelectLowerBank)) {
            log(QStringLiteral("Select Memory 6 page 0 not succesful!"));
            return false;
        }
    } else {
        log(QStringLiteral("Perform verify"));
    }
    lineBuffer.clear();
    m_view->setProgressRange(0, 100);
    showPercent(0, 1);
    m_view->setProgressLabel(QString());
    progress->phase(QStringLiteral("verify"), verifyProgress(verifyRange()));
    fReceiving = true;
    fonlyread = false;
    std::fill_n(s.fVerifyMem.begin(), 0x10000 * variant.banks, 0xFF);
    Timing::pause(pauses::c51::verifyStart);
    discard();
    m_view->setTotalsizeLabel(QStringLiteral("Verifying..."));
    VerifyError = veComplete;
    if (twoBanks) {
        log(QStringLiteral("**********Send Verify"));
        log(QStringLiteral("Timer start"));
    }
    const QString prefix = twoBanks ? QStringLiteral("PerformVerifyRE2: ->") : QStringLiteral("PerformVerify: ");
    const quint32 top = std::min<quint32>(s.fMaxFlashAddress, quint32(0x10000 * variant.banks - 1));
    bool ok = readBlocks(0, std::min<quint32>(top, 0xFFFF) + 1, kBlockVerify, variant.verifyFactor, true, prefix);
    if (twoBanks && logLevel() > 9) {
        log(QStringLiteral("Until verifyError  <> 0 ") + QString::number(VerifyError));
        log(QStringLiteral("Until fMaxFlashAddress  ") + QString::number(s.fMaxFlashAddress));
    }
    if (ok && top >= 0x10000) {
        log(QStringLiteral("**************************************Send Bank Change"));
        fReceiving = false;
        if (!selectRE2(kSelectUpperBank)) {
            log(QStringLiteral("Send Bank Change not succesful!"));
            ok = false;
        } else {
            s.bankOffset = 0x10000;
            log(QStringLiteral("**********Send Bank Change success"));
            fReceiving = true;
            lineBuffer.clear();
            ok = readBlocks(0, top - 0x10000 + 1, kBlockVerify, variant.verifyFactor, true, prefix);
        }
    }
    Timing::pause(pauses::c51::verifyEnd);
    discard();
    fReceiving = false;
    const bool same = ok && VerifyError == veComplete;
    if (same)
        progress->advance(verifyProgress(verifyRange()));
    progress->verified(same);
    return same;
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
    const qsizetype expected = text.size() + 3;
    waitFor([&] { return firmwaredownloadDataReceived.size() >= expected; }, 1000);
    const QByteArray reply = firmwaredownloadDataReceived;
    Timing::pause(pauses::c51::commandGap);
    discard();
    return reply.size() == expected && reply[text.size()] == '.';
}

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

bool TC51Bootloader::finishDownload()
{
    m_view->showFinishPage();
    m_view->setFinishButtonEnabled(false);
    if (!s.binaryRecordMode) {
        sendCommandRecord(":00000001");
        sendCommandRecord(":030000030601FC");
        sendCommandRecord(":03000003060000");
    }
    m_view->setFinishButtonEnabled(true);
    finishPort();
    return true;
}

bool TC51Bootloader::finishDownloadRE2()
{
    m_view->showFinishPage();
    m_view->setFinishButtonEnabled(false);
    bool ok = true;
    const auto step = [&](const QByteArray& record, const char* error) {
        if (!ReadByteValueRE(record, 4000)) {
            showMessage(QString::fromLatin1(error));
            ok = false;
        }
    };
    step(selectSpace(8), "Finish_Err01");
    step(displayOne(0), "Finish_Err02");
    step(":0100000082", "Finish_Err03");
    if (!ReadProcvalDummy()) {
        showMessage(QStringLiteral("Finish_Err04"));
        ok = false;
    }
    if (ok)
        m_view->setFinishButtonEnabled(true);
    finishPort();
    return ok;
}
