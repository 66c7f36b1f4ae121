// The boot-mode search for a device: the announcement parser and the gleaning frame as tables, the
// adapter choice, the capture library's checks, and end to end in two network namespaces joined by
// a veth pair: the simulated device announces itself (after faulty frames), the scan finds it, the
// route and the gleaning frame give it its address, and the device answers pings there. The device
// reports what it received; the tests check that.

#include "CiNetDevice.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

#include "methods/ethernet/Announcement.h"
#include "methods/ethernet/AnnouncementScan.h"
#include "methods/ethernet/CiShellSession.h"
#include "methods/ethernet/DeviceScanControl.h"
#include "methods/ethernet/IcmpPing.h"
#include "methods/ethernet/IpGleaning.h"
#include "methods/ethernet/NetAdapters.h"
#include "methods/ethernet/PcapLibrary.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "tftp/TftpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The last two bytes, 0x0a and 0x14, are 10 and 20 in decimal, which is why the tests below expect
// the device at 169.254.10.20. No test passes this value to the simulated device, so it has to
// equal the simulator's own default. The text form 02:71:76:74:0a:14 is spelled out in many
// expectations and must change together with it.
const QByteArray kDeviceMac = QByteArray::fromHex("027176740a14");

// Byte 34 is where the fixed headers end: 14 bytes of Ethernet plus 20 of IPv4. The four zero
// bytes go in there and push the UDP header and the text back by four. The total length and the
// header checksum inside the frame stay as they were, so a parser that insisted on them would
// refuse this frame.
QByteArray withIpOptions(const QByteArray& frame)
{
    // The same frame with a 24-byte IPv4 header (one word of options: end of list).
    QByteArray f = frame.left(34) + QByteArray(4, '\0') + frame.mid(34);
    // The high half is the IP version, 4, and the low half the header length in 32-bit words: 6 *
    // 4 = 24 bytes, where 0x45 stands for the usual 20.
    f[14] = char(0x46);
    return f;
}

// --- The announcement parser -------------------------------------------------------------------

TEST(AnnouncementParser, AcceptsOnlyWholeAnnouncementsToPort514From0000)
{
    // Each variant below changes one property of this frame, so a wrong result points to a single
    // check in the parser.
    const QByteArray good = CiNetDevice::announcementFrame(kDeviceMac);
    QByteArray upper = good;
    // Only the text in the payload changes, not the binary source address in the Ethernet header.
    // The parser has to hand the text back in the spelling it came in, yet decode it to the same
    // six bytes.
    upper.replace("02:71:76:74:0a:14", "02:71:76:74:0A:14");
    QByteArray dashes = good;
    dashes.replace("02:71:76:74:0a:14", "02-71-76-74-0a-14");
    QByteArray colonSeparator = good;
    colonSeparator.replace("MAC=", "MAC:");
    QByteArray notIpv4 = good;
    // Bytes 12 and 13 hold the EtherType; 0x86DD is IPv6, where IPv4 has 0x0800.
    notIpv4[12] = char(0x86);
    notIpv4[13] = char(0xDD);
    QByteArray tcp = good;
    // The protocol field is byte 9 of the IP header, so 14 + 9 = 23 in the frame. 6 is TCP; UDP
    // would be 17.
    tcp[23] = char(6);
    QByteArray shortHeader = good;
    // Version 4 with a header length of 4 words, that is 16 bytes, less than the 20 that IPv4
    // requires. Taken at its word, this length would make the parser look for the UDP header
    // inside the IP header.
    shortHeader[14] = char(0x44);

    struct Case {
        const char* name;
        QByteArray frame;
        const char* mac;  // nullptr: no announcement
    } cases[] = {
        {"good", good, "02:71:76:74:0a:14"},
        {"upper-case hex", upper, "02:71:76:74:0A:14"},
        {"other separator after MAC", colonSeparator, "02:71:76:74:0a:14"},
        {"IPv4 options (header length 24)", withIpOptions(good), "02:71:76:74:0a:14"},
        {"dashes in the MAC", dashes, nullptr},
        {"other port", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("port")), nullptr},
        {"source not 0.0.0.0", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("source")), nullptr},
        {"no hex digit in the MAC", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("badmac")), nullptr},
        {"no MAC", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("nomac")), nullptr},
        {"text ends inside the MAC", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("cutmac")), nullptr},
        {"captured only partly", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("short")), nullptr},
        {"ARP", CiNetDevice::announcementFrame(kDeviceMac, QStringLiteral("other")), nullptr},
        {"not IPv4", notIpv4, nullptr},
        {"TCP", tcp, nullptr},
        {"header length below 20", shortHeader, nullptr},
        {"empty", QByteArray(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = Announcement::parse(c.frame);
        if (!c.mac) {
            // A refused frame has no value to look into, so the field checks below must be skipped
            // for it.
            EXPECT_FALSE(a.has_value());
            continue;
        }
        // This has to be an ASSERT: the lines below dereference the optional. It also ends the
        // whole test, so later rows do not run after a failure here.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->deviceMacText, QString::fromLatin1(c.mac));
        EXPECT_EQ(a->deviceMac, kDeviceMac);
        EXPECT_EQ(a->sourceMac, kDeviceMac);
        // The text is kept from its start, not only from the MAC on. This also checks the offset
        // for the frame with IP options: the payload begins at 14 + 24 + 8 = 46 there, and an
        // offset fixed at 42 would start inside the UDP header.
        EXPECT_TRUE(a->text.startsWith(QLatin1String("Jan  1")));
    }
}

TEST(AnnouncementParser, ReadsNothingBeyondTheCapturedLength)
{
    // Every cut of the frame: an announcement only once the whole MAC text was captured; the
    // parser sees a copy of exactly the captured bytes, so the sanitizers catch any overread.
    for (const QByteArray& full : {CiNetDevice::announcementFrame(kDeviceMac), withIpOptions(CiNetDevice::announcementFrame(kDeviceMac))}) {
        // Four characters of "MAC=" and 17 of the address, six pairs of digits with five
        // separators. The position is searched for in each frame, because the one with IP options
        // has it four bytes later.
        const int macEnd = int(full.indexOf("MAC=")) + 4 + 17;
        for (int n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            const QByteArray cut = full.left(n);
            // Since n is a length, n == macEnd is the first cut that holds the last digit. From
            // there on the parser must accept the frame although the headers state more bytes than
            // were captured; one byte less and it must refuse.
            EXPECT_EQ(Announcement::parse(cut).has_value(), n >= macEnd);
        }
    }
    // The text is at most 105 bytes, whatever the frame's length.
    QByteArray longText = CiNetDevice::announcementFrame(kDeviceMac) + QByteArray(400, 'x');
    const auto a = Announcement::parse(longText);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text.size(), Announcement::kTextLength);
}

TEST(AnnouncementParser, LinkLocalAddressAndGleaningFrame)
{
    // The fifth and sixth MAC bytes become the last two numbers of the address: 0a is 10 and 14 is
    // 20. The next line shows that 00 and ff are taken over unchanged, and the one after it that
    // anything but a six-byte MAC gives an empty text.
    EXPECT_EQ(Announcement::linkLocalAddress(kDeviceMac), QStringLiteral("169.254.10.20"));
    EXPECT_EQ(Announcement::linkLocalAddress(QByteArray::fromHex("0000000000ff")), QStringLiteral("169.254.0.255"));
    EXPECT_EQ(Announcement::linkLocalAddress(QByteArray::fromHex("00000000")), QString());
    EXPECT_EQ(Announcement::parseMacText(QStringLiteral("02:71:76:74:0a:14")), kDeviceMac);
    // The text must be exactly six pairs of hex digits joined by colons. The three bad ones are a
    // digit short, hold a "g", and have a semicolon before the last pair; each gives an empty
    // array, never a partial address.
    EXPECT_TRUE(Announcement::parseMacText(QStringLiteral("02:71:76:74:0a:1")).isEmpty());
    EXPECT_TRUE(Announcement::parseMacText(QStringLiteral("02:71:76:74:0a:1g")).isEmpty());
    EXPECT_TRUE(Announcement::parseMacText(QStringLiteral("02:71:76:74:0a;14")).isEmpty());

    const QByteArray adapterMac = QByteArray::fromHex("0a0b0c0d0e0f");
    const QByteArray f = Announcement::gleaningFrame(kDeviceMac, adapterMac, QStringLiteral("198.51.100.1"),
                                                     QStringLiteral("169.254.10.20"));
    // 14 bytes of Ethernet header, 20 of IPv4, 8 of ICMP and 32 of filling make 74. The offsets
    // below follow from this layout, and the ASSERT keeps the raw pointer reads within the frame.
    ASSERT_EQ(f.size(), 74);
    const auto* u = reinterpret_cast<const unsigned char*>(f.constData());
    EXPECT_EQ(f.left(6), kDeviceMac);
    EXPECT_EQ(f.mid(6, 6), adapterMac);
    // In order: EtherType 0800 for IPv4, 45 for version 4 with a 20-byte header, 00 for the
    // service type, 003c for a total length of 60 (74 less the Ethernet header), zero
    // identification and fragment fields, 64 for a time to live of 100, and 01 for ICMP.
    EXPECT_EQ(f.mid(12, 12).toHex(), QByteArray("08004500003c000000006401"));
    EXPECT_EQ(f.mid(26, 8).toHex(), QByteArray("c6336401a9fe0a14"));
    // Type 8 with code 0 is an echo request. Only these two bytes are compared, because the next
    // two are the ICMP checksum, which is verified below; the identifier and sequence number after
    // it are zero.
    EXPECT_EQ(f.mid(34, 8).toHex().left(4), QByteArray("0800"));
    EXPECT_EQ(f.mid(38, 4).toHex(), QByteArray("00000000"));
    EXPECT_EQ(f.mid(42), QByteArray(32, char(0x07)));
    // A correct checksum makes the sum over the covered bytes zero.
    EXPECT_NE(f.mid(24, 2).toHex(), QByteArray("0000"));
    // The IP checksum covers just the 20 header bytes from 14 on, the ICMP checksum its 8-byte
    // header together with the 32 bytes of filling, hence 40 from 34 on.
    EXPECT_EQ(Announcement::internetChecksum(u + 14, 20), 0);
    EXPECT_EQ(Announcement::internetChecksum(u + 34, 40), 0);

    // Without an adapter address there is no source to put in, so the result is empty instead of a
    // frame with a made-up one.
    EXPECT_TRUE(Announcement::gleaningFrame(kDeviceMac, adapterMac, QString(), QStringLiteral("169.254.10.20")).isEmpty());
}

// --- Adapter choice ----------------------------------------------------------------------------

TEST(AdapterChoice, NetworkTestAndLastMatchWins)
{
    struct Case {
        const char *ip, *adapter, *mask;
        bool match;
    } cases[] = {
        {"192.168.1.20", "192.168.1.1", "255.255.255.0", true},
        {"192.168.2.20", "192.168.1.1", "255.255.255.0", false},
        {"192.168.2.20", "192.168.1.1", "255.255.0.0", true},
        {"10.1.2.3", "192.168.1.1", "0.0.0.0", false},   // a mask of 0.0.0.0 never matches
        {"169.254.10.20", "169.254.1.1", "255.255.0.0", true},
        {"not an address", "192.168.1.1", "255.255.255.0", false},
        {"192.168.1.20", "", "255.255.255.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + std::string(" ") + c.adapter + " " + c.mask);
        EXPECT_EQ(NetAdapters::isAdapterForIp(QString::fromLatin1(c.ip), QString::fromLatin1(c.adapter), QString::fromLatin1(c.mask)), c.match);
    }

    auto adapter = [](const char* name, QList<TAdapterAddress> addresses) {
        TNetAdapter a;
        a.name = a.description = QString::fromLatin1(name);
        a.addresses = addresses;
        return a;
    };
    // eth0 and eth2 overlap on purpose, eth1 has an unset address ahead of its real one, and eth3
    // has none. If the zero mask counted as a match, eth1 would fit any address.
    const QList<TNetAdapter> list = {
        adapter("eth0", {{"192.168.1.5", "255.255.255.0", ""}}),
        adapter("eth1", {{"0.0.0.0", "0.0.0.0", ""}, {"10.0.0.5", "255.0.0.0", ""}}),
        adapter("eth2", {{"192.168.1.6", "255.255.0.0", ""}}),
        adapter("eth3", {}),
    };
    auto choice = NetAdapters::findAdapterForIp(list, QStringLiteral("192.168.1.77"));
    // Both eth0 (/24) and eth2 (/16) contain 192.168.1.77. The later entry wins, even though the
    // mask of the earlier one is narrower, so the order of the list decides.
    EXPECT_EQ(choice.index, 2);
    EXPECT_EQ(choice.adapterip, QStringLiteral("192.168.1.6"));
    choice = NetAdapters::findAdapterForIp(list, QStringLiteral("10.9.9.9"));
    EXPECT_EQ(choice.index, 1);
    // The address returned is the one that matched, here the second of eth1, not the first in its
    // list.
    EXPECT_EQ(choice.adapterip, QStringLiteral("10.0.0.5"));
    // An index of -1 means that no adapter fits; it must be checked before it is used on the list.
    EXPECT_EQ(NetAdapters::findAdapterForIp(list, QStringLiteral("172.16.0.1")).index, -1);
}

// --- The capture library -----------------------------------------------------------------------

TEST(PcapLibraryTest, LoadsLibpcapAndRefusesHalfOrOldLibraries)
{
    PcapLibrary real;
    // This needs libpcap on the machine that runs the tests: without it the test fails rather than
    // being skipped.
    EXPECT_TRUE(real.usable()) << real.detail().toStdString();
    EXPECT_TRUE(real.versionText().startsWith(QLatin1String("libpcap version 1.")));
    EXPECT_TRUE(real.create && real.inject && real.dispatch);

    PcapLibrary missing(QStringLiteral("libqvt-no-such-library.so"));
    EXPECT_EQ(missing.problem(), QStringLiteral("ts_missing_pcap"));
    // A library that loads but has none of the functions: unusable as a whole, nothing resolved.
    PcapLibrary notPcap(QStringLiteral("libz.so.1"));
    EXPECT_EQ(notPcap.problem(), QStringLiteral("ts_missing_pcap"));
    // The detail names the function that could not be found, while the problem is the same short
    // key as for a library that does not load at all.
    EXPECT_TRUE(notPcap.detail().contains(QLatin1String("pcap_create")));
    // After a failed load the function pointers have to be null, so that no caller can go on with
    // a half-resolved library.
    EXPECT_EQ(notPcap.create, nullptr);
    EXPECT_EQ(notPcap.lib_version, nullptr);
    QString error;
    // The two entry points refuse an unusable library in different ways: open returns false and
    // fills the error, paket_activate throws.
    EXPECT_FALSE(notPcap.open(QStringLiteral("lo"), 1600, false, &error));
    EXPECT_THROW(NetAdapters::paket_activate(notPcap), EQvtError);

    // An empty problem means the version will do. The numbers must be compared as numbers: 1.10.3
    // is newer than 1.5, although "1.10" sorts before "1.5" as text. The limit is 1.5, so 1.4.9 is
    // outdated. A text without the libpcap name or without a readable number counts as missing,
    // not as outdated, which is why Npcap 1.50 is refused in spite of its number.
    struct Case {
        const char* text;
        const char* problem;
    } cases[] = {
        {"libpcap version 1.10.3 (with TPACKET_V3)", ""},
        {"libpcap version 1.5.0", ""},
        {"libpcap version 2.0", ""},
        {"libpcap version 1.4.9", "ts_outdated"},
        {"libpcap version 0.9.8", "ts_outdated"},
        {"Npcap version 1.50", "ts_missing_pcap"},
        {"libpcap version x", "ts_missing_pcap"},
        {"", "ts_missing_pcap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PcapLibrary::checkVersion(QString::fromLatin1(c.text)), QString::fromLatin1(c.problem));
    }
}

// --- End to end in network namespaces ----------------------------------------------------------

// A fixture with the pair of namespaces, the calling thread inside the PC one, and the simulated
// device on the other side.
class NetScanTest : public ::testing::Test {
protected:
    // Where the namespaces cannot be created the test is skipped, not failed; the skip returns
    // from here, so enterPc is not tried. The switch has to come before a test body opens sockets
    // or starts threads and programs, since these belong to the namespace the thread is in when
    // they are made.
    void SetUp() override
    {
        QString why;
        if (!ns.create(&why))
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(ns.enterPc(&why)) << why.toStdString();
    }

    // The caller's settings follow the common ones as further "--set" pairs. Output reaches the
    // report only while the event loop runs, so a test has to wait with pollUntil before it can
    // expect a line there.
    QProcess* startDevice(const QStringList& settings)
    {
        QStringList args = {QStringLiteral("--model"), QStringLiteral("ci-net"), QStringLiteral("--set"),
                            QStringLiteral("interface=") + ns.deviceInterface(), QStringLiteral("--set"),
                            QStringLiteral("announceMs=100")};
        for (const QString& s : settings)
            args << QStringLiteral("--set") << s;
        device = ns.startInDevice(QStringLiteral(QVT_DEVSIM_PROGRAM), args);
        QObject::connect(device, &QProcess::readyReadStandardOutput, [this] {
            // Output may arrive in the middle of a line; canReadLine leaves the rest in the buffer
            // until its line end has come, so the report holds whole lines only.
            while (device->canReadLine())
                report << QString::fromLocal8Bit(device->readLine()).trimmed();
        });
        return device;
    }

    // The line must match in full, not just in part. Lines that came before the call count too, so
    // a test that waits for the same line a second time has to clear the report first.
    bool reported(const QString& line, int ms = 5000)
    {
        return pollUntil([&] { return report.contains(line); }, ms);
    }

    // The adapters of the PC namespace: just our end of the pair.
    QList<TNetAdapter> adapters()
    {
        const QList<TNetAdapter> all = NetAdapters::paket_activate(PcapLibrary::instance());
        return all;
    }

    NetNamespace ns;
    QProcess* device = nullptr;
    QStringList report;
};

TEST_F(NetScanTest, FindsTheDeviceBehindFaultyFramesAndGivesItItsAddress)
{
    // The names are those that announcementFrame takes for its faults, so the device sends over
    // the wire what the parser table above tests in memory.
    startDevice({QStringLiteral("badFrames=short,port,source,badmac,nomac,cutmac,other")});

    const QList<TNetAdapter> list = adapters();
    ASSERT_EQ(list.size(), 1);  // lo is no Ethernet adapter
    EXPECT_EQ(list[0].name, ns.pcInterface());
    ASSERT_EQ(list[0].addresses.size(), 1);
    EXPECT_EQ(list[0].addresses[0].ip, QStringLiteral("198.51.100.1"));
    EXPECT_EQ(list[0].addresses[0].mask, QStringLiteral("255.255.255.0"));
    ASSERT_EQ(list[0].mac.size(), 6);

    AnnouncementScan scan;
    // The spy and the log connection must be in place before the scan starts, or its first lines
    // would be lost.
    QSignalSpy found(&scan, &AnnouncementScan::found);
    QStringList lines;
    QObject::connect(&scan, &AnnouncementScan::logLine, [&](const QString& t, int) { lines << t; });
    QString error;
    ASSERT_TRUE(scan.start(list, 10000, &error)) << error.toStdString();
    ASSERT_TRUE(pollUntil([&] { return !found.isEmpty(); }, 10000));
    // The first announcement ends the scan without a call to abort.
    EXPECT_FALSE(scan.running());
    const QList<QVariant> args = found.takeFirst();
    // The signal carries the index of the adapter in the list given to start, the device's MAC as
    // text and as bytes, and the adapter's own MAC. The gleaning below is fed from these.
    EXPECT_EQ(args[0].toInt(), 0);
    EXPECT_EQ(args[1].toString(), QStringLiteral("02:71:76:74:0a:14"));
    EXPECT_EQ(args[2].toByteArray(), kDeviceMac);
    EXPECT_EQ(args[3].toByteArray(), list[0].mac);
    // Every faulty frame went out before the good one; those that pass the kernel filter were read
    // and set aside, and the scan went on.
    for (const char* f : {"short", "port", "source", "badmac", "nomac", "cutmac", "other"})
        EXPECT_TRUE(report.contains(QStringLiteral("ci-net: sent bad frame ") + QLatin1String(f))) << f;
    // Of the seven faulty kinds the filter holds back three (port, source, other); the remaining
    // four and the announcement make five. It is a lower bound, since the device keeps announcing
    // itself every 100 ms.
    EXPECT_GE(scan.framesExamined(), 5);  // short, badmac, nomac, cutmac and the announcement
    EXPECT_TRUE(lines.contains(QStringLiteral("Scanning network adapters:")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Adapter: ") + ns.pcInterface()));
    EXPECT_TRUE(lines.contains(QStringLiteral("Device / MacId found : 02:71:76:74:0a:14")));

    // The route over the adapter and the gleaning frame: the device takes 169.254.10.20.
    TIpGleaning gleaning;
    TGleaningSettings s;
    s.pauseMs = 100;
    gleaning.setSettings(s);
    QString deviceIp;
    // The adapter's address comes as a by-product of this call, so adapterip() is read only after
    // it. A failure is reported by an exception, not by an empty address.
    ASSERT_NO_THROW(deviceIp = gleaning.prepareDeviceIp(list[0].name, args[3].toByteArray(), kDeviceMac));
    EXPECT_EQ(deviceIp, QStringLiteral("169.254.10.20"));
    EXPECT_EQ(gleaning.adapterip(), QStringLiteral("198.51.100.1"));
    const QString pcMac = NetAdapters::macText(list[0].mac);
    // This is the device's own view of the frame: it has checked both checksums itself, so the
    // test does not rely on the code that computed them.
    ASSERT_TRUE(reported(QStringLiteral("ci-net: gleaning frame 169.254.10.20 from %1 198.51.100.1 length 74 "
                                        "ip-checksum ok icmp-checksum ok").arg(pcMac)))
        << report.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(reported(QStringLiteral("ci-net: address 169.254.10.20 taken")));
    QString routes;
    ASSERT_TRUE(ns.ipInPc({QStringLiteral("route"), QStringLiteral("show")}, &routes));
    EXPECT_TRUE(routes.contains(QStringLiteral("169.254.0.0/16 dev ") + ns.pcInterface())) << routes.toStdString();
    // The device now answers at its new address, across the pair (a few tries while it settles).
    QString reply;
    // The loop stops at the first answer. When all five tries fail, the text of the last one is
    // shown by the check below.
    for (int i = 1; i <= 5 && !reply.contains(QLatin1String("Antwort in")); ++i)
        reply = icmpPing(deviceIp, quint16(i), 1000);
    EXPECT_TRUE(reply.contains(QLatin1String("Antwort in"))) << reply.toStdString();
}

TEST_F(NetScanTest, EndsByAbortOrTimeLimitWithoutADevice)
{
    // A device in configuration mode announces nothing.
    startDevice({QStringLiteral("mode=config")});
    const QList<TNetAdapter> list = adapters();
    ASSERT_EQ(list.size(), 1);
    for (const bool byUser : {true, false}) {
        SCOPED_TRACE(byUser ? "Escape" : "time limit");
        AnnouncementScan scan;
        QSignalSpy aborted(&scan, &AnnouncementScan::aborted);
        QSignalSpy noDevice(&scan, &AnnouncementScan::noDevice);
        QSignalSpy marks(&scan, &AnnouncementScan::progressMark);
        QStringList lines;
        QObject::connect(&scan, &AnnouncementScan::logLine, [&](const QString& t, int) { lines << t; });
        QString error;
        // Zero means no time limit: in the first pass the scan must go on until abort is called,
        // in the second it ends by itself after 1200 ms.
        ASSERT_TRUE(scan.start(list, byUser ? 0 : 1200, &error)) << error.toStdString();
        if (byUser) {
            // The condition is never true, so this is a plain wait of 700 ms, but one that keeps
            // the event loop going; the scan gets the time to show its progress marks.
            pollUntil([] { return false; }, 700);
            scan.abort();
        } else {
            ASSERT_TRUE(pollUntil([&] { return !noDevice.isEmpty(); }, 5000));
        }
        EXPECT_FALSE(scan.running());
        EXPECT_EQ(aborted.size(), byUser ? 1 : 0);
        EXPECT_EQ(noDevice.size(), byUser ? 0 : 1);
        EXPECT_GE(marks.size(), 1);
        EXPECT_TRUE(lines.contains(byUser ? QStringLiteral("Network scan aborted") : QStringLiteral("{No device found}")));
        scan.abort();  // no second report
        // The sum covers both ways to end. An abort after the time limit must not add an "aborted"
        // to the "noDevice" already sent, and a second abort must not repeat the first.
        EXPECT_EQ(aborted.size() + noDevice.size(), 1);
    }
}

TEST_F(NetScanTest, GleaningStopsWithoutAdapterAddressOrWithAFailingRouteCommand)
{
    startDevice({});
    const QByteArray pcMac = NetAdapters::currentMac(ns.pcInterface());
    ASSERT_EQ(pcMac.size(), 6);

    // A route command that fails, named by the setting.
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("ip"));
    // The script imitates a failing ip: a message on standard error and exit code 2. Both must
    // turn up in the error text, since the code alone would not tell the user what was refused.
    writeFile(script, "#!/bin/sh\necho \"RTNETLINK answers: Operation not permitted\" >&2\nexit 2\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
    const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBO_CI_SET");
    // The store is shared by the whole process, so the value has to be deleted again below. Up to
    // there only EXPECT is used: an ASSERT would leave the test early and the fake command would
    // stay in force for later tests.
    RegistryStore::shared().writeString(section, QStringLiteral("IpCommand"), script);
    {
        // The settings are handed to the gleaning by whoever holds them (the scan control).
        TIpGleaning g;
        // The settings are read from the store at this moment, so the value must be written
        // before; a change made later needs a new call, as in the next block.
        g.setSettings(TGleaningSettings::fromRegistry(RegistryStore::shared()));
        EXPECT_EQ(g.settings().ipCommand, script);
        const QString text = errorOf([&] { g.prepareDeviceIp(ns.pcInterface(), pcMac, kDeviceMac); });
        EXPECT_TRUE(text.contains(QLatin1String("exit code 2"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("RTNETLINK answers: Operation not permitted"))) << text.toStdString();
    }
    RegistryStore::shared().writeString(section, QStringLiteral("IpCommand"), QStringLiteral("ip"));
    {
        TIpGleaning g;
        g.setSettings(TGleaningSettings::fromRegistry(RegistryStore::shared()));
        // A bare "ip" would be looked up in PATH. It is refused for that reason alone, before the
        // command could run.
        EXPECT_TRUE(errorOf([&] { g.addLinkLocalRoute(ns.pcInterface()); }).contains(QLatin1String("no absolute path")));
    }
    RegistryStore::shared().deleteValue(section, QStringLiteral("IpCommand"));

    // An adapter without IPv4 address: the message names it and suggests a link-local address.
    ASSERT_TRUE(ns.ipInPc({QStringLiteral("addr"), QStringLiteral("flush"), QStringLiteral("dev"), ns.pcInterface()}));
    // This one keeps its default settings, so the failure can come only from the address that was
    // flushed.
    TIpGleaning g;
    const QString text = errorOf([&] { g.prepareDeviceIp(ns.pcInterface(), pcMac, kDeviceMac); });
    EXPECT_TRUE(text.contains(QStringLiteral("\"%1\" has no IPv4 address").arg(ns.pcInterface()))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("link-local"))) << text.toStdString();

    // Neither attempt sent a gleaning frame, and the route stayed as it was.
    pollUntil([] { return false; }, 300);
    for (const QString& line : report)
        EXPECT_FALSE(line.startsWith(QLatin1String("ci-net: gleaning frame"))) << line.toStdString();
    QString routes;
    ns.ipInPc({QStringLiteral("route"), QStringLiteral("show")}, &routes);
    // The missing address has to be noticed before the route is set; otherwise the failed attempt
    // would leave a route behind.
    EXPECT_FALSE(routes.contains(QLatin1String("169.254.0.0/16"))) << routes.toStdString();
}

TEST_F(NetScanTest, MissingPrivilegesAreNamed)
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/capsh")))
        GTEST_SKIP() << "capsh is missing (package libcap2-bin)";
    QString out;
    // capsh passes what follows "--" to a shell, so the probe and its interface have to be one
    // string after "-c". With no steps named, the probe tries all three.
    const int rc = ns.runInPc(QStringLiteral("/usr/sbin/capsh"),
                              {QStringLiteral("--drop=cap_net_raw,cap_net_admin,cap_net_bind_service"), QStringLiteral("--"),
                               QStringLiteral("-c"), QStringLiteral(QVT_NETPROBE_PROGRAM " ") + ns.pcInterface()},
                              &out);
    ASSERT_EQ(rc, 0) << out.toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    struct Case {
        const char* step;
        const char* capability;
    } cases[] = {{"capture: ", "CAP_NET_RAW"}, {"route: ", "CAP_NET_ADMIN"}, {"port: ", "CAP_NET_BIND_SERVICE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const QStringList hit = lines.filter(QLatin1String(c.step));
        ASSERT_EQ(hit.size(), 1) << out.toStdString();
        EXPECT_TRUE(hit[0].contains(QLatin1String(c.capability))) << hit[0].toStdString();
        EXPECT_TRUE(hit[0].contains(QLatin1String("run it as root"), Qt::CaseInsensitive)) << hit[0].toStdString();
        EXPECT_TRUE(hit[0].contains(QLatin1String("setcap cap_net_raw,cap_net_admin,cap_net_bind_service+ep"))) << hit[0].toStdString();
    }
    // value(0) gives an empty text when no line fits, so a missing line shows up as a failed check
    // and not as an access beyond the list.
    EXPECT_TRUE(lines.filter(QLatin1String("port: ")).value(0).contains(QLatin1String("TftpPort")));
    // With the privileges (root), every step works.
    ASSERT_EQ(ns.runInPc(QStringLiteral(QVT_NETPROBE_PROGRAM), {ns.pcInterface()}, &out), 0);
    EXPECT_EQ(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              QStringList({QStringLiteral("capture: ok"), QStringLiteral("route: ok"), QStringLiteral("port: ok")}));
}

TEST_F(NetScanTest, PrivilegeGivenBySetcapReachesTheRouteCommand)
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/setcap")) || !QFile::exists(QStringLiteral("/usr/bin/setpriv")))
        GTEST_SKIP() << "setcap (libcap2-bin) or setpriv (util-linux) is missing";
    // A copy of the probe with CAP_NET_ADMIN given by setcap, run by an ordinary user: the program
    // holds the privilege, and ip, its child, must keep it.
    QTemporaryDir dir;
    // A temporary directory is open to its owner alone. The probe runs as another user, who could
    // not even reach the file without these rights on the folder.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    const QString probe = dir.filePath(QStringLiteral("qvt-netprobe"));
    // The capability goes onto a copy, so the built program stays without it and the other tests
    // are not affected.
    ASSERT_TRUE(QFile::copy(QStringLiteral(QVT_NETPROBE_PROGRAM), probe));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QProcess setcap;
    setcap.start(QStringLiteral("/usr/sbin/setcap"), {QStringLiteral("cap_net_admin+ep"), probe});
    if (!setcap.waitForFinished(10000) || setcap.exitCode() != 0)
        GTEST_SKIP() << "this file system keeps no file capabilities: " << setcap.readAllStandardError().toStdString();
    QString out;
    // The user and group change takes root's privileges away; without it the route step would
    // succeed whatever setcap had given. File capabilities take effect only when the program is
    // executed, which is after the switch.
    const int rc = ns.runInPc(QStringLiteral("/usr/bin/setpriv"),
                              {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                               probe, ns.pcInterface(), QStringLiteral("route"), QStringLiteral("capture")},
                              &out);
    ASSERT_EQ(rc, 0) << out.toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Linux does not pass a capability gained from a file on to a child program by default. An
    // "ok" here means the probe handed it to ip explicitly.
    EXPECT_TRUE(lines.contains(QStringLiteral("route: ok"))) << out.toStdString();
    // The capture step is the counter-check: CAP_NET_RAW was not given, so it has to fail. If it
    // worked, the program would still be running with more privileges than intended.
    EXPECT_TRUE(lines.filter(QLatin1String("capture: ")).value(0).contains(QLatin1String("CAP_NET_RAW"))) << out.toStdString();
    QString routes;
    ns.ipInPc({QStringLiteral("route"), QStringLiteral("show")}, &routes);
    EXPECT_TRUE(routes.contains(QStringLiteral("169.254.0.0/16 dev ") + ns.pcInterface())) << routes.toStdString();
}

// A whole download in each mode across the pair, the engines as the window drives them: in boot
// mode the scan finds the device, the route and the gleaning frame give it its address, the shell
// gets one "blsc-add" per file and "blsc-exec", the device fetches every file from our TFTP server
// and reboots; in configuration mode the adapter is chosen for the typed address and "load" fetches
// each file. The device's report holds the files' sizes and hashes.
// In production mode the device found and its adapter are stored as the defaults, all four of them
// or none, and a later run reaches the device again from them without a scan.
TEST_F(NetScanTest, ProductionDefaultsAreStoredWholeAndReused)
{
    startDevice({});
    // First without an address (the device still announces itself), then with it again.
    for (const bool withAddress : {false, true}) {
        SCOPED_TRACE(withAddress ? "adapter with an address" : "adapter without an address");
        if (!withAddress) {
            ASSERT_TRUE(ns.ipInPc({QStringLiteral("addr"), QStringLiteral("flush"), QStringLiteral("dev"), ns.pcInterface()}));
        } else {
            ASSERT_TRUE(ns.ipInPc({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("198.51.100.1/24"), QStringLiteral("dev"),
                                   ns.pcInterface()}));
        }
        QMap<QString, QString> settings;
        int stored = 0;
        DeviceScanControl control;
        TGleaningSettings gs;
        gs.pauseMs = 100;
        control.gleaning().setSettings(gs);
        control.productionMode = [] { return true; };
        // The settings live in a map of this pass, so the test neither reads nor changes the
        // shared store, and the whole content can be compared at the end.
        control.getSetting = [&](const QString& name) { return settings.value(name); };
        control.setSetting = [&](const QString& name, const QString& value) { settings[name] = value; };
        control.storeSettings = [&] { ++stored; };
        QStringList found, ended;
        QObject::connect(&control, &DeviceScanControl::deviceFound, [&](const QString& address, const QString&) { found << address; });
        QObject::connect(&control, &DeviceScanControl::scanEnded, [&](const QString& text) { ended << text; });
        ASSERT_EQ(control.checkLibrary(), QString());
        ASSERT_TRUE(control.startScan(true));
        // Either signal ends the wait. A scan that fails is then judged at once instead of after
        // 25 s.
        ASSERT_TRUE(pollUntil([&] { return !found.isEmpty() || !ended.isEmpty(); }, 25000));
        if (!withAddress) {
            // Asking the adapter's address failed: no default was written, none stored.
            ASSERT_EQ(ended.size(), 1);
            EXPECT_TRUE(ended[0].contains(QLatin1String("has no IPv4 address"))) << ended[0].toStdString();
            EXPECT_TRUE(settings.isEmpty()) << QStringList(settings.keys()).join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(stored, 0);
            continue;
        }
        ASSERT_EQ(found, QStringList{QStringLiteral("169.254.10.20")});
        // One call stores all four values together. The comparison of the whole map below also
        // catches a value that is missing or one too many.
        EXPECT_EQ(stored, 1);
        const QByteArray pcMac = NetAdapters::currentMac(ns.pcInterface());
        EXPECT_EQ(settings, (QMap<QString, QString>{{QStringLiteral("DefaultMacId"), QStringLiteral("02:71:76:74:0a:14")},
                                                    {QStringLiteral("DefaultAdapterMacId"), NetAdapters::macDecimalText(pcMac)},
                                                    {QStringLiteral("DefaultNetworkAdapter"), ns.pcInterface()},
                                                    {QStringLiteral("DefaultAdapterIp"), QStringLiteral("198.51.100.1")}}));
        // The next run takes the stored device: the gleaning frame goes out again, no scan.
        report.clear();
        DeviceScanControl again;
        again.gleaning().setSettings(gs);
        // Only the reading callback is set on this object: taking up the stored device has to
        // manage without writing or storing anything.
        again.getSetting = [&](const QString& name) { return settings.value(name); };
        QString address, adapterIp;
        ASSERT_TRUE(again.reuseStoredDevice(address, adapterIp));
        EXPECT_EQ(address, QStringLiteral("169.254.10.20"));
        EXPECT_EQ(adapterIp, QStringLiteral("198.51.100.1"));
        EXPECT_TRUE(reported(QStringLiteral("ci-net: gleaning frame 169.254.10.20 from %1 198.51.100.1 length 74 "
                                            "ip-checksum ok icmp-checksum ok").arg(NetAdapters::macText(pcMac))))
            << report.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(NetScanTest, WholeDownloadInBootAndConfigurationMode)
{
    for (const bool boot : {true, false}) {
        SCOPED_TRACE(boot ? "boot mode" : "configuration mode");
        NetNamespace pair;
        QString why;
        // The thread is still in the fixture's PC namespace and must leave it before a new pair is
        // set up. Each pass has a pair of its own, so no address, route or device of the first
        // mode is left for the second.
        ns.leave();
        ASSERT_TRUE(pair.create(&why)) << why.toStdString();
        ASSERT_TRUE(pair.enterPc(&why)) << why.toStdString();

        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("zout"));
        QDir().mkpath(folder);
        // The sizes cover the ends of a TFTP transfer. With the standard block of 512 bytes, 70000
        // is 136 full blocks and one of 368; 1024 is two full blocks, after which an empty one
        // must mark the end; the empty file is a single block without data.
        const QMap<QString, QByteArray> content = {{QStringLiteral("boot.bin"), randomImage(70000, 7)},
                                                   {QStringLiteral("app.bin"), randomImage(1024, 8)},
                                                   {QStringLiteral("empty.cfg"), QByteArray()}};
        for (auto it = content.begin(); it != content.end(); ++it)
            writeFile(QDir(folder).filePath(it.key()), it.value());

        struct Lines : CiShellView {
            QStringList lines;
            void showLine(const QString& text, int) override { lines << text; }
        } view;
        CiShellSession session(&view);
        QList<bool> ended;
        QObject::connect(&session, &CiShellSession::sessionEnded, [&](bool ok) { ended << ok; });
        session.setFiles(folder, content.keys());
        TftpServer server;  // its thread starts in the PC namespace
        session.connectFileServer(&server);
        TftpServer::Options so;
        // Port 0 lets the system choose a free one. The number is known only once the server has
        // started, so the device's arguments, which carry it, are put together after that.
        so.port = 0;
        so.timeoutMs = 300;
        ASSERT_TRUE(server.start(so, &why)) << why.toStdString();
        server.setFolder(folder, session.filesToLoad);
        CiShellSettings cs;
        cs.watchdogMs = 5000;
        cs.restartLimitS = 15;
        cs.exitPauseMs = 50;
        cs.execPauseMs = 50;
        session.setSettings(cs);  // the device's first ping answer may take a moment: the full 2 s

        QStringList deviceReport;
        QStringList args = {QStringLiteral("--model"), QStringLiteral("ci-net"), QStringLiteral("--set"),
                            QStringLiteral("interface=") + pair.deviceInterface(), QStringLiteral("--set"),
                            QStringLiteral("announceMs=100"), QStringLiteral("--set"), QStringLiteral("rebootMs=300"),
                            QStringLiteral("--set"), QStringLiteral("tftpPort=%1").arg(server.port()), QStringLiteral("--set"),
                            boot ? QStringLiteral("mode=boot") : QStringLiteral("mode=config")};
        if (!boot)
            args << QStringLiteral("--set") << QStringLiteral("configAddress=198.51.100.20");
        QProcess* dev = pair.startInDevice(QStringLiteral(QVT_DEVSIM_PROGRAM), args);
        const QMetaObject::Connection reading = QObject::connect(dev, &QProcess::readyReadStandardOutput, [&] {
            while (dev->canReadLine())
                deviceReport << QString::fromLocal8Bit(dev->readLine()).trimmed();
        });

        DeviceScanControl control;
        TGleaningSettings gs;
        gs.pauseMs = 100;
        control.gleaning().setSettings(gs);
        QObject::connect(&control, &DeviceScanControl::deviceFound, [&](const QString& address, const QString& adapterIp) {
            session.adapterip = adapterIp;
            // The peer must be set before connectDevice: the first shell command makes the device
            // fetch a file, and the server has to know by then whom to serve.
            server.setPeer(QHostAddress(address));  // as the window does: the found device only
            session.connectDevice(address);
        });
        // A scan that ends without a device has to end the run as well, or the wait below would
        // last its full 40 s.
        QObject::connect(&control, &DeviceScanControl::scanEnded, [&](const QString& text) { session.failRun(text); });
        ASSERT_EQ(control.checkLibrary(), QString());
        session.beginRun();
        if (boot) {
            ASSERT_TRUE(control.startScan(true));
        } else {
            // In this mode nothing announces the device, so the test waits until it reports its
            // address; connecting earlier could meet nobody.
            ASSERT_TRUE(pollUntil([&] { return deviceReport.contains(QStringLiteral("ci-net: address 198.51.100.20 back")); }, 5000));
            session.adapterip = control.chooseAdapterFor(QStringLiteral("198.51.100.20"));
            EXPECT_EQ(session.adapterip, QStringLiteral("198.51.100.1"));
            server.setPeer(QHostAddress(QStringLiteral("198.51.100.20")));
            session.connectDevice(QStringLiteral("198.51.100.20"));
        }
        ASSERT_TRUE(pollUntil([&] { return !ended.isEmpty(); }, 40000)) << deviceReport.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(ended, QList<bool>{true}) << deviceReport.join(QLatin1Char('\n')).toStdString() << "\n"
                                            << view.lines.join(QLatin1Char('\n')).toStdString();

        // What arrived in the device: the commands, and every file whole.
        // The address goes after the files are reported, once "ip addr flush" has run.
        pollUntil([&] {
            return deviceReport.filter(QLatin1String("ci-net: file ")).size() >= content.size() &&
                   deviceReport.contains(QStringLiteral("ci-net: address dropped"));
        }, 3000);
        const QString pc = QStringLiteral("198.51.100.1");
        QStringList commands;
        // The expected commands follow the session's own list of files, with the file name quoted
        // only in boot mode. Comparing the complete list also catches a command sent twice, left
        // out or out of order.
        for (const QString& name : session.filesToLoad)
            commands << (boot ? QStringLiteral("ci-net: command blsc-add %1 \"%2\"").arg(pc, name)
                              : QStringLiteral("ci-net: command load %1 %2").arg(pc, name));
        commands << (boot ? QStringLiteral("ci-net: command blsc-exec %1").arg(pc) : QStringLiteral("ci-net: command exit"));
        EXPECT_EQ(deviceReport.filter(QLatin1String("ci-net: command ")), commands);
        for (auto it = content.begin(); it != content.end(); ++it)
            EXPECT_TRUE(deviceReport.contains(QStringLiteral("ci-net: file %1 %2 bytes sha256 %3")
                                                  .arg(it.key())
                                                  .arg(it.value().size())
                                                  .arg(QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex()))))
                << it.key().toStdString() << "\n" << deviceReport.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(deviceReport.contains(QStringLiteral("ci-net: address dropped"))) << deviceReport.join(QLatin1Char('\n')).toStdString();
        if (boot) {
            EXPECT_TRUE(deviceReport.contains(QStringLiteral("ci-net: address 169.254.10.20 taken")));
        }
        if (qEnvironmentVariableIsSet("QVT_SHOW_DEVICE_REPORT"))
            std::printf("%s\n", qPrintable(deviceReport.join(QLatin1Char('\n'))));
        // The server has to stop while the thread is still in the namespace its sockets belong to,
        // before the pair is left.
        server.stop();
        QObject::disconnect(reading);  // the device's last lines must not reach this iteration's list
        // The thread has to be outside again before this pass's pair is destroyed and the next one
        // is created.
        pair.leave();
    }
}

} // namespace
