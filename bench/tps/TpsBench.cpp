// The TPS update's transfer phase against the simulated device at an emulated 115200 baud.
//
// Reported per run (no timed assertions):
//   wire_over_measured  the time the line must carry the transfer's bytes (frames to the device,
//                       acknowledgements back; 10 bits a character) over the measured time from the
//                       write request to the acknowledgement of the last block. 1.0 is the limit of
//                       a protocol that waits for each answer; the goal is at least 0.9.
//   cpu_share           CPU time of the program's thread over the same wall time (goal: under 5 %).
//   cpu_share_process   the same for the whole process, the simulator's thread included.

#include "core/LanguageSelect.h"
#include "methods/tps/TTFTPupdate.h"
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TpsMessages.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "../support/CpuClock.h"
#include "../support/QtBenchmarkMain.h"

namespace {

// Receives the update's reports and ends the wait at the last one.
class Caller : public QObject {
public:
    QEventLoop* loop = nullptr;
    int result = 0;
    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            if (m->msg == WM_ENTRY_SUCCEEDED || m->msg == WM_TPS_ERROR || m->msg == WM_DEVICE_NO_RESPONSE) {
                result = m->msg;
                if (loop)
                    loop->quit();
            }
            return true;
        }
        return QObject::event(e);
    }
};

void BM_TpsTransfer115200(benchmark::State& state)
{
    const int size = int(state.range(0));
    DevSim::Options options;
    options.model = QStringLiteral("tps");
    DevSimThread dev(options);
    if (!dev.start()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    TCOM com;
    com.setPortName(dev.portPath());
    com.setBaudRate(9600);
    com.openCOM();
    LanguageSelect lang(nullptr, QString());
    lang.initLangs();
    lang.readDefaultLang();
    TTFTPupdate form(&com);
    form.setLanguage(&lang);

    QTemporaryDir dir;
    QByteArray fw(size, '\0');
    QRandomGenerator rng(42);
    for (char& c : fw)
        c = char(rng.bounded(256));
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(fw);
    }

    // The line's work in the transfer phase: the write request and every block, each answered by
    // an 8-byte acknowledgement.
    const int blocks = TftpFrame::blockCount(size);
    qint64 chars = 16 + 8;
    for (int k = 1; k <= blocks; ++k)
        chars += 8 + qMin(512, size - (k - 1) * 512) + 8;
    const double wireSeconds = double(chars) * 10.0 / 115200.0;

    QElapsedTimer wall;
    double cpu0 = 0, proc0 = 0, measured = 0, cpu = 0, proc = 0;
    QObject::connect(form.engine, &TpsUpdateEngine::transcriptLine, [&](const QString& line, int) {
        if (line == QLatin1String("--> write request")) {
            wall.start();
            cpu0 = threadCpuSeconds();
            proc0 = processCpuSeconds();
        } else if (line == QLatin1String("last Block")) {
            measured = double(wall.nsecsElapsed()) / 1e9;
            cpu = threadCpuSeconds() - cpu0;
            proc = processCpuSeconds() - proc0;
        }
    });

    double sumMeasured = 0, sumCpu = 0, sumProc = 0;
    int runs = 0;
    for (auto _ : state) {
        Caller caller;
        QEventLoop loop;
        caller.loop = &loop;
        measured = 0;
        com.setDataHandler(form.dataHandler());
        form.processTpsUpdate(path, &caller);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        if (!caller.result)
            loop.exec();
        if (caller.result != WM_ENTRY_SUCCEEDED || measured <= 0 || com.baudRate() != 115200 || dev.flash() != fw) {
            state.SkipWithError("the update did not succeed at 115200 baud");
            return;
        }
        state.SetIterationTime(measured);
        sumMeasured += measured;
        sumCpu += cpu;
        sumProc += proc;
        ++runs;
    }
    state.counters["blocks"] = blocks;
    state.counters["wire_ms"] = wireSeconds * 1000.0;
    state.counters["wire_over_measured"] = wireSeconds * runs / sumMeasured;
    state.counters["cpu_share"] = sumCpu / sumMeasured;
    state.counters["cpu_share_process"] = sumProc / sumMeasured;
    state.SetBytesProcessed(qint64(size) * runs);
}

BENCHMARK(BM_TpsTransfer115200)->Arg(64 * 1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
