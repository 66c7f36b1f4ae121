// The device simulator itself, seen from the host side of a real pseudo-terminal: line rate,
// faults, hang-up and return, flash, models and the program.

#include "DevSimThread.h"
#include "DeviceModel.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Answers every byte with itself and notes when each call brought how many bytes.
class TimedEchoModel : public DeviceModel {
public:
    using DeviceModel::DeviceModel;
    void received(const QByteArray& bytes) override
    {
        arrivals.push_back({monotonicNs(), int(bytes.size())});
        send(bytes);
    }
    std::vector<std::pair<qint64, int>> arrivals;
};
QVT_DEVSIM_MODEL("test-timed-echo", "echo that notes arrival times", [](DevSim* s) -> DeviceModel* { return new TimedEchoModel(s); });

// How a stream of characters kept to the line's schedule, from (time, count) arrivals, when the
// first character was due `firstDueNs` and each further one a frame later.
struct Pacing {
    double endOverWire = 0;    // when the last character came over when it was due (from the start)
    double maxAheadFrames = 0; // how far one character came before its time, in frames (0: never)
    double medianLateFrames = 0;
    double together = 0;       // share of characters that came in the same instant as the one before
};

Pacing pacingOf(const std::vector<std::pair<qint64, int>>& arrivals, qint64 startNs, qint64 firstDueNs, qint64 frameNs)
{
    std::vector<qint64> at;
    for (const auto& [t, n] : arrivals)
        at.insert(at.end(), size_t(n), t);
    Pacing p;
    if (at.size() < 2)
        return p;
    int together = 0;
    std::vector<double> late;
    for (size_t i = 0; i < at.size(); ++i) {
        const double due = double(firstDueNs + qint64(i) * frameNs);
        late.push_back((double(at[i]) - due) / double(frameNs));
        p.maxAheadFrames = std::max(p.maxAheadFrames, -late.back());
        if (i > 0)
            together += at[i] - at[i - 1] < frameNs / 4 ? 1 : 0;
    }
    std::nth_element(late.begin(), late.begin() + late.size() / 2, late.end());
    p.medianLateFrames = late[late.size() / 2];
    p.endOverWire = double(at.back() - startNs) / double(firstDueNs + qint64(at.size() - 1) * frameNs - startNs);
    p.together = double(together) / double(at.size() - 1);
    return p;
}

// Answers every byte with itself and notes why it was started.
// Also notes the time between the first and the last byte it got ("rxSpanMs").
class EchoModel : public DeviceModel {
public:
    using DeviceModel::DeviceModel;
    void start(const QString& reason) override { sim()->setConfigValue(QStringLiteral("startedWith"), reason); }
    void received(const QByteArray& bytes) override
    {
        if (!m_clock.isValid())
            m_clock.start();
        sim()->setConfigValue(QStringLiteral("rxSpanMs"), QString::number(m_clock.elapsed()));
        send(bytes);
    }

private:
    QElapsedTimer m_clock;
};
QVT_DEVSIM_MODEL("test-echo", "echo for the simulator's own tests", [](DevSim* s) -> DeviceModel* { return new EchoModel(s); });

DevSim::Options echoOptions(int baud = 0)
{
    DevSim::Options o;
    o.model = QStringLiteral("test-echo");
    o.baudRate = baud;
    return o;
}

struct Host {
    QSerialPort port;
    QByteArray got;
    explicit Host(const QString& path, int baud = 9600)
    {
        port.setPortName(path);
        port.setBaudRate(baud);
        QObject::connect(&port, &QSerialPort::readyRead, [this] { got += port.readAll(); });
    }
    bool open() { return port.open(QIODevice::ReadWrite); }
    bool waitFor(int size, int ms)
    {
        return pollUntil([&] { return got.size() >= size; }, ms);
    }
};

// The host's end of a simulated line as a raw terminal at `speed`, and `size` letters written to
// it (the time they were written in `written`); invalid when either failed.
UniqueFd rawHostWriting(const QString& path, speed_t speed, const QByteArray& text, qint64* written)
{
    UniqueFd host(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!host.valid() || tcgetattr(host.get(), &t) != 0)
        return {};
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    if (tcsetattr(host.get(), TCSANOW, &t) != 0)
        return {};
    *written = monotonicNs();
    if (::write(host.get(), text.constData(), size_t(text.size())) != ssize_t(text.size()))
        return {};
    return host;
}

// Reads from `fd` until `size` characters came (each read bounded by poll: an empty result when
// the line stopped); each read's time and size go to `reads`.
QByteArray readAll(int fd, int size, std::vector<std::pair<qint64, int>>* reads)
{
    QByteArray got;
    while (got.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        char buf[4096];
        const ssize_t n = ::poll(&pfd, 1, 3000) == 1 ? ::read(fd, buf, sizeof buf) : -1;
        if (n <= 0) {
            ADD_FAILURE() << "the line stopped after " << got.size() << " characters";
            return got;
        }
        reads->push_back({monotonicNs(), int(n)});
        got.append(buf, int(n));
    }
    return got;
}

QByteArray letters(int size, char first)
{
    QByteArray text(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        text[i] = char(first + i % 26);
    return text;
}

} // namespace

TEST(DevSimLine, BytesTakeTheirTimeOnTheLineBothWays)
{
    DevSimThread dev(echoOptions(9600));
    ASSERT_TRUE(dev.start());
    Host host(dev.portPath());
    ASSERT_TRUE(host.open());

    // 96 characters of 10 bits at 9600 baud: 100 ms on the line each way.
    const QByteArray text = QByteArray("0123456789ABCDEF").repeated(6);
    QElapsedTimer t;
    t.start();
    host.port.write(text); // reaches the terminal at once
    ASSERT_TRUE(host.waitFor(text.size(), 3000));
    // The device saw the first byte about 1 ms after the write and the last about 100 ms after.
    EXPECT_GE(dev.call([](DevSim& s) { return s.configValue(QStringLiteral("rxSpanMs")).toInt(); }), 95);
    EXPECT_GE(t.elapsed(), 100); // full duplex: the echo runs beside the input, one character behind
    EXPECT_EQ(host.got, text);
    EXPECT_EQ(dev.receivedBytes(), text);
    EXPECT_EQ(dev.sentBytes(), text);
}

// A paced line releases each character at the end of its own frame, both ways: the model gets
// them one at a time, 10 bit times apart, and the host gets the echo at the same pace. The bounds
// leave room for a loaded machine (a late wake-up may bring two characters at once, the end may
// come late) but not for characters handed over in bunches per timer tick, ahead of the line or
// at a rate that is off.
TEST(DevSimLine, EachCharacterIsReleasedAtItsOwnTimeBothWays)
{
    constexpr int kBaud = 57600;
    constexpr int kChars = 4000;
    constexpr qint64 kFrameNs = 10 * 1000000000LL / kBaud;
    DevSim::Options o;
    o.model = QStringLiteral("test-timed-echo");
    o.baudRate = kBaud;
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());

    const QByteArray text = letters(kChars, 'A');
    qint64 written = 0;
    const UniqueFd host = rawHostWriting(dev.portPath(), B57600, text, &written);
    ASSERT_TRUE(host.valid());

    // The echo as the host reads it; each read blocks until something came (bounded by poll).
    std::vector<std::pair<qint64, int>> hostArrivals;
    const QByteArray echo = readAll(host.get(), kChars, &hostArrivals);
    ASSERT_EQ(echo, text);
    EXPECT_EQ(dev.receivedBytes(), text);

    const auto deviceArrivals = dev.call([](DevSim& s) { return static_cast<TimedEchoModel*>(s.model())->arrivals; });
    // The device gets character i at the end of its frame after the write; the host gets its echo
    // one frame later.
    const struct {
        const char* name;
        const std::vector<std::pair<qint64, int>>& arrivals;
        qint64 firstDue;
    } directions[] = {{"to the device", deviceArrivals, written + kFrameNs}, {"to the host", hostArrivals, written + 2 * kFrameNs}};
    for (const auto& d : directions) {
        SCOPED_TRACE(d.name);
        const Pacing p = pacingOf(d.arrivals, written, d.firstDue, kFrameNs);
        std::printf("pacing %s: end/wire %.4f, at most %.2f frames ahead, median %.2f frames late, %.1f %% together\n", d.name,
                    p.endOverWire, p.maxAheadFrames, p.medianLateFrames, 100 * p.together);
        EXPECT_GE(p.endOverWire, 0.99);
        // Late only as far as a loaded machine makes it: the kernel hands pty bytes on from a worker
        // that waits for a CPU like everything else (1.17 seen on two cores under a full build),
        // while a line paced at the wrong rate would be off by a factor.
        EXPECT_LE(p.endOverWire, 1.5);
        EXPECT_LE(p.maxAheadFrames, 0.5);
    }
    // One character at a time: a receiver woken late takes two at once now and then, but not most
    // (a line released on a millisecond tick hands over five or six at a time at this rate).
    EXPECT_LT(pacingOf(deviceArrivals, written, written + kFrameNs, kFrameNs).together, 0.6);
    // The model got every character by itself.
    EXPECT_TRUE(std::all_of(deviceArrivals.begin(), deviceArrivals.end(), [](const auto& a) { return a.second == 1; }));
}

// With a receive FIFO in front of the host, what the device sends reaches the host's terminal in
// groups of the FIFO's trigger level, the rest once the line has been quiet: the reads take whole
// groups (a simulator that wakes more than four character times late sees a quiet line and hands
// on a short group now and then), nothing arrives ahead of the line, and nothing is lost.
TEST(DevSimLine, HostFifoHandsOnInGroups)
{
    constexpr int kBaud = 9600;
    constexpr int kChars = 420;
    constexpr int kFifo = 14;
    constexpr qint64 kFrameNs = 10 * 1000000000LL / kBaud;
    DevSim::Options o;
    o.model = QStringLiteral("test-timed-echo");
    o.baudRate = kBaud;
    o.hostFifo = kFifo;
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    const QByteArray text = letters(kChars, 'a');
    qint64 written = 0;
    const UniqueFd host = rawHostWriting(dev.portPath(), B9600, text, &written);
    ASSERT_TRUE(host.valid());
    std::vector<std::pair<qint64, int>> reads;
    const QByteArray echo = readAll(host.get(), kChars, &reads);
    const qint64 ended = monotonicNs();
    EXPECT_EQ(echo, text);
    EXPECT_GE(ended - written, (kChars + 1) * kFrameNs) << "ahead of the line";
    QStringList shortReads;
    for (size_t i = 0; i + 1 < reads.size(); ++i)
        if (reads[i].second % kFifo != 0)
            shortReads << QStringLiteral("%1: %2").arg(i).arg(reads[i].second);
    EXPECT_LE(shortReads.size(), 3) << shortReads.join(QLatin1String(", ")).toStdString();
    EXPECT_LE(reads.size(), size_t(kChars / kFifo + 3)) << "per character, not in groups";
}

TEST(DevSimLine, TheLineFollowsTheHostsRate)
{
    DevSimThread dev(echoOptions());
    ASSERT_TRUE(dev.start());
    Host host(dev.portPath(), 115200);
    ASSERT_TRUE(host.open());
    EXPECT_EQ(dev.call([](DevSim& s) { return s.lineRate(); }), 115200);
    host.port.setBaudRate(19200);
    EXPECT_EQ(dev.call([](DevSim& s) { return s.lineRate(); }), 19200);
    // A device listening at another rate hears garbage.
    dev.call([](DevSim& s) { s.setDeviceBaudRate(115200); });
    host.port.write("U");
    ASSERT_TRUE(host.waitFor(1, 2000));
    EXPECT_NE(dev.receivedBytes(), QByteArray("U"));
    EXPECT_NE(host.got, QByteArray("U"));
}

TEST(DevSimFaults, DropCorruptAndDelayTheNthByte)
{
    struct Case {
        DevSim::Direction dir;
        DevSim::FaultKind kind;
        int nth;
        const char* deviceSees;
        const char* hostGets;
    };
    const Case cases[] = {
        {DevSim::ToDevice, DevSim::Drop, 3, "abdef", "abdef"},
        {DevSim::ToHost, DevSim::Drop, 1, "abcdef", "bcdef"},
        {DevSim::ToDevice, DevSim::Corrupt, 2, "aBcdef", "aBcdef"},
        {DevSim::ToHost, DevSim::Corrupt, 6, "abcdef", "abcdeF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deviceSees) + " / " + c.hostGets);
        DevSimThread dev(echoOptions());
        ASSERT_TRUE(dev.start());
        Host host(dev.portPath());
        ASSERT_TRUE(host.open());
        dev.call([&](DevSim& s) { s.addFault(c.dir, c.kind, c.nth, 0, 0x20); });
        host.port.write("abcdef");
        const int want = int(qstrlen(c.hostGets));
        ASSERT_TRUE(host.waitFor(want, 2000));
        pollUntil([] { return false; }, 50); // nothing more may come
        EXPECT_EQ(dev.receivedBytes(), QByteArray(c.deviceSees));
        EXPECT_EQ(host.got, QByteArray(c.hostGets));
    }

    // A delay holds the line before the byte; the order stays.
    DevSimThread dev(echoOptions());
    ASSERT_TRUE(dev.start());
    Host host(dev.portPath());
    ASSERT_TRUE(host.open());
    dev.call([](DevSim& s) { s.addFault(DevSim::ToHost, DevSim::Delay, 2, 300); });
    QElapsedTimer t;
    t.start();
    host.port.write("xyz");
    ASSERT_TRUE(host.waitFor(1, 1000));
    EXPECT_LT(t.elapsed(), 200);
    ASSERT_TRUE(host.waitFor(3, 2000));
    EXPECT_GE(t.elapsed(), 300);
    EXPECT_EQ(host.got, QByteArray("xyz"));
}

// The faults that begin at a byte and last: the echo device hears the host's "abcdef" with the
// fault from its 4th byte on.
TEST(DevSimFaults, HangUpSilenceAndNoiseStartAtTheirByte)
{
    struct Case {
        DevSim::FaultKind kind;
        const char* deviceSees;
        int hostGets;    // bytes that reach the host (at most, when the line goes)
        bool lineStays;
    };
    const Case cases[] = {
        {DevSim::Silent, "abc", 3, true},
        {DevSim::Garbage, "abcdef", 6, true},
        {DevSim::HangUp, "abc", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        DevSimThread dev(echoOptions());
        ASSERT_TRUE(dev.start());
        Host host(dev.portPath());
        QObject::connect(&host.port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError e) {
            // What had arrived is kept; closing a port that is gone reports an error again: close
            // once only.
            if (e != QSerialPort::NoError && host.port.isOpen()) {
                host.got += host.port.readAll();
                host.port.close();
            }
        });
        ASSERT_TRUE(host.open());
        dev.call([&](DevSim& s) { s.addFault(DevSim::ToDevice, c.kind, 4, -1); });
        host.port.write("abcdef");
        if (c.lineStays) {
            ASSERT_TRUE(host.waitFor(c.hostGets, 2000));
        } else {
            // The echo of "abc" leaves before the line goes; whether the host still reads all of it
            // before its end of the line is gone depends on how soon it is scheduled.
            ASSERT_TRUE(pollUntil([&] { return !dev.call([](DevSim& s) { return s.lineUp(); }); }, 2000));
        }
        pollUntil([] { return false; }, 200); // nothing more may come
        EXPECT_EQ(dev.receivedBytes(), QByteArray(c.deviceSees));
        if (c.lineStays)
            ASSERT_EQ(host.got.size(), c.hostGets);
        else
            ASSERT_LE(host.got.size(), c.hostGets);
        EXPECT_EQ(host.got.left(3), QByteArray("abc").left(host.got.size()));
        if (c.kind == DevSim::Garbage) {
            EXPECT_NE(host.got.mid(3), QByteArray("def"));
        }
        EXPECT_EQ(dev.call([](DevSim& s) { return s.lineUp(); }), c.lineStays);
        EXPECT_EQ(QFileInfo::exists(dev.portPath()), c.lineStays);
        // Cleared, the device answers again (a hung-up port first comes back).
        host.port.close();
        dev.call([](DevSim& s) {
            s.clearFaults();
            s.comeBack();
        });
        Host again(dev.portPath());
        ASSERT_TRUE(again.open());
        again.port.write("xy");
        ASSERT_TRUE(again.waitFor(2, 2000));
        EXPECT_EQ(again.got, QByteArray("xy"));
    }
}

TEST(DevSimFaults, AStallHoldsEverythingAndLosesNothing)
{
    DevSimThread dev(echoOptions());
    ASSERT_TRUE(dev.start());
    Host host(dev.portPath());
    ASSERT_TRUE(host.open());
    dev.call([](DevSim& s) { s.stall(400); });
    QElapsedTimer t;
    t.start();
    host.port.write("12345");
    ASSERT_TRUE(host.waitFor(5, 3000));
    EXPECT_GE(t.elapsed(), 390);
    EXPECT_EQ(host.got, QByteArray("12345"));
}

TEST(DevSimFaults, HangUpRemovesThePortAndComeBackReusesItsPath)
{
    DevSimThread dev(echoOptions());
    ASSERT_TRUE(dev.start());
    const QString path = dev.portPath();
    const QString firstSlave = dev.call([](DevSim& s) { return s.slavePath(); });
    EXPECT_EQ(QFileInfo(path).symLinkTarget(), firstSlave);
    {
        Host host(path);
        ASSERT_TRUE(host.open());
        bool failed = false;
        QObject::connect(&host.port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError e) {
            if (e != QSerialPort::NoError) {
                failed = true;
                host.port.close(); // a hung-up terminal reports errors until closed
            }
        });
        dev.hangUp();
        EXPECT_TRUE(pollUntil([&] { return failed; }, 2000));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(dev.call([](DevSim& s) { return s.lineUp(); }));

    ASSERT_TRUE(dev.comeBack());
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    Host again(path);
    ASSERT_TRUE(again.open());
    again.port.write("hi");
    ASSERT_TRUE(again.waitFor(2, 2000));
    EXPECT_EQ(again.got, QByteArray("hi"));

    // Back by itself after a time.
    dev.hangUp(300);
    again.port.close();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(pollUntil([&] { return QFileInfo::exists(path); }, 2000));
}

TEST(DevSimFaults, NoDescriptorOutlivesItsLine)
{
    const auto openFds = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size(); };
    const auto before = openFds();
    {
        DevSim sim(echoOptions());
        ASSERT_TRUE(sim.start());
        for (int i = 0; i < 20; ++i) {
            sim.hangUp();
            ASSERT_TRUE(sim.comeBack());
        }
    }
    EXPECT_EQ(openFds(), before);

    // A device that opens but is no terminal: the start fails and closes what it opened.
    QTemporaryDir dir;
    const QString notATerminal = dir.filePath(QStringLiteral("plain"));
    writeFile(notATerminal, "x");
    DevSim::Options o = echoOptions();
    o.device = notATerminal;
    DevSim sim(o);
    QString error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot set up ")));
    EXPECT_FALSE(sim.lineUp());
    EXPECT_EQ(openFds(), before);
}

TEST(DevSimDevice, FlashIsKeptAcrossModelsAndDumped)
{
    QTemporaryDir dir;
    const QString initial = dir.filePath(QStringLiteral("in.bin"));
    writeFile(initial, QByteArray("\x01\x02\x03", 3));
    DevSim::Options o;
    o.model = QStringLiteral("gateway");
    o.flashFile = initial;
    o.config = {{QStringLiteral("bootloader"), QStringLiteral("test-echo")}, {QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")},
                {QStringLiteral("hardwareRevision"), QStringLiteral("3")}};
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    EXPECT_EQ(dev.flash(), QByteArray("\x01\x02\x03", 3));
    dev.call([](DevSim& s) {
        s.resizeFlash(8);
        s.flash()[4] = 'Q';
    });
    EXPECT_EQ(dev.flash(), QByteArray("\x01\x02\x03\xff" "Q\xff\xff\xff", 8));

    Host host(dev.portPath());
    ASSERT_TRUE(host.open());
    host.port.write("\x15");
    ASSERT_TRUE(host.waitFor(16, 2000));
    EXPECT_EQ(host.got, QByteArray("ZV1A2B HWREV=3\r\n"));

    // "download(J/N)?": N stays, J hands over to the configured bootloader.
    host.got.clear();
    host.port.write("\x06N\x14");
    ASSERT_TRUE(host.waitFor(16, 2000));
    EXPECT_EQ(host.got, QByteArray("download(J/N)?OK"));
    host.got.clear();
    host.port.write("\x01");
    ASSERT_TRUE(host.waitFor(14, 2000));
    host.port.write("J");
    ASSERT_TRUE(pollUntil([&] { return dev.modelName() == QLatin1String("test-echo"); }, 2000));
    EXPECT_EQ(dev.call([](DevSim& s) { return s.configValue(QStringLiteral("startedWith")); }), QStringLiteral("J"));
    host.got.clear();
    host.port.write("\x14");
    ASSERT_TRUE(host.waitFor(1, 2000));
    EXPECT_EQ(host.got, QByteArray("\x14")); // the echo model answers now

    const QString out = dir.filePath(QStringLiteral("out.bin"));
    EXPECT_TRUE(dev.call([&](DevSim& s) { return s.dumpFlash(out); }));
    EXPECT_EQ(readAll(out), dev.flash());
}

TEST(DevSimProgram, HelpAndAPortThatAnswers)
{
    QProcess help;
    help.start(QStringLiteral(QVT_DEVSIM_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_EQ(help.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(help.readAllStandardOutput());
    EXPECT_TRUE(text.contains(QStringLiteral("--model"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("hangup")));

    QProcess list;
    list.start(QStringLiteral(QVT_DEVSIM_PROGRAM), {QStringLiteral("--list-models")});
    ASSERT_TRUE(list.waitForFinished(10000));
    EXPECT_TRUE(list.readAllStandardOutput().contains("gateway"));

    QProcess sim;
    sim.start(QStringLiteral(QVT_DEVSIM_PROGRAM), {QStringLiteral("--set"), QStringLiteral("deviceType=ZVQQ77")});
    ASSERT_TRUE(sim.waitForStarted(10000));
    ASSERT_TRUE(pollUntil([&] { return sim.canReadLine(); }, 10000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    ASSERT_TRUE(QFileInfo(path).isSymLink()) << path.toStdString();
    {
        Host host(path);
        ASSERT_TRUE(host.open());
        host.port.write("\x14\x15");
        ASSERT_TRUE(host.waitFor(10, 3000));
        EXPECT_EQ(host.got, QByteArray("OKZVQQ77\r\n"));
        sim.write("status\n");
        ASSERT_TRUE(pollUntil([&] { return sim.canReadLine(); }, 3000));
        EXPECT_TRUE(sim.readLine().contains("rx 2 bytes"));
    }
    sim.write("quit\n");
    ASSERT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_FALSE(QFileInfo(path).isSymLink());
}
