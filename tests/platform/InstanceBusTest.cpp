/*
 * Checks on a real D-Bus session bus that what InstanceBus broadcasts comes back to the sending
 * process with its parameters and can be seen by a second process. Two lists collect what the Qt
 * signals deliver, then dbus-monitor watches the same bus from outside. Without a session bus the
 * whole test is skipped, without dbus-monitor only its second half.
 */
#include "platform/InstanceBus.h"

#include "support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(InstanceBus, BroadcastsReachEveryInstanceWithTheirParameters)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus (the test script runs the suite under dbus-run-session)";
    InstanceBus& bus = InstanceBus::instance();
    ASSERT_TRUE(bus.connected());

    QList<std::pair<qint64, qint64>> com, closed;
    QObject::connect(&bus, &InstanceBus::comWaitReceived, [&](qint64 h, qint64 p) { com.append({h, p}); });
    QObject::connect(&bus, &InstanceBus::closeQvtReceived, [&](qint64 h, qint64 c) { closed.append({h, c}); });

    // A handle has to stay the same for one object and differ between two, so a plain QObject can
    // stand in for a window.
    QObject window;
    const qint64 handle = InstanceBus::handleOf(&window);
    EXPECT_EQ(InstanceBus::handleOf(&window), handle);
    EXPECT_NE(InstanceBus::handleOf(&bus), handle);

    ASSERT_TRUE(bus.broadcastCOM(handle, 12));
    ASSERT_TRUE(bus.broadcastCloseQVT(handle, 3));
    ASSERT_TRUE(pollUntil([&] { return !com.isEmpty() && !closed.isEmpty(); }, 5000));
    EXPECT_EQ(com.first(), std::make_pair(handle, qint64(12)));
    EXPECT_EQ(closed.first(), std::make_pair(handle, qint64(3)));

    // Another process on the bus (a controlling program) sees the same signal.
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--session"), QStringLiteral("type='signal',interface='org.kestrova.Quorvane'")});
    if (!monitor.waitForStarted(3000))
        GTEST_SKIP() << "dbus-monitor not available";
    QByteArray seen;
    // The broadcast is repeated on each poll because a monitor that has started may not be
    // listening yet; its output is added up since the two texts may arrive in separate reads.
    ASSERT_TRUE(pollUntil([&] {
        bus.broadcastCloseQVT(handle, 7);
        seen += monitor.readAllStandardOutput();
        return seen.contains("CloseQVT") && seen.contains("int64 7");
    }, 5000)) << seen.constData();
    monitor.kill();
    monitor.waitForFinished();
}

} // namespace
