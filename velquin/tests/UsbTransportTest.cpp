// The USB transport behind a scripted device: discovery, time-outs, partial transfers, a device
// that goes away; and the simulated master behind it for requests past a block end.
#include "HostFunctionsImpl.h"
#include "VelquinTestSupport.h"

#include <velquin/HostFunctions.h>

#include <gtest/gtest.h>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;
using R = UsbBackend;

namespace {

// A host on a scripted device with a clock that the test controls: time stands still during an
// exchange and moves 10 ms after it, so n cycles cover exactly the times 0 to (n - 1) x 10 ms. The
// callbacks hold a pointer to this object, so it must stay where it was built.
struct Usb {
    HOSTfunctions host;
    std::shared_ptr<ScriptedUsb::Log> log = std::make_shared<ScriptedUsb::Log>();
    std::function<void(ScriptedUsb&)> setup = [](ScriptedUsb&) {};
    std::int64_t now = 0;

    Usb()
    {
        // Looks setup up when the backend is made, not now. A test can therefore assign setup
        // after construction, as long as it does so before the first cycle.
        useScriptedUsb(host, [this](ScriptedUsb& u) { setup(u); }, log);
        HostFunctionsAccess::setClock(host, [this] { return now; });
        host.SetComPort(QStringLiteral("USB"));
    }
    void cycle(std::uint32_t mode = K::DATA_MODE_NORMAL)
    {
        host.DataExchange(mode);
        now += 10;
    }
};

QByteArray status10(std::uint8_t st)
{
    QByteArray b(10, '\0');
    b[4] = char(st);
    return b;
}

} // namespace

// Vendor and product must both match: 1234:0052 is passed over although its product number fits.
// The scripted device records an address only when the open succeeds, so 0 means that nothing was
// opened.
TEST(UsbTransport, DiscoveryAndOpenFailures)
{
    struct Case {
        const char* name;
        std::vector<R::Device> devices;
        R::Result open;
        int status;
        const char* errorPart;
        int openedAddress;
    };
    const Case cases[] = {
        {"the master", {{0x04d8, 0x0052, 1, 4}}, R::Ok, K::COM_PORT_CONNECT, "", 4},
        {"another product", {{0x04d8, 0x0053, 1, 4}}, R::Ok, K::COM_PORT_KEINE, "udev rule", 0},
        {"two matches: the first wins", {{0x1234, 0x0052, 1, 2}, {0x04d8, 0x0052, 1, 5}, {0x04d8, 0x0052, 1, 6}}, R::Ok,
         K::COM_PORT_CONNECT, "", 5},
        {"permission denied", {{0x04d8, 0x0052, 1, 4}}, R::Access, K::COM_PORT_KEINE, "udev rule 60-velquin.rules", 0},
        {"busy", {{0x04d8, 0x0052, 1, 4}}, R::Busy, K::COM_PORT_KEINE, "in use by another program", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Usb u;
        u.setup = [&c](ScriptedUsb& s) {
            s.devices = c.devices;
            s.openResult = c.open;
        };
        u.cycle();
        EXPECT_EQ(u.host.GetComPortStatus(), c.status);
        EXPECT_TRUE(u.host.GetComPortError().contains(QString::fromLatin1(c.errorPart)))
            << u.host.GetComPortError().toStdString();
        EXPECT_EQ(u.log->openedAddress, c.openedAddress);
    }
}

TEST(UsbTransport, RediscoveryOncePer100ms)
{
    Usb u;
    u.setup = [](ScriptedUsb& s) { s.devices.clear(); };
    for (int i = 0; i < 25; ++i)
        u.cycle();   // 250 ms in steps of 10
    // The cycles run at 0, 10 and so on up to 240 ms, and the searches fall at 0, 100 and 200 ms.
    EXPECT_EQ(u.log->enumerations, 3);
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_KEINE);
}

TEST(UsbTransport, ReadsFirstThenWritesOnlyWhatWasQueued)
{
    Usb u;
    u.setup = [](ScriptedUsb& s) {
        // The seven bytes that arrive together with the time-out must be kept, or the rest in the
        // second read could not complete the telegram.
        s.reads = {{tele(1, 0, status10(2)).left(7), R::Timeout},   // a time-out with part of a telegram
                   {tele(1, 0, status10(2)).mid(7), R::Ok}};
    };
    u.cycle();
    EXPECT_EQ(u.log->reads, 1);
    EXPECT_EQ(u.log->writes, 0) << "nothing queued, nothing written";
    EXPECT_EQ(u.log->readLengths.at(0), 512);
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_CONNECT) << "a time-out is no failure";
    ASSERT_TRUE(u.host.SendTele(K::KENNER_IDI, 0, 32));
    // One cycle does both: it reads the rest of the status telegram and sends the queued request.
    u.cycle();
    EXPECT_EQ(u.host.GetTeleStatus(K::KENNER_STAT, 0), 1);
    EXPECT_EQ(u.log->written.toHex(), QByteArray("5503001fdd"));
}

TEST(UsbTransport, ShortAndFailedWritesKeepTheRest)
{
    Usb u;
    // Taken in order, one per write: accept 3 bytes, accept everything (-1), fail without taking
    // any. The first cycle has nothing to send and so uses up none of them.
    u.setup = [](ScriptedUsb& s) { s.writes = {{3, R::Timeout}, {-1, R::Ok}, {0, R::Pipe}}; };
    u.cycle();
    ASSERT_TRUE(u.host.SendTele(K::KENNER_IDI, 0, 32));
    u.cycle();
    EXPECT_EQ(u.host.GetSendFiFoIn(), 2u) << "only the 3 bytes taken left the queue";
    u.cycle();
    // The 3 bytes and the later 2 join up to one request, with nothing sent twice.
    EXPECT_EQ(u.log->written.toHex(), QByteArray("5503001fdd"));
    EXPECT_EQ(u.host.GetSendFiFoIn(), 0u);
    ASSERT_TRUE(u.host.SendTele(K::KENNER_IDI, 0, 32));
    u.cycle();
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_KEINE) << "a broken pipe closes the device";
    EXPECT_EQ(u.host.GetSendFiFoIn(), 5u) << "what did not go out stays queued";
    EXPECT_EQ(u.log->closes, 1);
    EXPECT_TRUE(u.host.GetComPortError().contains(QStringLiteral("write")));
}

TEST(UsbTransport, DeviceGoneOnReadClosesAndComesBack)
{
    Usb u;
    // The count is kept in the log, which outlives the backend. After the reopening it goes on
    // from 3, so the failure happens once only.
    u.setup = [](ScriptedUsb& s) { s.noDeviceOnRead = 3; };
    u.cycle();
    u.cycle();
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_CONNECT);
    ASSERT_TRUE(u.host.SendTele(K::KENNER_IDI, 0, 32));
    // The third read fails, and the request is not written in this cycle any more.
    u.cycle();
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_KEINE);
    EXPECT_EQ(u.log->closes, 1);
    EXPECT_EQ(u.host.GetSendFiFoIn(), 5u) << "queued bytes stay queued";
    EXPECT_TRUE(u.host.GetComPortError().contains(QStringLiteral("device gone")));
    // The device was lost at 20 ms and these cycles run from 30 to 120 ms, long enough for the 100
    // ms pause between searches. The reopened device then takes the request that stayed queued.
    for (int i = 0; i < 10; ++i)
        u.cycle();
    EXPECT_EQ(u.host.GetComPortStatus(), K::COM_PORT_CONNECT);
    EXPECT_EQ(u.log->opens, 2);
    EXPECT_EQ(u.host.GetSendFiFoIn(), 0u);
}

TEST(UsbTransport, NoReadWithoutRoomInTheReceiveQueue)
{
    Usb u;
    u.setup = [](ScriptedUsb& s) {
        s.reads = {{QByteArray(400, 'a')}, {QByteArray(512, 'b')}, {QByteArray(512, 'c')}};
    };
    u.cycle(K::DATA_MODE_DEBUG);
    // 400 bytes are queued and the limit is 1023, so 623 are free and a full packet still fits.
    // After it only 111 are free.
    u.cycle(K::DATA_MODE_DEBUG);
    EXPECT_EQ(u.log->reads, 2);
    u.cycle(K::DATA_MODE_DEBUG);   // 912 bytes queued: no room for a packet of 512
    EXPECT_EQ(u.log->reads, 2);
    std::uint8_t b;
    int n = 0;
    while (u.host.ReadRawData(b))
        ++n;
    EXPECT_EQ(n, 912);
    // With the queue emptied, reading resumes and fetches the third packet.
    u.cycle(K::DATA_MODE_DEBUG);
    EXPECT_EQ(u.log->reads, 3);
}

TEST(UsbTransport, RequestsPastABlockEnd)
{
    struct Case {
        AsiMasterCore::PastEnd mode;
        bool flag;
        std::uint8_t lastByte;   // IDI 31 after requesting 8 bytes from 28
    };
    const Case cases[] = {
        {AsiMasterCore::PastEnd::Full, true, 0},       // 28 + 8 > 32: the host stores nothing
        {AsiMasterCore::PastEnd::None, false, 0},
        {AsiMasterCore::PastEnd::Short, true, 0x0F},   // 4 bytes (31 × 0x11): stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        AsiMasterCore::Settings settings;
        settings.pastEnd = c.mode;
        AsiMasterCore master(settings);
        Usb u;
        // The device keeps only a pointer; master is declared before u and so outlives it.
        u.setup = [&master](ScriptedUsb& s) { s.master = &master; };
        u.cycle();
        // SendTele refuses such a request now; another program's (raw) request still gets answers.
        EXPECT_FALSE(u.host.SendTele(K::KENNER_IDI, 28, 8));
        // The length byte 7 asks for 8 bytes from index 28, four more than the block has. The
        // checksum is FF ^ (03 + 1C + 07) = D9.
        const std::uint8_t request[] = {0x55, 0x03, 28, 7, std::uint8_t(0xFF ^ (0x03 + 28 + 7))};
        ASSERT_TRUE(u.host.SendRawData(request, 5));
        // A cycle reads before it writes, so the answer to a request sent in the first cycle is
        // read in the second at the earliest.
        for (int i = 0; i < 3; ++i)
            u.cycle();
        EXPECT_EQ(u.host.GetTeleStatus(K::KENNER_IDI, 0), c.flag ? 1 : 0);
        // With the full answer the flag is raised although the table stays untouched, so the flag
        // alone does not prove that data was stored.
        EXPECT_EQ(u.host.GetData(K::KENNER_IDI, 31), c.lastByte);
    }
}

// No scripted backend is installed here, so the search goes to the real bus; the test expects that
// no such device is plugged in.
TEST(UsbTransport, RealLibusbFindsNoDevice)
{
    HOSTfunctions host;
    host.SetComPort(QStringLiteral("USB"));
    host.DataExchange(K::DATA_MODE_NORMAL);
    EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_KEINE);
    EXPECT_TRUE(host.GetComPortError().contains(QStringLiteral("04d8:0052"))) << host.GetComPortError().toStdString();
}
