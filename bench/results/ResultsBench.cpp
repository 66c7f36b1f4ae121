// The cost of the record of every entry, and of a station that waits for its next device.
//
// Records: eight writers (threads with a connection each, as eight stations have) write into one
// SQLite file and into one PostgreSQL server; the figures are records a second for all eight, the
// time one writer waits for its record while the seven others write, and that time as a share of
// the shortest whole run the line does (a 1 s TPS package, the goal being < 1 %).
//
// Waiting: qvt --station waiting for a device, once without its port (a USB adapter not plugged)
// and once on a port whose device does not answer; the figure is its CPU time over the wall time,
// as a share of one core (the goal being < 0.5 %).
#include "PgServer.h"
#include "results/ResultRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWriters = 8;
constexpr double kShortestRunMs = 1000.0;

ResultRecord sample(int i)
{
    ResultRecord r;
    r.recordId = ResultRecord::newId();
    r.runId = ResultRecord::newId();
    r.time = QDateTime::currentDateTimeUtc();
    r.station = QStringLiteral("bench");
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.runFile = r.file = QStringLiteral("/fw/gateway-2.1.dfp");
    r.sha256 = QString(64, QLatin1Char('a'));
    r.deviceType = QStringLiteral("ZV1A2B");
    r.method = QStringLiteral("TPS serial update");
    r.timingProfile = QStringLiteral("standard");
    r.outcome = QStringLiteral("done");
    r.bytes = 65536 + i;
    r.durationMs = 6000;
    r.qvtVersion = QStringLiteral("bench");
    return r;
}

void eightWriters(benchmark::State& state, const QString& destination, const QString& local)
{
    const int perWriter = int(state.range(0));
    double sumWall = 0, sumRecordMs = 0;
    int problems = 0, runs = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<double> writerMs(kWriters, 0.0);
        std::vector<int> writerProblems(kWriters, 0);
        const auto start = std::chrono::steady_clock::now();
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                ResultRecorder recorder(destination, local);
                for (int i = 0; i < perWriter; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (!recorder.record(sample(i)).isEmpty())
                        ++writerProblems[w];
                    writerMs[w] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        sumWall += wall;
        for (int w = 0; w < kWriters; ++w) {
            sumRecordMs += writerMs[w] / perWriter;
            problems += writerProblems[w];
        }
        ++runs;
    }
    const double perRecordMs = sumRecordMs / (runs * kWriters);
    state.counters["records_per_s"] = double(kWriters) * perWriter * runs / sumWall;
    state.counters["ms_per_record"] = perRecordMs;
    state.counters["share_of_1s_run"] = perRecordMs / kShortestRunMs;
    state.counters["share_over_goal_1pct"] = perRecordMs / kShortestRunMs / 0.01;
    state.counters["problems"] = problems;
}

void BM_RecordsSqliteEightWriters(benchmark::State& state)
{
    QTemporaryDir dir;
    eightWriters(state, dir.filePath(QStringLiteral("bench.sqlite")), QString());
}

void BM_RecordsPostgresEightWriters(benchmark::State& state)
{
    PgServer server;
    QString why;
    if (!server.start(&why)) {
        state.SkipWithError(why.toStdString().c_str());
        return;
    }
    QTemporaryDir dir;
    // Every record goes through the local queue first, as in qvt.
    eightWriters(state, server.url(), dir.filePath(QStringLiteral("queue.sqlite")));
}

// CPU time of a process (user + system) from /proc, in seconds.
double cpuOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

void stationIdle(benchmark::State& state, bool withPort)
{
    QTemporaryDir dir;
    int master = -1, slave = -1;
    char name[256] = {};
    QString port = dir.filePath(QStringLiteral("ttyABSENT"));
    if (withPort) {
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        port = dir.filePath(QStringLiteral("ttySILENT"));
        QFile::link(QString::fromLocal8Bit(name), port);
    }
    const QString pkg = dir.filePath(QStringLiteral("none.dfp"));
    QFile(pkg).open(QIODevice::WriteOnly);
    double sumCpu = 0, sumWall = 0;
    for (auto _ : state) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QVT_PROGRAM), {QStringLiteral("--station"), QStringLiteral("/F"), pkg, QStringLiteral("/C"), port});
        p.waitForStarted(10000);
        // Past the start-up, then the waiting alone.
        QThread::msleep(1500);
        const double cpu0 = cpuOf(p.processId());
        const auto t0 = std::chrono::steady_clock::now();
        QThread::msleep(10000);
        const double cpu = cpuOf(p.processId()) - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        p.terminate();
        p.waitForFinished(10000);
        state.SetIterationTime(wall);
        sumCpu += cpu;
        sumWall += wall;
    }
    if (master >= 0)
        ::close(master), ::close(slave);
    state.counters["cpu_share_of_core"] = sumCpu / sumWall;
    state.counters["share_over_goal_0_5pct"] = sumCpu / sumWall / 0.005;
}

void BM_StationWaitingWithoutPort(benchmark::State& state) { stationIdle(state, false); }
void BM_StationWaitingOnSilentPort(benchmark::State& state) { stationIdle(state, true); }

} // namespace

BENCHMARK(BM_RecordsSqliteEightWriters)->Arg(100)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsPostgresEightWriters)->Arg(100)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationWaitingWithoutPort)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationWaitingOnSilentPort)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
