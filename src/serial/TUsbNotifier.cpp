/*
 * Watches udev for tty devices and reports USB serial adapters coming and going. A socket notifier
 * on the monitor's descriptor calls onActivated from the Qt event loop; it reads one event, drops
 * devices that are not USB, and passes a composed name to OnUsbArrival or OnUsbRemoval. If udev
 * cannot be set up, the constructor logs a warning and the object stays idle.
 */
#include "serial/TUsbNotifier.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <libudev.h>

Q_LOGGING_CATEGORY(lcUsb, "qvt.usb")

void TUsbNotifier::UdevDeleter::operator()(udev* u) const { udev_unref(u); }
void TUsbNotifier::MonitorDeleter::operator()(udev_monitor* m) const { udev_monitor_unref(m); }

TUsbNotifier::TUsbNotifier(QObject* parent)
    : QObject(parent)
{
    m_udev.reset(udev_new());
    if (!m_udev) {
        qCWarning(lcUsb) << "no udev: USB serial adapters are not followed";
        return;
    }
    // The "udev" source delivers events after the udev daemon has processed them, when its
    // properties are filled in. The monitor stays local until setup succeeds, so a failed step
    // frees it.
    std::unique_ptr<udev_monitor, MonitorDeleter> mon(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
    if (!mon || udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "tty", nullptr) < 0
        || udev_monitor_enable_receiving(mon.get()) < 0) {
        qCWarning(lcUsb) << "no udev monitor: USB serial adapters are not followed";
        return;
    }
    FNotificationHandle = std::move(mon);
    FWindowHandle = new QSocketNotifier(udev_monitor_get_fd(FNotificationHandle.get()), QSocketNotifier::Read, this);
    connect(FWindowHandle, &QSocketNotifier::activated, this, &TUsbNotifier::onActivated);
}

TUsbNotifier::~TUsbNotifier()
{
    delete FWindowHandle; // before the monitor's descriptor closes
    FWindowHandle = nullptr;
}

// Vendor 0x12ab, product 0x3c, serial "a1" and node /dev/ttyUSB0 give
// "USB#VID_12AB&PID_003C#A1#/dev/ttyUSB0". TCOM::findUSBComePortIn splits this at "#", so an empty
// serial must still leave its separator.
QString TUsbNotifier::deviceName(quint16 vendorId, quint16 productId, const QString& serial, const QString& devNode)
{
    const QString head = QStringLiteral("USB#VID_%1&PID_%2#%3#")
                             .arg(vendorId, 4, 16, QLatin1Char('0'))
                             .arg(productId, 4, 16, QLatin1Char('0'))
                             .arg(serial)
                             .toUpper();
    return head + devNode; // the node keeps its case
}

void TUsbNotifier::onActivated()
{
    // One event is taken per call; the notifier fires again while more are waiting.
    udev_device* dev = udev_monitor_receive_device(FNotificationHandle.get());
    if (!dev)
        return;
    auto prop = [dev](const char* name) { return QString::fromLocal8Bit(udev_device_get_property_value(dev, name)); };
    const QString action = QString::fromLatin1(udev_device_get_action(dev));
    const QString node = QString::fromLocal8Bit(udev_device_get_devnode(dev));
    QString vid = prop("ID_VENDOR_ID"), pid = prop("ID_MODEL_ID"), serial = prop("ID_SERIAL_SHORT");
    const QString bus = prop("ID_BUS");
    if (vid.isEmpty()) {
        // Events without the udev database's properties: take them from the USB parent.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
            // The parent is borrowed from dev and must not be released separately.
            vid = QString::fromLatin1(udev_device_get_sysattr_value(usb, "idVendor"));
            pid = QString::fromLatin1(udev_device_get_sysattr_value(usb, "idProduct"));
            serial = QString::fromLatin1(udev_device_get_sysattr_value(usb, "serial"));
        }
    } else if (!bus.isEmpty() && bus != QLatin1String("usb")) {
        // A tty on another bus can carry a vendor id as well; clearing it makes the check below
        // reject the device.
        vid.clear();
    }
    // The strings are copies by now, so the device can go before the early returns and the
    // handlers.
    udev_device_unref(dev);
    if (vid.isEmpty() || node.isEmpty())
        return; // not a USB serial adapter
    // An id that is empty, not hexadecimal or above FFFF clears its flag, and the event is
    // dropped.
    bool ok1 = false, ok2 = false;
    const QString name = deviceName(vid.toUShort(&ok1, 16), pid.toUShort(&ok2, 16), serial, node);
    if (!ok1 || !ok2)
        return;
    // Other actions, such as "change", are ignored. Exceptions stop here because they must not
    // pass through Qt's event loop.
    try {
        if (action == QLatin1String("add") && OnUsbArrival)
            OnUsbArrival(this, name);
        else if (action == QLatin1String("remove") && OnUsbRemoval)
            OnUsbRemoval(this, name);
    } catch (...) {
        qCWarning(lcUsb) << "USB event handler failed for" << name;
    }
}
