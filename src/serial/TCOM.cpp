/*
 * Drives one QSerialPort between a settings record and whichever data handler is installed. Edits
 * go through editFields() into m_fields and reach the port when ApplySettings(), openCOM() or
 * reopenPort() copies them over, so a changed selection does not affect an open line. Arriving
 * bytes go from readyRead through deliver() to the handler, which must take them with
 * readAvailable() because the redelivery logic relies on that count. Waits run on conditions that
 * are checked again after waitConditionsChanged(), so code that changes something waited for has
 * to call it. Opening and closing pass through openPort() and closePort(), which pair the port's
 * change with its signals.
 */
#include "serial/TCOM.h"

#include "serial/RestartWait.h"

#include "core/CoreMessages.h"
#include "core/Crc32.h"
#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/TextHelpers.h"
#include "core/WaitMs.h"
#include "platform/InstanceBus.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "serial/PortName.h"
#include "serial/SerialMessages.h"
#include "serial/TUsbNotifier.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <map>

#include <termios.h>
#include <unistd.h>

namespace {

const QString kOffline = QStringLiteral("offline");

// 9600 baud, one start and one stop bit, 8 data bits and the parity text given.
void setStandardFields(TSerialFields& f, const QString& parity)
{
    f.Baudrate = QStringLiteral("9600");
    f.Startbits = QStringLiteral("1");
    f.StopBits = QStringLiteral("1");
    f.Datenbits = QStringLiteral("8");
    f.Parity = parity;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Construction

TCOM::TCOM(QObject* parent)
    : QObject(parent)
{
    // The port, timers and notifier are children of this object and are deleted with it. The own
    // handler goes in last because setDataHandler() already asks COM for waiting bytes.
    setObjectName(QStringLiteral("TCOM"));
    COM = new QSerialPort(this);
    // A starting name only; ApplySettings(), openCOM() and reopenPort() replace it with the device
    // of the current selection before they open.
    COM->setPortName(deviceForName(QStringLiteral("COM2")));
    COM->setBaudRate(9600);
    connect(COM, &QSerialPort::readyRead, this, &TCOM::onReadyRead);
    connect(COM, &QSerialPort::errorOccurred, this, &TCOM::onPortError);
    // Waits for sent bytes (waitForSent, the drain before a close) end on these.
    connect(COM, &QSerialPort::bytesWritten, this, [] { waitConditionsChanged(); });
    connect(COM, &QSerialPort::aboutToClose, this, [] { waitConditionsChanged(); });

    // Both timers are only prepared here. They repeat every 500 ms once something starts them.
    TimerWaitingForCom = new QTimer(this);
    TimerWaitingForCom->setInterval(500);
    connect(TimerWaitingForCom, &QTimer::timeout, this, &TCOM::onTimerWaitingForCom);
    TimerUsbCheck = new QTimer(this);
    TimerUsbCheck->setInterval(500);
    connect(TimerUsbCheck, &QTimer::timeout, this, &TCOM::onTimerUsbCheck);

    usbNotify = new TUsbNotifier(this);
    usbNotify->OnUsbArrival = [this](QObject*, const QString& name) { usbArrival(name); };
    usbNotify->OnUsbRemoval = [this](QObject*, const QString& name) { usbRemoval(name); };

    connect(&InstanceBus::instance(), &InstanceBus::comWaitReceived, this, &TCOM::onComWaitBroadcast);

    installOwnHandler();
}

TCOM::~TCOM()
{
    // The callbacks go first so that nothing can call into their owners while the port shuts down.
    // The port is then closed directly: closePort() would wait for unsent bytes and emit signals
    // from an object that is being destroyed.
    m_handler = nullptr;
    OnReceive = nullptr;
    if (COM->isOpen())
        COM->close();
}

void TCOM::refillPortList()
{
    // Going through editFields() means fieldsChanged() is emitted only when the list of ports
    // really differs.
    editFields([](TSerialFields& f) { f.PortNumberItems = availablePortNames(); });
}

void TCOM::log(const QString& line) const
{
    LogSink::withTime(line);
}

void TCOM::setState(const QString& s)
{
    if (State == s)
        return;
    // Stored before the callback, so that OnStateChanged reads the new text from State.
    State = s;
    if (OnStateChanged)
        OnStateChanged(this);
}

qint64 TCOM::windowHandle() const { return InstanceBus::handleOf(this); }

void TCOM::toCaller(int msg, qint64 w, qint64 l, bool post)
{
    // callerHandle is a QPointer, so it is null both when no caller was set and after the caller
    // was deleted; the message is dropped in either case.
    if (!callerHandle)
        return;
    if (post)
        postWinMessage(callerHandle, msg, w, l);
    else
        sendWinMessage(callerHandle, msg, w, l);
}

// ---------------------------------------------------------------------------------------------------
// Port names

int TCOM::comNumberOf(const QString& name)
{
    // Zero stands for "not a COM name", so numbers below 1 count as no match too: " com3 " gives
    // 3, while "COM", "COMx" and "COM0" give 0.
    const QString n = name.trimmed();
    if (n.size() < 4 || !n.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return 0;
    bool ok = false;
    const int v = n.mid(3).toInt(&ok, 10);
    return ok && v > 0 ? v : 0;
}

QString TCOM::deviceForName(const QString& nameOrPath)
{
    // An empty result means there is nothing to open. For COM2 a non-empty registry value wins;
    // without one the result is /dev/ttyS1, since COM numbers start at 1 and ttyS numbers at 0.
    // The device need not exist.
    const QString n = nameOrPath.trimmed();
    if (n.isEmpty() || isOfflineSelection(n))
        return {};
    if (const int num = comNumberOf(n); num > 0) {
        RegistryStore& reg = RegistryStore::shared();
        const QString mapped = reg.readString(portsRegistryKey(), QStringLiteral("COM%1").arg(num));
        if (!mapped.isEmpty())
            return mapped;
        return QStringLiteral("/dev/ttyS%1").arg(num - 1);
    }
    return n;
}

bool TCOM::portAvailable(const QString& nameOrPath)
{
    const QString dev = deviceForName(nameOrPath);
    return !dev.isEmpty() && QFileInfo::exists(dev);
}

QStringList TCOM::availablePortNames()
{
    // Keyed by number so that COM10 sorts after COM2, which a sort by text would reverse. Device
    // paths are sorted separately and follow the COM names.
    std::map<int, QString> coms;  // COM number → name, in number order
    QStringList paths;
    QSet<QString> covered;         // device paths a COM name already stands for
    RegistryStore& reg = RegistryStore::shared();
    for (const QString& name : reg.valueNames(portsRegistryKey())) {
        const int num = comNumberOf(name);
        const QString dev = reg.readString(portsRegistryKey(), name);
        if (num > 0 && !dev.isEmpty() && QFileInfo::exists(dev)) {
            coms[num] = QStringLiteral("COM%1").arg(num);
            // Compared by canonical path, so a registry entry that points to a symbolic link also
            // covers the real device, and the same port is not listed a second time by its path.
            covered.insert(QFileInfo(dev).canonicalFilePath());
        }
    }
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString dev = info.systemLocation();
        if (covered.contains(QFileInfo(dev).canonicalFilePath()))
            continue;
        static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS(\\d+)$"));
        const auto m = ttyS.match(dev);
        if (m.hasMatch()) {
            const int num = m.captured(1).toInt() + 1;
            // A Ports entry for this number names another device: show the path instead.
            if (!coms.count(num) && reg.readString(portsRegistryKey(), QStringLiteral("COM%1").arg(num)).isEmpty()) {
                coms[num] = QStringLiteral("COM%1").arg(num);
                continue;
            }
        }
        paths << dev;
    }
    QStringList result{kOffline};
    for (const auto& [num, name] : coms)
        result << name;
    paths.sort();
    result << paths;
    return result;
}

int TCOM::portNumber() const
{
    // Tried in order: the number in the selection itself, a registry name whose value equals the
    // device path exactly, then the ttyS rule, where /dev/ttyS3 gives 4. Zero covers both offline
    // and a path without a number.
    const QString sel = portName();
    if (const int n = comNumberOf(sel); n > 0)
        return n;
    const QString dev = portDevice();
    if (dev.isEmpty())
        return 0;
    // A device path that a COM name stands for keeps that number.
    RegistryStore& reg = RegistryStore::shared();
    for (const QString& name : reg.valueNames(portsRegistryKey()))
        if (reg.readString(portsRegistryKey(), name) == dev && comNumberOf(name) > 0)
            return comNumberOf(name);
    static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS(\\d+)$"));
    if (const auto m = ttyS.match(dev); m.hasMatch())
        return m.captured(1).toInt() + 1;
    return 0;
}

qint64 TCOM::broadcastPortNumber() const
{
    if (const int n = portNumber(); n > 0)
        return n;
    const QString dev = portDevice();
    if (dev.isEmpty())
        return 0;
    // The path is made absolute and cleaned first, so that spellings such as /dev/./ttyUSB0 and
    // /dev/ttyUSB0 give the same number.
    const QByteArray path = QDir::cleanPath(QFileInfo(dev).absoluteFilePath()).toUtf8();
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(path.constData()), size_t(path.size()));
    // Masking to 31 bits and subtracting 1 keeps the result between -1 (checksum 0) and
    // -2147483648. It therefore cannot meet a COM number, which is positive, or the 0 that stands
    // for no port.
    return -qint64(crc & 0x7fffffffu) - 1;
}

QString TCOM::portName() const
{
    return m_fields.PortNumber.trimmed();
}

QString TCOM::portDevice() const { return deviceForName(portName()); }

void TCOM::setPortName(const QString& nameOrPath)
{
    // Brings the selection to one spelling before it is stored: "com3" becomes "COM3", and any
    // form of the offline choice becomes kOffline. This changes the field only; the line stays as
    // it is until the port is next applied or opened.
    QString n = nameOrPath.trimmed();
    if (const int num = comNumberOf(n); num > 0)
        n = QStringLiteral("COM%1").arg(num);
    else if (isOfflineSelection(n))
        n = kOffline;
    // The list's own spelling where the list has the name.
    for (const QString& item : m_fields.PortNumberItems)
        if (item.compare(n, Qt::CaseInsensitive) == 0) {
            n = item;
            break;
        }
    editFields([&n](TSerialFields& f) { f.PortNumber = n; });
}

// ---------------------------------------------------------------------------------------------------
// The handler and receiving

void TCOM::setDataHandler(DataHandler h)
{
    // A handler that is running now is not cut off, because deliver() calls its own copy; the new
    // one gets the next delivery.
    m_handler = std::move(h);
    // Bytes that waited for a handler are offered to the new one.
    if (m_handler && COM->bytesAvailable() > 0)
        queueDeliver();
}

void TCOM::installOwnHandler()
{
    setDataHandler([this](int count) { ownHandler(count); });
}

QByteArray TCOM::readAvailable(int max)
{
    // A negative max takes everything. The total must grow with each read, as deliver() works out
    // from it how much a handler took.
    const QByteArray data = max < 0 ? COM->readAll() : COM->read(max);
    m_readTotal += data.size();
    return data;
}

int TCOM::bytesWaiting() const { return int(COM->bytesAvailable()); }

void TCOM::onReadyRead() { deliver(); }

void TCOM::queueDeliver()
{
    // One pending call is enough, since deliver() looks at all waiting bytes. The zero timer runs
    // it from the event loop, not inside the current handler or the setDataHandler() call.
    if (m_redeliverQueued)
        return;
    m_redeliverQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_redeliverQueued = false;
        deliver();
    });
}

void TCOM::deliver()
{
    if (m_delivering) {
        // Arrived while a handler runs (inside one of its waits): offered when it returns.
        m_arrivedWhileDelivering = true;
        return;
    }
    // Handlers are not entered twice: one that waits in the event loop can see more bytes arrive,
    // and a nested call would hand them out in the middle of its work. Without a handler the bytes
    // stay in the port's buffer until setDataHandler() offers them.
    const qint64 before = COM->bytesAvailable();
    if (before <= 0 || !m_handler)
        return;
    m_delivering = true;
    m_arrivedWhileDelivering = false;
    const qint64 readBefore = m_readTotal;
    DataHandler h = m_handler; // the handler may replace itself
    try {
        h(int(std::min<qint64>(before, std::numeric_limits<int>::max())));
    } catch (const std::exception& e) {
        log(QStringLiteral("data handler failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    m_delivering = false;
    // What the handler took may be what somebody waits for.
    waitConditionsChanged();
    const qint64 after = COM->bytesAvailable();
    const qint64 taken = m_readTotal - readBefore;
    // With 10 bytes waiting and 4 taken, 6 should remain; finding 9 shows that 3 more arrived
    // meanwhile, even if no signal marked it.
    const bool arrived = m_arrivedWhileDelivering || after > before - taken;
    // Leftover bytes are offered again only after progress or a new arrival. A handler that takes
    // nothing is waiting for more, and calling it again with the same 10 bytes would repeat
    // without end.
    if (after > 0 && (taken > 0 || arrived))
        queueDeliver();
}

void TCOM::ownHandler(int /*count*/)
{
    log(QStringLiteral("ZV_Serail ComTriggerAvail"));
    // The bytes are taken before the mode is looked at, so in modes other than rmCollect and
    // rmNormal they are logged and dropped instead of piling up in the port.
    const QByteArray data = readAvailable();
    if (data.isEmpty())
        return;
    LogSink::raw(QStringLiteral("in: ") + QString::fromLatin1(data));
    if (ReceiveMode == rmCollect) {
        // Stored in capitals because WaitForString() compares in capitals. OnReceive below gets
        // the bytes unchanged.
        StrWaitBuffer += data.toUpper();
        waitConditionsChanged();
    } else if (ReceiveMode == rmNormal) {
        if (OnReceive)
            OnReceive(this, data);
    }
}

void TCOM::ClearCollectString() { StrWaitBuffer.clear(); }

// ---------------------------------------------------------------------------------------------------
// Sending and the line

void TCOM::Send(const QByteArray& data)
{
    if (!COM->isOpen()) {
        log(QStringLiteral("Send: port not open, %1 bytes not sent").arg(data.size()));
        return;
    }
    if (COM->write(data) != data.size())
        log(QStringLiteral("Send: not all bytes taken"));
}

bool TCOM::setReadThreshold(int chars)
{
    // In non-canonical mode with VTIME 0, poll() reports a terminal readable only once VMIN
    // characters wait (VMIN 0, the port's own setting, and 1: each character).
    if (!COM->isOpen())
        return false;
    const int fd = int(COM->handle());
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
        return false;
    // VMIN is a single byte, so the count is capped: 300 becomes 255, while 1 and anything lower
    // become 0.
    const cc_t vmin = cc_t(chars <= 1 ? 0 : std::min(chars, 255));
    if (tio.c_cc[VMIN] == vmin && tio.c_cc[VTIME] == 0)
        return true;
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void TCOM::sendNow(const QByteArray& data)
{
    // Straight to the descriptor (the port opens it non-blocking) when nothing waits before it, not
    // through the port's flush(): that reports a full line buffer (EAGAIN, e.g. a 32 KiB block on a
    // pseudo-terminal) as a resource error, as if the device had gone away. What the line does not
    // take now, or all of it on an error, goes the usual way, which reports a real failure as Send's.
    if (!COM->isOpen() || COM->bytesToWrite() > 0 || COM->handle() < 0 || data.isEmpty()) {
        Send(data);
        return;
    }
    qint64 n;
    do {
        n = ::write(COM->handle(), data.constData(), size_t(data.size()));
    } while (n < 0 && errno == EINTR);
    // If the line takes 60 of 100 bytes, the other 40 go to Send(). On an error n is -1 and the
    // whole block does.
    if (n < data.size())
        Send(n > 0 ? data.mid(n) : data);
}

bool TCOM::waitForSent(int ms)
{
    if (!COM->isOpen())
        return false;
    // A close also ends the wait, or it would run to its limit for bytes that can no longer leave.
    // The line is therefore checked again below, so that a closed port or a timeout returns false.
    // An empty buffer means the system has taken the bytes, not that the last one has left the
    // wire.
    waitUntil([this] { return !COM->isOpen() || COM->bytesToWrite() == 0; }, ms);
    return COM->isOpen() && COM->bytesToWrite() == 0;
}

void TCOM::flushInput()
{
    if (COM->isOpen())
        COM->clear(QSerialPort::Input);
}

void TCOM::flushOutput()
{
    if (COM->isOpen())
        COM->clear(QSerialPort::Output);
}

bool TCOM::isOpen() const { return COM->isOpen(); }

LineResult TCOM::settingResult(bool applied, const QString& what) const
{
    if (applied)
        return LineResult::success();
    // The reason is read before clearError() wipes it. Clearing keeps this failure from being
    // reported as the cause of a later one.
    const QString why = COM->error() != QSerialPort::NoError ? COM->errorString() : QStringLiteral("not supported");
    COM->clearError();
    log(QStringLiteral("setting not applied: %1 (%2)").arg(what, why));
    return LineResult::failure(what + QStringLiteral(": ") + why);
}

LineResult TCOM::setBaudRate(int baud)
{
    if (baud <= 0)
        return LineResult::failure(QStringLiteral("baud rate %1: not a rate").arg(baud));
    return settingResult(COM->setBaudRate(baud), QStringLiteral("baud rate %1").arg(baud));
}

int TCOM::baudRate() const { return COM->baudRate(); }

LineResult TCOM::setDataBits(int bits)
{
    // The range check also makes the cast below valid, as Qt's DataBits values are the numbers 5
    // to 8 themselves.
    if (bits < 5 || bits > 8)
        return LineResult::failure(QStringLiteral("%1 data bits: not a data format").arg(bits));
    return settingResult(COM->setDataBits(static_cast<QSerialPort::DataBits>(bits)), QStringLiteral("%1 data bits").arg(bits));
}

LineResult TCOM::setStopBits(int bits)
{
    if (bits != 1 && bits != 2)
        return LineResult::failure(QStringLiteral("%1 stop bits: not a data format").arg(bits));
    return settingResult(COM->setStopBits(bits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop),
                         QStringLiteral("%1 stop bits").arg(bits));
}

LineResult TCOM::setParity(QSerialPort::Parity parity)
{
    return settingResult(COM->setParity(parity), QStringLiteral("parity %1").arg(int(parity)));
}
int TCOM::dataBits() const { return int(COM->dataBits()); }
int TCOM::stopBits() const { return COM->stopBits() == QSerialPort::TwoStop ? 2 : 1; }
QSerialPort::Parity TCOM::parity() const { return COM->parity(); }

// The open check comes first because QSerialPort records an error when a control line is set on a
// closed port.
bool TCOM::setDtr(bool on) { return COM->isOpen() && COM->setDataTerminalReady(on); }
bool TCOM::setRts(bool on) { return COM->isOpen() && COM->setRequestToSend(on); }

// ---------------------------------------------------------------------------------------------------
// Settings, opening and closing

void TCOM::setFields(const TSerialFields& fields)
{
    if (fields == m_fields)
        return;
    m_fields = fields;
    emit fieldsChanged();
}

void TCOM::editFields(const std::function<void(TSerialFields&)>& edit)
{
    // Edits are made on a copy and stored together, so changing five fields gives one
    // fieldsChanged(), and an edit that throws leaves m_fields as it was.
    TSerialFields f = m_fields;
    edit(f);
    setFields(f);
}

void TCOM::StandardSerialOptions()
{
    editFields([](TSerialFields& f) { setStandardFields(f, QStringLiteral("none")); });
}

TSerialSettings TCOM::settingsFromFields(const QString& port, const QString& baud, const QString& stopBits,
                                         const QString& dataBits, const QString& parity, const QString& placeholder)
{
    const QString bad = QStringLiteral("Error setting port options");
    TSerialSettings s;
    const QString sel = port.trimmed();
    s.offline = sel.isEmpty() || isOfflineSelection(sel);
    s.portSelection = s.offline ? kOffline : sel;
    if (!s.offline && sel.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) && !sel.startsWith(QLatin1Char('/'))) {
        s.portNumber = comNumberOf(sel);
        if (s.portNumber <= 0)
            throw EQvtError(bad);
    }
    // The placeholder makes the remaining texts irrelevant: the default fields hold "7" data bits,
    // yet the result is 8. The port was checked before this, so a malformed COM name throws even
    // with the placeholder set.
    if (baud.trimmed() == placeholder)
        return s; // 9600 8N1
    // An empty text takes the default, whereas a text such as "abc" throws.
    auto number = [&bad](const QString& text, int def) {
        const QString t = text.trimmed();
        if (t.isEmpty())
            return def;
        bool ok = false;
        const int v = t.toInt(&ok, 10);
        if (!ok)
            throw EQvtError(bad);
        return v;
    };
    s.baudRate = number(baud, 9600);
    const int stop = number(stopBits, 1);
    const int data = number(dataBits, 8);
    if (s.baudRate <= 0 || (stop != 1 && stop != 2) || data < 5 || data > 8)
        throw EQvtError(bad);
    s.stopBits = stop == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    s.dataBits = static_cast<QSerialPort::DataBits>(data);
    const QString p = parity.trimmed().toUpper();
    // A parity text that is not one of the four names counts as no parity and does not throw,
    // unlike a bad number.
    s.parity = p == QLatin1String("EVEN")    ? QSerialPort::EvenParity
               : p == QLatin1String("ODD")   ? QSerialPort::OddParity
               : p == QLatin1String("MARK")  ? QSerialPort::MarkParity
               : p == QLatin1String("SPACE") ? QSerialPort::SpaceParity
                                             : QSerialPort::NoParity;
    return s;
}

TSerialSettings TCOM::currentFieldSettings() const
{
    // The field may hold the label in the current language or its bare key. Both are brought to
    // the same text here, so that settingsFromFields() has one value to compare with.
    const QString placeholder = language ? language->translate(QStringLiteral("zvMoreSerialOptionBaudrateLabel"))
                                         : QStringLiteral("zvMoreSerialOptionBaudrateLabel");
    QString baud = m_fields.Baudrate;
    // Untranslated placeholder counts as unset as well.
    if (baud.trimmed() == QLatin1String("zvMoreSerialOptionBaudrateLabel"))
        baud = placeholder;
    return settingsFromFields(m_fields.PortNumber, baud, m_fields.StopBits, m_fields.Datenbits, m_fields.Parity, placeholder);
}

void TCOM::ApplySettings()
{
    try {
        // A newly applied selection ends any waiting for the old one.
        TimerWaitingForCom->stop();
        waitingTicks = 0;
        // The old port is closed before the new fields are checked, so when they are rejected with
        // an exception the port stays closed.
        if (COM->isOpen())
            closePort();
        if (portName().isEmpty()) {
            // As the settings sheets had it: the parity text in capitals here.
            editFields([](TSerialFields& f) { setStandardFields(f, QStringLiteral("NONE")); });
            setPortName(kOffline);
        }
        if (isOfflineSelection(portName())) {
            toCaller(WM_COM_WAITING, 1, 0, false);
            return;
        }
        const TSerialSettings s = currentFieldSettings();
        // Set while the port is closed; QSerialPort keeps these values and applies them when it
        // opens.
        COM->setPortName(deviceForName(s.portSelection));
        COM->setBaudRate(s.baudRate);
        COM->setDataBits(s.dataBits);
        COM->setStopBits(s.stopBits);
        COM->setParity(s.parity);
        if (openPort()) {
            log(QStringLiteral("allysettings com.open "));
            // The control lines can only be set on an open port, so this has to follow openPort().
            setDtr(true);
            setRts(false);
            doComOpen = true;
            log(QStringLiteral("allysettings com.open, nur stop, wenn auch true"));
            toCaller(WM_COM_STATE, 0, comStateConnected, true);
        }
    } catch (const EQvtError&) {
        throw EQvtError(QStringLiteral("Error setting port options"));
    }
}

bool TCOM::openPort()
{
    // Opens whatever name COM holds and does not read the selection, so callers set the port name
    // first. On a port that is already open it returns true without a message or signal.
    const QString dev = COM->portName().isEmpty() ? QString() : COM->portName();
    if (dev.isEmpty())
        return false;
    if (COM->isOpen())
        return true;
    m_lostQueued = false;
    // Cleared before the attempt because errorOccurred is emitted inside open(), and onPortError()
    // can run before open() returns. An old reason left here would also hide the "not found" text
    // below.
    portRefusal.clear();
    if (!COM->open(QIODevice::ReadWrite)) {
        // A device that is not there is said as such: whoever reports the failed open shows this
        // reason instead of "used by another application".
        if (portRefusal.isEmpty() && !QFileInfo::exists(portDevice()))
            portRefusal = LanguageSelect::textOr(language, QStringLiteral("port.not.found"), QStringLiteral("Port %1 not found"))
                              .arg(portDevice());
        return false; // the error event has reported why
    }
    portRefusal.clear();
    portHolder = {};
    log(QStringLiteral("on port OPEN"));
    toCaller(WM_COM_STATE, 0, comStateConnected, true);
    emit portOpened();
    emit events()->opened();
    return true;
}

// What was written last (a command before a hand-over, a reset) must reach the device: QSerialPort
// drops its unsent buffer on close. Bounded by the time the bytes need at the current rate, plus a
// second for a slow line.
void TCOM::drainBeforeClose()
{
    const qint64 pending = COM->bytesToWrite();
    if (pending <= 0)
        return;
    // Ten bits are counted per byte: 960 bytes at 9600 baud need 1000 ms, so the limit is 2000 ms.
    // The floor of 300 keeps an unset or tiny rate from dividing by zero or stretching the wait.
    const int rate = std::max(COM->baudRate(), 300);
    const int bound = int(pending * 10 * 1000 / rate) + 1000;
    COM->flush();
    if (COM->bytesToWrite() > 0 && !waitForSent(bound))
        log(QStringLiteral("close: %1 bytes not sent within %2 ms").arg(COM->bytesToWrite()).arg(bound));
}

void TCOM::closePort()
{
    if (!COM->isOpen())
        return;
    drainBeforeClose();
    // Closed before the signals, so that listeners already find isOpen() false. A port that was
    // not open gives no signal.
    COM->close();
    log(QStringLiteral("On PROT CLOSE"));
    emit portClosed();
    emit events()->closed();
}

bool TCOM::reopenPort()
{
    // Closes through closePort(), not closeCOM(), so the caller is not told that the user closed
    // the port and the timers keep running.
    closePort();
    COM->setPortName(portDevice());
    return openPort();
}

void TCOM::openCOM()
{
    COM->setPortName(portDevice());
    // A successful open is followed by a full close and a second open. That also covers a port
    // that was open on another device: openPort() returns true at once, closeCOM() ends the old
    // connection, and the second call opens the new name. If the first open fails, the timers are
    // left running.
    if (openPort()) {
        closeCOM();
        openPort();
    }
    log(QStringLiteral("openCom  ") + boolToText(COM->isOpen()));
}

LineResult TCOM::openLine()
{
    if (COM->isOpen())
        return LineResult::success();
    openCOM();
    if (COM->isOpen())
        return LineResult::success();
    // The most specific reason comes first: no port chosen, then the text kept in portRefusal,
    // then Qt's own error string.
    const QString dev = portDevice();
    if (dev.isEmpty())
        return LineResult::failure(QStringLiteral("no serial port chosen (%1)").arg(portName()));
    if (!portRefusal.isEmpty())
        return LineResult::failure(portRefusal);
    return LineResult::failure(QStringLiteral("%1: %2").arg(dev, COM->errorString()));
}

void TCOM::closeLine() { closeCOM(); }

void TCOM::closeCOM()
{
    closePort();
    log(QStringLiteral("Com.close ") + boolToText(COM->isOpen()));
    TimerWaitingForCom->stop();
    TimerUsbCheck->stop();
    toCaller(WM_COM_STATE, 0, comStateClosedByUser, false);
}

// ---------------------------------------------------------------------------------------------------
// Waiting for strings and for a restarting device

bool TCOM::WaitForString(const QString& waitStr, int minTime, int delayAfter)
{
    // Only characters that arrive from here on count. The own handler must be installed, since it
    // is what fills the buffer in rmCollect mode.
    StrWaitBuffer.clear();
    const TReceiveMode previous = ReceiveMode;
    ReceiveMode = rmCollect;
    const QByteArray wanted = waitStr.toUpper().toLatin1();
    // minTime is the longest wait, not the shortest: the call returns as soon as the text is
    // found. Both sides are in capitals, so "ok" matches "OK", also when it arrives in two pieces.
    const bool found = waitUntil([&] { return StrWaitBuffer.contains(wanted); }, minTime);
    if (found && delayAfter > 0)
        waitMs(delayAfter);
    // Restored after the extra delay, so characters that arrive during it are still collected and
    // do not go to OnReceive.
    ReceiveMode = previous;
    return found;
}

bool TCOM::WaitForDeviceRestart(int maxWait, int initialWait, int lastWait)
{
    // The answers are collected for the whole wait, whatever mode the caller left.
    const TReceiveMode previous = ReceiveMode;
    ReceiveMode = rmCollect;
    // Puts the mode back on every way out, including an exception from the wait.
    struct Restore {
        TCOM* c;
        TReceiveMode m;
        ~Restore() { c->ReceiveMode = m; }
    } restore{this, previous};

    // The wait gets functions, not a copy of the buffer, so each look sees what has arrived by
    // then and clearing acts on the real buffer.
    return waitForDeviceRestart(*this, {[this] { return StrWaitBuffer; }, [this] { StrWaitBuffer.clear(); }}, maxWait, initialWait,
                                lastWait);
}
