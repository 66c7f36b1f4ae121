// The blocking layer against the simulated master on a pseudo-terminal: what arrived in the
// master, the error code and its text, and how long each failure took.
#include "VelquinTestSupport.h"

#include "DevSimThread.h"

#include <velquin/HostFunctions.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;
using E = HOSTfunctions::Error;

namespace {
// Unpaced by default, so the simulated line does not slow the tests; only the firmware update
// below asks for pacing.
DevSim::Options master(bool paced = false)
{
    DevSim::Options o;
    o.model = QStringLiteral("asi-master");
    o.pace = paced;
    return o;
}
} // namespace

TEST(Blocking, RequestsWritesAndOutputsReachTheMaster)
{
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    HOSTfunctions host;
    ASSERT_EQ(host.open(dev.portPath(), 2000), E::Ok) << host.lastErrorText().toStdString();
    EXPECT_GE(host.pollDescriptor(), 0);

    std::uint64_t in = 0;
    // The simulated master reports a slave's own number as its input, hence 5 here and 7 in the
    // thread test further down.
    ASSERT_EQ(host.readSlaveData(K::KENNER_IDI, 5, in, 2000), E::Ok) << host.lastErrorText().toStdString();
    EXPECT_EQ(in, 5u);
    ASSERT_EQ(host.requestBlock(K::KENNER_VERS, 1, 32, 2000), E::Ok);
    QString version;
    host.GetDataString(K::KENNER_VERS, 1, version);
    EXPECT_EQ(version, QStringLiteral("Firmware V2.14"));

    dev.clearLogs();
    // One half of an output byte is refused until the other is known; then both go in one byte.
    EXPECT_EQ(host.setOutputs(0x25, 3, 2000), E::OutputsUnknown);
    EXPECT_TRUE(host.lastErrorText().contains(QStringLiteral("slave 5A"))) << host.lastErrorText().toStdString();
    EXPECT_TRUE(dev.receivedBytes().isEmpty());
    ASSERT_EQ(host.setOutputs(0x25, 3, 0xA, 2000), E::Ok) << host.lastErrorText().toStdString();
    ASSERT_EQ(host.setOutputs(0x05, 0x6, 2000), E::Ok) << "5B is known now";
    EXPECT_EQ(dev.receivedBytes().toHex(' '), QByteArray("55 04 05 00 3a bc 55 04 05 00 36 c0"));

    const std::uint8_t bytes[] = {0x12, 0x34};
    EXPECT_EQ(host.writeBlock(K::KENNER_PPIM, 4, bytes, 2000), E::Ok);
    // The third byte is the start and the fourth the count less one, so 04 01 stands for two bytes
    // from 4. The checksum is left out of the comparison.
    EXPECT_TRUE(dev.receivedBytes().contains(QByteArray::fromHex("551204011234")));

    // Refused before anything is sent.
    struct Case {
        std::function<E()> call;
        E code;
    };
    const std::uint8_t one = 1;
    const Case cases[] = {
        {[&] { return host.requestBlock(K::KENNER_ODI, 0, 1, 100); }, E::WrongDirection},
        {[&] { return host.requestBlock(K::KENNER_IDI, 200, 32, 100); }, E::OutOfRange},
        {[&] { return host.writeBlock(K::KENNER_IDI, 0, std::span(&one, 1), 100); }, E::WrongDirection},
        {[&] { return host.writeBlock(K::KENNER_ODI, 40, std::span(&one, 1), 100); }, E::OutOfRange},
        {[&] { return host.setOutputs(99, 1, 100); }, E::OutOfRange},
        {[&] { return host.setOutputs(3, 16, 0, 100); }, E::OutOfRange},
        {[&] { return host.readSlaveData(K::KENNER_IDI, 200, in, 100); }, E::OutOfRange},
        {[&] { return host.readSlaveData(K::KENNER_ODI, 3, in, 100); }, E::WrongDirection},
    };
    // Empties the log of the valid writes above, so that the check after the loop speaks for the
    // refused calls alone.
    dev.clearLogs();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.code) << host.lastErrorText().toStdString();
        // The returned code and the stored one must agree, as a caller may look at either.
        EXPECT_EQ(host.lastError(), c.code);
        EXPECT_FALSE(host.lastErrorText().isEmpty());
    }
    EXPECT_TRUE(dev.receivedBytes().isEmpty()) << dev.receivedBytes().toHex(' ').toStdString();
}

TEST(Blocking, FailuresComeAtOnceWithTheirReason)
{
    HOSTfunctions host;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(host.open(QStringLiteral("/dev/nonexistent-velquin"), 3000), E::PortNotFound);
    // Far below the 3000 ms allowed: a port that does not exist must not use up the time-out.
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(host.lastErrorText().contains(QStringLiteral("No such file or directory"))) << host.lastErrorText().toStdString();
    EXPECT_EQ(host.open(QStringLiteral("IP"), 3000), E::NoPort);
    std::uint64_t v = 0;
    // Neither failed open() has left a port behind, so a request is refused with the same code.
    EXPECT_EQ(host.readSlaveData(K::KENNER_IDI, 1, v, 100), E::NoPort);

    // A silent master: a time-out after the time given, without spinning.
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    ASSERT_EQ(host.open(dev.portPath(), 2000), E::Ok);
    t.restart();
    // std::clock() counts the processor time of the process, not elapsed time. A busy loop would
    // burn about 400 ms during the wait below, so the limit of 200 tells sleeping from spinning.
    const std::clock_t cpu0 = std::clock();
    EXPECT_EQ(host.requestBlock(5, 0, 1, 400), E::Timeout);   // the master ignores an identifier without a block
    const double cpuMs = double(std::clock() - cpu0) * 1000.0 / CLOCKS_PER_SEC;
    // 10 ms short of the 400 asked for, to allow for timer rounding.
    EXPECT_GE(t.elapsed(), 390);
    EXPECT_LT(cpuMs, 200.0) << "waiting costs no CPU";

    // The line goes away during a request.
    std::thread hang([&] {
        // The delay lets the request below get under way first. Its identifier is never answered,
        // so it is still waiting when the line drops, and the result must be PortLost well before
        // its 5000 ms are over.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        dev.hangUp();
    });
    t.restart();
    EXPECT_EQ(host.requestBlock(5, 0, 1, 5000), E::PortLost);
    hang.join();
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_TRUE(host.lastErrorText().contains(QStringLiteral("connection was lost"))) << host.lastErrorText().toStdString();
}

TEST(Blocking, UpdateFromATightLoopOnAPacedLine)
{
    DevSimThread dev(master(true));
    ASSERT_TRUE(dev.start());
    QTemporaryDir dir;
    const QByteArray image = randomImage(20, 3);
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        // The block ends the life of f, which flushes and closes the file before the update reads
        // it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fdatText(image));
    }
    HOSTfunctions host;
    ASSERT_EQ(host.open(dev.portPath(), 2000), E::Ok);
    // A file error must leave the port open, since the real update runs on the same host object
    // right after it.
    EXPECT_EQ(host.updateFirmware(dir.filePath(QStringLiteral("missing.fdat")), 1000), E::FileError);
    EXPECT_TRUE(host.lastErrorText().contains(QStringLiteral("missing.fdat"))) << host.lastErrorText().toStdString();
    ASSERT_EQ(host.updateFirmware(path, 60000), E::Ok) << host.lastErrorText().toStdString();
    // The flash may be larger than the image, so only its beginning is compared.
    EXPECT_EQ(dev.flash().left(image.size()).toHex(), image.toHex());
}

// A program's own std::thread (no QThread, no event loop): the calls work there and Qt warns about
// nothing (no socket notifier, no timer), also when the line goes away.
namespace {
// Qt takes a plain function as message handler, which cannot capture anything, so the list has to
// be global. Messages can come from any thread, hence the mutex.
QStringList qtMessages;
std::mutex qtMessagesMutex;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    std::lock_guard lock(qtMessagesMutex);
    qtMessages += text;
}
} // namespace

TEST(Blocking, WorksFromAStdThreadWithoutQtWarnings)
{
    DevSimThread dev(master());
    ASSERT_TRUE(dev.start());
    qtMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    // Each start value differs from the one expected below, so a call that never ran cannot pass.
    E opened = E::NoPort, read = E::NoPort, written = E::NoPort, lost = E::Ok;
    std::uint64_t in = 0;
    std::thread worker([&] {
        // The object lives and dies inside the worker, so warnings from its destruction are caught
        // too.
        HOSTfunctions host;
        opened = host.open(dev.portPath(), 2000);
        read = host.readSlaveData(K::KENNER_IDI, 7, in, 2000);
        written = host.setOutputs(0x03, 0x9, 0x1, 2000);
        dev.hangUp();
        lost = host.requestBlock(K::KENNER_IDI, 0, 32, 2000);
    });
    worker.join();
    // Put back only after the join, when the worker can no longer produce messages.
    qInstallMessageHandler(previous);
    EXPECT_EQ(opened, E::Ok);
    EXPECT_EQ(read, E::Ok);
    EXPECT_EQ(in, 7u);
    EXPECT_EQ(written, E::Ok);
    // 3A = 9 is the low half and 3B = 1 the high half of the byte 19.
    EXPECT_TRUE(dev.receivedBytes().contains(QByteArray::fromHex("5504030019df"))) << dev.receivedBytes().toHex(' ').toStdString();
    EXPECT_EQ(lost, E::PortLost);
    EXPECT_EQ(qtMessages, QStringList{}) << qtMessages.join(QLatin1Char('\n')).toStdString();
}
