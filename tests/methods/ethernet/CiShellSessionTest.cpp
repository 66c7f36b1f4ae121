// The device shell session against the simulated network device on loopback: the device really
// fetches the files over TFTP from the PC's server, and the tests check what it holds and which
// commands reached it.
#include "methods/ethernet/CiShellArchive.h"
#include "methods/ethernet/CiShellMatcher.h"
#include "methods/ethernet/CiShellSession.h"
#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"

#include "CiShellModel.h"
#include "support/TestSupport.h"
#include "tftp/TftpServer.h"
#include "ZipFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "PingSupport.h"

#include <memory>

namespace {


struct RecordingView : CiShellView {
    QStringList lines;
    int marks = 0;
    int enables = 0;
    void showLine(const QString& text, int) override { lines << text; }
    void showProgressMark() override { ++marks; }
    void enableControls() override { ++enables; }
    bool saw(const QString& t) const
    {
        for (const QString& l : lines)
            if (l.contains(t))
                return true;
        return false;
    }
};

// Each test its own loopback address and ports, so tests never meet each other's devices.
QString nextDeviceAddress()
{
    static int n = 10 + int(QCoreApplication::applicationPid() % 100);
    return QStringLiteral("127.0.%1.%2").arg(n++ % 250 + 1).arg(7);
}

class CiShellSessionTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder;
    QMap<QString, QByteArray> content;
    std::unique_ptr<TftpServer> server;
    std::unique_ptr<CiShellDevice> device;
    RecordingView view;
    CiShellSession session{&view};
    QList<bool> reports;

    void SetUp() override
    {
        SKIP_WITHOUT_PING();
        folder = dir.filePath(QStringLiteral("zout"));
        QDir().mkpath(folder);
        QObject::connect(&session, &CiShellSession::sessionEnded, [this](bool ok) { reports << ok; });
    }

    void files(const QMap<QString, QByteArray>& f)
    {
        content = f;
        for (auto it = f.begin(); it != f.end(); ++it)
            writeFile(QDir(folder).filePath(it.key()), it.value());
        session.setFiles(folder, f.keys());
    }

    // The PC's TFTP server on loopback and the device at a fresh address.
    void start(CiShellOptions o)
    {
        server = std::make_unique<TftpServer>();
        session.connectFileServer(server.get());
        QString error;
        TftpServer::Options so;
        so.address = QHostAddress(QHostAddress::LocalHost);
        so.port = 0;
        so.timeoutMs = 300;
        o.listenAddress = QHostAddress(nextDeviceAddress());
        so.peer = o.listenAddress;  // the device fetches from its own address
        ASSERT_TRUE(server->start(so, &error)) << error.toStdString();
        server->setFolder(folder, session.filesToLoad);
        o.listenPort = 0;
        o.tftpPort = server->port();
        o.rebootMs = 100;
        device = std::make_unique<CiShellDevice>(o);
        ASSERT_TRUE(device->start(&error)) << error.toStdString();
        CiShellSettings s;
        s.shellPort = device->shellPort();
        s.watchdogMs = 1500;
        s.restartLimitS = 10;
        s.exitPauseMs = 50;
        s.execPauseMs = 50;
        s.pingTimeoutMs = 500;
        session.setSettings(s);
    }

    bool run()
    {
        session.beginRun();
        session.connectDevice(device->options().listenAddress.toString());
        return pollUntil([this] { return !reports.isEmpty(); }, 30000);
    }
};

TEST_F(CiShellSessionTest, ConfigurationModeLoadsEveryFileAndRestarts)
{
    files({{"a.bin", randomImage(1300, 1)}, {"b.bin", randomImage(512, 2)}, {"empty.bin", {}}});
    start({});
    ASSERT_TRUE(run());
    EXPECT_EQ(reports, QList<bool>{true});
    EXPECT_EQ(device->commands(), (QStringList{"load 127.0.0.1 a.bin", "load 127.0.0.1 b.bin", "load 127.0.0.1 empty.bin", "exit"}));
    EXPECT_EQ(device->files(), content);
    EXPECT_TRUE(view.saw(QStringLiteral("\"Device restarted\"")));
    // A second restart report changes nothing.
    sendWinMessage(&session, WM_CI_RESTARTED);
    EXPECT_EQ(reports.size(), 1);
}

// The shell's answers cut at any byte: a keyword across two reads, the banner and its prompt in
// separate reads. Every file is loaded once, and never with an empty command.
TEST_F(CiShellSessionTest, RepliesSplitAnywhereStillLoadEachFileOnce)
{
    const struct {
        CiShellOptions::Mode mode;
        QList<int> cuts;
    } cases[] = {
        {CiShellOptions::Mode::Config, {4}},            // "Welc" + "ome to Nexil"
        {CiShellOptions::Mode::Config, {8}},            // "Welcome " + "to Nexil": the shell's kind comes later
        {CiShellOptions::Mode::Config, {18}},           // banner, then the prompt
        {CiShellOptions::Mode::Config, {1, 2, 3, 30}},  // several cuts, one inside the first answer
        {CiShellOptions::Mode::Config, {40}},           // inside " successful"
        {CiShellOptions::Mode::Boot, {12, 28}},         // "Welcome to t" + "he micro shell" + prompt
    };
    for (const auto& c : cases) {
        QStringList cuts;
        for (int cut : c.cuts)
            cuts << QString::number(cut);
        SCOPED_TRACE("cuts " + cuts.join(QLatin1Char(',')).toStdString());
        reports.clear();
        files({{"a.bin", randomImage(700, 3)}, {"b.bin", randomImage(1100, 4)}});
        CiShellOptions o;
        o.mode = c.mode;
        o.splitAt = c.cuts;
        start(o);
        ASSERT_TRUE(run());
        EXPECT_EQ(reports, QList<bool>{true});
        EXPECT_EQ(device->files(), content);
        const QStringList expected = c.mode == CiShellOptions::Mode::Config
                                         ? QStringList{"load 127.0.0.1 a.bin", "load 127.0.0.1 b.bin", "exit"}
                                         : QStringList{"blsc-add 127.0.0.1 \"a.bin\"", "blsc-add 127.0.0.1 \"b.bin\"", "blsc-exec 127.0.0.1"};
        EXPECT_EQ(device->commands(), expected);
    }
}

// Every way a session can fail ends it with one failure report and the named text.
TEST_F(CiShellSessionTest, FaultsEndWithOneFailureReport)
{
    const struct {
        const char* name;
        CiShellOptions o;
        const char* shown;
        int commands;  // commands that reached the device
    } cases[] = {
        {"banner without prompt", [] { CiShellOptions o; o.noPrompt = true; return o; }(), "{Device not responding}", 1},
        {"silence after command 2", [] { CiShellOptions o; o.silentAfter = 2; return o; }(), "{Device not responding}", 2},
        {"close after command 2", [] { CiShellOptions o; o.closeAfter = 2; return o; }(), "{Connection closed by device}", 2},
        {"device error on command 1", [] { CiShellOptions o; o.errorOn = 1; return o; }(), "Closing telnet connection - try to restart device", 1},
        {"hostile name", [] { CiShellOptions o; o.hostileName = "../x"; o.hostileOn = 1; return o; }(), "Closing telnet connection - try to restart device", 1},
        {"hostile absolute name", [] { CiShellOptions o; o.hostileName = "/etc/passwd"; o.hostileOn = 2; return o; }(), "Closing telnet connection", 2},
        {"hostile backslash name", [] { CiShellOptions o; o.hostileName = "a\\..\\b"; o.hostileOn = 1; return o; }(), "Closing telnet connection", 1},
        {"boot: hostile name in the script", [] { CiShellOptions o; o.mode = CiShellOptions::Mode::Boot; o.hostileName = "../secret.bin"; o.hostileOn = 1; return o; }(), "{Transfer NOT completed}", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        view.lines.clear();
        files({{"a.bin", randomImage(600, 5)}, {"b.bin", randomImage(600, 6)}});
        start(c.o);
        ASSERT_TRUE(run());
        EXPECT_EQ(reports, QList<bool>{false});
        EXPECT_TRUE(view.saw(QString::fromLatin1(c.shown))) << view.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(device->commands().size(), c.commands) << device->commands().join(QLatin1Char('|')).toStdString();
        // The configuration firmware restarts only on "exit"; the boot loader after its script.
        if (c.o.mode == CiShellOptions::Mode::Config) {
            EXPECT_EQ(device->reboots(), 0);
        }
        if (!c.o.hostileName.isEmpty()) {
            EXPECT_FALSE(device->files().contains(c.o.hostileName));
            EXPECT_EQ(device->tftpErrors().size(), 1) << device->tftpErrors().join(QLatin1Char('|')).toStdString();
        }
        // The run's files are gone after a failure.
        EXPECT_FALSE(QDir(folder).exists());
        QDir().mkpath(folder);
    }
}

TEST_F(CiShellSessionTest, NoDeviceFailsBeforeAnyCommand)
{
    files({{"a.bin", "x"}});
    start({});
    const struct {
        QString address;
        quint16 port;
        const char* shown;
    } cases[] = {
        {QStringLiteral("300.1.1.1"), 0, "{No valid IP address}"},
        {QStringLiteral("0.0.0.0"), 0, "{No valid IP address}"},
        {QStringLiteral("1.2.3"), 0, "{No valid IP address}"},
        {QStringLiteral("127.0.0.1"), 1, "{No Telnet connection established}"},  // nobody listens there
        // No ping may go to the broadcast address (the socket lacks SO_BROADCAST): the window's own text.
        {QStringLiteral("255.255.255.255"), 0, "{Error on sendto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        reports.clear();
        view.lines.clear();
        CiShellSettings s = session.settings();
        if (c.port)
            s.shellPort = c.port;
        session.setSettings(s);
        session.beginRun();
        session.connectDevice(c.address);
        ASSERT_TRUE(pollUntil([this] { return !reports.isEmpty(); }, 10000));
        EXPECT_EQ(reports, QList<bool>{false});
        EXPECT_TRUE(view.saw(QString::fromLatin1(c.shown))) << view.lines.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(device->commands().isEmpty());
}

// TFTP packets lost or repeated on the device's side: the server sends again, the files arrive whole.
TEST_F(CiShellSessionTest, LostAndRepeatedTftpPacketsStillDeliverTheFiles)
{
    const struct {
        const char* name;
        CiShellOptions o;
    } cases[] = {
        {"ACK lost", [] { CiShellOptions o; o.dropAck = 2; return o; }()},
        {"ACK twice", [] { CiShellOptions o; o.duplicateAck = 1; return o; }()},
        {"DATA lost", [] { CiShellOptions o; o.dropData = 3; return o; }()},
        {"DATA twice, block size 1024", [] { CiShellOptions o; o.duplicateData = 2; o.blksize = 1024; return o; }()},
        // A fetch longer than the watchdog's period with nothing on the shell: the TFTP traffic
        // keeps the session alive.
        {"slow fetch", [] { CiShellOptions o; o.ackDelayMs = 100; return o; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        files({{"a.bin", randomImage(20000, 7)}, {"b.bin", randomImage(1024, 8)}});
        start(c.o);
        ASSERT_TRUE(run());
        EXPECT_EQ(reports, QList<bool>{true});
        EXPECT_EQ(device->files(), content);
    }
}

TEST(CiShellMatcher, KeywordsAreFoundAcrossReadsOnceEach)
{
    const QByteArray stream = "Welcome to Nexil\r\nNexil> a.bin download successful\r\nNexil> Error: x\r\n";
    for (int cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        CiShellMatcher m;
        QList<CiShellMatcher::Keyword> seen;
        for (const auto& h : m.feed(stream.left(cut)))
            seen << h.keyword;
        for (const auto& h : m.feed(stream.mid(cut)))
            seen << h.keyword;
        using K = CiShellMatcher::Keyword;
        EXPECT_EQ(seen, (QList<K>{K::Welcome, K::Nexil, K::Nexil, K::Successful, K::Nexil, K::ErrorUpper}));
        EXPECT_EQ(m.kind(), CiShellMatcher::ShellKind::Nexil);
    }
    // Both shells named: the micro shell's command wins.
    CiShellMatcher both;
    both.feed("Nexil x.bin added to script");
    EXPECT_EQ(both.kind(), CiShellMatcher::ShellKind::MicroShell);
    EXPECT_EQ(CiShellMatcher::fileCommand(both.kind(), "10.0.0.1", "x.bin"), QByteArray("blsc-add 10.0.0.1 \"x.bin\"\r\n"));
    EXPECT_TRUE(CiShellMatcher::fileCommand(CiShellMatcher::ShellKind::Unknown, "10.0.0.1", "x.bin").isEmpty());
}

TEST(CiShellArchive, ArchiveFaultsStopBeforeTheDeviceAndOldFilesGo)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("zout"));
    const auto zip = [&](const QString& name, const QVector<ZipEntry>& entries) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeZip(path, entries));
        return path;
    };

    // A second archive replaces the files of the first: nothing old is sent again.
    CiShellFiles r = unpackLoadFile(zip("one.zip", {{"a.bin", "1"}, {"b.bin", "2"}}), folder);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.files, (QStringList{"a.bin", "b.bin"}));
    r = unpackLoadFile(zip("two.ldz", {{"c.bin", "3"}}), folder);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.files, QStringList{"c.bin"});
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"c.bin"});

    // Archives that cannot be loaded stop with the text, and leave nothing to serve.
    writeFile(dir.filePath(QStringLiteral("broken.zip")), "PK\x03\x04 broken");
    const QString huge = zip("huge.zip", {{"fw.bin", QByteArray(64, '\0')}});
    ASSERT_TRUE(setStatedSize(huge, "fw.bin", 0xFFFFFFF0u));  // a few bytes that state 4 GiB
    const struct {
        const char* name;
        QString archive;
        const char* error;
    } cases[] = {
        {"not an archive", dir.filePath(QStringLiteral("broken.zip")), "Error in zip-file, nothing to load"},
        {"no such file", dir.filePath(QStringLiteral("missing.zip")), "Error in zip-file, nothing to load"},
        {"only a folder", zip("dir.zip", {{"sub/", {}, ZipEntry::Directory}}), "Error in zip-file, nothing to load"},
        {"blank", zip("blank.zip", {{"a.bin", "1"}, {"fw 2.bin", "2"}}), "\"fw 2.bin\""},
        {"double quote", zip("dq.zip", {{"fw\"2.bin", "2"}}), "\"fw\"2.bin\""},
        {"single quote", zip("sq.zip", {{"fw'2.bin", "2"}}), "\"fw'2.bin\""},
        {"CR LF", zip("crlf.zip", {{"fw\r\nexit.bin", "2"}}), "fw\\r\\nexit.bin"},
        {"LF in a folder's file", zip("lf.zip", {{"a.bin", "1"}, {"sub/x\ny", "2"}}), "x\\ny"},
        {"beyond the unpack limit", huge, "\"huge.zip\" states"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = unpackLoadFile(c.archive, folder);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.files.isEmpty());
        EXPECT_TRUE(r.error.contains(QString::fromLatin1(c.error))) << r.error.toStdString();
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    }
}

} // namespace
