// libvelquin against the simulated AS-Interface master at an emulated 38400 baud.
//
// Reported per run (no timed assertions):
//   line_share   the time the line must carry the bytes that went each way (10 bits a character,
//                counted by the simulator) over the measured time. A protocol that waits for each
//                answer reaches at most 1.0; the goal of the blocking layer and of the update is 0.9.
//   cpu_share    CPU time of the calling thread over the same wall time (goal: at most 5 %).
//   fifo_limit   (round trips) the most line_share can be behind the receive FIFO.
//   wakeups      voluntary context switches of the calling thread per round trip or flash line
//                (the kernel wakes a poll for each character that arrives, even when it goes back
//                to sleep without returning): with cpu_share, what the waiting costs.
// Round trips: mode 0 the blocking layer, 1 the cyclic calls from a 10 ms tick (as a program's
// timer would); then the receive FIFO of the PC's UART: 14 a 16550A's trigger level (its last
// group waits for four quiet character times, so a 32-byte request reaches at most about 0.91 of
// the line), 0 a driver that hands on every character by itself (a wake-up for each).
// The update runs with the 16550A's FIFO.

#include "DevSimThread.h"

#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include "../support/CpuClock.h"
#include "../support/QtBenchmarkMain.h"

namespace {

using K = Velquin::HOSTconst;
using E = Velquin::HOSTfunctions::Error;
constexpr double Baud = 38400;

DevSim::Options pacedMaster(int hostFifo = 14)
{
    DevSim::Options o;
    o.model = QStringLiteral("asi-master");
    o.baudRate = 38400;
    o.hostFifo = hostFifo;
    return o;
}

long threadSleeps()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

void report(benchmark::State& state, DevSimThread& dev, double wallSeconds, double cpuSeconds, long sleeps, int exchanges)
{
    const double chars = double(dev.receivedBytes().size() + dev.sentBytes().size());
    state.counters["line_share"] = chars * 10.0 / Baud / wallSeconds;
    state.counters["cpu_share"] = cpuSeconds / wallSeconds;
    state.counters["wakeups"] = double(sleeps) / exchanges;
}

void BM_VelquinRoundTrips(benchmark::State& state)
{
    const bool cyclic = state.range(0) == 1;
    DevSimThread dev(pacedMaster(int(state.range(1))));
    if (!dev.start()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    Velquin::HOSTfunctions host;
    if (host.open(dev.portPath(), 3000) != E::Ok) {
        state.SkipWithError(qPrintable(host.lastErrorText()));
        return;
    }
    for (auto _ : state) {
        dev.clearLogs();
        QElapsedTimer t;
        t.start();
        const double cpu0 = threadCpuSeconds();
        const long sleeps0 = threadSleeps();
        for (int i = 0; i < 100; ++i) {
            if (!cyclic) {
                if (host.requestBlock(K::KENNER_IDI, 0, 32, 2000) != E::Ok) {
                    state.SkipWithError(qPrintable(host.lastErrorText()));
                    return;
                }
                continue;
            }
            host.SendTele(K::KENNER_IDI, 0, 32);
            do {
                host.DataExchange(K::DATA_MODE_NORMAL);
                if (host.GetTeleStatus(K::KENNER_IDI, 0))
                    break;
                QThread::msleep(10);
            } while (t.elapsed() < 60000);
        }
        report(state, dev, double(t.nsecsElapsed()) / 1e9, threadCpuSeconds() - cpu0, threadSleeps() - sleeps0, 100);
        // The most the line share can be behind that FIFO: each answer (5 + 32 bytes) whose last
        // group is short of the trigger level reaches the host four character times late.
        const int fifo = int(state.range(1));
        const double lineChars = 5 + 5 + 32;
        const double lateChars = fifo > 0 && (5 + 32) % fifo != 0 ? 4 : 0;
        state.counters["fifo_limit"] = lineChars / (lineChars + lateChars);
    }
}
BENCHMARK(BM_VelquinRoundTrips)
    ->ArgNames({"mode", "fifo"})
    ->Args({0, 14})
    ->Args({1, 14})
    ->Args({0, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VelquinUpdate(benchmark::State& state)
{
    const int lines = int(state.range(0));
    DevSimThread dev(pacedMaster());
    if (!dev.start()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("bench\r\nimage\r\n-\r\n");
        QRandomGenerator rng(7);
        for (int l = 0; l < lines; ++l) {
            QByteArray line(200, '\0');
            for (char& c : line)
                c = char(rng.bounded(256));
            f.write(line.toHex().toUpper() + "\r\n");
        }
    }
    Velquin::HOSTfunctions host;
    if (host.open(dev.portPath(), 3000) != E::Ok) {
        state.SkipWithError(qPrintable(host.lastErrorText()));
        return;
    }
    for (auto _ : state) {
        dev.clearLogs();
        QElapsedTimer t;
        t.start();
        const double cpu0 = threadCpuSeconds();
        const long sleeps0 = threadSleeps();
        if (host.updateFirmware(path, 600000) != E::Ok) {
            state.SkipWithError(qPrintable(host.lastErrorText()));
            return;
        }
        report(state, dev, double(t.nsecsElapsed()) / 1e9, threadCpuSeconds() - cpu0, threadSleeps() - sleeps0, lines);
    }
}
BENCHMARK(BM_VelquinUpdate)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
