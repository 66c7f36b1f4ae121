#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;
struct udev_device;

// Reports USB serial adapters as they are plugged in and pulled out, from the kernel's device events
// (a udev monitor on the "tty" subsystem, watched on the event loop). Each event names the adapter
// as "USB#VID_vvvv&PID_pppp#serial#/dev/node", so the vendor/product part lies between the first two
// "#" characters. Without udev the notifier reports nothing and says so once in the log.
class TUsbNotifier : public QObject {
    Q_OBJECT
public:
    using Event = std::function<void(QObject* sender, const QString& deviceName)>;

    explicit TUsbNotifier(QObject* parent = nullptr);
    ~TUsbNotifier() override;

    bool active() const { return FNotificationHandle != nullptr; }

    Event OnUsbArrival;
    Event OnUsbRemoval;

    static QString deviceName(quint16 vendorId, quint16 productId, const QString& serial, const QString& devNode);

private:
    void onActivated();

    struct UdevDeleter {
        void operator()(udev* u) const;
    };
    struct MonitorDeleter {
        void operator()(udev_monitor* m) const;
    };
    std::unique_ptr<udev, UdevDeleter> m_udev;
    std::unique_ptr<udev_monitor, MonitorDeleter> FNotificationHandle;
    QSocketNotifier* FWindowHandle = nullptr;
};
