// The LPC download against the simulated ISP loader, both directions paced at an emulated line
// rate with 10 bit times a character, the whole session from "?" to "T".
//
// Reported per run (no timed assertions):
//   qvt_s, lpc21isp_s   wall time of qvt's session and of Debian's lpc21isp programming the same
//                       70,000-byte image into the same simulated UU part at 115200 baud
//   qvt_over_lpc21isp   goal: at most 0.35
//   wire_s              the time the line must carry the characters of qvt's session (sent plus
//                       received; the loader answers only after each write, so nothing overlaps)
//   wire_over_qvt       share of the line rate qvt reaches; goal: at least 0.85
//   cpu_share           CPU time of the program's thread over qvt's wall time; goal: under 5 %
//   turnaround_us       the line's idle time between an answer and the next write, per exchange:
//                       (active span - the characters' time both ways) / the loader's "0" and "OK"
//                       answers; what the program adds to every block and command
// The binary variants report wire_over_qvt and cpu_share of the binary path at 115200 and 921600.

#include "methods/lpc/LpcIspSession.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "../support/CpuClock.h"
#include "../support/QtBenchmarkMain.h"

namespace {

QByteArray image(int size)
{
    QRandomGenerator rng(70000);
    QByteArray b(size, Qt::Uninitialized);
    for (char& c : b)
        c = char(rng.bounded(256));
    return b;
}

struct Run {
    bool ok = false;
    double seconds = 0, cpu = 0;
    qint64 chars = 0;
    double turnaroundUs = 0;
};

// The line's idle time per exchange (see turnaround_us above).
double turnaroundUs(DevSim& s)
{
    const qint64 idle = s.activeSpanNs() - s.wireNs(DevSim::ToDevice) - s.wireNs(DevSim::ToHost) - s.pausedNs();
    qint64 answers = 0;
    for (const QByteArray& line : s.sentBytes().split('\n'))
        answers += line == "OK\r" || line == "0\r";
    return answers > 0 ? double(idle) / 1000.0 / double(answers) : 0;
}

Run runQvt(const QString& family, int baud, const QByteArray& data)
{
    DevSim::Options o;
    o.model = QStringLiteral("lpc-isp");
    o.baudRate = baud;
    o.config = {{"family", family}, {"afterBoot", ""}};
    DevSimThread dev(o);
    Run r;
    if (!dev.start())
        return r;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.abin"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return r;
    f.close();
    TCOM com;
    com.setPortName(dev.portPath());
    com.openCOM();
    QVector<TDownlaodFileInfo> files(1);
    files[0].filename = path;
    files[0].revisionId = QStringLiteral("auto");
    files[0].filemethod = fmLPC;
    LpcIspSession session(&com);
    session.syncstrings = {QStringLiteral("Synchronized"), QStringLiteral("A00"), QStringLiteral("0"), QStringLiteral("OK")};
    session.productionBaudrate = baud;
    session.files = &files;
    QEventLoop loop;
    QObject::connect(&session, &LpcIspSession::sessionEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    const double cpu0 = threadCpuSeconds();
    wall.start();
    if (session.start(true))
        loop.exec();
    r.seconds = double(wall.nsecsElapsed()) / 1e9;
    r.cpu = threadCpuSeconds() - cpu0;
    r.ok = session.state() == LpcIspSession::FINISHED && dev.flash().left(data.size()) == data;
    r.chars = dev.call([](DevSim& s) { return s.byteCount(DevSim::ToDevice) + s.byteCount(DevSim::ToHost); });
    r.turnaroundUs = dev.call([](DevSim& s) { return turnaroundUs(s); });
    return r;
}

Run runLpc21isp(const QByteArray& data)
{
    Run r;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("lpc21isp"));
    if (tool.isEmpty())
        return r;
    DevSim::Options o;
    o.model = QStringLiteral("lpc-isp");
    o.baudRate = 115200;
    o.config = {{"family", "uu"}, {"partId", "637615927"}, {"afterBoot", ""}};
    DevSimThread dev(o);
    if (!dev.start())
        return r;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return r;
    f.close();
    QProcess p;
    QElapsedTimer wall;
    wall.start();
    p.start(tool, {QStringLiteral("-bin"), QStringLiteral("-donotstart"), QStringLiteral("-debug0"), path, dev.portPath(),
                   QStringLiteral("115200"), QStringLiteral("12000")});
    const bool done = p.waitForFinished(600000);
    r.seconds = double(wall.nsecsElapsed()) / 1e9;
    QByteArray flash = dev.flash().left(data.size());
    QByteArray expected = data;
    expected.replace(0x1C, 4, flash.mid(0x1C, 4));  // the tool patches the vector checksum word
    r.ok = done && p.exitCode() == 0 && flash == expected;
    return r;
}

void BM_UuAgainstLpc21isp(benchmark::State& state)
{
    const QByteArray data = image(70000);
    double q = 0, l = 0, wire = 0, cpu = 0, turn = 0;
    for (auto _ : state) {
        const Run mine = runQvt(QStringLiteral("uu"), 115200, data);
        const Run theirs = runLpc21isp(data);
        if (!mine.ok || !theirs.ok) {
            state.SkipWithError(!mine.ok ? "qvt's download failed" : "lpc21isp failed or is missing");
            return;
        }
        state.SetIterationTime(mine.seconds);
        q += mine.seconds;
        l += theirs.seconds;
        wire += double(mine.chars) / 11520.0;
        cpu += mine.cpu;
        turn += mine.turnaroundUs;
    }
    state.counters["qvt_s"] = q / double(state.iterations());
    state.counters["lpc21isp_s"] = l / double(state.iterations());
    state.counters["qvt_over_lpc21isp"] = q / l;
    state.counters["wire_s"] = wire / double(state.iterations());
    state.counters["wire_over_qvt"] = wire / q;
    state.counters["cpu_share"] = cpu / q;
    state.counters["turnaround_us"] = turn / double(state.iterations());
}

void BM_Binary(benchmark::State& state)
{
    const int baud = int(state.range(0));
    const QByteArray data = image(0x20000);
    double q = 0, wire = 0, cpu = 0, turn = 0;
    for (auto _ : state) {
        const Run mine = runQvt(QStringLiteral("binary512"), baud, data);
        if (!mine.ok) {
            state.SkipWithError("qvt's download failed");
            return;
        }
        state.SetIterationTime(mine.seconds);
        q += mine.seconds;
        wire += double(mine.chars) * 10.0 / baud;
        cpu += mine.cpu;
        turn += mine.turnaroundUs;
    }
    state.counters["qvt_s"] = q / double(state.iterations());
    state.counters["wire_s"] = wire / double(state.iterations());
    state.counters["wire_over_qvt"] = wire / q;
    state.counters["cpu_share"] = cpu / q;
    state.counters["turnaround_us"] = turn / double(state.iterations());
}

BENCHMARK(BM_UuAgainstLpc21isp)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Binary)->Arg(115200)->Arg(921600)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
