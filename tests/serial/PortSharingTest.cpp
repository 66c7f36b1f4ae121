// Port sharing against the simulator: a port held by another instance, a port that goes away and
// comes back, two instances waiting for one port, the port search and USB adapters.

#include "SerialFixture.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/WaitMs.h"
#include "platform/InstanceBus.h"
#include "platform/RegistryStore.h"
#include "serial/PortAccess.h"
#include "serial/TCOMSheets.h"
#include "serial/TUsbNotifier.h"
#include "support/RefusedPort.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace {

const QString kPortsKey = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Ports");

} // namespace

TEST(PortSharing, ASecondInstanceOnAHeldPortReportsInUseWithoutWaiting)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station first(dev.portPath());
    first.com.ApplySettings();
    ASSERT_TRUE(first.com.isOpen());

    Station second(dev.portPath());
    second.com.ApplySettings();
    EXPECT_FALSE(second.com.isOpen());
    EXPECT_TRUE(second.caller.hasState(2, comStateInUse));
    EXPECT_FALSE(second.com.TimerWaitingForCom->isActive());
    EXPECT_FALSE(second.com.doComOpen);
    waitMs(700);
    EXPECT_FALSE(second.caller.hasWaitingTick());

    // The first one is untouched and still talks to the device.
    first.com.ReceiveMode = rmCollect;
    first.com.sendByte(0x14);
    EXPECT_TRUE(pollUntil([&] { return first.com.StrWaitBuffer == "OK"; }, 2000));
}

// The same refusal of the open in the port component, for another reason: the system does not let
// this user open the port. That is said with the port's group and what to do, never as "in use",
// and nothing waits for it; once the user may open it, it opens.
TEST(PortSharing, APortThisUserMayNotOpenIsNotAllowedNotInUseAndNotAwaited)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    // The terminal itself (/dev/pts/N), as a user names a port; the simulator's link lies in a
    // folder of its own.
    const QString port = QFileInfo(dev.portPath()).canonicalFilePath();
    auto refused = std::make_unique<RefusedPort>(port);
    if (!refused->whyNot().isEmpty())
        GTEST_SKIP() << refused->whyNot().toStdString();
    Station st(port);
    QList<int> codes;
    QObject::connect(st.com.events(), &SerialLineEvents::lineError, [&](int code, const QString&) { codes << code; });
    LineResult viaLine;
    {
        RefusedPort::AsPortlessUser as(*refused);
        ASSERT_TRUE(as.ok());
        st.com.ApplySettings();
        viaLine = st.com.openLine();
    }
    EXPECT_FALSE(st.com.isOpen());
    EXPECT_TRUE(st.caller.hasState(2, comStateNotAllowed));
    EXPECT_FALSE(st.caller.hasState(2, comStateInUse));
    EXPECT_TRUE(codes.contains(SerialLine::ecAccessDenied));
    EXPECT_FALSE(codes.contains(SerialLine::ecPortInUse));
    EXPECT_FALSE(st.com.doComOpen);

    const QString text = st.com.portRefusal;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Port ") + port + QStringLiteral(" may not be opened: permission denied"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("in use"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("`sudo usermod -aG dialout $USER`, then log in again"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("70-qvt-dfu.rules"))) << text.toStdString();
    if (refused->switchesUser()) {
        EXPECT_TRUE(text.contains(QStringLiteral("belongs to the group dialout"))) << text.toStdString();
    }
    EXPECT_EQ(st.com.openRefusal(), text);
    EXPECT_FALSE(viaLine.ok);
    EXPECT_EQ(viaLine.reason, text);

    waitMs(1200);
    EXPECT_FALSE(st.caller.hasWaitingTick());
    EXPECT_FALSE(st.com.TimerWaitingForCom->isActive());
    EXPECT_TRUE(dev.receivedBytes().isEmpty());

    // Allowed now: the port opens and the device gets what is sent.
    refused.reset();
    st.caller.msgs.clear();
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    EXPECT_TRUE(st.com.portRefusal.isEmpty());
    st.com.ReceiveMode = rmCollect;
    st.com.sendByte(0x14);
    EXPECT_TRUE(pollUntil([&] { return st.com.StrWaitBuffer == "OK"; }, 2000));
    EXPECT_EQ(dev.receivedBytes(), QByteArray("\x14"));
}

// Another program holds the port: "in use" as before, not waited for, and its lock file tells
// which process it is.
TEST(PortSharing, APortAnotherProcessHoldsIsInUseAndNamesTheProcess)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    QProcess holder;
    holder.start(QStringLiteral(QVT_PORT_HOLDER), {dev.portPath()});
    ASSERT_TRUE(holder.waitForStarted(10000));
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
    ASSERT_EQ(holder.readAllStandardOutput(), QByteArray("held\n"));

    Station st(dev.portPath());
    st.com.ApplySettings();
    EXPECT_FALSE(st.com.isOpen());
    EXPECT_TRUE(st.caller.hasState(2, comStateInUse));
    EXPECT_FALSE(st.caller.hasState(2, comStateNotAllowed));
    EXPECT_TRUE(st.com.portRefusal.isEmpty());
    EXPECT_EQ(st.com.portHolder.pid, holder.processId());
    EXPECT_EQ(st.com.portHolder.program, QStringLiteral("qvt_port_holder"));
    EXPECT_EQ(PortAccess::holderText(st.com.portHolder), QStringLiteral("qvt_port_holder (process %1)").arg(holder.processId()));
    waitMs(700);
    EXPECT_FALSE(st.caller.hasWaitingTick());

    // Let go: the port opens and the holder is forgotten.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    st.com.ApplySettings();
    EXPECT_TRUE(st.com.isOpen());
    EXPECT_FALSE(st.com.portHolder.known());
}

TEST(PortSharing, APortThatGoesAwayIsAwaitedAndReopenedWithTheHandlerKept)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    QByteArray got;
    st.com.setDataHandler([&](int) { got += st.com.readAvailable(); });

    const double cpu0 = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    dev.hangUp();
    ASSERT_TRUE(pollUntil([&] { return !st.com.isOpen(); }, 2000));
    ASSERT_TRUE(pollUntil([&] { return st.caller.hasWaitingTick(); }, 3000));
    EXPECT_TRUE(st.com.TimerWaitingForCom->isActive());
    waitMs(1200);
    // Waiting costs no CPU (a hung-up terminal would otherwise report read errors without end).
    EXPECT_LT(processCpuMs() - cpu0, 0.25 * wall.elapsed());
    EXPECT_GE(st.com.waitingTicks, 2);

    st.caller.msgs.clear();
    ASSERT_TRUE(dev.comeBack());
    ASSERT_TRUE(pollUntil([&] { return st.com.isOpen(); }, 3000));
    EXPECT_TRUE(pollUntil([&] { return st.caller.hasState(0, comStateConnected); }, 1000));
    EXPECT_FALSE(st.com.TimerWaitingForCom->isActive());
    EXPECT_EQ(st.com.waitingTicks, 0);

    // Same handler, and the device really gets what is sent.
    st.com.sendByte(0x14);
    EXPECT_TRUE(pollUntil([&] { return got == "OK"; }, 2000)) << got.toStdString();
    EXPECT_EQ(dev.receivedBytes(), QByteArray("\x14"));
}

TEST(PortSharing, TwoWaitingInstancesTheBroadcastStopsTheOther)
{
    if (!InstanceBus::instance().connected())
        GTEST_SKIP() << "no D-Bus session bus (run under dbus-run-session)";
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station a(dev.portPath());
    a.com.ApplySettings();
    ASSERT_TRUE(a.com.isOpen());
    dev.hangUp();
    ASSERT_TRUE(pollUntil([&] { return a.com.TimerWaitingForCom->isActive(); }, 10000));

    // The second instance comes up while the port is away, a little after a tick of the first one:
    // the first one's next broadcast then reaches it well before its own first tick. (Two instances
    // whose ticks fall together both hear the other and both stop; that is the broadcast's nature.)
    const int ticks = a.com.waitingTicks;
    ASSERT_TRUE(pollUntil([&] { return a.com.waitingTicks != ticks; }, 10000));
    waitMs(150);
    Station b(dev.portPath());
    b.com.ApplySettings();
    EXPECT_FALSE(b.com.isOpen());
    EXPECT_TRUE(b.caller.hasWaitingTick());
    ASSERT_TRUE(pollUntil([&] { return b.caller.hasState(2, comStateOtherInstance); }, 10000));
    EXPECT_FALSE(b.com.TimerWaitingForCom->isActive());
    EXPECT_TRUE(a.com.TimerWaitingForCom->isActive());
    EXPECT_FALSE(a.caller.hasState(2, comStateOtherInstance));

    // A broadcast for another port changes nothing.
    a.caller.msgs.clear();
    InstanceBus::instance().broadcastCOM(12345, 77);
    waitMs(300);
    EXPECT_FALSE(a.caller.hasState(2, comStateOtherInstance));
    EXPECT_TRUE(a.com.TimerWaitingForCom->isActive());

    // The port comes back: the instance that kept waiting takes it.
    ASSERT_TRUE(dev.comeBack());
    ASSERT_TRUE(pollUntil([&] { return a.com.isOpen(); }, 10000));
    waitMs(600);
    EXPECT_FALSE(b.com.isOpen());
    a.com.ReceiveMode = rmCollect;
    a.com.sendByte(0x14);
    EXPECT_TRUE(pollUntil([&] { return a.com.StrWaitBuffer == "OK"; }, 10000));
}

TEST(PortSharing, FindPortFindsTheDeviceAmongSeveralPorts)
{
    DevSimThread silent1(gatewayOptions({{"bootTime", "60000"}}));
    DevSimThread silent2(gatewayOptions({{"bootTime", "60000"}}));
    DevSimThread gateway(gatewayOptions());
    ASSERT_TRUE(silent1.start() && silent2.start() && gateway.start());
    silent1.restartDevice();
    silent2.restartDevice();
    RegistryStore& reg = RegistryStore::shared();
    reg.writeString(kPortsKey, QStringLiteral("COM5"), silent1.portPath());
    reg.writeString(kPortsKey, QStringLiteral("COM6"), QStringLiteral("/nonexistent/ttyX"));
    reg.writeString(kPortsKey, QStringLiteral("COM7"), gateway.portPath());

    Station st(QStringLiteral("offline"));
    st.com.editFields([&](TSerialFields& f) {
        f.PortNumberItems = {QStringLiteral("offline"), QStringLiteral("COM5"), QStringLiteral("COM6"), silent2.portPath(),
                             QStringLiteral("COM7")};
    });
    st.com.ReceiveMode = rmNormal;
    bool ownHandlerCalled = false;
    st.com.setDataHandler([&](int) { ownHandlerCalled = true; });

    EXPECT_EQ(st.com.findPort(), 7);
    EXPECT_EQ(st.com.lastFoundPort(), QStringLiteral("COM7"));
    EXPECT_TRUE(st.com.isOpen()); // stays open on the port that answered
    EXPECT_EQ(silent1.receivedBytes(), QByteArray("\x14"));
    EXPECT_EQ(silent2.receivedBytes(), QByteArray("\x14"));
    EXPECT_EQ(gateway.receivedBytes(), QByteArray("\x14"));
    EXPECT_EQ(st.com.ReceiveMode, rmNormal);
    EXPECT_FALSE(st.caller.hasWaitingTick()); // failed opens during the search start no waiting

    // The handler is the one from before the search.
    gateway.send("x");
    EXPECT_TRUE(pollUntil([&] { return ownHandlerCalled; }, 2000));

    // Nobody answers: -1 after 200 ms for each port; the port that was open is open again.
    st.com.editFields([](TSerialFields& f) { f.PortNumberItems.removeAt(4); });
    st.com.closeCOM();
    st.com.setPortName(gateway.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    silent1.clearLogs();
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(st.com.findPort(), -1);
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_EQ(st.com.lastFoundPort(), QString());
    EXPECT_EQ(silent1.receivedBytes(), QByteArray("\x14"));
    EXPECT_TRUE(st.com.isOpen());
    gateway.clearLogs();
    st.com.sendByte(0x33);
    EXPECT_TRUE(pollUntil([&] { return gateway.receivedBytes() == "\x33"; }, 2000));

    for (const char* n : {"COM5", "COM6", "COM7"})
        reg.deleteValue(kPortsKey, QString::fromLatin1(n));
}

TEST(PortSharing, UsbAdapterNamesAndEvents)
{
    RegistryStore& reg = RegistryStore::shared();
    reg.writeString(kPortsKey, QStringLiteral("COM8"), QStringLiteral("/dev/ttyUSB1"));
    const QList<TCOM::UsbPortInfo> ports{{0x0403, 0x6001, QStringLiteral("/dev/ttyUSB0")},
                                         {0x0403, 0x6001, QStringLiteral("/dev/ttyUSB1")},
                                         {0x10c4, 0xea60, QStringLiteral("/dev/ttyUSB2")}};
    EXPECT_EQ(TCOM::findUSBComePortIn(QStringLiteral("USB#VID_10C4&PID_EA60#0001#/dev/ttyUSB2"), ports), QStringLiteral("/dev/ttyUSB2"));
    EXPECT_EQ(TCOM::findUSBComePortIn(QStringLiteral("USB#vid_0403&pid_6001#A1#/dev/ttyUSB1"), ports), QStringLiteral("COM8"));
    EXPECT_EQ(TCOM::findUSBComePortIn(QStringLiteral("USB#VID_0403&PID_6001#A0#/dev/ttyUSB0"), ports), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(TCOM::findUSBComePortIn(QStringLiteral("USB#VID_1234&PID_5678#x#/dev/ttyUSB9"), ports), QString());
    EXPECT_EQ(TCOM::findUSBComePortIn(QStringLiteral("garbage"), ports), QString());
    // The names the notifier gives its events are read by the same rule.
    const QString name = TUsbNotifier::deviceName(0x10c4, 0xea60, QStringLiteral("a7"), QStringLiteral("/dev/ttyUSB2"));
    EXPECT_EQ(name, QStringLiteral("USB#VID_10C4&PID_EA60#A7#/dev/ttyUSB2"));
    EXPECT_EQ(TCOM::findUSBComePortIn(name, ports), QStringLiteral("/dev/ttyUSB2"));

    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    LanguageSelect lang(nullptr, QString());
    lang.setBaseDir(sourceDir());
    ASSERT_TRUE(lang.initLangs());
    ASSERT_TRUE(lang.readFile(QStringLiteral("english")));
    ASSERT_EQ(lang.translate(QStringLiteral("zvSerialHint")), QStringLiteral("USB serial port"));
    st.com.language = &lang;
    st.com.usbPortLister = [&] { return ports; };

    // Pulled: (0, 49), and the check timer runs while the user wants the port connected.
    st.com.usbRemoval(QStringLiteral("USB#VID_0403&PID_6001#A1#/dev/ttyUSB1"));
    EXPECT_TRUE(pollUntil([&] { return st.caller.hasState(0, comStateUsbRemoved); }, 1000));

    // An adapter under another name: nobody to ask (no sheets) changes nothing.
    st.com.usbArrival(QStringLiteral("USB#VID_0403&PID_6001#A1#/dev/ttyUSB1"));
    EXPECT_EQ(st.com.portName(), dev.portPath());
    // The sheets ask the user; declining changes nothing.
    TCOMSheets sheets(&st.com);
    QString asked;
    MessageBox::setHook([&](QMessageBox::Icon, const QString& caption, const QString& text) {
        asked = caption + QLatin1Char('|') + text;
        return QMessageBox::Cancel;
    });
    st.com.usbArrival(QStringLiteral("USB#VID_0403&PID_6001#A1#/dev/ttyUSB1"));
    MessageBox::setHook(nullptr);
    EXPECT_TRUE(asked.contains(QStringLiteral("COM8"))) << asked.toStdString();
    EXPECT_EQ(st.com.portName(), dev.portPath());
    EXPECT_TRUE(pollUntil([&] { return st.com.isOpen(); }, 1000));
    EXPECT_FALSE(st.com.TimerUsbCheck->isActive());

    // Automatic detection off (no language, or its key not true): no question, only the reopen.
    st.com.language = nullptr;
    bool askedAgain = false;
    MessageBox::setHook([&](QMessageBox::Icon, const QString&, const QString&) {
        askedAgain = true;
        return QMessageBox::Ok;
    });
    st.caller.msgs.clear();
    st.com.usbArrival(QStringLiteral("USB#VID_0403&PID_6001#A1#/dev/ttyUSB1"));
    MessageBox::setHook(nullptr);
    EXPECT_FALSE(askedAgain);
    EXPECT_EQ(st.com.portName(), dev.portPath());
    EXPECT_TRUE(st.com.isOpen());
    EXPECT_TRUE(st.caller.hasState(0, comStateConnected));
    reg.deleteValue(kPortsKey, QStringLiteral("COM8"));
}
