#pragma once

// The plain-program side of a fuzz target: without libFuzzer, the target's entry point is fed the
// files of its corpus and a number of random edits of them, so that CTest replays the corpus as a
// regression test (under the sanitizers in the sanitize build).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>

namespace fuzzreplay {

using Target = int (*)(const uint8_t* data, size_t size);

// A few random edits of `d`: bit flips, characters of `alphabet` inserted or written over, pieces
// cut out or doubled.
inline QByteArray mutate(QByteArray d, QRandomGenerator& rng, const QByteArray& alphabet)
{
    const int edits = 1 + int(rng.bounded(4));
    for (int e = 0; e < edits; ++e) {
        const qsizetype at = d.isEmpty() ? 0 : qsizetype(rng.bounded(quint32(d.size())));
        const char pick = alphabet.at(qsizetype(rng.bounded(quint32(alphabet.size()))));
        switch (rng.bounded(5)) {
        case 0:
            if (!d.isEmpty())
                d[at] = char(quint8(d[at]) ^ (1u << rng.bounded(8)));
            break;
        case 1:
            d.insert(at, pick);
            break;
        case 2:
            d.remove(at, 1 + qsizetype(rng.bounded(8)));
            break;
        case 3:
            d.insert(at, d.mid(at, 1 + qsizetype(rng.bounded(64))));
            break;
        default:
            if (!d.isEmpty())
                d[at] = pick;
            break;
        }
    }
    return d;
}

// Replays the files given (or the files of the folders given); "--mutate N" also runs N random
// variations of them. Exit code 0 when at least one input ran.
inline int replayMain(int argc, char** argv, Target target, const QByteArray& alphabet, quint32 seed)
{
    int count = 0;
    int mutations = 0;
    QList<QByteArray> corpus;
    const auto run = [&](const QByteArray& data) {
        target(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
        ++count;
    };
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
            corpus << file.readAll();
            run(corpus.last());
        }
    }
    QRandomGenerator rng(seed);
    for (int m = 0; m < mutations && !corpus.isEmpty(); ++m)
        run(mutate(corpus[qsizetype(rng.bounded(quint32(corpus.size())))], rng, alphabet));
    std::printf("%d inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}

} // namespace fuzzreplay

// The replay program's main, written once after a target's LLVMFuzzerTestOneInput; `alphabet` is
// what the edits insert (the characters the format is made of). With libFuzzer there is no main
// here: libFuzzer brings its own.
#ifndef QVT_LIBFUZZER
#define QVT_FUZZ_REPLAY_MAIN(alphabet)                                                                    \
    int main(int argc, char** argv)                                                                     \
    {                                                                                                   \
        return fuzzreplay::replayMain(argc, argv, &LLVMFuzzerTestOneInput, QByteArray(alphabet, sizeof(alphabet) - 1), \
                                      20261214);                                                        \
    }
#else
#define QVT_FUZZ_REPLAY_MAIN(alphabet)
#endif
