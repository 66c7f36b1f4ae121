#include "serial/TCOM.h"

#include "serial/RestartWait.h"

#include "core/CoreMessages.h"
#include "core/Crc32.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TStatusFenster.h"
#include "core/TextHelpers.h"
#include "core/WaitMs.h"
#include "platform/InstanceBus.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "serial/SerialMessages.h"
#include "serial/TUsbNotifier.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSet>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include <termios.h>

namespace {

const QString kOffline = QStringLiteral("offline");

QString portsKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Ports"); }

bool isOffline(const QString& sel) { return sel.trimmed().compare(kOffline, Qt::CaseInsensitive) == 0; }

} // namespace

// ---------------------------------------------------------------------------------------------------
// Construction

TCOM::TCOM(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("TCOM"));
    COM = new QSerialPort(this);
    COM->setPortName(deviceForName(QStringLiteral("COM2")));
    COM->setBaudRate(9600);
    connect(COM, &QSerialPort::readyRead, this, &TCOM::onReadyRead);
    connect(COM, &QSerialPort::errorOccurred, this, &TCOM::onPortError);
    // Waits for sent bytes (waitForSent, the drain before a close) end on these.
    connect(COM, &QSerialPort::bytesWritten, this, [] { waitConditionsChanged(); });
    connect(COM, &QSerialPort::aboutToClose, this, [] { waitConditionsChanged(); });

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

    buildSheets();
    installOwnHandler();
}

TCOM::~TCOM()
{
    m_handler = nullptr;
    OnReceive = nullptr;
    if (COM->isOpen())
        COM->close();
}

void TCOM::buildSheets()
{
    m_pages = new QTabWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(m_pages);

    m_serialSheet = new QWidget;
    m_serialSheet->setObjectName(QStringLiteral("zvSerialOptionCaption"));
    m_serialSheet->setWindowTitle(QStringLiteral("Serial Port"));
    {
        auto* lay = new QHBoxLayout(m_serialSheet);
        auto* label = new QLabel(QStringLiteral("Port"), m_serialSheet);
        label->setObjectName(QStringLiteral("zvSerialOptionPortLabel"));
        PortNumber = new QComboBox(m_serialSheet);
        PortNumber->setObjectName(QStringLiteral("PortNumber"));
        PortNumber->setEditable(true); // a device path may be typed
        PortNumber->addItems({QStringLiteral("none"), QStringLiteral("COM1"), QStringLiteral("COM2"),
                              QStringLiteral("COM3"), QStringLiteral("COM4")});
        PortNumber->setCurrentText(QString());
        PortNumber->setMinimumContentsLength(16);
        label->setBuddy(PortNumber);
        ButtonFindDeviceOnPort = new QPushButton(m_serialSheet);
        ButtonFindDeviceOnPort->setObjectName(QStringLiteral("ButtonFindDeviceOnPort"));
        ButtonFindDeviceOnPort->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
        ButtonFindDeviceOnPort->setToolTip(QStringLiteral("find.com.with.device"));
        connect(ButtonFindDeviceOnPort, &QPushButton::clicked, this, &TCOM::onFindDeviceOnPort);
        lay->addWidget(label);
        lay->addWidget(PortNumber, 1);
        lay->addWidget(ButtonFindDeviceOnPort);
    }
    m_pages->addTab(m_serialSheet, m_serialSheet->windowTitle());

    m_moreSerialSheet = new QWidget;
    m_moreSerialSheet->setObjectName(QStringLiteral("zvMoreSerialOptionCaption"));
    m_moreSerialSheet->setWindowTitle(QStringLiteral("Serial Settings"));
    {
        auto* form = new QFormLayout(m_moreSerialSheet);
        auto combo = [this](const char* name, const QStringList& items, bool editable) {
            auto* c = new QComboBox(m_moreSerialSheet);
            c->setObjectName(QString::fromLatin1(name));
            c->addItems(items);
            c->setEditable(editable);
            return c;
        };
        auto label = [this](const char* name, const char* text) {
            auto* l = new QLabel(QString::fromLatin1(text), m_moreSerialSheet);
            l->setObjectName(QString::fromLatin1(name));
            return l;
        };
        Baudrate = combo("Baudrate", {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}, true);
        Startbits = combo("Startbits", {"0", "1"}, true);
        StopBits = combo("StopBits", {"1"}, true);
        Datenbits = combo("Datenbits", {"7", "8"}, true);
        Parity = combo("Parity", {"none", "even", "odd", "mark", "space"}, true);
        // The baud-rate field starts at its placeholder (its label's text): 9600 8N1 until set.
        Baudrate->setCurrentText(QStringLiteral("zvMoreSerialOptionBaudrateLabel"));
        Startbits->setEnabled(false);
        QLabel* startLabel = label("zvMoreSerialOptionStartbitLabel", "Start bits");
        startLabel->setEnabled(false);
        form->addRow(label("zvMoreSerialOptionBaudrateLabel", "Baud rate"), Baudrate);
        form->addRow(startLabel, Startbits);
        form->addRow(label("zvMoreSerialOptionStopbitLabel", "Stop bits"), StopBits);
        form->addRow(label("zvMoreSerialOptionDatabitLabel", "Data bits"), Datenbits);
        form->addRow(label("zvMoreSerialOptionPariyLabel", "Parity"), Parity);
    }
    m_pages->addTab(m_moreSerialSheet, m_moreSerialSheet->windowTitle());

    m_serialSheet->installEventFilter(this);
    m_moreSerialSheet->installEventFilter(this);
}

bool TCOM::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::Show) {
        if (watched == m_serialSheet) {
            if (language)
                ButtonFindDeviceOnPort->setToolTip(language->translate(QStringLiteral("find.com.with.device")));
            refillPortList();
        } else if (watched == m_moreSerialSheet) {
            Baudrate->setCurrentText(QString::number(COM->baudRate()));
            Startbits->setCurrentText(QStringLiteral("1"));
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TCOM::refillPortList()
{
    const QString current = PortNumber->currentText();
    PortNumber->clear();
    PortNumber->addItems(availablePortNames());
    PortNumber->setCurrentText(current);
}

void TCOM::log(const QString& line) const
{
    if (TStatusFenster* l = statusLog())
        l->logString(line, entryTimestamped);
}

void TCOM::setState(const QString& s)
{
    if (State == s)
        return;
    State = s;
    if (OnStateChanged)
        OnStateChanged(this);
}

qint64 TCOM::windowHandle() const { return InstanceBus::handleOf(this); }

void TCOM::toCaller(int msg, qint64 w, qint64 l, bool post)
{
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
    const QString n = name.trimmed();
    if (n.size() < 4 || !n.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return 0;
    bool ok = false;
    const int v = n.mid(3).toInt(&ok, 10);
    return ok && v > 0 ? v : 0;
}

QString TCOM::deviceForName(const QString& nameOrPath)
{
    const QString n = nameOrPath.trimmed();
    if (n.isEmpty() || isOffline(n))
        return {};
    if (const int num = comNumberOf(n); num > 0) {
        RegistryStore& reg = RegistryStore::shared();
        const QString mapped = reg.readString(portsKey(), QStringLiteral("COM%1").arg(num));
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
    std::map<int, QString> coms;  // COM number → name, in number order
    QStringList paths;
    QSet<QString> covered;         // device paths a COM name already stands for
    RegistryStore& reg = RegistryStore::shared();
    for (const QString& name : reg.valueNames(portsKey())) {
        const int num = comNumberOf(name);
        const QString dev = reg.readString(portsKey(), name);
        if (num > 0 && !dev.isEmpty() && QFileInfo::exists(dev)) {
            coms[num] = QStringLiteral("COM%1").arg(num);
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
            if (!coms.count(num) && reg.readString(portsKey(), QStringLiteral("COM%1").arg(num)).isEmpty()) {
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
    const QString sel = portName();
    if (const int n = comNumberOf(sel); n > 0)
        return n;
    const QString dev = portDevice();
    if (dev.isEmpty())
        return 0;
    // A device path that a COM name stands for keeps that number.
    RegistryStore& reg = RegistryStore::shared();
    for (const QString& name : reg.valueNames(portsKey()))
        if (reg.readString(portsKey(), name) == dev && comNumberOf(name) > 0)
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
    const QByteArray path = QDir::cleanPath(QFileInfo(dev).absoluteFilePath()).toUtf8();
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(path.constData()), size_t(path.size()));
    return -qint64(crc & 0x7fffffffu) - 1;
}

QString TCOM::portName() const
{
    const QString sel = PortNumber->currentText().trimmed();
    return sel;
}

QString TCOM::portDevice() const { return deviceForName(portName()); }

void TCOM::setPortName(const QString& nameOrPath)
{
    QString n = nameOrPath.trimmed();
    if (const int num = comNumberOf(n); num > 0)
        n = QStringLiteral("COM%1").arg(num);
    else if (isOffline(n))
        n = kOffline;
    const int idx = PortNumber->findText(n, Qt::MatchFixedString);
    if (idx >= 0)
        PortNumber->setCurrentIndex(idx);
    else
        PortNumber->setCurrentText(n);
}

// ---------------------------------------------------------------------------------------------------
// The handler and receiving

void TCOM::setDataHandler(DataHandler h)
{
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
    const QByteArray data = max < 0 ? COM->readAll() : COM->read(max);
    m_readTotal += data.size();
    return data;
}

int TCOM::bytesWaiting() const { return int(COM->bytesAvailable()); }

void TCOM::onReadyRead() { deliver(); }

void TCOM::queueDeliver()
{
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
    const bool arrived = m_arrivedWhileDelivering || after > before - taken;
    if (after > 0 && (taken > 0 || arrived))
        queueDeliver();
}

void TCOM::ownHandler(int /*count*/)
{
    log(QStringLiteral("ZV_Serail ComTriggerAvail"));
    const QByteArray data = readAvailable();
    if (data.isEmpty())
        return;
    if (TStatusFenster* l = statusLog())
        l->memo()->appendPlainText(QStringLiteral("in: ") + QString::fromLatin1(data));
    if (ReceiveMode == rmCollect) {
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
    // Written now, not in the event loop's next round: a reply's handler that sends the next
    // command puts it on the line in the same wake-up. What the system does not take yet follows
    // as the line drains.
    COM->flush();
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
    const cc_t vmin = cc_t(chars <= 1 ? 0 : std::min(chars, 255));
    if (tio.c_cc[VMIN] == vmin && tio.c_cc[VTIME] == 0)
        return true;
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool TCOM::waitForSent(int ms)
{
    if (!COM->isOpen())
        return false;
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

bool TCOM::setDtr(bool on) { return COM->isOpen() && COM->setDataTerminalReady(on); }
bool TCOM::setRts(bool on) { return COM->isOpen() && COM->setRequestToSend(on); }

// ---------------------------------------------------------------------------------------------------
// Settings, opening and closing

void TCOM::StandardSerialOptions()
{
    Baudrate->setCurrentText(QStringLiteral("9600"));
    Startbits->setCurrentText(QStringLiteral("1"));
    StopBits->setCurrentText(QStringLiteral("1"));
    Datenbits->setCurrentText(QStringLiteral("8"));
    Parity->setCurrentText(QStringLiteral("none"));
}

TSerialSettings TCOM::settingsFromFields(const QString& port, const QString& baud, const QString& stopBits,
                                         const QString& dataBits, const QString& parity, const QString& placeholder)
{
    const QString bad = QStringLiteral("Error setting port options");
    TSerialSettings s;
    const QString sel = port.trimmed();
    s.offline = sel.isEmpty() || isOffline(sel);
    s.portSelection = s.offline ? kOffline : sel;
    if (!s.offline && sel.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) && !sel.startsWith(QLatin1Char('/'))) {
        s.portNumber = comNumberOf(sel);
        if (s.portNumber <= 0)
            throw EQvtError(bad);
    }
    if (baud.trimmed() == placeholder)
        return s; // 9600 8N1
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
    s.parity = p == QLatin1String("EVEN")    ? QSerialPort::EvenParity
               : p == QLatin1String("ODD")   ? QSerialPort::OddParity
               : p == QLatin1String("MARK")  ? QSerialPort::MarkParity
               : p == QLatin1String("SPACE") ? QSerialPort::SpaceParity
                                             : QSerialPort::NoParity;
    return s;
}

TSerialSettings TCOM::currentFieldSettings() const
{
    const QString placeholder = language ? language->translate(QStringLiteral("zvMoreSerialOptionBaudrateLabel"))
                                         : QStringLiteral("zvMoreSerialOptionBaudrateLabel");
    QString baud = Baudrate->currentText();
    // Untranslated placeholder counts as unset as well.
    if (baud.trimmed() == QLatin1String("zvMoreSerialOptionBaudrateLabel"))
        baud = placeholder;
    return settingsFromFields(PortNumber->currentText(), baud, StopBits->currentText(), Datenbits->currentText(),
                              Parity->currentText(), placeholder);
}

void TCOM::ApplySettings()
{
    try {
        // A newly applied selection ends any waiting for the old one.
        TimerWaitingForCom->stop();
        waitingTicks = 0;
        if (COM->isOpen())
            closePort();
        const QString sel = PortNumber->currentText().trimmed();
        if (sel.isEmpty()) {
            Parity->setCurrentText(QStringLiteral("NONE"));
            Baudrate->setCurrentText(QStringLiteral("9600"));
            StopBits->setCurrentText(QStringLiteral("1"));
            Startbits->setCurrentText(QStringLiteral("1"));
            Datenbits->setCurrentText(QStringLiteral("8"));
            setPortName(kOffline);
        }
        if (isOffline(PortNumber->currentText())) {
            toCaller(WM_COM_WAITING, 1, 0, false);
            return;
        }
        const TSerialSettings s = currentFieldSettings();
        COM->setPortName(deviceForName(s.portSelection));
        COM->setBaudRate(s.baudRate);
        COM->setDataBits(s.dataBits);
        COM->setStopBits(s.stopBits);
        COM->setParity(s.parity);
        if (openPort()) {
            log(QStringLiteral("allysettings com.open "));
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
    const QString dev = COM->portName().isEmpty() ? QString() : COM->portName();
    if (dev.isEmpty())
        return false;
    if (COM->isOpen())
        return true;
    m_lostQueued = false;
    if (!COM->open(QIODevice::ReadWrite))
        return false; // the error event has reported why
    portRefusal.clear();
    portHolder = {};
    log(QStringLiteral("on port OPEN"));
    toCaller(WM_COM_STATE, 0, comStateConnected, true);
    emit portOpened();
    emit events()->opened();
    return true;
}

namespace {
// Set while a port that went away is closed (one UI thread: one close at a time).
bool skipDrain = false;
} // namespace

// What was written last (a command before a hand-over, a reset) must reach the device: QSerialPort
// drops its unsent buffer on close. Bounded by the time the bytes need at the current rate, plus a
// second for a slow line.
void TCOM::drainBeforeClose()
{
    const qint64 pending = COM->bytesToWrite();
    if (pending <= 0 || skipDrain)
        return;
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
    COM->close();
    log(QStringLiteral("On PROT CLOSE"));
    emit portClosed();
    emit events()->closed();
}

void TCOM::openCOM()
{
    COM->setPortName(portDevice());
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
    StrWaitBuffer.clear();
    const TReceiveMode previous = ReceiveMode;
    ReceiveMode = rmCollect;
    const QByteArray wanted = waitStr.toUpper().toLatin1();
    const bool found = waitUntil([&] { return StrWaitBuffer.contains(wanted); }, minTime);
    if (found && delayAfter > 0)
        waitMs(delayAfter);
    ReceiveMode = previous;
    return found;
}

bool TCOM::WaitForDeviceRestart(int maxWait, int initialWait, int lastWait)
{
    // The answers are collected for the whole wait, whatever mode the caller left.
    const TReceiveMode previous = ReceiveMode;
    ReceiveMode = rmCollect;
    struct Restore {
        TCOM* c;
        TReceiveMode m;
        ~Restore() { c->ReceiveMode = m; }
    } restore{this, previous};

    return waitForDeviceRestart(*this, {[this] { return StrWaitBuffer; }, [this] { StrWaitBuffer.clear(); }}, maxWait, initialWait,
                                lastWait);
}

// ---------------------------------------------------------------------------------------------------
// Errors of the port and waiting for it

void TCOM::onPortError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return;
    const QString text = COM->errorString();
    COM->clearError();
    if (m_searching) {
        log(QStringLiteral("port search: ") + text);
        return;
    }
    switch (error) {
    case QSerialPort::PermissionError:
        classifyRefusedOpen();
        break;
    case QSerialPort::DeviceNotFoundError:
        onComError(ecBadId);
        break;
    case QSerialPort::ResourceError:
        // The device went away (its adapter was pulled): close the port, then wait for it.
        lostPort(ecBadId);
        break;
    case QSerialPort::ReadError:
        // A pseudo-terminal whose other side hung up reports read errors without end while the port
        // stays open: close it before anything else.
        lostPort(ecDeviceRead);
        break;
    case QSerialPort::WriteError:
        onComError(ecDeviceWrite);
        break;
    case QSerialPort::UnsupportedOperationError:
    case QSerialPort::OpenError:
    case QSerialPort::NotOpenError:
        // A setting or line the port cannot take, or a call on a port in the wrong state: the port
        // itself is fine, so there is nothing to wait for.
        log(QStringLiteral("ZV_Serial onComError ") + text);
        break;
    default:
        onComError(int(error));
        break;
    }
}

// The port component reports "permission" both when the system refuses this user the device and
// when another process holds its lock. Only the second may end by waiting; the first needs the
// user to do something, so it is said, with what to do, and never waited for.
void TCOM::classifyRefusedOpen()
{
    // The path the selection names (the port component keeps only a short name of it).
    const QString dev = portDevice();
    const PortPermission permission = PortAccess::permissionOf(dev);
    if (!permission.allowed) {
        portHolder = {};
        portRefusal = PortAccess::notAllowedText(portName(), permission);
        onComError(ecAccessDenied);
        return;
    }
    portRefusal.clear();
    portHolder = PortAccess::lockHolder(dev);
    onComError(ecPortInUse);
}

void TCOM::lostPort(int code)
{
    if (m_lostQueued)
        return;
    m_lostQueued = true;
    QTimer::singleShot(0, this, [this, code] {
        if (!m_lostQueued)
            return; // reopened meanwhile
        m_lostQueued = false;
        if (COM->isOpen()) {
            deliver(); // what arrived before the line went away still goes to the handler
            // Nothing written reaches a device that went away: the close does not wait for it. (The
            // wait would run while the port still reports its read errors, each queueing this again:
            // nested without end.)
            skipDrain = true;
            closePort();
            skipDrain = false;
        }
        emit events()->hungUp();
        onComError(code);
    });
}

void TCOM::onComError(int errorCode)
{
    log(QStringLiteral("ZV_Serial onComError"));
    if (errorCode == ecAccessDenied && portRefusal.isEmpty())
        portRefusal = PortAccess::notAllowedText(portName(), PortAccess::permissionOf(portDevice()));
    emit events()->lineError(errorCode, errorCode == ecAccessDenied ? portRefusal : COM->errorString());
    switch (errorCode) {
    case ecAccessDenied:
        // Nothing frees this port by itself: no waiting, whatever waited before stops.
        log(QStringLiteral("Port access denied - not waiting: ") + portRefusal);
        doComOpen = false;
        TimerWaitingForCom->stop();
        waitingTicks = 0;
        toCaller(WM_COM_STATE, 2, comStateNotAllowed, false);
        break;
    case ecPortInUse:
        log(QStringLiteral("Port wird von einer anderen App verwendet"));
        if (portHolder.known())
            log(QStringLiteral("Port held by ") + PortAccess::holderText(portHolder));
        doComOpen = false;
        TimerWaitingForCom->stop();
        toCaller(WM_COM_STATE, 2, comStateInUse, false);
        break;
    case ecBadId:
        log(QStringLiteral("ie_BadId - bad or unsupported ID - waiting for com"));
        sendWinMessage(this, WM_COM_WAITING, 4, 0);
        break;
    case ecDeviceRead:
        log(QStringLiteral("ecDeviceRead - waiting for com send Msg 2, 0"));
        sendWinMessage(this, WM_COM_WAITING, 2, 0);
        break;
    case ecDeviceWrite:
        log(QStringLiteral("ecDeviceWrite - try to close and reopen com"));
        sendWinMessage(this, WM_COM_REOPEN, 0, 0);
        break;
    default:
        log(QStringLiteral("some other error ") + QString::number(errorCode));
        sendWinMessage(this, WM_COM_WAITING, 3, 0);
        break;
    }
}

bool TCOM::event(QEvent* e)
{
    if (WinMessageEvent* m = asWinMessage(e)) {
        switch (m->msg) {
        case WM_COM_WAITING:
            onWaitingForCom(m->wParam);
            return true;
        case WM_COM_REOPEN:
            onReopen(m->wParam);
            return true;
        default:
            break;
        }
    }
    return QWidget::event(e);
}

void TCOM::onWaitingForCom(qint64 wParam)
{
    if (wParam != 0) {
        ++waitingTicks;
        TimerWaitingForCom->start();
        toCaller(WM_COM_STATE, waitingTicks, comStateConnected, false);
    } else {
        waitingTicks = 0;
        TimerWaitingForCom->stop();
        toCaller(WM_COM_STATE, 0, comStateConnected, false);
    }
}

void TCOM::onReopen(qint64 wParam)
{
    log(QStringLiteral("reOpenCom"));
    if (wParam == 1) {
        doComOpen = false;
        return;
    }
    if (!portAvailable(portName()))
        return;
    doComOpen = true;
    log(QStringLiteral("com ist an sich da und offen? ") + boolToText(COM->isOpen()));
    log(QStringLiteral("dann schließen"));
    closePort();
    log(QStringLiteral("und wieder öffnen"));
    COM->setPortName(portDevice());
    openPort();
    log(QStringLiteral("ist com offen ") + boolToText(COM->isOpen()));
}

void TCOM::onTimerWaitingForCom()
{
    if (maxComWait > 0 && waitingTicks >= maxComWait) {
        TimerWaitingForCom->stop();
        waitingTicks = 0;
        return;
    }
    const bool available = portAvailable(portName());
    log(QStringLiteral("TimerWaitingForComTimer - portAvailable  ") + boolToText(available));
    if (available) {
        log(QStringLiteral("TimerWaitingForComTimer - port ist da"));
        log(QStringLiteral("Com wieder da - tag ") + QString::number(waitingTicks));
        closePort();
        log(QStringLiteral("sollte nun geschlossen sein und offen?  ") + boolToText(COM->isOpen()));
        COM->setPortName(portDevice());
        // A failed open has reported itself through the error event (and goes on waiting, or
        // reports the port in use); only an open port ends the wait.
        if (!openPort())
            return;
        TimerWaitingForCom->stop();
        waitingTicks = 0;
        log(QStringLiteral("und offen jetzt wieder offen  ") + boolToText(COM->isOpen()));
        toCaller(WM_COM_STATE, 0, comStateConnected, true);
        return;
    }
    log(QStringLiteral("Port ist nicht da - BLINK mit tag senden"));
    ++waitingTicks;
    toCaller(WM_COM_STATE, waitingTicks, comStateConnected, false);
    log(QStringLiteral("Sending broadcast ") + QString::number(callerHandle ? InstanceBus::handleOf(callerHandle) : 0));
    InstanceBus::instance().broadcastCOM(windowHandle(), broadcastPortNumber());
}

void TCOM::onComWaitBroadcast(qint64 sender, qint64 portNumber)
{
    if (sender == windowHandle())
        return;
    log(QStringLiteral("App: %1 already --").arg(sender));
    log(QStringLiteral("-- waiting on COM%1").arg(portNumber));
    log(QStringLiteral("Und es war win anderer broadcast"));
    const qint64 own = broadcastPortNumber();
    if (own == 0 || portNumber != own)
        return;
    log(QStringLiteral("Waiting on the same COM - getting offline"));
    TimerWaitingForCom->stop();
    toCaller(WM_COM_STATE, 2, comStateOtherInstance, true);
}

// ---------------------------------------------------------------------------------------------------
// USB serial adapters

QString TCOM::findUSBComePortIn(const QString& deviceName, const QList<UsbPortInfo>& ports)
{
    const QString vidPid = deviceName.section(QLatin1Char('#'), 1, 1);
    static const QRegularExpression re(QStringLiteral("VID_([0-9A-F]{4})&PID_([0-9A-F]{4})"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(vidPid);
    if (!m.hasMatch())
        return {};
    const quint16 vid = m.captured(1).toUShort(nullptr, 16);
    const quint16 pid = m.captured(2).toUShort(nullptr, 16);
    // The node named in the event (after the third "#") picks the adapter when several match.
    const QString node = deviceName.section(QLatin1Char('#'), 3);
    QString result;
    for (const UsbPortInfo& p : ports) {
        if (p.vendorId != vid || p.productId != pid)
            continue;
        if (!node.isEmpty() && QFileInfo(node).fileName() != QFileInfo(p.devicePath).fileName() && !result.isEmpty())
            continue;
        QString name = p.devicePath;
        RegistryStore& reg = RegistryStore::shared();
        for (const QString& value : reg.valueNames(portsKey()))
            if (comNumberOf(value) > 0 && reg.readString(portsKey(), value) == p.devicePath)
                name = QStringLiteral("COM%1").arg(comNumberOf(value));
        result = name;
    }
    return result;
}

QString TCOM::findUSBComePort(const QString& deviceName)
{
    if (usbPortLister)
        return findUSBComePortIn(deviceName, usbPortLister());
    QList<UsbPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            ports.append({info.vendorIdentifier(), info.productIdentifier(), info.systemLocation()});
    return findUSBComePortIn(deviceName, ports);
}

void TCOM::usbArrival(const QString& deviceName)
{
    try {
        if (language && isTrueText(language->translate(QStringLiteral("zvSerialDetectUSBCome")).toLower())) {
            log(QStringLiteral("#### ") + deviceName);
            const QString name = findUSBComePort(deviceName);
            log(QStringLiteral("#### ") + name);
            if (!name.isEmpty() && deviceForName(name) != portDevice()) {
                QString text = language->translate(QStringLiteral("zvSerialUseUSBCome"));
                text.replace(QStringLiteral("%s"), name);
                const auto answer = MessageBox::show(this, QMessageBox::Question,
                                                     language->translate(QStringLiteral("zvSerialHint")), text,
                                                     QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
                if (answer == QMessageBox::Ok) {
                    setPortName(name);
                    ApplySettings();
                    closePort();
                    COM->setPortName(portDevice());
                    openPort();
                    if (optionsHandle)
                        postWinMessage(optionsHandle, WM_OPTIONS_STORE, 0, 0);
                }
            }
        }
    } catch (const std::exception& e) {
        // A failed switch leaves the port as it was; the log says why.
        log(QStringLiteral("USB port not switched: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    if (doComOpen) {
        TimerUsbCheck->stop();
        toCaller(WM_COM_STATE, 0, comStateConnected, false);
        closePort();
        COM->setPortName(portDevice());
        openPort();
    } else {
        log(QStringLiteral("USBcome aber nicht connected also nichts tun"));
    }
}

void TCOM::usbRemoval(const QString& deviceName)
{
    log(QStringLiteral("USBgo ++++++++++++++++++++++++++++++"));
    if (doComOpen) {
        log(QStringLiteral("--- ") + deviceName);
        usbCheckTicks = 0;
        TimerUsbCheck->start();
    } else {
        log(QStringLiteral("USBgo aber nicht connected also kein Timer starten"));
    }
    toCaller(WM_COM_STATE, 0, comStateUsbRemoved, true);
}

void TCOM::onTimerUsbCheck()
{
    log(QStringLiteral("TimerUsbCheckTimer"));
    ++usbCheckTicks;
    if (usbCheckTicks <= maxComWait)
        toCaller(WM_COM_STATE, usbCheckTicks, comStateConnected, true);
    else
        TimerUsbCheck->stop();
}

// ---------------------------------------------------------------------------------------------------
// Searching the ports for the device

int TCOM::findPort()
{
    const TReceiveMode previous = ReceiveMode;
    ReceiveMode = rmCollect;
    OldReceiveProc = m_handler;
    const QString previousDevice = COM->isOpen() ? COM->portName() : QString();
    setDataHandler([this](int) {
        StrWaitBuffer += readAvailable().toUpper();
        log(QStringLiteral("Reset Trigger ") + QString::fromLatin1(StrWaitBuffer));
        waitConditionsChanged();
    });
    m_lastFoundPort.clear();
    m_searching = true;
    int result = -1;
    for (int i = 1; i < PortNumber->count(); ++i) {
        const QString item = PortNumber->itemText(i).trimmed();
        if (item.isEmpty() || isOffline(item))
            continue;
        closePort();
        COM->setPortName(deviceForName(item));
        if (!openPort())
            continue;
        StrWaitBuffer.clear();
        sendByte(0x14);
        if (waitUntil([this] { return StrWaitBuffer.contains("OK"); }, 200)) {
            m_lastFoundPort = item;
            result = comNumberOf(item);
            break;
        }
    }
    m_searching = false;
    if (result < 0) {
        // Nobody answered: no foreign port is left open, and the port that was open is open again.
        closePort();
        if (!previousDevice.isEmpty()) {
            COM->setPortName(previousDevice);
            openPort();
        }
    }
    ReceiveMode = previous;
    setDataHandler(OldReceiveProc);
    return m_lastFoundPort.isEmpty() ? -1 : result;
}

void TCOM::onFindDeviceOnPort()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    findPort();
    QApplication::restoreOverrideCursor();
    if (m_lastFoundPort.isEmpty())
        PortNumber->setCurrentIndex(0);
    else
        setPortName(m_lastFoundPort);
}
