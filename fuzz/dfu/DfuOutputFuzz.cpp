// Fuzz target for the reader of dfu-util's output: any bytes, cut anywhere. The reader must judge
// the same lines and the same outcome however the bytes are cut into pieces (dfu-util's writes reach
// the program in arbitrary chunks), and must never read outside what it was given.

#include "methods/dfu/TDfuOutput.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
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

#ifndef QVT_LIBFUZZER
// Without libFuzzer: a few random edits of a corpus file (flips, line ends, key words, cut or
// doubled pieces).
static QByteArray mutate(QByteArray d, QRandomGenerator& rng)
{
    static const char* const words[] = {"\r", "\n", "\r\n", "Error", "No error", "transfer size ", "Download", "%",
                                        "Copying data", "resetting", "Found DFU", "LIBUSB_ERROR_ACCESS", "No such file"};
    const int edits = 1 + int(rng.bounded(4));
    for (int e = 0; e < edits; ++e) {
        const qsizetype at = d.isEmpty() ? 0 : qsizetype(rng.bounded(quint32(d.size())));
        switch (rng.bounded(4)) {
        case 0:
            if (!d.isEmpty())
                d[at] = char(quint8(d[at]) ^ (1u << rng.bounded(8)));
            break;
        case 1:
            d.insert(at, words[rng.bounded(quint32(std::size(words)))]);
            break;
        case 2:
            d.remove(at, 1 + qsizetype(rng.bounded(16)));
            break;
        default:
            d.insert(at, d.mid(at, 1 + qsizetype(rng.bounded(64))));
            break;
        }
    }
    return d;
}

// Replays the files given (or the files of the folders given); "--mutate N" first runs N random
// variations of them.
int main(int argc, char** argv)
{
    int count = 0;
    int mutations = 0;
    QList<QByteArray> corpus;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--mutate" && i + 1 < argc) {
            mutations = QByteArray(argv[++i]).toInt();
            continue;
        }
        const QFileInfo arg(QString::fromLocal8Bit(argv[i]));
        const QFileInfoList files = arg.isDir() ? QDir(arg.filePath()).entryInfoList(QDir::Files) : QFileInfoList{arg};
        for (const QFileInfo& f : files) {
            QFile file(f.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(f.filePath()));
                return 1;
            }
            const QByteArray data = file.readAll();
            corpus << data;
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
            ++count;
        }
    }
    QRandomGenerator rng(20261214);
    for (int m = 0; m < mutations && !corpus.isEmpty(); ++m) {
        const QByteArray data = mutate(corpus[qsizetype(rng.bounded(quint32(corpus.size())))], rng);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
        ++count;
    }
    std::printf("%d inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
#endif
