#pragma once

// The main of a fuzz target built without libFuzzer: replays the files given (or the files of the
// folders given) through LLVMFuzzerTestOneInput; "--mutate N" then runs N random edits of them
// (bit flips, bytes from `alphabet`, cut or doubled pieces). Include it once, after the target's
// LLVMFuzzerTestOneInput, with the alphabet as QVT_FUZZ_ALPHABET.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>

#ifndef QVT_LIBFUZZER
namespace qvtfuzz {
inline QByteArray mutate(QByteArray d, QRandomGenerator& rng)
{
    static const char alphabet[] = QVT_FUZZ_ALPHABET;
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
} // namespace qvtfuzz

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
        const QByteArray data = qvtfuzz::mutate(corpus[qsizetype(rng.bounded(quint32(corpus.size())))], rng);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
        ++count;
    }
    std::printf("%d inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
#endif
