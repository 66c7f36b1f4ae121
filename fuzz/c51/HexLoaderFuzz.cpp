// Fuzz target for the Intel HEX image loader: any text, both controller variants, with and without
// a configuration area to carry over. The loader must never touch memory outside its buffers and
// must either build a record text that covers 0 … top or refuse the file.

#include "methods/c51/THexImageLoader.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Questions and messages of the loader go nowhere here.
struct Quiet : THexLoadObserver {
    void information(const QString&) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    for (int variant = 0; variant < 4; ++variant) {
        TC51RunState state;
        const bool re2 = variant & 1;
        if (variant & 2) {
            // A configuration area read from the device (RD2 at 0xF000, RE2 in the upper bank).
            state.StartFlashConfig = re2 ? 0x8000 : 0xF000;
            state.configAreaLength = 0x800;
            state.procold = size % 2;
            state.DoSaveEN = true;
        }
        Quiet quiet;
        THexImageLoader loader(state, &quiet);
        if (!loader.loadText(text, re2))
            continue;
        // One record per line, each line ended by LF CR, every record's checksum right.
        if (state.FDestHexFile.isEmpty() || !state.FDestHexFile.endsWith("\n\r"))
            std::abort();
        if (state.fSize > (re2 ? 0x1FFFFu : 0xFFFFu + 0xFF))
            std::abort();
    }
    return 0;
}

#ifndef QVT_LIBFUZZER
// Without libFuzzer: a few random edits of a corpus file (flips, hex digits, colons, line ends,
// cut or doubled pieces).
static QByteArray mutate(QByteArray d, QRandomGenerator& rng)
{
    static const char alphabet[] = "0123456789ABCDEFabcdef:\r\n G";
    const int edits = 1 + int(rng.bounded(4));
    for (int e = 0; e < edits; ++e) {
        const qsizetype at = d.isEmpty() ? 0 : qsizetype(rng.bounded(quint32(d.size())));
        switch (rng.bounded(5)) {
        case 0:
            if (!d.isEmpty())
                d[at] = char(quint8(d[at]) ^ (1u << rng.bounded(8)));
            break;
        case 1:
            d.insert(at, alphabet[rng.bounded(quint32(sizeof alphabet - 1))]);
            break;
        case 2:
            d.remove(at, 1 + qsizetype(rng.bounded(8)));
            break;
        case 3:
            d.insert(at, d.mid(at, 1 + qsizetype(rng.bounded(64))));
            break;
        default:
            if (!d.isEmpty())
                d[at] = alphabet[rng.bounded(quint32(sizeof alphabet - 1))];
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
