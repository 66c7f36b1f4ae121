// Whole unattended runs as a production line starts them: `qvt /A /F … /N` as a process against
// `qvt-devsim` as a process, one pseudo-terminal each, from the start of qvt to its exit code.
//
// Reported per run (no timed assertions; figures are ratios against the line):
//   wall_s       from starting qvt to its end
//   wire_s       the time the line must carry the characters that crossed it, counted by the
//                simulator at the rate of their moment: for a loader that echoes while the host
//                sends (RD2), the busier direction; for the others, which
//                answer after each request, both directions added
//   span_s       the simulator's line from the first character to the last (without the program's
//                start-up)
//   pause_s      the pauses of 50 ms or more within span_s: fixed waits of the protocol sequence
//                (settling, probes that time out, the device's restart), not the pace of the transfer
//   run_ratio    wire_s / wall_s (the whole run)
//   line_ratio   wire_s / (span_s - pause_s): how close the transfer itself comes to the line's limit
//                (goal: at least 0.95)
//   cpu_share    CPU time of qvt (user + system, from wait4) over wall_s (goal: at most 0.05)
//   qvt_q_s, sim_q_s  how long qvt's main thread and the simulator's waited for a CPU while they
//                could have run (the kernel's run-queue delay): on a shared machine the load's part
//                of wall_s and span_s, which no program can win back
// Then eight runs at once (8051 RD2 and TPS mixed, each its own simulated device, one settings
// file), each with its ratios and the sum of their CPU over the longest wall time (goal: each at
// least 0.9, together under one core), and qvt's CPU while it waits 10 s for a port that was
// pulled and for a device that never answers (goal: under 1 % of a core).
// The timing profiles: each method in both profiles against the device's own times, with
// cpu_share over the whole process and run_share without qvt's own start and end (the least CPU of
// a run that ends at its file check), which in a run of a second or two is most of its CPU.
//
// Results of Google Benchmark runs (--benchmark_format=json) given with --json are added to the
// same table, so scripts/bench prints one table for all.

#include "../support/HexText.h"
#include "tests/package/ZipFixture.h"

#include "src/core/Pauses.h"

#include "src/platform/UniqueFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// --- Child processes ------------------------------------------------------------------------------

// A started program: its process id and, when asked for, pipes to its standard input and output.
struct Child {
    pid_t pid = -1;
    UniqueFd in;   // our end of its standard input
    UniqueFd out;  // our end of its standard output
    QByteArray buffered;

    // One line of its output, waiting at most `ms` (poll, no spinning); nullopt at a time-out or end.
    std::optional<QByteArray> readLine(int ms)
    {
        const double until = monotonicSeconds() + ms / 1000.0;
        for (;;) {
            const int nl = buffered.indexOf('\n');
            if (nl >= 0) {
                const QByteArray line = buffered.left(nl);
                buffered.remove(0, nl + 1);
                return line;
            }
            const int left = int((until - monotonicSeconds()) * 1000);
            if (left <= 0)
                return std::nullopt;
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            buffered.append(buf, int(n));
        }
    }
    void write(const QByteArray& text) { [[maybe_unused]] const ssize_t n = ::write(in.get(), text.constData(), size_t(text.size())); }
};

std::vector<QByteArray> environmentWith(const QMap<QString, QString>& extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    std::vector<QByteArray> out;
    for (const QString& k : env.keys())
        out.push_back((k + QLatin1Char('=') + env.value(k)).toLocal8Bit());
    return out;
}

// Starts `program` with `args`; with `pipes` its standard input and output are ours, else both
// are /dev/null. Its standard error goes to `errFile`.
Child spawn(const QString& program, const QStringList& args, const QMap<QString, QString>& env, bool pipes,
            const QString& errFile)
{
    Child c;
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))
        return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const QByteArray errPath = QFile::encodeName(errFile);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<QByteArray> argBytes{QFile::encodeName(program)};
    for (const QString& a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes = environmentWith(env);
    std::vector<char*> envp;
    for (QByteArray& e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    if (::posix_spawn(&c.pid, argBytes[0].constData(), &fa, nullptr, argv.data(), envp.data()) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        c.in.reset(inPipe[1]);
        c.out.reset(outPipe[0]);
    }
    return c;
}

struct Ended {
    int exitCode = -1;  // -1: ended by a signal
    double wall = 0;
    double cpu = 0;     // user + system of the whole process
};

// Waits for the child's end (blocking in wait4, no polling) and takes its resource use.
Ended waitFor(pid_t pid, double started)
{
    Ended e;
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    e.wall = monotonicSeconds() - started;
    e.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return e;
}

// CPU seconds a running process used so far (user + system of all its threads).
double cpuOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the program name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Time the process's main thread waited for a CPU while it could have run (the kernel's run
// queue delay), in seconds; -1 when unknown. On a shared machine this is the load's share of a run.
double queueWaitOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    return fields.size() >= 2 ? double(fields[1].toLongLong()) / 1e9 : -1;
}

// --- The simulated device ---------------------------------------------------------------------------

struct Wire {
    qint64 rxChars = 0, txChars = 0;
    double rxSeconds = 0, txSeconds = 0, spanSeconds = 0, pausedSeconds = 0;
};

class Device {
public:
    bool start(const QString& devsim, const QStringList& args, const QString& errFile)
    {
        m_child = spawn(devsim, args, {}, true, errFile);
        if (m_child.pid < 0)
            return false;
        const auto line = m_child.readLine(15000);
        if (!line)
            return false;
        m_port = QString::fromLocal8Bit(line->trimmed());
        return true;
    }
    QString port() const { return m_port; }
    pid_t pid() const { return m_child.pid; }
    void command(const QByteArray& line) { m_child.write(line + '\n'); }
    std::optional<Wire> wire()
    {
        command("wire");
        for (;;) {
            const auto line = m_child.readLine(10000);
            if (!line)
                return std::nullopt;
            const QList<QByteArray> w = line->trimmed().split(' ');
            if (w.size() != 11 || w[0] != "wire")
                continue;
            return Wire{w[2].toLongLong(), w[5].toLongLong(), w[3].toLongLong() / 1e9, w[6].toLongLong() / 1e9,
                        w[8].toLongLong() / 1e9, w[10].toLongLong() / 1e9};
        }
    }
    QByteArray flash(const QString& dumpPath)
    {
        command("dump " + QFile::encodeName(dumpPath));
        (void)wire(); // answered after the dump was written
        QFile f(dumpPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    ~Device()
    {
        if (m_child.pid < 0)
            return;
        command("quit");
        m_child.in.reset();
        waitFor(m_child.pid, monotonicSeconds());
    }

private:
    Child m_child;
    QString m_port;
};

// --- The runs -----------------------------------------------------------------------------------------

struct Method {
    const char* name;
    QStringList devsimArgs;
    QString fileName;
    QByteArray image;      // what must be in the device's flash afterwards (from address 0)
    QByteArray fileData;   // what the file holds (hex text, raw image)
    QString baud;          // "/B" value (empty: none)
    bool echoes;           // the loader echoes while the host sends: the busier direction bounds the time
    bool package = false;  // fileData is made into a package by qvt-pack
    QString packEntry;     // the package entry's method
    // The network methods: no serial port of their own (serial = false: no /C), their switches
    // (/I, /D), their settings (registry lines of the settings file) and the bytes they move over
    // the network, counted against a 100 Mbit/s link in the limit.
    bool serial = true;
    QStringList extraArgs = {};
    QByteArray settings = {};
    qint64 networkBytes = 0;
};

// The network's share of the wire-and-device limit: the bytes at 100 Mbit/s.
constexpr double kNetworkBitsPerSecond = 100e6;

// A port no one listens on now (0 when none was found), for a simulated network device.
quint16 freePort(int type)
{
    UniqueFd fd(::socket(AF_INET, type, 0));
    if (!fd)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

QByteArray dword(quint32 v) { return "dword:" + QByteArray::number(v, 16).rightJustified(8, '0'); }

struct Tools {
    QString qvt, devsim, pack;
};

struct RunResult {
    QString name;
    bool ok = false;
    QString why;
    Ended ended;
    double qvtQueue = 0, simQueue = 0;  // run-queue waits of qvt and of the simulator (s)
    Wire wire;
    double wireLimit = 0;
};

class RunBench {
public:
    RunBench(Tools tools, QString dir) : m_tools(std::move(tools)), m_dir(std::move(dir)) {}

    // Prepares the file of one method (a package through qvt-pack).
    QString prepare(const Method& m, const QString& tag)
    {
        const QString folder = m_dir + QLatin1Char('/') + tag;
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + m.fileName;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(m.fileData);
        f.close();
        if (!m.package)
            return path;
        const QString pkg = folder + QStringLiteral("/fw.dfp");
        Child c = spawn(m_tools.pack, {QStringLiteral("create"), pkg, QStringLiteral("--device"), QStringLiteral("ZV1A2B"),
                                       QStringLiteral("--entry"), m.packEntry + QLatin1Char(':') + path},
                        {}, false, folder + QStringLiteral("/pack.err"));
        return waitFor(c.pid, monotonicSeconds()).exitCode == 0 ? pkg : QString();
    }

    // Starts the device and qvt for one method; finish() waits and checks.
    struct Running {
        const Method* method = nullptr;
        QString tag;
        std::unique_ptr<Device> device;
        pid_t qvt = -1;
        double started = 0;
        double simQueue0 = 0;
        QString why;
    };

    Running launch(const Method& m, const QString& tag, const QStringList& extraQvtArgs = {})
    {
        Running r;
        r.method = &m;
        r.tag = tag;
        const QString file = prepare(m, tag);
        if (file.isEmpty()) {
            r.why = QStringLiteral("the package could not be made");
            return r;
        }
        r.device = std::make_unique<Device>();
        if (!r.device->start(m_tools.devsim, m.devsimArgs, m_dir + QLatin1Char('/') + tag + QStringLiteral("/devsim.err"))) {
            r.why = QStringLiteral("the simulator did not start");
            return r;
        }
        QStringList args{QStringLiteral("/A"), QStringLiteral("/F"), file};
        if (m.serial)
            args << QStringLiteral("/C") << r.device->port();
        if (!m.baud.isEmpty())
            args << QStringLiteral("/B") << m.baud;
        args << m.extraArgs << extraQvtArgs << QStringLiteral("/N");
        r.simQueue0 = std::max(0.0, queueWaitOf(r.device->pid()));
        r.started = monotonicSeconds();
        const Child q = spawn(m_tools.qvt, args, qvtEnvironment(tag), false, m_dir + QLatin1Char('/') + tag + QStringLiteral("/qvt.err"));
        r.qvt = q.pid;
        if (r.qvt < 0)
            r.why = QStringLiteral("qvt did not start");
        return r;
    }

    RunResult finish(Running& r)
    {
        RunResult out;
        out.name = QString::fromLatin1(r.method->name);
        if (r.qvt < 0 || !r.device) {
            out.why = r.why;
            return out;
        }
        // Until qvt ends, its run-queue wait (and the simulator's) is read now and then: the last
        // reading before the end stands for the run.
        auto readQueues = [&] {
            if (const double q = queueWaitOf(r.qvt); q >= 0)
                out.qvtQueue = q;
            if (const double q = queueWaitOf(r.device->pid()); q >= 0)
                out.simQueue = q - r.simQueue0;
        };
        if (UniqueFd pidfd(int(::syscall(SYS_pidfd_open, r.qvt, 0))); pidfd) {
            for (;;) {
                readQueues();
                pollfd p{pidfd.get(), POLLIN, 0};
                if (::poll(&p, 1, 250) != 0)
                    break;
            }
        }
        readQueues(); // an ended process keeps its figures until it is waited for
        out.ended = waitFor(r.qvt, r.started);
        const auto wire = r.device->wire();
        const QByteArray flash = r.device->flash(m_dir + QLatin1Char('/') + r.tag + QStringLiteral("/flash.bin"));
        if (wire)
            out.wire = *wire;
        out.wireLimit = r.method->echoes ? std::max(out.wire.rxSeconds, out.wire.txSeconds) : out.wire.rxSeconds + out.wire.txSeconds;
        out.wireLimit += double(r.method->networkBytes) * 8 / kNetworkBitsPerSecond;
        if (out.ended.exitCode != 1)
            out.why = QStringLiteral("exit code %1 (see %2/%3/qvt.err)").arg(out.ended.exitCode).arg(m_dir, r.tag);
        else if (flash.left(r.method->image.size()) != r.method->image)
            out.why = QStringLiteral("the device's flash differs from the image");
        else if (!wire)
            out.why = QStringLiteral("the simulator did not report its line");
        else
            out.ok = true;
        return out;
    }

    // What every run costs before and after its transfer: qvt started as a run is, with a file that
    // is not there, so it builds its windows, reads its settings and ends at the file check.
    // The least CPU of `runs` such starts (the others met a busy machine).
    Ended startCost(int runs)
    {
        Ended least;
        least.cpu = -1;
        for (int i = 0; i < runs; ++i) {
            const QString tag = QStringLiteral("start%1").arg(i);
            QDir().mkpath(m_dir + QLatin1Char('/') + tag);
            const QStringList args{QStringLiteral("/A"), QStringLiteral("/F"), m_dir + QStringLiteral("/absent.hex"), QStringLiteral("/C"),
                                   QStringLiteral("/dev/null"), QStringLiteral("/B"), QStringLiteral("115200"), QStringLiteral("/N")};
            const double started = monotonicSeconds();
            const Child q = spawn(m_tools.qvt, args, qvtEnvironment(tag), false, m_dir + QLatin1Char('/') + tag + QStringLiteral("/qvt.err"));
            if (q.pid < 0)
                break;
            const Ended e = waitFor(q.pid, started);
            if (least.cpu < 0 || e.cpu < least.cpu)
                least = e;
        }
        return least;
    }

    RunResult runOne(const Method& m, const QString& tag, const QStringList& extraQvtArgs = {})
    {
        Running r = launch(m, tag, extraQvtArgs);
        return finish(r);
    }

    // qvt's CPU while it waits: the transfer runs until the device took `afterChars` characters,
    // then the simulator gets `devsimCommand` (the port is pulled, the device falls silent) and
    // qvt's CPU is measured from a second later over up to `seconds`, or until it gives up.
    struct Wait {
        double cpuShare = -1;
        double seconds = 0;
        QString note;
    };
    Wait waitCost(const Method& m, const QString& tag, const QByteArray& devsimCommand, qint64 afterChars, double seconds)
    {
        Wait w;
        Running r = launch(m, tag);
        if (r.qvt < 0) {
            w.note = r.why;
            return w;
        }
        UniqueFd pidfd(int(::syscall(SYS_pidfd_open, r.qvt, 0)));
        if (!pidfd) {
            w.note = QStringLiteral("no pidfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::kill(r.qvt, SIGTERM);
            waitFor(r.qvt, r.started);
            return w;
        }
        // Sleeps until qvt ended or `ms` passed; true when it ended.
        auto endsWithin = [&](int ms) {
            pollfd p{pidfd.get(), POLLIN, 0};
            return ::poll(&p, 1, ms) == 1;
        };
        for (;;) {
            if (endsWithin(250)) {
                const Ended e = waitFor(r.qvt, r.started);
                w.note = QStringLiteral("qvt ended (exit code %1) before the transfer was under way").arg(e.exitCode);
                return w;
            }
            const auto wire = r.device->wire();
            if (wire && wire->rxChars >= afterChars)
                break;
        }
        r.device->command(devsimCommand);
        if (endsWithin(1000)) {
            const Ended e = waitFor(r.qvt, r.started);
            w.note = QStringLiteral("qvt ended at once (exit code %1)").arg(e.exitCode);
            return w;
        }
        const double cpu0 = cpuOf(r.qvt), t0 = monotonicSeconds();
        if (endsWithin(int(seconds * 1000))) {
            const Ended e = waitFor(r.qvt, r.started);
            w.seconds = monotonicSeconds() - t0;
            w.cpuShare = (e.cpu - cpu0) / w.seconds;
            w.note = QStringLiteral("qvt gave up waiting (exit code %1)").arg(e.exitCode);
            return w;
        }
        w.seconds = monotonicSeconds() - t0;
        w.cpuShare = (cpuOf(r.qvt) - cpu0) / w.seconds;
        w.note = QStringLiteral("still waiting; ended by the benchmark");
        ::kill(r.qvt, SIGTERM);
        waitFor(r.qvt, r.started);
        return w;
    }

private:
    QMap<QString, QString> qvtEnvironment(const QString& tag) const
    {
        const QString tmp = m_dir + QLatin1Char('/') + tag + QStringLiteral("/tmp");
        QDir().mkpath(tmp);
        // One settings file for every run, as on a production PC with several stations.
        return {{QStringLiteral("QVT_REGISTRY"), m_dir + QStringLiteral("/settings.reg")},
                {QStringLiteral("TMPDIR"), tmp},
                {QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
                {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}};
    }

    Tools m_tools;
    QString m_dir;
};

// --- The table ------------------------------------------------------------------------------------------

void header()
{
    std::printf("%-34s %8s %8s %8s %8s %9s %10s %9s %7s %7s  %s\n", "benchmark", "wall_s", "wire_s", "span_s", "pause_s", "run_ratio",
                "line_ratio", "cpu_share", "qvt_q_s", "sim_q_s", "note");
}

double lineRatio(const RunResult& r) { return r.wireLimit / std::max(r.wire.spanSeconds - r.wire.pausedSeconds, 1e-9); }

void row(const QString& name, const RunResult& r)
{
    if (!r.ok) {
        std::printf("%-34s %8.2f %8s %8s %8s %9s %10s %9s %7s %7s  FAILED: %s\n", qPrintable(name), r.ended.wall, "-", "-", "-", "-", "-",
                    "-", "-", "-", qPrintable(r.why));
        return;
    }
    std::printf("%-34s %8.2f %8.2f %8.2f %8.2f %9.3f %10.3f %9.4f %7.2f %7.2f  %lld+%lld chars\n", qPrintable(name), r.ended.wall,
                r.wireLimit, r.wire.spanSeconds, r.wire.pausedSeconds, r.wireLimit / r.ended.wall, lineRatio(r), r.ended.cpu / r.ended.wall,
                r.qvtQueue, r.simQueue, r.wire.rxChars, r.wire.txChars);
}

// Rows of a Google Benchmark JSON report: its time and the ratios it counted.
void jsonRows(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::printf("%-34s  FAILED: cannot read %s\n", "(phase benchmark)", qPrintable(path));
        return;
    }
    const QJsonArray benchmarks = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("benchmarks")).toArray();
    for (const QJsonValue& v : benchmarks) {
        const QJsonObject b = v.toObject();
        // "BM_Binary/921600/iterations:2/manual_time": the name and its arguments.
        QStringList parts = b.value(QStringLiteral("name")).toString().split(QLatin1Char('/'));
        parts.removeIf([](const QString& p) { return p.contains(QLatin1Char(':')) || p.endsWith(QLatin1String("_time")); });
        const QString name = parts.join(QLatin1Char('/'));
        if (b.contains(QStringLiteral("error_message"))) {
            std::printf("%-34s  FAILED: %s\n", qPrintable(name), qPrintable(b.value(QStringLiteral("error_message")).toString()));
            continue;
        }
        const QString unit = b.value(QStringLiteral("time_unit")).toString();
        const double seconds = b.value(QStringLiteral("real_time")).toDouble() *
                               (unit == QLatin1String("s") ? 1.0 : unit == QLatin1String("ms") ? 1e-3 : unit == QLatin1String("us") ? 1e-6 : 1e-9);
        auto num = [&](const char* key) { return b.value(QLatin1String(key)); };
        const QJsonValue ratio = num("wire_over_measured").isUndefined() ? num("wire_over_qvt") : num("wire_over_measured");
        QStringList others;
        for (auto it = b.begin(); it != b.end(); ++it) {
            static const QStringList known{"wire_over_measured", "wire_over_qvt", "cpu_share"};
            const QString k = it.key();
            if (it.value().isDouble() && !known.contains(k) && !k.contains(QLatin1String("time")) &&
                !k.contains(QLatin1String("iteration")) && !k.contains(QLatin1String("index")) && k != QLatin1String("repetitions") &&
                k != QLatin1String("threads") && k != QLatin1String("bytes_per_second"))
                others << QStringLiteral("%1=%2").arg(k).arg(it.value().toDouble(), 0, 'g', 4);
        }
        std::printf("%-34s %8.3f %8s %8s %8s %9s %10s %9s %7s %7s  %s\n", qPrintable(name), seconds, "-", "-", "-", "-",
                    ratio.isUndefined() ? "-" : qPrintable(QString::number(ratio.toDouble(), 'f', 3)),
                    num("cpu_share").isUndefined() ? "-" : qPrintable(QString::number(num("cpu_share").toDouble(), 'f', 4)), "-", "-",
                    qPrintable(others.join(QLatin1Char(' '))));
    }
}

// --- Timing profiles ----------------------------------------------------------------------------------------

// The device's own times the profile runs give the simulator (realistic values for the 8051 gateway
// controllers: the gateway is switched on as the run starts and boots in 500 ms, printing its
// start-up text; its loader starts 300 ms after the hand-over and takes commands 100 ms after its
// auto-baud; erasing takes 10 ms a KiB, programming a 128-byte record 2 ms), and the settings that
// tell the fast profile about them (a little above the device's times).
const QStringList kC51DeviceTimes{QStringLiteral("--set"), QStringLiteral("bootAtPowerOn=true"), QStringLiteral("--set"),
                                  QStringLiteral("bootTime=500"), QStringLiteral("--set"), QStringLiteral("loaderStartTime=300"), QStringLiteral("--set"),
                                  QStringLiteral("loaderReadyTime=100"), QStringLiteral("--set"), QStringLiteral("eraseTimePerKiB=10"),
                                  QStringLiteral("--set"), QStringLiteral("programTime=2")};
const QList<QPair<QString, int>> kFastSettings{{QStringLiteral("c51.handover"), 350}, {QStringLiteral("c51.loaderReady"), 150}};

// The TPS device's own times: it listens at 9600 baud from power-on, changes its rate 20 ms after
// its "OK", erases for 300 ms before it acknowledges the write request, programs a 512-byte block in
// 5 ms and writes the image for 500 ms after the last block (the fast profile's rate pause stays at
// its 200 ms: the change-over is not acknowledged).
const QStringList kTpsDeviceTimes{QStringLiteral("--set"), QStringLiteral("consoleBaud=9600"), QStringLiteral("--set"),
                                  QStringLiteral("rateSwitchTime=20"), QStringLiteral("--set"), QStringLiteral("eraseTime=300"),
                                  QStringLiteral("--set"), QStringLiteral("blockTime=5"), QStringLiteral("--set"),
                                  QStringLiteral("writeTime=500")};

double tpsDeviceSeconds(int imageBytes)
{
    return 0.020 + 0.300 + (imageBytes / 512 + 1) * 0.005 + 0.500 + 0.050;  // the last is the restart's boot
}

// The device's own times within one run of `m` (seconds): what no program can beat besides the line.
double c51DeviceSeconds(int imageBytes, bool re2)
{
    const double records = std::ceil(imageBytes / 128.0);
    const double eraseKiB = re2 ? 128 : 64;  // the RD2 chip erase; the RE2 erases both banks
    return 0.500 + 0.300 + 0.100 + eraseKiB * 0.010 + records * 0.002;
}

// The LPC loader's own times (realistic values for the LPC17xx/LPC40xx parts: a sector erase takes
// about 100 ms, programming 256 bytes 1 ms, so a 4 KiB copy 16 ms; the loader takes commands 50 ms
// after its auto-baud), and the gateway's boot after "T" (50 ms, the runs' bootTime).
const QStringList kLpcDeviceTimes{QStringLiteral("--set"), QStringLiteral("loaderReadyTime=50"), QStringLiteral("--set"),
                                  QStringLiteral("eraseTimePerSector=100"), QStringLiteral("--set"), QStringLiteral("programTime=16")};

// The loader's times within one LPC run: an erase per sector the image touches, a copy per 4 KiB.
double lpcDeviceSeconds(int imageBytes, bool uu)
{
    const int blocks = (imageBytes + 4095) / 4096;
    int sectors = 0;
    if (uu)  // 16 sectors of 4 KiB, then 32 KiB sectors
        sectors = std::min(blocks, 16) + (std::max(blocks - 16, 0) + 7) / 8;
    else     // 32 KiB sectors, each written in eight 4 KiB copies
        sectors = (imageBytes + 32767) / 32768;
    const int copies = uu ? blocks : sectors * 8;
    return 0.050 + sectors * 0.100 + copies * 0.016 + 0.050;
}


// The settings file of the runs: the methods' own settings, and with `timing` the fast profile's
// device pauses.
void writeSettings(const QString& path, const std::vector<Method>& methods, bool timing)
{
    QByteArray text = "Windows Registry Editor Version 5.00\n\n";
    if (timing) {
        text += "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\Timing]\n";
        for (const auto& [name, ms] : kFastSettings)
            text += "\"" + name.toLatin1() + "\"=" + dword(quint32(ms)) + "\n";
        text += "\n";
    }
    for (const Method& m : methods)
        text += m.settings;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
}

// The sums of a method's fixed-pause table: all of it (the standard profile), its parts by kind, and
// what the fast profile still waits for certain (its device pauses with the settings above).
QString pauseSums(const char* tablePrefix)
{
    for (const pauses::Table& t : pauses::tables()) {
        if (!QString::fromLatin1(t.method).startsWith(QLatin1String(tablePrefix)))
            continue;
        double all = 0, device = 0, answer = 0, none = 0, fastDevice = 0;
        for (const Pause* p : t.entries) {
            all += p->ms;
            int fastMs = p->ms;
            for (const auto& [name, ms] : kFastSettings)
                if (name == QLatin1String(p->name))
                    fastMs = ms;
            switch (p->kind) {
            case PauseKind::Device:
                device += p->ms;
                fastDevice += fastMs;
                break;
            case PauseKind::Answer:
                answer += p->ms;
                break;
            case PauseKind::None:
                none += p->ms;
                break;
            }
        }
        return QStringLiteral("pause table (each entry once): %1 s = device %2 + answer %3 + none %4; fast: device %5 s, answers as they come")
            .arg(all / 1000, 0, 'f', 2).arg(device / 1000, 0, 'f', 2).arg(answer / 1000, 0, 'f', 2).arg(none / 1000, 0, 'f', 2)
            .arg(fastDevice / 1000, 0, 'f', 2);
    }
    return QStringLiteral("no pause table");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Tools tools{QStringLiteral(QVT_PROGRAM), QStringLiteral(QVT_DEVSIM_PROGRAM), QStringLiteral(QVT_PACK)};
    QStringList jsonFiles;
    QString only;
    bool quick = false;
    QStringList methodFilter;  // --method: only the methods whose names contain one of these
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--json") && i + 1 < args.size())
            jsonFiles << args[++i];
        else if (args[i] == QLatin1String("--only") && i + 1 < args.size())
            only = args[++i];
        else if (args[i] == QLatin1String("--quick"))
            quick = true;
        else if (args[i] == QLatin1String("--method") && i + 1 < args.size())
            methodFilter << args[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_run [--json GOOGLE_BENCHMARK_RESULT.json]... [--only single|profiles|parallel|wait|phase] [--quick]\n"
                         "                 [--method NAME]...\n"
                         "  whole unattended qvt runs against qvt-devsim; --quick: smaller images; --method: only the\n"
                         "  single and profile runs of the methods whose names contain NAME (e.g. TPS, UDP, Ethernet)\n");
            return 2;
        }
    }
    // Ending the benchmark by Ctrl+C ends the children too (they share its process group).
    ::signal(SIGPIPE, SIG_IGN);

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/qvt-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_run: cannot create a temporary folder\n");
        return 1;
    }
    if (qEnvironmentVariableIsSet("QVT_BENCH_KEEP"))
        dir.setAutoRemove(false);
    RunBench bench(tools, dir.path());

    const int c51Size = quick ? 0x2000 : 0xC000;
    const int re2Size = quick ? 0x2000 : 0xC000;
    const int trvaSize = quick ? 0x400 : 0x1000;
    const int tpsSize = quick ? 0x4000 : 0x30000;
    const int lpcSize = quick ? 0x4000 : 0x20000;
    auto c51 = [](const char* name, const char* loader, int size, const char* file, const char* baud, bool echoes) {
        const QByteArray image = randomBytes(size, 16);
        return Method{name,
                      {QStringLiteral("--model"), QStringLiteral("gateway"), QStringLiteral("--set"),
                       QStringLiteral("bootloader=") + QLatin1String(loader), QStringLiteral("--set"), QStringLiteral("bootTime=50"),
                       QStringLiteral("--bits"), QStringLiteral("11")},
                      QString::fromLatin1(file), image, hexTextOf(image), QString::fromLatin1(baud), echoes, false, QString()};
    };
    // The TRVA_M is already in its loader: the binary record mode resumes there.
    Method trvaM = c51("8051 TRVA_M binary at 115200", "trva-m", trvaSize, "fw_TRVA_M.hex", "115200", false);
    trvaM.devsimArgs = QStringList{QStringLiteral("--model"), QStringLiteral("trva-m"), QStringLiteral("--bits"), QStringLiteral("11")};
    const QByteArray tpsImage = randomBytes(tpsSize, 17);
    const QByteArray lpcImage = randomBytes(lpcSize, 18);
    // The legacy UDP image: the loader on a free loopback port, programming 22 ms a KiB.
    const int udpSize = quick ? 0x4000 : 0x20000;
    QByteArray udpImage = randomBytes(udpSize, 20);
    udpImage.replace(0, 4, "[Kq]");  // the mark of an image for this download
    const quint16 udpPort = freePort(SOCK_DGRAM);
    Method udp{"UDP image (legacy Ethernet)",
               {QStringLiteral("--model"), QStringLiteral("nimbo"), QStringLiteral("--set"), QStringLiteral("udpPort=%1").arg(udpPort),
                QStringLiteral("--set"), QStringLiteral("programMsPerKiB=22")},
               QStringLiteral("fw.bin"), udpImage, udpImage, QString(), false, false, QString()};
    udp.serial = false;
    udp.extraArgs = QStringList{QStringLiteral("/I"), QStringLiteral("127.0.0.1")};
    udp.settings = "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\NIMBOSET]\n\"DevicePort\"=" + dword(udpPort) +
                   "\n\"LocalPort\"=" + dword(0) + "\n\n";
    udp.networkBytes = udpSize;
    // The Ethernet shell: the device in its configuration firmware on an address of its own, fetching
    // the load file's image from our TFTP server, away for 2 s after "exit" and greeting on its
    // serial line when it is back.
    const int ciSize = quick ? 0x4000 : 0x40000;
    const QByteArray ciImage = randomBytes(ciSize, 21);
    const QString ciAddress = QStringLiteral("127.2.%1.9").arg(::getpid() % 250 + 1);
    const quint16 ciShellPort = freePort(SOCK_STREAM), ciTftpPort = freePort(SOCK_DGRAM);
    QByteArray ciZip;
    {
        const QString zipPath = dir.path() + QStringLiteral("/ci.zip");
        if (writeZipFiles(zipPath, {{QStringLiteral("fw.bin"), ciImage}})) {
            QFile z(zipPath);
            if (z.open(QIODevice::ReadOnly))
                ciZip = z.readAll();
        }
    }
    Method ciShell{"Ethernet shell + TFTP",
                   {QStringLiteral("--model"), QStringLiteral("ci-shell"), QStringLiteral("--set"),
                    QStringLiteral("listen=%1:%2").arg(ciAddress).arg(ciShellPort), QStringLiteral("--set"), QStringLiteral("mode=config"),
                    QStringLiteral("--set"), QStringLiteral("tftpPort=%1").arg(ciTftpPort), QStringLiteral("--set"),
                    QStringLiteral("rebootMs=2000")},
                   QStringLiteral("fw.zip"), ciImage, ciZip, QString(), false, false, QString()};
    ciShell.extraArgs = QStringList{QStringLiteral("/D"), QStringLiteral("/I"), ciAddress};
    ciShell.settings = "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\NIMBO_CI_SET]\n\"ShellPort\"=" + dword(ciShellPort) +
                       "\n\"TftpPort\"=" + dword(ciTftpPort) + "\n\"RestartLimit\"=" + dword(20) + "\n\n";
    ciShell.networkBytes = ciSize;

    const std::vector<Method> methods{
        c51("8051 RD2 hex at 115200", "rd2", c51Size, "fw.hex", "115200", true),
        c51("8051 RE2 hex at 115200", "re2", re2Size, "fw.hex", "115200", false),
        trvaM,
        Method{"TPS package at 115200",
               {QStringLiteral("--model"), QStringLiteral("tps"), QStringLiteral("--set"), QStringLiteral("deviceType=ZV1A2B"),
                QStringLiteral("--set"), QStringLiteral("bootTime=50")},
               QStringLiteral("fw.tps"), tpsImage, tpsImage, QString(), false, true, QStringLiteral("TPS")},
        Method{"LPC abin (ISP, UU)",
               {QStringLiteral("--model"), QStringLiteral("gateway"), QStringLiteral("--set"), QStringLiteral("bootloader=lpc-isp"),
                QStringLiteral("--set"), QStringLiteral("handoverText=StartISPok"), QStringLiteral("--set"), QStringLiteral("bootTime=50")},
               QStringLiteral("fw.abin"), lpcImage, lpcImage, QString(), false, false, QString()},
        Method{"LPC abin (ISP, binary)",
               {QStringLiteral("--model"), QStringLiteral("gateway"), QStringLiteral("--set"), QStringLiteral("bootloader=lpc-isp"),
                QStringLiteral("--set"), QStringLiteral("handoverText=StartISPok"), QStringLiteral("--set"), QStringLiteral("bootTime=50"),
                QStringLiteral("--set"), QStringLiteral("family=binary512")},
               QStringLiteral("fw.abin"), lpcImage, lpcImage, QString(), false, false, QString()},
        udp,
        ciShell,
    };
    writeSettings(dir.path() + QStringLiteral("/settings.reg"), methods, false);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Whole unattended runs (qvt /A … /N against qvt-devsim); ratios against the line, CPU over wall time\n");
    header();
    for (const QString& json : jsonFiles)
        jsonRows(json);

    auto chosen = [&methodFilter](const Method& m) {
        if (methodFilter.isEmpty())
            return true;
        for (const QString& f : methodFilter)
            if (QString::fromLatin1(m.name).contains(f, Qt::CaseInsensitive))
                return true;
        return false;
    };

    if (only.isEmpty() || only == QLatin1String("single")) {
        int n = 0;
        for (const Method& m : methods)
            if (chosen(m))
                row(QStringLiteral("run: ") + QLatin1String(m.name), bench.runOne(m, QStringLiteral("single%1").arg(n++)));
    }

    if (only.isEmpty() || only == QLatin1String("profiles")) {
        // Each method in both timing profiles, the simulator with the device's own times on; the
        // limit is the line's time for the characters plus those device times.
        writeSettings(dir.path() + QStringLiteral("/settings.reg"), methods, true);
        struct ProfileMethod {
            Method method;
            double deviceSeconds;
            const char* table;
        };
        std::vector<ProfileMethod> list;
        for (const Method& m : methods) {
            if (!chosen(m))
                continue;
            Method timed = m;
            // The PC's serial port as a 16550A UART: its receive FIFO interrupts at 14 characters or
            // after four quiet character times, not at every character.
            if (m.serial)
                timed.devsimArgs << QStringLiteral("--host-fifo") << QStringLiteral("14");
            double device = 0;
            const char* table = "8051";
            if (m.name == methods[0].name || m.name == methods[1].name) {
                timed.devsimArgs << kC51DeviceTimes;
                device = c51DeviceSeconds(m.image.size(), m.name == methods[1].name);
            } else if (QLatin1String(m.name).startsWith(QLatin1String("TPS"))) {
                table = "TPS";
                timed.devsimArgs << kTpsDeviceTimes;
                device = tpsDeviceSeconds(m.image.size());
            } else if (QLatin1String(m.name).startsWith(QLatin1String("LPC"))) {
                table = "LPC";
                timed.devsimArgs << kLpcDeviceTimes;
                device = lpcDeviceSeconds(int(m.image.size()), !QLatin1String(m.name).contains(QLatin1String("binary")));
            } else if (m.name == udp.name) {
                table = "Legacy UDP";
                device = std::ceil(udpSize / 1024.0) * 0.022;  // programming
            } else if (m.name == ciShell.name) {
                table = "Ethernet";
                device = 2.0;  // the restart after "exit"
            }
            list.push_back({timed, device, table});
        }
        // The CPU every run spends on starting and ending qvt, whatever it transfers: a short run's
        // share is mostly this. run_cpu_share is the share without it.
        const Ended start = bench.startCost(5);
        std::printf("\nTiming profiles (limit_s = wire_s + the device's own times; goal: fast at most 1.15 x limit + 1.0 s)\n");
        std::printf("qvt's own start and end (a run that ends at its file check, least of 5): %.3f s CPU\n", std::max(start.cpu, 0.0));
        std::printf("%-34s %9s %8s %8s %8s %9s %9s %9s  %s\n", "benchmark", "profile", "wall_s", "limit_s", "ratio", "cpu_share", "run_share",
                    "std/fast", "note");
        int n = 0;
        for (const ProfileMethod& pm : list) {
            const RunResult standard = bench.runOne(pm.method, QStringLiteral("standard%1").arg(n), {QStringLiteral("--timing"), QStringLiteral("standard")});
            const RunResult fast = bench.runOne(pm.method, QStringLiteral("fast%1").arg(n), {QStringLiteral("--timing"), QStringLiteral("fast")});
            ++n;
            for (const RunResult* r : {&standard, &fast}) {
                const bool isFast = r == &fast;
                const QString name = QStringLiteral("profile: ") + QLatin1String(pm.method.name);
                if (!r->ok) {
                    std::printf("%-34s %9s %8.2f %8s %8s %9s %9s %9s  FAILED: %s\n", qPrintable(name), isFast ? "fast" : "standard", r->ended.wall,
                                "-", "-", "-", "-", "-", qPrintable(r->why));
                    continue;
                }
                const double limit = r->wireLimit + pm.deviceSeconds;
                QString note;
                if (isFast)
                    note = QStringLiteral("goal %1 s: %2").arg(1.15 * limit + 1.0, 0, 'f', 2).arg(r->ended.wall <= 1.15 * limit + 1.0 ? "met" : "missed");
                else
                    note = pauseSums(pm.table);
                std::printf("%-34s %9s %8.2f %8.2f %8.3f %9.4f %9.4f %9s  %s\n", qPrintable(name), isFast ? "fast" : "standard", r->ended.wall,
                            limit, r->ended.wall / limit, r->ended.cpu / std::max(r->ended.wall, 1e-9),
                            std::max(r->ended.cpu - std::max(start.cpu, 0.0), 0.0) / std::max(r->ended.wall, 1e-9),
                            isFast && standard.ok ? qPrintable(QString::number(standard.ended.wall / std::max(fast.ended.wall, 1e-9), 'f', 2)) : "-",
                            qPrintable(note));
            }
        }
        writeSettings(dir.path() + QStringLiteral("/settings.reg"), methods, false);
    }

    if (only.isEmpty() || only == QLatin1String("parallel")) {
        // Eight stations at once: RD2 and TPS mixed, one settings file.
        const Method rd2 = c51("8051 RD2", "rd2", quick ? 0x2000 : 0x8000, "fw.hex", "115200", true);
        Method tps = methods[3];
        tps.name = "TPS";
        if (!quick) {
            tps.image = tps.fileData = randomBytes(0x20000, 19);
        }
        std::vector<RunBench::Running> running;
        for (int i = 0; i < 8; ++i)
            running.push_back(bench.launch(i % 2 == 0 ? rd2 : tps, QStringLiteral("parallel%1").arg(i)));
        // Each run is waited for on a thread of its own, so each gets its own end time.
        std::vector<RunResult> results(running.size());
        {
            std::vector<std::thread> waiters;
            for (size_t i = 0; i < running.size(); ++i)
                waiters.emplace_back([&, i] { results[i] = bench.finish(running[i]); });
            for (std::thread& t : waiters)
                t.join();
        }
        double cpu = 0, wall = 0, worst = 1e9;
        bool allOk = true;
        for (size_t i = 0; i < results.size(); ++i) {
            row(QStringLiteral("parallel %1: %2").arg(i + 1).arg(results[i].name), results[i]);
            cpu += results[i].ended.cpu;
            wall = std::max(wall, results[i].ended.wall);
            allOk = allOk && results[i].ok;
            if (results[i].ok)
                worst = std::min(worst, lineRatio(results[i]));
        }
        std::printf("%-34s %8.2f %8s %8s %8s %9s %10.3f %9.4f %7s %7s  %s\n", "parallel: all eight", wall, "-", "-", "-", "-",
                    allOk ? worst : 0.0, cpu / wall, "-", "-",
                    allOk ? "line_ratio: the lowest; cpu_share: the sum of the eight (1.0 = one core)" : "FAILED: see the rows above");
    }

    if (only.isEmpty() || only == QLatin1String("wait")) {
        // The 8051 loader and the TPS update, each while its transfer runs.
        for (const Method* m : {&methods[0], &methods[3]}) {
            const QString what = QString::fromLatin1(m->name).section(QLatin1Char(' '), 0, 1);
            const RunBench::Wait pulled = bench.waitCost(*m, QStringLiteral("wait-hangup-%1").arg(m == &methods[0]), "hangup", 3000, 10.0);
            const RunBench::Wait silent = bench.waitCost(*m, QStringLiteral("wait-silent-%1").arg(m == &methods[0]), "stall", 3000, 10.0);
            for (const auto& [name, w] : {std::pair{QStringLiteral("wait: %1, port pulled").arg(what), pulled},
                                          std::pair{QStringLiteral("wait: %1, device silent").arg(what), silent}}) {
                if (w.cpuShare < 0)
                    std::printf("%-34s %8s %8s %8s %8s %9s %10s %9s %7s %7s  FAILED: %s\n", qPrintable(name), "-", "-", "-", "-", "-", "-",
                                "-", "-", "-", qPrintable(w.note));
                else
                    std::printf("%-34s %8.2f %8s %8s %8s %9s %10s %9.4f %7s %7s  %s; goal: under 0.01\n", qPrintable(name), w.seconds, "-",
                                "-", "-", "-", "-", w.cpuShare, "-", "-", qPrintable(w.note));
            }
        }
    }
    return 0;
}
