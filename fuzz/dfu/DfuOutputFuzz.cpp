// Fuzz target for the reader of dfu-util's output: any bytes, cut anywhere. The reader must judge
// the same lines and the same outcome however the bytes are cut into pieces (dfu-util's writes reach
// the program in arbitrary chunks), and must never read outside what it was given.

#include "methods/dfu/TDfuOutput.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QStringList readAll(const QByteArray& data, bool autoRestart, qsizetype pieceSize, int exitCode, TDfuOutput::Outcome* outcome)
{
    TDfuOutput out(autoRestart);
    QStringList seen;
    const auto take = [&](const QList<TDfuOutput::Line>& lines) {
        for (const TDfuOutput::Line& l : lines)
            seen << l.piece + QLatin1Char('|') + l.commandlineString + QLatin1Char('|') + QString::number(l.size) +
                        QLatin1Char('|') + QString::number(l.errorCode) + (l.completion ? QLatin1String("|c") : QLatin1String(""));
    };
    for (qsizetype at = 0; at < data.size(); at += pieceSize)
        take(out.feed(data.mid(at, pieceSize)));
    take(out.flush());
    *outcome = out.outcome(false, exitCode);
    seen << QString::number(out.deviceCount());
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const bool autoRestart = size % 2;
    const int exitCode = size % 3 == 0 ? 0 : 74;
    TDfuOutput::Outcome whole;
    const QStringList reference = readAll(bytes, autoRestart, qMax<qsizetype>(1, bytes.size()), exitCode, &whole);
    for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(1 + size % 13)}) {
        TDfuOutput::Outcome o;
        if (readAll(bytes, autoRestart, piece, exitCode, &o) != reference || o.ok != whole.ok || o.errorCode != whole.errorCode ||
            o.errorText != whole.errorText)
            std::abort();
    }
    // A success needs a normal end; a failure always says why.
    if (whole.ok ? exitCode != 0 : whole.errorText.isEmpty())
        std::abort();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("\r\n% 0123456789ErorNdwnlaCpyigsFUDLIB_ACESstz()=")
