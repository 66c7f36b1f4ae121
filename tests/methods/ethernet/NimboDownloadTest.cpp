/*
 * Exercises a UDP firmware download at two levels. The codec tests call the datagram, reply,
 * address and routing functions directly with fixed bytes. The download tests start a simulated
 * device, run the engine's blocking `Download` against it, then compare the returned result and
 * last state text with what the device received and stored. The fixture's `startDevice` has to run
 * first, because it creates both the device and the engine and joins the engine to the recording
 * view. That view is also the way an abort gets into a running download.
 */
#include "methods/ethernet/NimboProtocol.h"
#include "methods/ethernet/TNimboDownloadEngine.h"

#include "DevSimThread.h"
#include "NimboUdpModel.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace NimboProtocol;

namespace {

// A firmware image as the devices get it: the marker, then random bytes.
QByteArray nimboImage(int size, quint32 seed)
{
    // Overwrites the first bytes rather than inserting, so the result keeps exactly `size` bytes.
    // Below four bytes the marker is cut to fit: size 2 gives "[K".
    QByteArray b = randomImage(size, seed);
    b.replace(0, std::min<int>(4, size), kImageMarker.left(std::min<int>(4, size)));
    return b;
}

// Compares what the device holds with the image; a mismatch names the first differing byte
// instead of printing both.
::testing::AssertionResult sameImage(const QByteArray& device, const QByteArray& image)
{
    if (device == image)
        return ::testing::AssertionSuccess();
    // Stops at the end of the shorter array, so a device that holds only a correct first part
    // reports its own length: 1024 good bytes of a 2500-byte image give 1024.
    qsizetype i = 0;
    while (i < device.size() && i < image.size() && device[i] == image[i])
        ++i;
    return ::testing::AssertionFailure() << "device holds " << device.size() << " bytes, the image has " << image.size()
                                         << "; first difference at " << i;
}

// A free local UDP port (taken, then given back).
quint16 freeUdpPort()
{
    // Binding to port 0 lets the system pick a port. The socket closes on return, which is what
    // lets the engine bind the same number afterwards.
    QUdpSocket s;
    s.bind(QHostAddress::AnyIPv4, 0);
    return s.localPort();
}

// Records what the download shows; can abort it when a state text or the first progress appears.
class RecordingView : public TNimboView {
public:
    // Not owned. `startDevice` sets it for each new engine, and it has to point to the running one
    // before an abort trigger fires.
    TNimboDownloadEngine* engine = nullptr;
    QStringList states, messages, countdowns, closeCaptions;
    bool startEnabled = true;
    // `maxProgress` is the highest value since this view was made; a new download does not reset
    // it.
    int progressMax = 0, progress = 0, maxProgress = 0;
    // Matched as a prefix of the state text; empty means no abort on a state.
    QString abortOnState;
    bool abortOnProgress = false;

    void setStateText(const QString& t) override
    {
        states << t;
        // The abort is posted with a 50 ms delay, so it comes from the event loop while `Download`
        // waits in the phase just announced, not from inside this callback.
        if (!abortOnState.isEmpty() && t.startsWith(abortOnState))
            QTimer::singleShot(50, [this] { engine->abort(); });
    }
    void setCountdownText(const QString& t) override { countdowns << t; }
    void setProgressRange(int, int maximum) override { progressMax = maximum; }
    void setProgress(int p) override
    {
        progress = p;
        maxProgress = std::max(maxProgress, p);
        // Here the abort is called straight from the progress callback. The flag is cleared first
        // so that it happens once, and a progress of 0 does not count because no block has been
        // acknowledged by then.
        if (abortOnProgress && p > 0) {
            abortOnProgress = false;
            engine->abort();
        }
    }
    void setStartEnabled(bool on) override { startEnabled = on; }
    void setCloseCaption(const QString& c) override { closeCaptions << c; }
    void message(const QString& t) override { messages << t; }
};

// The member order matters: members are destroyed in reverse, so the engine goes before the view
// it points to and before the device it talks to.
class NimboDownloadTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;
    RecordingView view;
    std::unique_ptr<TNimboDownloadEngine> engine;
    quint16 devicePort = 0;

    // Runs `fn` on the simulator's model through `dev->call` and returns the result by value. The
    // cast is valid because `startDevice` always selects the "nimbo" model.
    template <class F>
    auto model(F&& fn)
    {
        return dev->call([&](DevSim& s) { return fn(*static_cast<NimboUdpModel*>(s.model())); });
    }
    // Replaces the device and the engine, so settings made on an earlier engine are lost; ports
    // and timing are to be changed after this call. A failed ASSERT in here leaves only this
    // helper, not the test that called it.
    void startDevice(QMap<QString, QString> config = {})
    {
        DevSim::Options o;
        o.model = QStringLiteral("nimbo");
        o.config = {{"udpPort", "0"}, {"ignoreStarts", "3"}, {"programMsPerKiB", "5"}};
        // The caller's entries win over the defaults above: {"ignoreStarts", "1000"} replaces the
        // 3.
        for (auto it = config.cbegin(); it != config.cend(); ++it)
            o.config[it.key()] = it.value();
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
        // The model was given port 0, so the real port is known only once the device has started.
        devicePort = model([](NimboUdpModel& m) { return m.udpPort(); });
        ASSERT_NE(devicePort, 0);
        engine = std::make_unique<TNimboDownloadEngine>(&view);
        view.engine = engine.get();
        engine->setDevicePort(devicePort);
        // Port 0 suits tests that don't care about the local port; those that check its release
        // set a fixed one afterwards.
        engine->setLocalPort(0);
        // Tests that need another wait read this back with `engine->timing()`, change single
        // fields and set it again, so the remaining values here still apply to them.
        TNimboTiming t;
        t.settleMs = 0;
        t.transmitOkWaitMs = 2000;
        t.finishMarginMs = 3000;
        t.finishStepMs = 500;
        engine->setTiming(t);
    }
    QList<QByteArray> datagrams() { return model([](NimboUdpModel& m) { return m.datagrams(); }); }
    // The blocks without the announcements, in order of arrival and including repeats. Length
    // alone would not tell them apart: a block with 9 bytes of data is also 13 long, but it starts
    // with the top byte of its offset, which is 0 for images of these sizes. Testing the length
    // first also keeps `d[0]` off an empty datagram.
    QList<QByteArray> dataDatagrams()
    {
        QList<QByteArray> out;
        for (const QByteArray& d : datagrams())
            if (!(d.size() == kStartDatagramSize && d[0] == kAnnounce))
                out << d;
        return out;
    }
    // The default name is reused, so a second call overwrites the file of the first.
    QString file(const QByteArray& content, const QString& name = QStringLiteral("fw.bin"))
    {
        const QString path = dir.filePath(name);
        writeFile(path, content);
        return path;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The codec

TEST(NimboProtocolTest, StartDatagramCarriesSizeSumsAndTheDeviceConstant)
{
    // The size is 70003 = 0x00011173, which needs more than 16 bits. The 0xFF bytes show that the
    // sum treats bytes as unsigned: 17850258 modulo 65536 is 24466 = 0x5F92.
    const QByteArray image = QByteArray("\x01\x02\xFF", 3) + QByteArray(70000, char(0xFF));
    const quint16 sum = imageSum(image);
    EXPECT_EQ(sum, quint16((1 + 2 + 0xFF + 70000 * 0xFF) & 0xFFFF));
    const QByteArray d = startDatagram(quint32(image.size()), sum);
    ASSERT_EQ(d.size(), 13);
    // The code 0x04, the size and then the image sum, both high byte first, and four constant
    // bytes.
    const QByteArray head = QByteArray::fromHex("04" "00011173") + char(sum >> 8) + char(sum & 0xFF) + QByteArray::fromHex("00020000");
    EXPECT_EQ(d.left(11), head);
    // The last two bytes are the sum of the eleven before them, high byte first. Here
    // 04+01+11+73+5F+92+02 (hex) is 0x17C, so they are 01 and 7C. Without the `quint8` cast a byte
    // such as 0x92 could count as negative.
    quint32 s = 0;
    for (int i = 0; i < 11; ++i)
        s += quint8(d[i]);
    EXPECT_EQ(quint8(d[11]), quint8(s >> 8));
    EXPECT_EQ(quint8(d[12]), quint8(s));
    // A block is its offset in four bytes, high byte first, followed directly by the data: 2048 is
    // 00 00 08 00.
    EXPECT_EQ(dataDatagram(2048, "ab"), QByteArray::fromHex("00000800") + "ab");
}

TEST(NimboProtocolTest, OnlyAWholeOneCharacterDatagramIsAReply)
{
    // Letter case and length both count. The zero byte is built with an explicit size because the
    // literal "\0" would become an empty array and only repeat the "" case.
    const struct {
        QByteArray in;
        TReply out;
    } cases[] = {
        {".", TReply::Dot}, {"O", TReply::TransmitOk}, {"F", TReply::Finished}, {"E", TReply::Error},
        {"..", TReply::None}, {"", TReply::None}, {"o", TReply::None}, {". ", TReply::None},
        {QByteArray(1, '\0'), TReply::None}, {"OK", TReply::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.toHex().toStdString());
        EXPECT_EQ(parseReply(c.in), c.out);
    }
}

TEST(NimboProtocolTest, AddressMustBeFourNumbersUpTo255)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"127.0.0.1", true}, {"192.168.10.255", true}, {"0.0.0.1", true}, {"010.1.1.1", true},
        {"0.0.0.0", false}, {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..3.4", false},
        {"a.b.c.d", false}, {"1.2.3.4 ", false}, {"", false}, {"-1.2.3.4", false}, {"1.2.3.1000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidIpAddress(QString::fromLatin1(c.text)), c.valid);
    }
    // Leading zeros do not mean octal: "010" is 10 (0x0A), not 8.
    EXPECT_EQ(ipv4Address(QStringLiteral("010.001.2.255")), 0x0A0102FFu);
    EXPECT_EQ(ipv4Address(QStringLiteral("0.0.0.0")), 0u);
}

TEST(NimboProtocolTest, ProgrammingEstimateIsWholeSecondsAt45000BytesPerSecond)
{
    // The division rounds down: 200000 / 45000 is 4.4 and gives 4, and anything under 45000 bytes
    // gives 0.
    EXPECT_EQ(programmingEstimateSeconds(44999), 0);
    EXPECT_EQ(programmingEstimateSeconds(45000), 1);
    EXPECT_EQ(programmingEstimateSeconds(200000), 4);
}

// Which download a firmware file goes to: only a ".bin" that starts with the marker (exactly) is
// for the Ethernet download; every other ".bin" goes to the serial wizard.
TEST(NimboProtocolTest, BinFileRoute)
{
    // The name is tested without regard to case, the marker with it. The name decides first:
    // "fw.hex" is NotBin even with the marker. The dot is part of the match, so "fw.abin" and
    // "fwbin" fail.
    const struct {
        const char* name;
        QByteArray head;
        TBinRoute route;
    } cases[] = {
        {"fw.bin", "[Kq]rest", TBinRoute::LegacyEthernet},
        {"C:/x/FW.BIN", "[Kq]", TBinRoute::LegacyEthernet},
        {"fw.Bin.old", "[Kq]", TBinRoute::LegacyEthernet},  // the name only has to contain ".BIN"
        {"fw.bin", "[kq]rest", TBinRoute::SerialWizard},
        {"fw.bin", "[Kq", TBinRoute::SerialWizard},
        {"fw.bin", "", TBinRoute::SerialWizard},
        {"fw.bin", " [Kq]", TBinRoute::SerialWizard},
        {"fw.bin", ":10000000", TBinRoute::SerialWizard},
        {"fw.hex", "[Kq]", TBinRoute::NotBin},
        {"fw.abin", "[Kq]", TBinRoute::NotBin},
        {"fwbin", "[Kq]", TBinRoute::NotBin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(binFileRoute(QString::fromLatin1(c.name), c.head), c.route);
    }
}

TEST(NimboProtocolTest, CheckFileReadsTheMarkerFromTheFile)
{
    // `Check_File` looks at the content only, while `routeOf` looks at the name as well; "e.hex"
    // is therefore an image and still NotBin.
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray content;
        bool image;
        TBinRoute route;
    } cases[] = {
        {"a.bin", "[Kq]" + QByteArray(500, 'x'), true, TBinRoute::LegacyEthernet},
        {"b.bin", "[kq]" + QByteArray(500, 'x'), false, TBinRoute::SerialWizard},
        {"c.bin", "[Kq", false, TBinRoute::SerialWizard},
        {"d.bin", "", false, TBinRoute::SerialWizard},
        {"e.hex", "[Kq]", true, TBinRoute::NotBin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeFile(path, c.content);
        EXPECT_EQ(TNimboDownloadEngine::Check_File(path), c.image);
        EXPECT_EQ(TNimboDownloadEngine::routeOf(path), c.route);
    }
    // A missing file counts as one without the marker, so its ".bin" name still sends it to the
    // serial wizard. The route alone does not show that the file can be read.
    EXPECT_FALSE(TNimboDownloadEngine::Check_File(dir.filePath("missing.bin")));
    EXPECT_EQ(TNimboDownloadEngine::routeOf(dir.filePath("missing.bin")), TBinRoute::SerialWizard);
}

// ---------------------------------------------------------------------------------------------
// Whole downloads against the simulated device

TEST_F(NimboDownloadTest, WholeImagesOfSizesAroundTheBlockSizeArriveInTheDevice)
{
    startDevice();
    // Size 4 is the marker alone. The sizes have to rise, because `maxProgress` carries over from
    // one download to the next and is compared with the current size below.
    for (const int size : {4, 1023, 1024, 1025, 2500, 5000}) {
        SCOPED_TRACE(size);
        const QByteArray image = nimboImage(size, quint32(size));
        // One device serves all sizes and its datagram list keeps growing, so the count taken here
        // marks where this download's blocks begin.
        const int before = int(dataDatagrams().size());
        EXPECT_TRUE(engine->Download(file(image), QStringLiteral("127.0.0.1")));
        EXPECT_EQ(engine->lastStateText(), QStringLiteral("Finished"));
        EXPECT_TRUE(sameImage(dev->flash(), image));
        const QList<QByteArray> blocks = dataDatagrams().mid(before);
        // Rounds up: 1025 bytes make 2 blocks, while 1024 make exactly 1, with no empty block at
        // the end.
        ASSERT_EQ(blocks.size(), (size + 1023) / 1024);
        for (int i = 0; i < blocks.size(); ++i) {
            // The offset is padded to eight hex digits to give four bytes: block 1 is 1024, "400",
            // then "00000400".
            EXPECT_EQ(blocks[i].left(4), QByteArray::fromHex(QByteArray::number(i * 1024, 16).rightJustified(8, '0')));
            EXPECT_EQ(blocks[i].size() - 4, std::min(1024, size - i * 1024));
        }
        EXPECT_EQ(view.maxProgress, size);
        EXPECT_TRUE(view.startEnabled);
        EXPECT_EQ(view.closeCaptions.last(), QStringLiteral("CLOSE"));
        EXPECT_TRUE(view.states.contains(QStringLiteral("Please restart Device in Configmode or Bootmode")));
        EXPECT_TRUE(view.states.contains(QStringLiteral("Programming Flash ... 0 sec")));
    }
    // 2500 bytes: the last block is 452 bytes at offset 2048.
    const QList<QByteArray> blocks = dataDatagrams();
    bool seen = false;
    // The length is needed too: the 5000-byte image also has a block at 2048, but a full one of
    // 1024 bytes.
    for (const QByteArray& b : blocks)
        seen |= b.left(4) == QByteArray::fromHex("00000800") && b.size() == 4 + 452;
    EXPECT_TRUE(seen);
    // The device was announced to until it answered (it ignores the first three).
    EXPECT_GE(model([](NimboUdpModel& m) { return m.announcementsSeen(); }), 4);
}

// Faults on the way: each block still arrives once and in order, and the image in the device is
// the file's.
TEST_F(NimboDownloadTest, LostAndStrayRepliesAreHandled)
{
    const struct {
        const char* name;
        QMap<QString, QString> config;
        int repeats;  // repeats the device answered without writing (at least)
    } cases[] = {
        {"a lost block is sent again", {{"dropData", "2"}}, 0},
        {"a lost dot: the repeat is answered, not written twice", {{"dropAck", "2"}}, 1},
        {"\"..\" is no acknowledgement", {{"doubleDot", "2"}}, 1},
        {"a duplicate dot acknowledges only its own block", {{"duplicateDot", "1"}}, 0},
        {"a dot from another host is ignored", {{"strangerDot", "2"}}, 0},
        {"a dot from another port of the device's host is ignored", {{"strangerDot", "3"}, {"strangerAddress", "127.0.0.1"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(c.config);
        // 4500 bytes are four full blocks and one of 404, hence the 5 writes expected below. A
        // repeat that was written a second time would make it 6.
        const QByteArray image = nimboImage(4500, 7);
        EXPECT_TRUE(engine->Download(file(image), QStringLiteral("127.0.0.1"))) << engine->lastStateText().toStdString();
        EXPECT_TRUE(sameImage(dev->flash(), image));
        EXPECT_EQ(model([](NimboUdpModel& m) { return m.blockWrites(); }), 5);
        EXPECT_GE(model([](NimboUdpModel& m) { return m.repeatsAnswered(); }), c.repeats);
        // The engine goes first, so that it is gone before its device; `startDevice` on its own
        // would replace the device while the old engine still existed.
        engine.reset();
        dev.reset();
    }
}

TEST_F(NimboDownloadTest, DeviceFailuresEndWithTheirTexts)
{
    // `ok` and `programmed` are separate on purpose: without "F" the device has programmed the
    // image, yet the download counts as failed. A missing "O" is only waited for and does not fail
    // the run.
    const struct {
        const char* name;
        QMap<QString, QString> config;
        bool ok;
        const char* text;
        bool programmed;
    } cases[] = {
        {"no \"O\": the device still programs", {{"noO", "1"}}, true, "Finished", true},
        {"no \"F\"", {{"noF", "1"}}, false, "Download failed", true},
        {"\"E\" after the image", {{"forceE", "1"}}, false, "Download failed", false},
        {"every block lost", {{"dropData", "1"}, {"ignoreStarts", "0"}}, false, "Device not responding", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(c.config);
        if (QByteArray(c.name) == "every block lost") {
            // The first block is lost once; the device then answers nothing more for it.
            TNimboTiming t = engine->timing();
            // With a single attempt the lost block is not repeated; a repeat could get through, as
            // the lost-block case of the previous test shows.
            t.blockAttempts = 1;
            engine->setTiming(t);
        }
        const QByteArray image = nimboImage(3000, 9);
        EXPECT_EQ(engine->Download(file(image), QStringLiteral("127.0.0.1")), c.ok);
        EXPECT_EQ(engine->lastStateText(), QString::fromLatin1(c.text));
        EXPECT_EQ(model([](NimboUdpModel& m) { return m.programmed(); }), c.programmed);
        EXPECT_TRUE(view.startEnabled);
        engine.reset();
        dev.reset();
    }
}

TEST_F(NimboDownloadTest, SilentDeviceEndsAfterTheAnnouncements)
{
    // Far more ignored announcements than the 12 attempts set below, so the device never answers.
    startDevice({{"ignoreStarts", "1000"}});
    TNimboTiming t = engine->timing();
    t.announceAttempts = 12;
    t.announceWaitMs = 50;
    engine->setTiming(t);
    EXPECT_FALSE(engine->Download(file(nimboImage(100, 1)), QStringLiteral("127.0.0.1")));
    EXPECT_EQ(engine->lastStateText(), QStringLiteral("Download Error please try again"));
    EXPECT_EQ(model([](NimboUdpModel& m) { return m.announcementsSeen(); }), 12);
    // The twelve waits of 50 ms come to about 0.6 s, yet the text has already stepped from 19 to
    // 18. Only the first two texts are compared.
    EXPECT_EQ(view.countdowns.mid(0, 2), (QStringList{"19  seconds  to restart Device...", "18  seconds  to restart Device..."}));
    EXPECT_EQ(view.closeCaptions.last(), QStringLiteral("OK"));
}

// An abort in any phase ends the download with "Download aborted" and false, at once, and leaves
// the port free for the next start.
TEST_F(NimboDownloadTest, AbortInEveryPhaseIsAFailure)
{
    // Each configuration keeps the download in the phase to be aborted: ignored announcements hold
    // it at the start, and a missing "O" or "F" leaves it waiting for that reply.
    const struct {
        const char* phase;
        QMap<QString, QString> config;
        const char* abortOnState;
        bool abortOnProgress;
    } cases[] = {
        {"announcing", {{"ignoreStarts", "1000"}}, "Please restart Device", false},
        {"sending blocks", {}, nullptr, true},
        {"waiting for \"O\"", {{"noO", "1"}, {"programMsPerKiB", "10000"}}, "Download Finished", false},
        {"programming", {{"noF", "1"}}, "Programming Flash", false},
    };
    // One fixed port for all cases, so each start also depends on the previous case having
    // released it.
    const quint16 local = freeUdpPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        startDevice(c.config);
        engine->setLocalPort(local);
        TNimboTiming t = engine->timing();
        // Both waits are twice the 10 s limit checked below, so an abort that took effect only at
        // the end of a wait would fail the test.
        t.transmitOkWaitMs = 20000;
        t.finishMarginMs = 20000;
        engine->setTiming(t);
        view.abortOnState = c.abortOnState ? QString::fromLatin1(c.abortOnState) : QString();
        view.abortOnProgress = c.abortOnProgress;
        QElapsedTimer clock;
        clock.start();
        // 20000 bytes are 20 blocks, so the abort on the first progress comes while blocks are
        // still to be sent.
        EXPECT_FALSE(engine->Download(file(nimboImage(20000, 3)), QStringLiteral("127.0.0.1")));
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(engine->lastStateText(), QStringLiteral("Download aborted"));
        // Only in the programming phase does the device already have the whole image, so only
        // there may it have programmed it.
        EXPECT_FALSE(model([](NimboUdpModel& m) { return m.programmed(); }) && QByteArray(c.phase) != "programming");
        EXPECT_TRUE(view.startEnabled);
        // The port is free again.
        QUdpSocket probe;
        // The bind would fail if the engine still held the port. The probe closes at the end of
        // this pass, before the next case needs the port.
        EXPECT_TRUE(probe.bind(QHostAddress::AnyIPv4, local)) << probe.errorString().toStdString();
        engine.reset();
        dev.reset();
        // Clears the abort triggers and the recorded texts for the next case. It comes after the
        // engine is gone because the engine points to this view.
        view = RecordingView();
    }
}

// A refused address leaves nothing bound: the next Start binds the same port and works.
TEST_F(NimboDownloadTest, InvalidAddressTwiceThenAGoodStart)
{
    startDevice();
    const quint16 local = freeUdpPort();
    engine->setLocalPort(local);
    const QString path = file(nimboImage(2100, 5));
    // One address has a number above 255, the other is well formed but all zero; both must be
    // refused before a datagram is sent.
    EXPECT_FALSE(engine->Download(path, QStringLiteral("300.1.2.3")));
    EXPECT_FALSE(engine->Download(path, QStringLiteral("0.0.0.0")));
    EXPECT_EQ(view.messages, (QStringList{"No valid IP address ", "No valid IP address "}));
    EXPECT_TRUE(view.startEnabled);
    EXPECT_TRUE(datagrams().isEmpty());
    EXPECT_TRUE(engine->Download(path, QStringLiteral("127.0.0.1"))) << engine->lastStateText().toStdString();
    EXPECT_TRUE(sameImage(dev->flash(), readAll(path)));
    // And once more: every way out closed the socket.
    EXPECT_TRUE(engine->Download(path, QStringLiteral("127.0.0.1")));
}

TEST_F(NimboDownloadTest, PortInUseFailsAndTheNextStartWorks)
{
    startDevice();
    const quint16 local = freeUdpPort();
    engine->setLocalPort(local);
    const QString path = file(nimboImage(1500, 6));
    // Held by pointer so that the port can be released in the middle of the test, between the
    // failing start and the good one.
    auto holder = std::make_unique<QUdpSocket>();
    ASSERT_TRUE(holder->bind(QHostAddress::AnyIPv4, local));
    EXPECT_FALSE(engine->Download(path, QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(engine->lastStateText().startsWith(QStringLiteral("Can not open UDP port"))) << engine->lastStateText().toStdString();
    EXPECT_TRUE(view.startEnabled);
    holder.reset();
    EXPECT_TRUE(engine->Download(path, QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(sameImage(dev->flash(), readAll(path)));
}

TEST_F(NimboDownloadTest, UnreadableOrShortFilesSendNothing)
{
    startDevice();
    // An empty file, one a byte shorter than the marker, and one that does not exist.
    const QString cases[] = {file("", "empty.bin"), file("[Kq", "three.bin"), dir.filePath("missing.bin")};
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(engine->Download(path, QStringLiteral("127.0.0.1")));
        EXPECT_TRUE(view.startEnabled);
    }
    EXPECT_TRUE(datagrams().isEmpty());
}

// The wait for "F" is the programming estimate (size div 45000 seconds) plus the margin: 45000
// bytes wait one second longer than the margin alone.
TEST_F(NimboDownloadTest, FinishWaitGrowsWithTheProgrammingEstimate)
{
    startDevice({{"noF", "1"}});
    TNimboTiming t = engine->timing();
    // The expected wait is 45000 / 45000 = 1 s plus these 300 ms, about 1300 ms in all.
    t.finishMarginMs = 300;
    engine->setTiming(t);
    QElapsedTimer sinceProgramming;
    // The clock starts at the programming text, so the time spent announcing and sending blocks
    // does not count towards the measured wait.
    QObject::connect(engine.get(), &TNimboDownloadEngine::stateTextChanged, [&](const QString& text) {
        if (text.startsWith(QStringLiteral("Programming Flash")))
            sinceProgramming.start();
    });
    EXPECT_FALSE(engine->Download(file(nimboImage(45000, 8)), QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(view.states.contains(QStringLiteral("Programming Flash ... 1 sec")));
    EXPECT_EQ(engine->lastStateText(), QStringLiteral("Download failed"));
    // The timer is invalid until started, so this catches a run in which the programming text
    // never came.
    ASSERT_TRUE(sinceProgramming.isValid());
    // The limit is 50 ms under the 1300 expected, to allow for timer inaccuracy, and far above the
    // 300 ms of the margin alone.
    EXPECT_GE(sinceProgramming.elapsed(), 1250);
}
