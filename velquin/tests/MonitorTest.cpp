// The example program's window against the simulated master on a pseudo-terminal.
#include "../tools/monitor/MonitorWindow.h"

#include "DevSimThread.h"

#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

TEST(Monitor, ShowsTheSlavesAndSendsOutputs)
{
    DevSim::Options o;
    o.model = QStringLiteral("asi-master");
    o.pace = false;
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    MonitorWindow w;
    w.show();
    w.connectTo(dev.portPath(), 38400);
    // Slave 5: status 0x70 (A) and 0x30 (B); inputs from IDI byte 5 = 0x55.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.table()->item(5, 0)->text() == QLatin1String("70"); }, 20000))
        << w.statusLabel()->text().toStdString();
    EXPECT_EQ(w.table()->item(5, 1)->text(), QStringLiteral("5"));
    EXPECT_EQ(w.table()->item(5, 3)->text(), QStringLiteral("30"));
    EXPECT_EQ(w.statusLabel()->text(), QStringLiteral("active"));
    EXPECT_EQ(w.portField()->text(), dev.portPath()) << "the field shows the port in use, not the default";
    // Polled every 200 ms with a 10 ms exchange, the master stays "active" the whole time.
    QStringList seen;
    for (int i = 0; i < 30; ++i) {
        QTest::qWait(50);
        if (!seen.contains(w.statusLabel()->text()))
            seen << w.statusLabel()->text();
    }
    EXPECT_EQ(seen, QStringList{QStringLiteral("active")});

    auto* outB = qobject_cast<QSpinBox*>(w.table()->cellWidget(3, 5));
    ASSERT_TRUE(outB);
    outB->setValue(0xC);
    const QByteArray write = QByteArray::fromHex("55040300c0") + char(0xFF ^ (0x04 + 0x03 + 0xC0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dev.receivedBytes().contains(write); }, 20000))
        << dev.receivedBytes().toHex().toStdString();

    w.disconnectPort();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.statusLabel()->text() == QLatin1String("not connected"); }, 5000));
}
