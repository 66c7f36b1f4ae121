// The serial transport against the simulated master on a real pseudo-terminal.
#include "SerialTransport.h"
#include "VelquinTestSupport.h"

#include "DevSimThread.h"

#include <velquin/HostFunctions.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSerialPort>

#include <gtest/gtest.h>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;

namespace {

DevSim::Options master(QMap<QString, QString> config = {})
{
    DevSim::Options o;
    o.model = QStringLiteral("asi-master");
    o.config = config;
    o.pace = false;
    return o;
}

// Ticks of 2 ms; generous counts so that a loaded machine still passes.
constexpr int Tick = 2;
// At 2 ms of sleep per tick this gives a condition at least 5 seconds. runUntil returns as soon as
// the condition holds, so only a failing wait takes that long.
constexpr int Ticks = 2500;

// SetComPort only names the port; the opening happens in the DataExchange calls that runUntil
// makes. The comparison with >= relies on the numbering of the states: a port that has already
// gone past COM_PORT_CONNECT ends the wait too.
bool connect(HOSTfunctions& host, const QString& port)
{
    host.SetComPort(port);
    return runUntil(host, [&] { return host.GetComPortStatus() >= K::COM_PORT_CONNECT; }, Ticks, Tick);
}

// Reading the flag with GetTeleStatus also clears it, so a successful wait uses the telegram up:
// asking again afterwards gives 0 until another one arrives. runUntil returns on the first true
// result without asking a second time, so the flag is not lost here.
bool waitTele(HOSTfunctions& host, std::uint8_t id)
{
    return runUntil(host, [&] { return host.GetTeleStatus(id, 0) != 0; }, Ticks, Tick);
}

} // namespace

TEST(SerialTransport, PortNames)
{
    EXPECT_EQ(serialDevicePath(QStringLiteral("COM1")), QStringLiteral("/dev/ttyS0"));
    // COM numbers count from 1 and the device numbers from 0, hence 12 becomes 11.
    EXPECT_EQ(serialDevicePath(QStringLiteral("COM12")), QStringLiteral("/dev/ttyS11"));
    EXPECT_EQ(serialDevicePath(QStringLiteral("/dev/pts/7")), QStringLiteral("/dev/pts/7"));
    // COM0 would need a device number of -1. Like a COM name without a number or a bare device
    // name without its directory, it gives an empty path.
    EXPECT_EQ(serialDevicePath(QStringLiteral("COM0")), QString());
    EXPECT_EQ(serialDevicePath(QStringLiteral("COMx")), QString());
    EXPECT_EQ(serialDevicePath(QStringLiteral("ttyS0")), QString());
}

TEST(SerialTransport, RequestAndAnswerThroughThePty)
{
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    HOSTfunctions host;
    ASSERT_TRUE(connect(host, dev.portPath())) << host.GetComPortError().toStdString();
    ASSERT_TRUE(host.SendTele(K::KENNER_IDI, 0, 32));
    ASSERT_TRUE(waitTele(host, K::KENNER_IDI));
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_ACTIVE);
    // The expected pattern wraps at one byte: for i = 31 the product is 0x20F, and 0x0F is left.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(host.GetData(K::KENNER_IDI, std::uint8_t(i)), std::uint8_t(i * 0x11));
    // Start byte 55, id 03, index 00, then the length less one (32 - 1 = 1F). The checksum is FF ^
    // (03 + 00 + 1F) = FF ^ 22 = DD; the start byte is not part of the sum.
    EXPECT_EQ(dev.receivedBytes().toHex(), QByteArray("5503001fdd"));

    // A write arrives in the master's block and is acknowledged.
    host.SetData(K::KENNER_ODI, 2, 0xA5);
    ASSERT_TRUE(host.SendTele(K::KENNER_ODI, 2, 1));
    ASSERT_TRUE(waitTele(host, K::KENNER_ODI));
    // The log still begins with the earlier request, so only its last 6 bytes are compared.
    // Checksum: 04 + 02 + 00 + A5 = AB, and FF ^ AB = 54.
    EXPECT_EQ(dev.receivedBytes().right(6).toHex(), QByteArray("55040200a554"));

    QString version;
    ASSERT_TRUE(host.SendTele(K::KENNER_VERS, 1, 32));
    ASSERT_TRUE(waitTele(host, K::KENNER_VERS));
    EXPECT_TRUE(host.GetDataString(K::KENNER_VERS, 1, version));
    EXPECT_EQ(version, QStringLiteral("Firmware V2.14"));
}

TEST(SerialTransport, BurstsBeyondTheQueueLoseNoByte)
{
    // The master answers with more than 3000 bytes at once; the host takes no more than its
    // receive queue holds and leaves the rest in the driver.
    DevSimThread dev(master({{"burst", "3000"}, {"chunk", "7"}}));
    ASSERT_TRUE(dev.start());
    HOSTfunctions host;
    ASSERT_TRUE(connect(host, dev.portPath()));
    ASSERT_TRUE(host.SendTele(K::KENNER_STAT, 0, 10));
    QByteArray got;
    // Appends to got on every call, so the bytes of several drains join up in the order of
    // arrival.
    const auto drain = [&] {
        std::uint8_t b;
        while (host.ReadRawData(b))
            got.append(char(b));
    };
    // Without reading, the queue fills up to its limit and stays there, with the rest of the
    // burst waiting in the terminal.
    ASSERT_TRUE(runUntil(host, [&] { return dev.sentBytes().size() > 3000; }, Ticks, Tick, K::DATA_MODE_DEBUG));
    // The condition is never true, so this just runs 50 more cycles, at least 100 ms, in which a
    // host without a limit would go on taking bytes.
    runUntil(host, [] { return false; }, 50, Tick, K::DATA_MODE_DEBUG);
    drain();
    // One byte less than the 1024 of the ring.
    EXPECT_EQ(got.size(), 1023);
    const int expected = int(dev.sentBytes().size());
    // Draining after every exchange makes room for the next one to fetch more of the burst. The
    // result is not checked here: if bytes are missing, the comparison below fails and shows both
    // sides.
    runUntil(host, [&] { drain(); return got.size() >= expected; }, Ticks, Tick, K::DATA_MODE_DEBUG);
    EXPECT_EQ(got.toHex(), dev.sentBytes().toHex());
}

TEST(SerialTransport, HangUpClosesThePortAndItComesBack)
{
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    HOSTfunctions host;
    ASSERT_TRUE(connect(host, dev.portPath()));
    dev.hangUp();
    ASSERT_TRUE(runUntil(host, [&] { return host.GetComPortStatus() == K::COM_PORT_ERROR; }, Ticks, Tick));
    EXPECT_FALSE(host.GetComPortError().isEmpty());
    // Stays in error (retried every 100 ms) while the port is gone.
    runUntil(host, [] { return false; }, 100, Tick);
    // The 100 ticks above last at least 200 ms, long enough for the retry to have come round and
    // failed.
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_ERROR);
    // SetComPort is not called again: the cycles reopen the port by the name they already have, so
    // the terminal has to be reachable under the same path as before.
    ASSERT_TRUE(dev.comeBack());
    ASSERT_TRUE(runUntil(host, [&] { return host.GetComPortStatus() >= K::COM_PORT_CONNECT; }, Ticks, Tick))
        << host.GetComPortError().toStdString();
    dev.clearLogs();
    ASSERT_TRUE(host.SendTele(K::KENNER_IDI, 0, 32));
    ASSERT_TRUE(waitTele(host, K::KENNER_IDI));
    EXPECT_EQ(dev.receivedBytes().toHex(), QByteArray("5503001fdd"));
}

TEST(SerialTransport, MissingPortIsAnErrorAndUsbStillConnectsAfterIt)
{
    HOSTfunctions host;
    host.SetComPort(QStringLiteral("/nonexistent/velquin-port"));
    host.DataExchange(K::DATA_MODE_NORMAL);
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_ERROR);
    EXPECT_TRUE(host.GetComPortError().contains(QStringLiteral("/nonexistent/velquin-port")));

    auto log = std::make_shared<ScriptedUsb::Log>();
    useScriptedUsb(host, [](ScriptedUsb&) {}, log);
    host.SetComPort(QStringLiteral("USB"));
    // Naming another port already replaces the error state, before any exchange; the device itself
    // is opened by the DataExchange that follows.
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_KEINE);
    host.DataExchange(K::DATA_MODE_NORMAL);
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_CONNECT);
    EXPECT_EQ(log->opens, 1);
}

TEST(SerialTransport, UnsolicitedStatusKeepsTheConnectionActive)
{
    DevSimThread dev(master({{"statusEvery", "20"}}));
    ASSERT_TRUE(dev.start());
    HOSTfunctions host;
    ASSERT_TRUE(connect(host, dev.portPath()));
    ASSERT_TRUE(waitTele(host, K::KENNER_STAT)) << "a status telegram without a request";
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_ACTIVE);
    EXPECT_EQ(host.GetData(K::KENNER_STAT, K::POS_STA_MODE), 0x06);
    // Neither connecting nor the cycles send anything on their own, so the active state came from
    // the received telegram alone.
    EXPECT_TRUE(dev.receivedBytes().isEmpty());
}

// The port is taken as Qt's own serial port takes one (the same lock file in /var/lock): neither
// gets a port the other holds - also as root, whom the terminal's exclusive use does not stop -
// and the refusal names the holder.
TEST(SerialTransport, KeepsOffAPortThatQtSerialPortHoldsAndTheOtherWayRound)
{
    using E = HOSTfunctions::Error;
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    // The lock file is looked up by device name, so both sides are given the resolved path and not
    // a link to it.
    const QString device = QFileInfo(dev.portPath()).canonicalFilePath();
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/"))) << device.toStdString();
    {
        QSerialPort qt(device);
        ASSERT_TRUE(qt.open(QIODevice::ReadWrite)) << qt.errorString().toStdString();
        EXPECT_TRUE(QFileInfo::exists(serialLockFilePath(device)));
        HOSTfunctions host;
        EXPECT_EQ(host.open(device, 500), E::PortInUse);
        // Both ports live in this one process, so the holder named in the refusal is the test's
        // own process id.
        EXPECT_TRUE(host.lastErrorText().contains(QStringLiteral("(process %1").arg(QCoreApplication::applicationPid())))
            << host.lastErrorText().toStdString();
    }
    // The block above has ended, which destroyed qt and with it closed the port and released its
    // lock. Without that scope this open would be refused as well.
    HOSTfunctions host;
    ASSERT_EQ(host.open(device, 2000), E::Ok) << host.lastErrorText().toStdString();
    QSerialPort qt(device);
    EXPECT_FALSE(qt.open(QIODevice::ReadWrite));
    EXPECT_EQ(qt.error(), QSerialPort::PermissionError) << qt.errorString().toStdString();
    dev.clearLogs();
    std::uint64_t in = 0;
    EXPECT_EQ(host.readSlaveData(K::KENNER_IDI, 5, in, 2000), E::Ok) << host.lastErrorText().toStdString();
    // Slave 5 alone was asked for, yet the request on the wire covers the whole block of 32 bytes.
    EXPECT_EQ(dev.receivedBytes().toHex(), QByteArray("5503001fdd"));
    host.Disconnect();
    EXPECT_FALSE(QFileInfo::exists(serialLockFilePath(device))) << "the lock goes with the port";
}
