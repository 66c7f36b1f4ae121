/*
 * Carries two kinds of broadcast between processes as D-Bus signals. The constructor subscribes to
 * both, and the private slots pass what arrives on as Qt signals. Sending goes through one helper,
 * which refuses when the subscription failed. Nothing is received until the first call of
 * instance() creates the object.
 */
#include "platform/InstanceBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QLoggingCategory>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcBus, "qvt.bus")

InstanceBus& InstanceBus::instance()
{
    static InstanceBus* bus = new InstanceBus; // lives as long as the process
    return *bus;
}

qint64 InstanceBus::handleOf(const QObject* window)
{
    static QHash<const QObject*, qint64> handles;
    // Entries are never removed, so the size gives a fresh number each time: the first window of
    // process 1234 gets 1234 * 65536 + 1 = 80871425. The table has no lock, so call this from one
    // thread.
    auto it = handles.find(window);
    if (it == handles.end())
        it = handles.insert(window, (static_cast<qint64>(::getpid()) << 16) + handles.size() + 1);
    return it.value();
}

InstanceBus::InstanceBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The empty service name accepts the signal from any sender. The slot's two qlonglong
    // arguments must match the types that send puts into the message.
    const bool a = bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("CloseQVT"), this,
                               SLOT(onCloseQvt(qlonglong, qlonglong)));
    const bool b = bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("BroadcastCOM"), this,
                               SLOT(onBroadcastCom(qlonglong, qlonglong)));
    m_connected = a && b;
}

bool InstanceBus::send(const char* signal, qint64 a, qint64 b)
{
    if (!m_connected) {
        if (!m_reportedMissing)
            qCWarning(lcBus) << "no D-Bus session bus: broadcasts to other instances are not sent";
        m_reportedMissing = true;
        return false;
    }
    QDBusMessage msg = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QString::fromLatin1(signal));
    msg << qlonglong(a) << qlonglong(b);
    // True means the message was queued, not that another instance got it.
    return QDBusConnection::sessionBus().send(msg);
}

bool InstanceBus::broadcastCloseQVT(qint64 handle, qint64 exitCode) { return send("CloseQVT", handle, exitCode); }

bool InstanceBus::broadcastCOM(qint64 handle, qint64 portNumber) { return send("BroadcastCOM", handle, portNumber); }

void InstanceBus::onCloseQvt(qlonglong handle, qlonglong exitCode) { emit closeQvtReceived(handle, exitCode); }

void InstanceBus::onBroadcastCom(qlonglong handle, qlonglong portNumber) { emit comWaitReceived(handle, portNumber); }
