/*
 * Feeds each input file to the fuzz target as soon as it is read and keeps a copy in a corpus.
 * Once all arguments are handled, random edits of corpus entries follow. The generator's seed is
 * fixed, so the same arguments and files replay the same edits.
 */
#pragma once

// The replay program of a fuzz target built without libFuzzer: it runs LLVMFuzzerTestOneInput on
// the files given (or the files of the folders given); "--mutate N" then runs N random edits of
// them, drawn from `alphabet` and from byte flips, cuts and doubled pieces.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace FuzzReplay {

// Applies one to four edits to its own copy, so the corpus entry stays as read. The alphabet must
// not be empty, since a character is drawn from it for every edit.
inline QByteArray mutate(QByteArray d, QRandomGenerator& rng, const QByteArray& alphabet)
{
    const int edits = 1 + int(rng.bounded(4));
    for (int e = 0; e < edits; ++e) {
        const qsizetype at = d.isEmpty() ? 0 : qsizetype(rng.bounded(quint32(d.size())));
        const char pick = alphabet[qsizetype(rng.bounded(quint32(alphabet.size())))];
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
            // Doubles a piece in place: "abcd" with position 1 and length 2 becomes "abcbcd".
            d.insert(at, d.mid(at, 1 + qsizetype(rng.bounded(512))));
            break;
        default:
            if (!d.isEmpty())
                d[at] = pick;
            break;
        }
    }
    return d;
}

inline int run(int argc, char** argv, const QByteArray& alphabet)
{
    int count = 0;
    int mutations = 0;
    QList<QByteArray> corpus;
    auto one = [&count](const QByteArray& data) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        // Without a value after it, the option is taken as a path.
        if (QByteArray(argv[i]) == "--mutate" && i + 1 < argc) {
            mutations = QByteArray(argv[++i]).toInt();
            continue;
        }
        const QFileInfo arg(QString::fromLocal8Bit(argv[i]));
        // A folder contributes only the files directly inside it, not those of its subfolders.
        const QFileInfoList files = arg.isDir() ? QDir(arg.filePath()).entryInfoList(QDir::Files) : QFileInfoList{arg};
        for (const QFileInfo& f : files) {
            QFile file(f.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(f.filePath()));
                return 1;
            }
            corpus << file.readAll();
            one(corpus.last());
        }
    }
    QRandomGenerator rng(20261214);
    // Results are not added to the corpus, so edits never build on earlier ones.
    for (int m = 0; m < mutations && !corpus.isEmpty(); ++m)
        one(mutate(corpus[qsizetype(rng.bounded(quint32(corpus.size())))], rng, alphabet));
    std::printf("%d inputs replayed\n", count);
    // A run that found no input, such as an empty folder, counts as failed.
    return count > 0 ? 0 : 1;
}

} // namespace FuzzReplay
