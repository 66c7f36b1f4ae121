// The TFTP server against the clients Debian ships (curl, tftp-hpa, atftp) and, for what no client
// can show, against a plain UDP socket on loopback. Every transfer compares the bytes the client
// stored with the file served.
#include "tftp/TftpPacket.h"
#include "tftp/TftpServer.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// What the server told the program, gathered on the test's thread (the signals come queued).
struct Recorder : QObject {
    struct Done {
        QString name;
        bool ok;
        qint64 bytes;
        QString error;
    };
    QList<QStringList> reads;
    QList<QStringList> writes;
    QList<QStringList> refused;
    QList<Done> done;
    int activity = 0;
    QStringList exceptions;

    explicit Recorder(TftpServer& s)
    {
        connect(&s, &TftpServer::readRequest, this,
                [this](const QString& peer, const QString& name, const QString& mode) { reads.append({peer, name, mode}); });
        connect(&s, &TftpServer::writeRefused, this,
                [this](const QString& peer, const QString& name) { writes.append({peer, name}); });
        connect(&s, &TftpServer::peerRefused, this,
                [this](const QString& peer, const QString& name) { refused.append({peer, name}); });
        connect(&s, &TftpServer::transferComplete, this,
                [this](const QString& n, bool ok, qint64 b, const QString& e) { done.append({n, ok, b, e}); });
        connect(&s, &TftpServer::activity, this, [this] { ++activity; });
        connect(&s, &TftpServer::exception, this, [this](const QString& t) { exceptions.append(t); });
    }
};

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

ToolRun runTool(const QString& program, const QStringList& args, const QString& workDir = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, "timed out: " + p.readAll()};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

// A client's packets from one loopback port, for the cases no ready-made client produces.
class UdpPeer {
public:
    explicit UdpPeer(const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) { m_socket.bind(from, 0); }

    void send(quint16 port, const QByteArray& datagram, const QHostAddress& to = QHostAddress(QHostAddress::LocalHost))
    {
        m_socket.writeDatagram(datagram, to, port);
    }

    struct Got {
        TftpPacket packet;
        quint16 from = 0;
        bool any = false;
    };
    // The next datagram, or nothing within `ms`.
    Got receive(int ms = 3000)
    {
        while (!m_socket.hasPendingDatagrams())
            if (!m_socket.waitForReadyRead(ms))
                return {};
        const QNetworkDatagram d = m_socket.receiveDatagram();
        return {TftpPacket::parse(d.data()), quint16(d.senderPort()), true};
    }

private:
    QUdpSocket m_socket;
};

class TftpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_folder = m_tmp.path() + "/serve";
        ASSERT_TRUE(QDir().mkpath(m_folder));
        m_server.setFolder(m_folder);
    }

    void start(int timeoutMs = 1000, int retries = 5)
    {
        TftpServer::Options o;
        o.address = QHostAddress::LocalHost;
        o.port = 0;
        o.timeoutMs = timeoutMs;
        o.retries = retries;
        o.peer = QHostAddress::LocalHost;  // every client of these tests sends from 127.0.0.1
        QString error;
        ASSERT_TRUE(m_server.start(o, &error)) << error.toStdString();
        ASSERT_NE(m_server.port(), 0);
    }

    QByteArray put(const QString& name, int size, quint32 seed = 1)
    {
        const QByteArray data = randomImage(size, seed);
        writeFile(m_folder + "/" + name, data);
        return data;
    }

    QString url(const QString& name) const
    {
        return QStringLiteral("tftp://127.0.0.1:%1/%2").arg(m_server.port()).arg(name);
    }

    // Lets the queued signals arrive until `n` transfers have ended.
    bool awaitDone(int n) { return pollUntil([&] { return m_rec.done.size() >= n; }, 15000); }

    static void requireTool(const QString& name)
    {
        if (QStandardPaths::findExecutable(name).isEmpty())
            GTEST_SKIP() << name.toStdString() << " is not installed (scripts/setup installs it)";
    }

    QTemporaryDir m_tmp;
    QString m_folder;
    TftpServer m_server;
    Recorder m_rec{m_server};
};

TEST_F(TftpServerTest, CurlFetchesEverySizeAtEveryBlockSize)
{
    requireTool("curl");
    start();
    int transfers = 0;
    const auto fetch = [&](int blk, int size) {
        SCOPED_TRACE(QStringLiteral("blksize %1 size %2").arg(blk).arg(size).toStdString());
        const QString name = QStringLiteral("f%1_%2.bin").arg(blk).arg(size);
        const QByteArray data = put(name, size, quint32(size + blk));
        const QString out = m_tmp.path() + "/" + name;
        // curl takes an OACK's "tsize 0" as nothing to fetch and ends with an error whatever the
        // server; empty files go without options (the option path is shown by atftp below).
        const QStringList opts = size == 0 ? QStringList{"--tftp-no-options"}
                                           : QStringList{"--tftp-blksize", QString::number(blk)};
        const ToolRun r = runTool("curl", QStringList{"-sS", "-o", out, url(name)} + opts);
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
        EXPECT_EQ(readAll(out), data);
        ++transfers;
        ASSERT_TRUE(awaitDone(transfers));
        const Recorder::Done& d = m_rec.done.last();
        EXPECT_EQ(d.name, name);
        EXPECT_TRUE(d.ok) << d.error.toStdString();
        EXPECT_EQ(d.bytes, size);
    };
    for (const int blk : {512, 1468, 8192, 65464}) {
        QList<int> sizes{0, 511, 512, 513, blk - 1, blk, blk + 1, 3 * blk};
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        for (const int size : sizes)
            fetch(blk, size);
    }
    // More than 65535 blocks: the block number rolls over to 0 and the file still arrives whole.
    fetch(8, 70000 * 8 + 3);

    EXPECT_EQ(m_rec.reads.size(), transfers);
    EXPECT_EQ(m_rec.reads.first().at(2), "octet");
    EXPECT_GT(m_rec.activity, 0);
    EXPECT_TRUE(m_rec.exceptions.isEmpty());
}

TEST_F(TftpServerTest, PlainAndOptionClientsGetTheSameBytes)
{
    requireTool("tftp");
    requireTool("atftp");
    start();
    const QByteArray data = put("image.bin", 5 * 512 + 77);
    const QString work = m_tmp.path();

    // tftp-hpa asks without options (plain RFC 1350): the data starts at once.
    const ToolRun plain = runTool("tftp", {"127.0.0.1", QString::number(m_server.port()), "-m", "binary", "-c", "get",
                                           "image.bin", work + "/plain.bin"});
    ASSERT_EQ(plain.exitCode, 0) << plain.output.toStdString();
    EXPECT_EQ(readAll(work + "/plain.bin"), data);

    // atftp with blksize and tsize: the OACK names the size of the file.
    const ToolRun opts = runTool("atftp", {"--option", "blksize 1468", "--option", "tsize", "--trace", "-g", "-r",
                                           "image.bin", "-l", work + "/opts.bin", "127.0.0.1",
                                           QString::number(m_server.port())});
    ASSERT_EQ(opts.exitCode, 0) << opts.output.toStdString();
    EXPECT_EQ(readAll(work + "/opts.bin"), data);
    EXPECT_TRUE(opts.output.contains("received OACK <tsize: " + QByteArray::number(data.size()) + ", blksize: 1468"))
        << opts.output.toStdString();

    // An empty file with options: the OACK says 0 and the one data block is empty.
    put("empty.bin", 0);
    const ToolRun empty = runTool("atftp", {"--option", "blksize 1468", "--option", "tsize", "--trace", "-g", "-r",
                                            "empty.bin", "-l", work + "/empty.bin", "127.0.0.1",
                                            QString::number(m_server.port())});
    ASSERT_EQ(empty.exitCode, 0) << empty.output.toStdString();
    EXPECT_TRUE(QFile::exists(work + "/empty.bin"));
    EXPECT_EQ(readAll(work + "/empty.bin"), QByteArray());
    EXPECT_TRUE(empty.output.contains("received OACK <tsize: 0,")) << empty.output.toStdString();

    ASSERT_TRUE(awaitDone(3));
    for (const auto& d : m_rec.done)
        EXPECT_TRUE(d.ok) << d.name.toStdString() << ": " << d.error.toStdString();
    EXPECT_EQ(m_rec.reads[0].at(2), "octet");
}

TEST_F(TftpServerTest, RefusalsReachRealClients)
{
    requireTool("curl");
    start();
    put("there.bin", 100);
    writeFile(m_tmp.path() + "/secret", "outside the folder");

    // curl exits 68 for "file not found" and 69 for "access violation".
    const struct {
        const char* what;
        QStringList args;
        int exit;
    } cases[] = {
        {"missing file", {url("absent.bin")}, 68},
        {"parent folder", {"--path-as-is", url("../secret")}, 68},
        {"backslash parent", {"--path-as-is", url("..%5Csecret")}, 68},
        {"dot dot", {"--path-as-is", url("there.bin/..")}, 69},
        {"upload", {"-T", m_tmp.path() + "/secret", url("upload.bin")}, 69},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = runTool("curl", QStringList{"-sS", "-o", m_tmp.path() + "/got"} + c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.output.toStdString();
        EXPECT_FALSE(readAll(m_tmp.path() + "/got").contains("outside"));
    }
    EXPECT_FALSE(QFile::exists(m_folder + "/upload.bin"));
    EXPECT_FALSE(QFile::exists(m_folder + "/secret"));
    ASSERT_TRUE(pollUntil([&] { return m_rec.writes.size() == 1; }, 5000));
    EXPECT_EQ(m_rec.writes[0].at(1), "upload.bin");

    // A path in the request still reaches the file of that name in the folder.
    const ToolRun nested = runTool("curl", {"-sS", "--path-as-is", "-o", m_tmp.path() + "/nested", url("a/b/there.bin")});
    EXPECT_EQ(nested.exitCode, 0) << nested.output.toStdString();
    EXPECT_EQ(readAll(m_tmp.path() + "/nested"), readAll(m_folder + "/there.bin"));
}

// Only the device is served. The device (127.0.0.1) is in the middle of its fetch when a second
// host (127.0.0.2) asks twice for the same file: that host gets error 2 and is reported once, and
// the device's fetch goes on to the last byte. Widened to any peer, the second host is served too.
TEST_F(TftpServerTest, OnlyTheDeviceIsServedUnlessWidened)
{
    requireTool("curl");
    start(/*timeoutMs=*/5000);
    const QByteArray data = put("fw.bin", 2 * 512 + 100, 9);
    UdpPeer device;
    device.send(m_server.port(), TftpPacket::readRequest("fw.bin"));
    UdpPeer::Got g = device.receive();
    ASSERT_EQ(g.packet.opcode, TftpPacket::Data);
    QByteArray got = g.packet.payload;

    const QString otherOut = m_tmp.path() + "/other.bin";
    for (int i = 0; i < 2; ++i) {
        // curl exits 69 for "access violation".
        const ToolRun other = runTool("curl", {"-sS", "--interface", "127.0.0.2", "-o", otherOut, url("fw.bin")});
        EXPECT_EQ(other.exitCode, 69) << other.output.toStdString();
    }
    EXPECT_TRUE(readAll(otherOut).isEmpty());
    UdpPeer raw(QHostAddress(QStringLiteral("127.0.0.2")));
    raw.send(m_server.port(), TftpPacket::readRequest("fw.bin"));
    const UdpPeer::Got refused = raw.receive();
    ASSERT_EQ(refused.packet.opcode, TftpPacket::Error);
    EXPECT_EQ(refused.packet.errorCode, TftpPacket::AccessViolation);

    for (quint16 b = 1; !g.packet.payload.isEmpty() && g.packet.payload.size() == 512; ++b) {
        device.send(g.from, TftpPacket::ack(b));
        g = device.receive();
        ASSERT_EQ(g.packet.opcode, TftpPacket::Data);
        got += g.packet.payload;
    }
    device.send(g.from, TftpPacket::ack(g.packet.block));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(awaitDone(1));
    EXPECT_TRUE(m_rec.done[0].ok) << m_rec.done[0].error.toStdString();
    ASSERT_EQ(m_rec.refused.size(), 1);  // one report for the host, however often it asks
    EXPECT_TRUE(m_rec.refused[0].at(0).startsWith("127.0.0.2:")) << m_rec.refused[0].at(0).toStdString();
    EXPECT_EQ(m_rec.refused[0].at(1), "fw.bin");
    ASSERT_EQ(m_rec.reads.size(), 1);  // the other host's requests are not read requests of the run
    EXPECT_TRUE(m_rec.reads[0].at(0).startsWith("127.0.0.1:"));

    m_server.setPeer(QHostAddress(QHostAddress::LocalHost), /*anyPeer=*/true);
    const ToolRun widened = runTool("curl", {"-sS", "--interface", "127.0.0.2", "-o", otherOut, url("fw.bin")});
    EXPECT_EQ(widened.exitCode, 0) << widened.output.toStdString();
    EXPECT_EQ(readAll(otherOut), data);
    const ToolRun again = runTool("curl", {"-sS", "-o", m_tmp.path() + "/device.bin", url("fw.bin")});
    EXPECT_EQ(again.exitCode, 0) << again.output.toStdString();
    EXPECT_EQ(readAll(m_tmp.path() + "/device.bin"), data);

    // No peer at all: nobody is served.
    m_server.setPeer(QHostAddress());
    UdpPeer nobody;
    nobody.send(m_server.port(), TftpPacket::readRequest("fw.bin"));
    EXPECT_EQ(nobody.receive().packet.errorCode, TftpPacket::AccessViolation);
}

// The server listens on the adapter's address toward the device, not on every address, and moves
// when a run's device is reached over another one.
TEST_F(TftpServerTest, ListensOnTheAddressTowardTheDevice)
{
    const QHostAddress local(QHostAddress::LocalHost);
    EXPECT_EQ(TftpServer::listenAddressToward(QHostAddress(QStringLiteral("127.2.3.4"))), local);  // lo's own address
    EXPECT_EQ(TftpServer::listenAddressToward(QHostAddress(QStringLiteral("127.2.3.4")), QHostAddress(QStringLiteral("127.0.0.5"))),
              QHostAddress(QStringLiteral("127.0.0.5")));
    EXPECT_EQ(TftpServer::listenAddressToward(QHostAddress()), QHostAddress(QHostAddress::AnyIPv4));

    start();
    put("f", 10);
    const quint16 port = m_server.port();
    EXPECT_EQ(m_server.address(), local);
    UdpPeer elsewhere;
    elsewhere.send(port, TftpPacket::readRequest("f"), QHostAddress(QStringLiteral("127.0.0.3")));
    EXPECT_FALSE(elsewhere.receive(300).any);

    // Same address and port: the socket stays, the new peer counts from the next request.
    TftpServer::Options o;
    o.address = local;
    o.port = port;
    o.peer = QHostAddress(QStringLiteral("127.0.0.2"));
    QString error;
    ASSERT_TRUE(m_server.serve(o, &error)) << error.toStdString();
    EXPECT_EQ(m_server.port(), port);
    UdpPeer first;
    first.send(port, TftpPacket::readRequest("f"));
    EXPECT_EQ(first.receive().packet.errorCode, TftpPacket::AccessViolation);
    UdpPeer second(QHostAddress(QStringLiteral("127.0.0.2")));
    second.send(port, TftpPacket::readRequest("f"));
    UdpPeer::Got g = second.receive();
    ASSERT_EQ(g.packet.opcode, TftpPacket::Data);
    second.send(g.from, TftpPacket::ack(1));

    // Another address: the server moves there.
    o.address = QHostAddress(QStringLiteral("127.0.0.3"));
    o.port = 0;
    ASSERT_TRUE(m_server.serve(o, &error)) << error.toStdString();
    EXPECT_EQ(m_server.address(), o.address);
    UdpPeer moved(QHostAddress(QStringLiteral("127.0.0.2")));
    moved.send(m_server.port(), TftpPacket::readRequest("f"), o.address);
    g = moved.receive();
    ASSERT_EQ(g.packet.opcode, TftpPacket::Data);
    moved.send(g.from, TftpPacket::ack(1));
}

TEST_F(TftpServerTest, FourClientsAtOnce)
{
    requireTool("curl");
    start();
    std::vector<std::unique_ptr<QProcess>> clients;
    QList<QByteArray> data;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("part%1.bin").arg(i);
        data.append(put(name, 300000 + i * 1001, quint32(i + 10)));
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start("curl", {"-sS", "--tftp-blksize", i % 2 ? "1468" : "512", "-o",
                          m_tmp.path() + "/" + name, url(name)});
        clients.push_back(std::move(p));
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->waitForFinished(60000));
        EXPECT_EQ(clients[i]->exitCode(), 0) << clients[i]->readAll().toStdString();
        EXPECT_EQ(readAll(m_tmp.path() + QStringLiteral("/part%1.bin").arg(i)), data[i]);
    }
    ASSERT_TRUE(awaitDone(4));
    for (const auto& d : m_rec.done)
        EXPECT_TRUE(d.ok) << d.name.toStdString() << ": " << d.error.toStdString();
}

// Options as the server answers them: what it accepts comes back in an OACK, the rest is left out;
// no accepted option means the first data block comes straight away.
TEST_F(TftpServerTest, OptionNegotiation)
{
    start();
    put("f", 3000);
    const struct {
        const char* what;
        TftpPacket::Options asked;
        TftpPacket::Options answered;  // empty: no OACK, block 1 comes
    } cases[] = {
        {"none", {}, {}},
        {"blksize too small is ignored", {{"blksize", "7"}}, {}},
        {"blksize smallest", {{"BLKSIZE", "8"}}, {{"blksize", "8"}}},
        {"blksize above the largest is cut", {{"blksize", "70000"}}, {{"blksize", "65464"}}},
        {"blksize not a number", {{"blksize", "big"}}, {}},
        {"timeout in range", {{"timeout", "3"}}, {{"timeout", "3"}}},
        {"timeout 0 ignored", {{"timeout", "0"}}, {}},
        {"timeout 256", {{"timeout", "256"}}, {}},
        {"tsize answered with the size", {{"tsize", "0"}}, {{"tsize", "3000"}}},
        {"unknown option ignored", {{"windowsize", "4"}, {"tsize", "0"}}, {{"tsize", "3000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdpPeer peer;
        peer.send(m_server.port(), TftpPacket::readRequest("f", "octet", c.asked));
        const UdpPeer::Got g = peer.receive();
        ASSERT_TRUE(g.any);
        if (c.answered.isEmpty()) {
            EXPECT_EQ(g.packet.opcode, TftpPacket::Data);
            EXPECT_EQ(g.packet.block, 1);
            EXPECT_EQ(g.packet.payload.size(), 512);
        } else {
            EXPECT_EQ(g.packet.opcode, TftpPacket::OptionAck);
            EXPECT_EQ(g.packet.options, c.answered);
        }
        // End the transfer so it does not linger.
        peer.send(g.from, TftpPacket::error(0, "done"));
    }
    // After an OACK for blksize 8 the blocks carry 8 bytes.
    UdpPeer peer;
    peer.send(m_server.port(), TftpPacket::readRequest("f", "octet", {{"blksize", "8"}}));
    const UdpPeer::Got oack = peer.receive();
    ASSERT_EQ(oack.packet.opcode, TftpPacket::OptionAck);
    peer.send(oack.from, TftpPacket::ack(0));
    const UdpPeer::Got first = peer.receive();
    EXPECT_EQ(first.packet.block, 1);
    EXPECT_EQ(first.packet.payload, readAll(m_folder + "/f").left(8));
    peer.send(first.from, TftpPacket::error(0, "done"));
}

// Requests the server must refuse, each with the error code a client sees.
TEST_F(TftpServerTest, RefusedNames)
{
    start();
    put("ok.bin", 10);
    put("other.bin", 10);
    ASSERT_EQ(::symlink((m_folder + "/ok.bin").toLocal8Bit().constData(), (m_folder + "/link.bin").toLocal8Bit().constData()), 0);
    writeFile(m_tmp.path() + "/outside.bin", "x");
    ASSERT_EQ(::symlink((m_tmp.path() + "/outside.bin").toLocal8Bit().constData(),
                        (m_folder + "/out.bin").toLocal8Bit().constData()), 0);
    ASSERT_TRUE(QDir().mkpath(m_folder + "/sub"));
    ASSERT_EQ(::mkfifo((m_folder + "/pipe").toLocal8Bit().constData(), 0600), 0);

    const struct {
        const char* name;
        quint16 code;
    } cases[] = {
        {"", 2}, {".", 2}, {"..", 2}, {"x/..", 2}, {"x\\.", 2}, {"/", 2}, {"\\", 2},
        {"link.bin", 2}, {"out.bin", 2}, {"sub", 2}, {"pipe", 2},
        {"missing.bin", 1}, {"../outside.bin", 1}, {"..\\..\\outside.bin", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpPeer peer;
        peer.send(m_server.port(), TftpPacket::readRequest(c.name));
        const UdpPeer::Got g = peer.receive();
        ASSERT_EQ(g.packet.opcode, TftpPacket::Error);
        EXPECT_EQ(g.packet.errorCode, c.code) << g.packet.errorMessage.toStdString();
    }

    // Only the current run's files, and nothing without a folder.
    m_server.setFolder(m_folder, {"ok.bin"});
    const struct {
        const char* name;
        TftpPacket::Opcode op;
        quint16 code;
    } listed[] = {{"ok.bin", TftpPacket::Data, 0}, {"other.bin", TftpPacket::Error, 1}};
    for (const auto& c : listed) {
        SCOPED_TRACE(c.name);
        UdpPeer peer;
        peer.send(m_server.port(), TftpPacket::readRequest(c.name));
        const UdpPeer::Got g = peer.receive();
        EXPECT_EQ(g.packet.opcode, c.op);
        EXPECT_EQ(g.packet.errorCode, c.code);
        if (g.packet.opcode == TftpPacket::Data)
            peer.send(g.from, TftpPacket::ack(1));
    }
    m_server.setFolder({});
    UdpPeer peer;
    peer.send(m_server.port(), TftpPacket::readRequest("ok.bin"));
    const UdpPeer::Got g = peer.receive();
    EXPECT_EQ(g.packet.opcode, TftpPacket::Error);
    EXPECT_EQ(g.packet.errorCode, 2);

    // Malformed requests and other packets to the server's port.
    const struct {
        const char* what;
        QByteArray datagram;
        quint16 code;
    } odd[] = {
        {"write", TftpPacket::request(TftpPacket::WriteRequest, "ok.bin", "octet"), 2},
        {"unterminated", QByteArray("\0\1ok.bin", 8), 4},
        {"ack to the server port", TftpPacket::ack(1), 4},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.what);
        UdpPeer p;
        p.send(m_server.port(), c.datagram);
        const UdpPeer::Got r = p.receive();
        EXPECT_EQ(r.packet.opcode, TftpPacket::Error);
        EXPECT_EQ(r.packet.errorCode, c.code);
    }
    EXPECT_EQ(readAll(m_folder + "/ok.bin").size(), 10);  // the write request changed nothing
}

// The transfer socket's behaviour: duplicates, strangers and a peer that goes quiet.
TEST_F(TftpServerTest, RepeatedAckSendsNoDuplicateAndStrangersGetError5)
{
    start(/*timeoutMs=*/5000);
    const QByteArray data = put("f", 3 * 512 + 10);
    UdpPeer peer;
    peer.send(m_server.port(), TftpPacket::readRequest("f"));
    UdpPeer::Got g = peer.receive();
    ASSERT_EQ(g.packet.opcode, TftpPacket::Data);
    const quint16 tid = g.from;
    EXPECT_NE(tid, m_server.port());  // a transfer port of its own

    // A stranger on the transfer port gets error 5; the transfer goes on.
    UdpPeer stranger;
    stranger.send(tid, TftpPacket::ack(1));
    const UdpPeer::Got s = stranger.receive();
    EXPECT_EQ(s.packet.opcode, TftpPacket::Error);
    EXPECT_EQ(s.packet.errorCode, TftpPacket::UnknownTransferId);

    peer.send(tid, TftpPacket::ack(1));
    g = peer.receive();
    ASSERT_EQ(g.packet.block, 2);
    // The same ACK again (as if the client's own timer had fired): no block is sent for it.
    peer.send(tid, TftpPacket::ack(1));
    peer.send(tid, TftpPacket::ack(1));
    EXPECT_FALSE(peer.receive(400).any);

    QByteArray got = data.left(512) + g.packet.payload;
    for (quint16 b = 2; b <= 3; ++b) {
        peer.send(tid, TftpPacket::ack(b));
        g = peer.receive();
        ASSERT_EQ(g.packet.block, b + 1);
        got += g.packet.payload;
    }
    peer.send(tid, TftpPacket::ack(4));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(awaitDone(1));
    EXPECT_TRUE(m_rec.done[0].ok);
    EXPECT_EQ(m_rec.done[0].bytes, data.size());
    EXPECT_FALSE(peer.receive(200).any);  // nothing after the last ACK
}

TEST_F(TftpServerTest, RetransmissionStopsAfterTheBound)
{
    start(/*timeoutMs=*/100, /*retries=*/3);
    put("f", 2000);
    UdpPeer peer;
    peer.send(m_server.port(), TftpPacket::readRequest("f"));
    int blocks = 0;
    UdpPeer::Got g;
    for (int i = 0; i < 10; ++i) {
        g = peer.receive(2000);
        if (!g.any || g.packet.opcode != TftpPacket::Data)
            break;
        EXPECT_EQ(g.packet.block, 1);
        ++blocks;
    }
    EXPECT_EQ(blocks, 1 + 3);
    ASSERT_TRUE(g.any);
    EXPECT_EQ(g.packet.opcode, TftpPacket::Error);
    EXPECT_FALSE(peer.receive(400).any);
    ASSERT_TRUE(awaitDone(1));
    EXPECT_FALSE(m_rec.done[0].ok);
    EXPECT_EQ(m_rec.done[0].bytes, 0);
    EXPECT_FALSE(m_rec.done[0].error.isEmpty());
}

TEST_F(TftpServerTest, StartReportsAPortInUseAndStopEndsTransfers)
{
    start();
    TftpServer second;
    TftpServer::Options o;
    o.address = QHostAddress::LocalHost;
    o.port = m_server.port();
    QString error;
    EXPECT_FALSE(second.start(o, &error));
    EXPECT_TRUE(error.contains(QString::number(o.port)) && error.contains("TftpPort")) << error.toStdString();

    // A transfer still waiting for its ACK ends reported as failed when the server stops.
    put("f", 600);
    UdpPeer peer;
    peer.send(m_server.port(), TftpPacket::readRequest("f"));
    ASSERT_EQ(peer.receive().packet.opcode, TftpPacket::Data);
    m_server.stop();
    ASSERT_TRUE(awaitDone(1));
    EXPECT_FALSE(m_rec.done[0].ok);
    EXPECT_FALSE(m_server.isRunning());
}

// Binding port 69 needs CAP_NET_BIND_SERVICE. Without it the error names the privilege and the ways
// out; as root the case runs again in a child without the capability (capsh).
TEST(TftpServerPrivilege, LowPortWithoutThePrivilegeSaysWhatToDo)
{
    TftpServer server;
    TftpServer::Options o;
    o.address = QHostAddress::LocalHost;
    o.port = 69;
    QString error;
    const bool started = server.start(o, &error);
    server.stop();
    if (!started && error.contains("CAP_NET_BIND_SERVICE")) {
        EXPECT_TRUE(error.contains("setcap cap_net_bind_service+ep")) << error.toStdString();
        EXPECT_TRUE(error.contains("\"TftpPort\"") && error.contains("\"NIMBO_CI_SET\"")) << error.toStdString();
        EXPECT_TRUE(error.contains("root")) << error.toStdString();
        return;
    }
    if (qEnvironmentVariableIsSet("QVT_TFTP_PRIVILEGE_CHILD")) {
        ADD_FAILURE() << "port 69 did not fail for want of the privilege: " << error.toStdString();
        return;
    }
    const QString capsh = QStandardPaths::findExecutable("capsh", {"/usr/sbin", "/sbin", "/usr/bin"});
    if (::geteuid() != 0 || capsh.isEmpty())
        GTEST_SKIP() << "this process may bind port 69 and cannot drop the privilege (needs root and capsh)";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QVT_TFTP_PRIVILEGE_CHILD", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(capsh, {"--drop=cap_net_bind_service", "--", "-c", "exec \"$0\" \"$@\"",
                        QCoreApplication::applicationFilePath(),
                        "--gtest_filter=TftpServerPrivilege.LowPortWithoutThePrivilegeSaysWhatToDo"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
