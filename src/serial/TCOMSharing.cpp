// The port manager's dealings with the world around the port: the errors the port reports, the
// wait for a port that is away and the broadcast to other instances waiting for it, USB serial
// adapters coming and going, and the search of all ports for the device.

#include "serial/TCOM.h"

#include "core/CoreMessages.h"
#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/TextHelpers.h"
#include "core/WaitMs.h"
#include "platform/InstanceBus.h"
#include "platform/RegistryStore.h"
#include "serial/PortName.h"
#include "serial/SerialMessages.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTimer>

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
            // Nothing unsent can reach a device that is gone: waiting to drain it would run the
            // event loop while the dead port keeps reporting errors (and queueing this again).
            COM->clear(QSerialPort::Output);
            closePort();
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
    return QObject::event(e);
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
        for (const QString& value : reg.valueNames(portsRegistryKey()))
            if (comNumberOf(value) > 0 && reg.readString(portsRegistryKey(), value) == p.devicePath)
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

// An adapter that arrived under another port name than the chosen one: the user may switch to it.
void TCOM::offerUsbPort(const QString& deviceName)
{
    log(QStringLiteral("#### ") + deviceName);
    const QString name = findUSBComePort(deviceName);
    log(QStringLiteral("#### ") + name);
    if (name.isEmpty() || deviceForName(name) == portDevice())
        return;
    QString text = language->translate(QStringLiteral("zvSerialUseUSBCome"));
    text.replace(QStringLiteral("%s"), name);
    if (!askUser) {
        log(QStringLiteral("USB port not switched: nobody to ask"));
        return;
    }
    if (!askUser(language->translate(QStringLiteral("zvSerialHint")), text))
        return;
    setPortName(name);
    ApplySettings();
    reopenPort();
    if (optionsHandle)
        postWinMessage(optionsHandle, WM_OPTIONS_STORE, 0, 0);
}

void TCOM::usbArrival(const QString& deviceName)
{
    try {
        if (language && isTrueText(language->translate(QStringLiteral("zvSerialDetectUSBCome")).toLower()))
            offerUsbPort(deviceName);
    } catch (const std::exception& e) {
        // A failed switch leaves the port as it was; the log says why.
        log(QStringLiteral("USB port not switched: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    if (doComOpen) {
        TimerUsbCheck->stop();
        toCaller(WM_COM_STATE, 0, comStateConnected, false);
        reopenPort();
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
    const QStringList items = m_fields.PortNumberItems;
    for (int i = 1; i < items.size(); ++i) {
        const QString item = items[i].trimmed();
        if (item.isEmpty() || isOfflineSelection(item))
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
