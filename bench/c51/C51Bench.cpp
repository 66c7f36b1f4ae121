// The programming phase of the 8051-family download against the simulated boot loaders at an
// emulated 115200 baud, 8 data bits and 2 stop bits (11 bit times a character), the line format of
// the download.
//
// Reported per run (no timed assertions):
//   wire_over_measured  the time the line must carry the phase's characters over the measured time
//                       of the phase (programImage / programImageRE2 from call to return). The RD2
//                       echoes every character while the host is still sending, so its line time is
//                       that of the characters it sends back (echo and answers); for the RE2 and
//                       the binary record mode, which answer only after a whole record, it is that
//                       of the characters sent plus those received. 1.0 is the physical limit; the
//                       goal is at least 0.9 with a device that answers at once.
//   cpu_share           CPU time of the program's thread over the same wall time (goal: under 5 %).
//   cpu_share_process   the same for the whole process, the simulator's thread included.
// The unpaced variant runs the same phase with no line emulation: its time per record is what the
// program and the simulator add to every exchange (the floor under the paced figures).

#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/THexImageLoader.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include "../support/CpuClock.h"
#include "../support/HexText.h"
#include "../support/QtBenchmarkMain.h"

namespace {

constexpr int kBaud = 115200;
constexpr int kBitsPerChar = 11;

// Intel HEX text of `size` random bytes from address 0.
QByteArray hexText(int size) { return hexTextOf(randomBytes(size, 42)); }

enum Loader { RD2, RE2, Binary };

void runProgramming(benchmark::State& state, Loader loader, bool pace = true)
{
    const int size = int(state.range(0));
    DevSim::Options options;
    options.model = loader == RE2 ? QStringLiteral("re2") : loader == Binary ? QStringLiteral("trva-m") : QStringLiteral("rd2");
    options.bitsPerChar = kBitsPerChar;
    options.pace = pace;
    DevSimThread dev(options);
    if (!dev.start()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    TCOM com;
    com.setPortName(dev.portPath());
    com.openCOM();
    com.setBaudRate(kBaud);
    com.setStopBits(2);

    TC51RunState run;
    run.re2Mode = loader == RE2;
    run.binaryRecordMode = loader == Binary;
    THexImageLoader hex(run);
    if (!hex.loadText(hexText(size), loader == RE2)) {
        state.SkipWithError("the image did not load");
        return;
    }
    const QByteArray image = QByteArray(reinterpret_cast<const char*>(run.fFlashMem.data()), size);
    TC51Bootloader engine(&com, run);
    engine.installReceiveHandler();

    double sumMeasured = 0, sumWire = 0, sumCpu = 0, sumProc = 0;
    int records = 0;
    for (auto _ : state) {
        // Untimed: an erased device (the binary record mode erases when it starts).
        if (loader == RD2 && !engine.eraseDevice()) {
            state.SkipWithError("erase failed");
            return;
        }
        if (loader == RE2 && !engine.globalEraseRE2()) {
            state.SkipWithError("erase failed");
            return;
        }
        QElapsedTimer wall;
        const double cpu0 = threadCpuSeconds(), proc0 = processCpuSeconds();
        wall.start();
        const int result = loader == RE2 ? engine.programImageRE2() : engine.programImage();
        const double measured = double(wall.nsecsElapsed()) / 1e9;
        const double cpu = threadCpuSeconds() - cpu0, proc = processCpuSeconds() - proc0;
        if (result != TC51Bootloader::prOk || dev.flash().left(size) != image) {
            state.SkipWithError("programming did not succeed");
            return;
        }
        const qint64 chars = loader == RD2 ? engine.bytesReceived : engine.bytesSent + engine.bytesReceived;
        const double wire = double(chars) * kBitsPerChar / kBaud;
        state.SetIterationTime(measured);
        sumMeasured += measured;
        sumWire += wire;
        sumCpu += cpu;
        sumProc += proc;
        records = engine.linecounter > 0 ? engine.linecounter : records;
    }
    if (!pace) {
        state.counters["us_per_record"] = 1e6 * sumMeasured / double(state.iterations()) / std::max(records, 1);
        return;
    }
    state.counters["wire_ms"] = 1000.0 * sumWire / double(state.iterations());
    state.counters["wire_over_measured"] = sumWire / sumMeasured;
    state.counters["cpu_share"] = sumCpu / sumMeasured;
    state.counters["cpu_share_process"] = sumProc / sumMeasured;
    state.SetBytesProcessed(qint64(size) * state.iterations());
}

void BM_ProgramRD2(benchmark::State& state) { runProgramming(state, RD2); }
void BM_ProgramRE2(benchmark::State& state) { runProgramming(state, RE2); }
void BM_ProgramBinaryRecords(benchmark::State& state) { runProgramming(state, Binary); }
void BM_ProgramRD2Unpaced(benchmark::State& state) { runProgramming(state, RD2, false); }

BENCHMARK(BM_ProgramRD2)->Arg(0x10000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramRE2)->Arg(0x14000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramBinaryRecords)->Arg(0xF000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramRD2Unpaced)->Arg(0x10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
