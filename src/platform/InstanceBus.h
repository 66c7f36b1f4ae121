#pragma once

#include <QObject>

// The link between running instances of the program (and programs that control them) over the
// D-Bus session bus: the broadcasts "CloseQVT" (an instance has ended, with its exit code) and
// "Broadcast COM" (an instance waits for a serial port). Every instance receives every broadcast,
// its own included; receivers compare the sender handle with their own.
//
// Bus name: none (signals only). Object path /org/kestrova/Quorvane, interface org.kestrova.Quorvane,
// signals CloseQVT(x handle, x exitCode) and BroadcastCOM(x handle, x portNumber).
class InstanceBus : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPath = "/org/kestrova/Quorvane";
    static constexpr const char* kInterface = "org.kestrova.Quorvane";

    static InstanceBus& instance();

    // A handle for a window of this process that no other process shares (the process id in the
    // high bits), so broadcasts can name their sender.
    static qint64 handleOf(const QObject* window);

    bool connected() const { return m_connected; }

    // Both return false (after one log line) when there is no session bus; nothing else fails.
    bool broadcastCloseQVT(qint64 handle, qint64 exitCode);
    bool broadcastCOM(qint64 handle, qint64 portNumber);

signals:
    void closeQvtReceived(qint64 handle, qint64 exitCode);
    void comWaitReceived(qint64 handle, qint64 portNumber);

private slots:
    void onCloseQvt(qlonglong handle, qlonglong exitCode);
    void onBroadcastCom(qlonglong handle, qlonglong portNumber);

private:
    InstanceBus();
    bool send(const char* signal, qint64 a, qint64 b);

    bool m_connected = false;
    bool m_reportedMissing = false;
};
