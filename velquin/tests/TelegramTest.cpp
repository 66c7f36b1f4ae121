// Host telegrams end to end through a connection: what SendTele puts on the wire, what the receiver
// makes of bytes as they arrive, the queues' limits. The USB device is scripted, so every byte is
// known.
#include "HostFunctionsImpl.h"
#include "VelquinTestSupport.h"

#include <velquin/HostFunctions.h>

#include <gtest/gtest.h>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;

namespace {

// A status block of ten bytes. The tests read byte 4 back through POS_STA_STATUS, so st is the
// value they expect in the host's table.
QByteArray status10(std::uint8_t st)
{
    QByteArray b(10, '\0');
    b[0] = 0x06;
    b[4] = char(st);
    return b;
}

} // namespace

TEST(Telegram, SendTeleAndSendCommandFrameAsOnTheWire)
{
    UsbConnection c;
    ASSERT_TRUE(c.host.SendTele(K::KENNER_IDI, 0, 32));
    // A request carries no data: four bytes of head and the checksum.
    EXPECT_EQ(c.host.GetSendFiFoIn(), 5u);
    // Queued behind the request before any cycle has run. The single cycle below opens the device
    // and sends both telegrams in this order.
    ASSERT_TRUE(c.host.SendCommand(0xF0, 0, 0, 0, 0));
    c.cycles(1);
    EXPECT_EQ(c.host.GetComPortStatus(), K::COM_PORT_CONNECT);
    QByteArray cmd = QByteArray::fromHex("55020009") + QByteArray::fromHex("0000f000000000000000");
    std::uint8_t sum = 0;
    // Starts at 1 because the start byte stays out of the sum. Here 02 + 00 + 09 + F0 = FB, so the
    // last byte is FF ^ FB = 04. The 09 stands for ten data bytes, again the length less one.
    for (int i = 1; i < cmd.size(); ++i)
        sum = std::uint8_t(sum + std::uint8_t(cmd[i]));
    cmd.append(char(0xFF ^ sum));
    EXPECT_EQ(c.log->written.toHex(), (QByteArray::fromHex("5503001fdd") + cmd).toHex());
    EXPECT_EQ(c.host.GetSendFiFoIn(), 0u);
}

// No port is set: SendTele checks and queues without a connection, so the queue's fill level shows
// what was accepted.
TEST(Telegram, SendTeleRefusesWhatItCannotFrame)
{
    HOSTfunctions host;
    EXPECT_FALSE(host.SendTele(K::KENNER_IDI, 0, 0)) << "length 0 would go out as 256";
    EXPECT_FALSE(host.SendTele(K::KENNER_ODI, 0, 0));
    EXPECT_FALSE(host.SendTele(K::KENNER_ODI, 1, 32)) << "past the block end";
    EXPECT_FALSE(host.SendTele(42, 0, 1));
    EXPECT_FALSE(host.SendTele(30, 0, 1)) << "no block to send";
    // 31 + 1 = 32 ends exactly at the block end and is still allowed.
    EXPECT_TRUE(host.SendTele(K::KENNER_ODI, 31, 1));
    // Four bytes of head, one of data and the checksum. The refused calls before it have left
    // nothing in the queue.
    EXPECT_EQ(host.GetSendFiFoIn(), 6u);
}

// A telegram goes in whole or not at all. With 1000 bytes queued, 18 data bytes make 18 + 5 = 23
// and fill the queue to 1023; with 19 it would be 1024, one too many. The exact count afterwards
// also shows that the refused telegram left no part of itself behind.
TEST(Telegram, SendQueueHolds1023BytesAndWraps)
{
    HOSTfunctions host;
    const std::vector<std::uint8_t> bytes(1000, 0xAB);
    ASSERT_TRUE(host.SendRawData(bytes, 1000));
    EXPECT_FALSE(host.SendTele(K::KENNER_ODI, 0, 19)) << "24 bytes do not fit";
    EXPECT_TRUE(host.SendTele(K::KENNER_ODI, 0, 18)) << "23 bytes do";
    EXPECT_EQ(host.GetSendFiFoIn(), 1023u);
    EXPECT_FALSE(host.SendRawData(bytes, 1));
    EXPECT_FALSE(host.SendRawData(bytes, 1001)) << "a count past the array";
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(host.SendRawData(none, 1));
}

TEST(Telegram, ReceiveQueueWrapsInDebugMode)
{
    // Debug mode leaves received bytes for ReadRawData; three packets of 512 bytes cross the end
    // of the 1024-byte ring.
    std::deque<ScriptedUsb::Read> reads;
    QByteArray all;
    for (int r = 0; r < 3; ++r) {
        QByteArray chunk(512, '\0');
        // The start value moves on by 7 with each packet, so a packet that is repeated, lost or
        // swapped changes the result.
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char(r * 7 + i);
        reads.push_back({chunk});
        all += chunk;
    }
    UsbConnection c(reads);
    QByteArray got;
    // The device gives one packet per cycle, and the queue is emptied after each. Otherwise the
    // third packet would find no room: 2 x 512 bytes are already more than the queue holds.
    for (int r = 0; r < 3; ++r) {
        c.host.DataExchange(K::DATA_MODE_DEBUG);
        std::uint8_t b;
        while (c.host.ReadRawData(b))
            got.append(char(b));
    }
    EXPECT_EQ(got.toHex(), all.toHex());
}

// Each case feeds its chunks to a fresh connection, one per cycle, and then checks flags, table
// and port state. A telegram must count however its bytes are cut up, and one that is incomplete
// or has a wrong checksum must leave no trace in any of the three.
TEST(Telegram, ReceiverTable)
{
    const QByteArray stat = tele(K::KENNER_STAT, 0, status10(K::HOST_STA_OK));
    const QByteArray idi = tele(K::KENNER_IDI, 0, QByteArray::fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    QByteArray badStat = stat;
    // Flipping one bit of the checksum leaves the data intact, so only the check itself can reject
    // this telegram.
    badStat[badStat.size() - 1] = char(badStat.back() ^ 0x01);
    // The length byte says 1F, but no data follows: the checksum comes right after the head. 04 +
    // 00 + 1F = 23.
    const QByteArray ack = QByteArray::fromHex("5504001f") + char(0xFF ^ 0x23);

    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        bool statFlag, idiFlag, odiFlag;
    };
    std::vector<Case> cases = {
        {"whole status", {stat}, true, false, false},
        {"two in one read", {stat + idi}, true, true, false},
        {"garbage before the start byte", {QByteArray::fromHex("00ff12") + stat}, true, false, false},
        {"bad checksum then a good one", {badStat + idi}, false, true, false},
        {"acknowledgement without data", {ack}, false, false, true},
        {"cut before the checksum", {stat.left(stat.size() - 1)}, false, false, false},
    };
    // A status telegram split at every byte.
    for (int at = 1; at < stat.size(); ++at)
        cases.push_back({"split", {stat.left(at), stat.mid(at)}, true, false, false});
    // The status telegram has 15 bytes, so the loop above has added 14 split cases, with cuts
    // after byte 1 up to byte 14.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::deque<ScriptedUsb::Read> reads;
        for (const QByteArray& ch : tc.chunks)
            reads.push_back({ch});
        UsbConnection c(reads);
        // One read per cycle, so as many cycles as chunks. The first cycle also opens the device.
        c.cycles(int(tc.chunks.size()));
        EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), tc.statFlag ? 1 : 0);
        EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), 0) << "the flag is read once";
        EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_IDI, 0), tc.idiFlag ? 1 : 0);
        EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_ODI, 0), tc.odiFlag ? 1 : 0);
        EXPECT_EQ(c.host.GetData(K::KENNER_STAT, K::POS_STA_STATUS), tc.statFlag ? K::HOST_STA_OK : 0);
        // The last byte of the block, 0x20, shows that the data was stored to its end.
        EXPECT_EQ(c.host.GetData(K::KENNER_IDI, 31), tc.idiFlag ? 0x20 : 0);
        const bool any = tc.statFlag || tc.idiFlag || tc.odiFlag;
        // An open device alone is only connected; it takes an accepted telegram to make it active,
        // and an acknowledgement is enough.
        EXPECT_EQ(c.host.GetComPortStatus(), any ? K::COM_PORT_ACTIVE : K::COM_PORT_CONNECT);
    }
}

TEST(Telegram, TeleAuswertenEvaluatesTheLastTelegramAgain)
{
    UsbConnection c({{tele(K::KENNER_STAT, 0, status10(K::HOST_STA_NOK))}});
    c.host.TeleAuswerten();   // nothing received yet: no effect
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), 0);
    c.cycles(1);
    // This read also clears the flag, so the 1 seen further down must come from the second
    // evaluation.
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), 1);
    // Overwrites the stored status, so that its return proves the kept telegram was written to the
    // table again.
    c.host.SetData(K::KENNER_STAT, K::POS_STA_STATUS, 0);
    c.host.TeleAuswerten();
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), 1);
    EXPECT_EQ(c.host.GetData(K::KENNER_STAT, K::POS_STA_STATUS), K::HOST_STA_NOK);
}

using Velquin::HostFunctionsAccess;

TEST(Telegram, ActiveFallsBackToConnectAfterTenQuietCyclesAndTwoSeconds)
{
    // Cycles 300 ms apart: the eleventh quiet one is past two seconds after the telegram.
    UsbConnection c({{tele(K::KENNER_STAT, 0, status10(0))}});
    std::int64_t t = 0;
    // Replaces the fixture's clock, which jumps a second at every call. The host now sees time
    // move only when the test changes t.
    HostFunctionsAccess::setClock(c.host, [&t] { return t; });
    c.cycles(1);
    EXPECT_EQ(c.host.GetComPortStatus(), K::COM_PORT_ACTIVE);
    for (int i = 0; i < 10; ++i) {
        t += 300;
        c.cycles(1);
    }
    // 3000 ms have passed, more than the two seconds, but only ten quiet cycles: time alone does
    // not end the active state.
    EXPECT_EQ(c.host.GetComPortStatus(), K::COM_PORT_ACTIVE);
    t += 300;
    c.cycles(1);
    EXPECT_EQ(c.host.GetComPortStatus(), K::COM_PORT_CONNECT);

    // A program that ticks every 10 ms and asks every 200 ms: "active" holds between the answers.
    UsbConnection d({{tele(K::KENNER_STAT, 0, status10(0))}});
    std::int64_t now = 0;
    HostFunctionsAccess::setClock(d.host, [&now] { return now; });
    d.cycles(1);
    ASSERT_EQ(d.host.GetComPortStatus(), K::COM_PORT_ACTIVE);
    for (int i = 0; i < 19; ++i) {
        now += 10;
        d.cycles(1);
    }
    // The opposite case: 19 quiet cycles are more than ten, but the two seconds are not over. Both
    // conditions have to be met.
    EXPECT_EQ(d.host.GetComPortStatus(), K::COM_PORT_ACTIVE) << "190 ms after the last telegram";
    now += 2000;
    d.cycles(1);
    EXPECT_EQ(d.host.GetComPortStatus(), K::COM_PORT_CONNECT);
}

TEST(Telegram, TwoConnectionsKeepTheirOwnTelegramsAndTables)
{
    // The first half of a telegram on one connection must not complete with bytes of another.
    const QByteArray stat = tele(K::KENNER_STAT, 0, status10(K::HOST_STA_NOK));
    // Six bytes go to one connection and the remaining nine to the other. A receive buffer shared
    // by the two would put them together to a valid telegram and raise a flag.
    UsbConnection a({{stat.left(6)}});
    UsbConnection b({{stat.mid(6)}});
    a.cycles(1);
    b.cycles(1);
    EXPECT_EQ(a.host.GetTeleStatus(K::KENNER_STAT, 0), 0);
    EXPECT_EQ(b.host.GetTeleStatus(K::KENNER_STAT, 0), 0);
    a.host.SetData(K::KENNER_ODI, 0, 0x5A);
    EXPECT_EQ(b.host.GetData(K::KENNER_ODI, 0), 0);
}

TEST(Telegram, DisconnectResetsTheReceiver)
{
    const QByteArray stat = tele(K::KENNER_STAT, 0, status10(K::HOST_STA_NOK));
    // The first chunk is the head and one data byte, so the connection is closed in the middle of
    // a telegram.
    UsbConnection c({{stat.left(5)}, {stat.mid(5)}, {stat}});
    c.host.Disconnect();   // before anything was open: harmless
    c.cycles(1);
    c.host.Disconnect();
    // A second call on a closed connection changes nothing.
    c.host.Disconnect();
    EXPECT_EQ(c.host.GetComPortStatus(), K::COM_PORT_KEINE);
    // The reopened device delivers the rest of the old telegram, then a whole one: only the whole
    // one counts. (Each open replays the script, so skip the first two reads.)
    c.reads.pop_front();
    // One cycle for each chunk that is left. The first also reopens the device, without a new
    // SetComPort.
    c.cycles(2);
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_STAT, 0), 1);
    EXPECT_EQ(c.host.GetData(K::KENNER_STAT, 4), K::HOST_STA_NOK);
}

TEST(Telegram, UnknownPortNameIsNoPortWithoutFailure)
{
    for (const char* name : {"IP", "", "usb"}) {
        SCOPED_TRACE(name);
        HOSTfunctions host;
        host.SetComPort(QString::fromLatin1(name));
        // The comparison is exact, so lower-case "usb" does not select the USB device. The
        // exchange with no port behind it raises no error, and the given name is still reported.
        host.DataExchange(K::DATA_MODE_NORMAL);
        EXPECT_EQ(host.GetComPortStatus(), K::COM_PORT_KEINE);
        EXPECT_EQ(host.GetActiveComPort(), QString::fromLatin1(name));
    }
}
