// The TFTP server against Debian's tftpd-hpa on loopback: both serve the same files to curl, one or
// four clients at once, blksize 512 and 1468. Each server runs as a process of its own (ours is
// this program started with --serve), so that its CPU time is read the same way for both from
// /proc (children included: tftpd-hpa forks one per transfer; see CpuMeter).
//
// Reported per configuration (medians of the iterations; no timed assertions):
//   qvt_ms, hpa_ms          wall time until every client has its file
//   qvt_cpu_ms, hpa_cpu_ms  CPU time the server process spent on it
//   qvt_over_hpa            qvt_ms / hpa_ms; goal: at most 1.0
//   gain_over_512           (blksize 1468 only) qvt's time with 512-byte blocks over its time with
//                           1468-byte blocks for the same files and clients; goal: at least 2.5
//
// Runs unprivileged too, except that tftpd-hpa needs root for its chroot; without it only qvt's
// figures are reported.

#include "tftp/TftpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace {

constexpr int kMiB = 1024 * 1024;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU time of a server and everything it forks, in seconds. tftpd-hpa ignores SIGCHLD, so its
// children's time never reaches its own counters: while a run goes on the tree is sampled every
// 2 ms (/proc/PID/task/TID/schedstat, nanoseconds) and each task's last value counts. A child's
// last 2 ms may be missed; our server's threads outlive the run and are read exactly.
class CpuMeter {
public:
    explicit CpuMeter(qint64 pid) : m_pid(pid) {}

    void start()
    {
        m_seen.clear();
        sample(m_pid);
        m_baseline = m_seen;
        m_running = true;
        m_thread = std::thread([this] {
            while (m_running.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                sample(m_pid);
            }
        });
    }

    double stop()
    {
        m_running = false;
        m_thread.join();
        sample(m_pid);
        quint64 ns = 0;
        for (const auto& [tid, v] : m_seen) {
            const auto b = m_baseline.find(tid);
            ns += v - (b == m_baseline.end() ? 0 : b->second);
        }
        return double(ns) / 1e9;
    }

private:
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void sample(qint64 pid)
    {
        const QString base = QStringLiteral("/proc/%1/task").arg(pid);
        const QStringList tasks = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& tid : tasks) {
            const QByteArray stat = read(base + "/" + tid + "/schedstat");
            if (!stat.isEmpty()) {
                quint64& v = m_seen[tid.toLongLong()];
                v = std::max(v, stat.split(' ').value(0).toULongLong());
            }
            for (const QByteArray& child : read(base + "/" + tid + "/children").split(' '))
                if (!child.trimmed().isEmpty())
                    sample(child.trimmed().toLongLong());
        }
    }

    qint64 m_pid;
    std::map<qint64, quint64> m_seen;
    std::map<qint64, quint64> m_baseline;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

// One server process, ours or tftpd-hpa.
class ServerProcess {
public:
    bool startQvt(const QString& dir)
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({"--serve", dir});
        m_process.start();
        if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(5000))
            return false;
        m_port = quint16(m_process.readLine().trimmed().toUInt());
        return m_port != 0;
    }

    bool startHpa(const QString& dir)
    {
        const QString tftpd = QStandardPaths::findExecutable("in.tftpd", {"/usr/sbin", "/sbin"});
        if (tftpd.isEmpty() || ::geteuid() != 0)
            return false;
        m_port = freeUdpPort();
        m_process.setProgram(tftpd);
        m_process.setArguments({"-L", "-s", dir, "-a", QStringLiteral("127.0.0.1:%1").arg(m_port)});
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        // It binds after starting; a probe request tells when it answers.
        for (int i = 0; i < 50; ++i) {
            QUdpSocket probe;
            probe.bind(QHostAddress::LocalHost, 0);
            probe.writeDatagram(QByteArray("\0\1none\0octet\0", 13), QHostAddress::LocalHost, m_port);
            if (probe.waitForReadyRead(100))
                return true;
            if (m_process.state() != QProcess::Running)
                return false;
        }
        return false;
    }

    ~ServerProcess()
    {
        if (m_process.state() == QProcess::Running) {
            m_process.closeWriteChannel();
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

struct RunResult {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

// `clients` curl processes at once, each fetching its own file; checks every size that arrived.
RunResult fetchAll(const ServerProcess& server, int clients, int blksize, qint64 size)
{
    CpuMeter meter(server.pid());
    meter.start();
    std::vector<std::unique_ptr<QProcess>> curls;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < clients; ++i) {
        auto p = std::make_unique<QProcess>();
        p->start("curl", {"-sS", "--tftp-blksize", QString::number(blksize), "-o", "/dev/null", "-w",
                          "%{size_download}",
                          QStringLiteral("tftp://127.0.0.1:%1/file%2.bin").arg(server.port()).arg(i)});
        curls.push_back(std::move(p));
    }
    RunResult r;
    r.ok = true;
    for (auto& p : curls) {
        r.ok = p->waitForFinished(120000) && p->exitCode() == 0 && p->readAll().toLongLong() == size && r.ok;
    }
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.cpu = meter.stop();
    return r;
}

struct Folder {
    QTemporaryDir dir;
    Folder(qint64 size, int files)
    {
        // tftpd-hpa reads as user "tftp" inside its chroot: the folder must be open to it.
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QRandomGenerator rng(7);
        QByteArray data(size, '\0');
        for (char& c : data)
            c = char(rng.bounded(256));
        for (int i = 0; i < files; ++i) {
            QFile f(dir.filePath(QStringLiteral("file%1.bin").arg(i)));
            f.open(QIODevice::WriteOnly);
            f.write(data);
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        }
    }
};

// qvt's median times by (size, blksize, clients), for the block-size gain.
std::map<std::tuple<qint64, int, int>, double>& qvtMedians()
{
    static std::map<std::tuple<qint64, int, int>, double> m;
    return m;
}

void BM_TftpLoopback(benchmark::State& state)
{
    const qint64 size = state.range(0) * kMiB;
    const int blksize = int(state.range(1));
    const int clients = int(state.range(2));
    if (QStandardPaths::findExecutable("curl").isEmpty()) {
        state.SkipWithError("curl is not installed (scripts/setup installs it)");
        return;
    }
    Folder folder(size, clients);
    ServerProcess qvt;
    if (!qvt.startQvt(folder.dir.path())) {
        state.SkipWithError("our server did not start");
        return;
    }
    ServerProcess hpa;
    const bool withHpa = hpa.startHpa(folder.dir.path());

    std::vector<double> qTime, qCpu, hTime, hCpu;
    for (auto _ : state) {
        const RunResult q = fetchAll(qvt, clients, blksize, size);
        if (!q.ok) {
            state.SkipWithError("a client of our server failed");
            return;
        }
        qTime.push_back(q.seconds);
        qCpu.push_back(q.cpu);
        double iteration = q.seconds;
        if (withHpa) {
            const RunResult h = fetchAll(hpa, clients, blksize, size);
            if (!h.ok) {
                state.SkipWithError("a client of tftpd-hpa failed");
                return;
            }
            hTime.push_back(h.seconds);
            hCpu.push_back(h.cpu);
            iteration += h.seconds;
        }
        state.SetIterationTime(iteration);
    }
    const double q = median(qTime);
    qvtMedians()[{size, blksize, clients}] = q;
    state.counters["qvt_ms"] = 1000 * q;
    state.counters["qvt_cpu_ms"] = 1000 * median(qCpu);
    if (withHpa) {
        const double h = median(hTime);
        state.counters["hpa_ms"] = 1000 * h;
        state.counters["hpa_cpu_ms"] = 1000 * median(hCpu);
        state.counters["qvt_over_hpa"] = h > 0 ? q / h : 0;
    } else {
        state.SetLabel("tftpd-hpa not run (needs in.tftpd and root)");
    }
    if (blksize != 512) {
        const auto small = qvtMedians().find({size, 512, clients});
        if (small != qvtMedians().end() && q > 0)
            state.counters["gain_over_512"] = small->second / q;
    }
}

// 512 before 1468 for each size and client count, so the gain can be worked out.
void configurations(benchmark::internal::Benchmark* b)
{
    for (const int mib : {1, 16})
        for (const int clients : {1, 4})
            for (const int blk : {512, 1468})
                b->Args({mib, blk, clients});
}

BENCHMARK(BM_TftpLoopback)
    ->Apply(configurations)
    ->ArgNames({"MiB", "blksize", "clients"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The server side of the measurement: serves `dir` on a free loopback port, prints the port and
// runs until its standard input closes or it is terminated.
int serve(const QString& dir)
{
    TftpServer server;
    TftpServer::Options o;
    o.address = QHostAddress::LocalHost;
    o.port = 0;
    o.peer = QHostAddress::LocalHost;  // the measuring client
    QString error;
    if (!server.start(o, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    server.setFolder(dir);
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--serve")
        return serve(QString::fromLocal8Bit(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
