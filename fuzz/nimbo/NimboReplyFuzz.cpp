// Fuzz target for what the legacy Ethernet download reads from outside: the device's datagrams (only
// a whole datagram of one of the four characters is a reply), the address typed into the form and
// the head of a ".bin" file. Nothing may read outside its input, and the answers must keep their
// rules for any bytes.

#include "methods/ethernet/NimboProtocol.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace NimboProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray d(reinterpret_cast<const char*>(data), qsizetype(size));

    const TReply r = parseReply(d);
    const bool oneOfFour = d.size() == 1 && QByteArray(".OFE").contains(d[0]);
    if ((r != TReply::None) != oneOfFour)
        std::abort();
    if (oneOfFour && replyName(r) != QString::fromLatin1(d))
        std::abort();

    const QString text = QString::fromLatin1(d);
    if (isValidIpAddress(text)) {
        if (text.count(QLatin1Char('.')) != 3 || text.size() > 15 || ipv4Address(text) == 0)
            std::abort();
        for (const QChar c : text)
            if (c != QLatin1Char('.') && !c.isDigit())
                std::abort();
    }

    else if (ipv4Address(text) != 0) {
        std::abort();
    }

    const TBinRoute route = binFileRoute(QStringLiteral("fw.bin"), d);
    if ((route == TBinRoute::LegacyEthernet) != d.startsWith(kImageMarker))
        std::abort();
    if (binFileRoute(text, d) == TBinRoute::NotBin && text.toUpper().contains(QLatin1String(".BIN")))
        std::abort();

    // The announcement of an image of these bytes: 13 bytes, its own checksum at the end.
    const QByteArray start = startDatagram(quint32(d.size()), imageSum(d));
    if (start.size() != kStartDatagramSize || quint16(quint8(start[11]) << 8 | quint8(start[12])) != imageSum(start.left(11)))
        std::abort();
    return 0;
}

#ifndef QVT_LIBFUZZER
// Without libFuzzer: a few random edits of a corpus file (flips, the reply characters, cut or
// doubled pieces).
static QByteArray mutate(QByteArray d, QRandomGenerator& rng)
{
    static const char alphabet[] = ".OFE0123456789[Kq]\x04";
    const int edits = 1 + int(rng.bounded(3));
    for (int e = 0; e < edits; ++e) {
        const qsizetype at = d.isEmpty() ? 0 : qsizetype(rng.bounded(quint32(d.size())));
        switch (rng.bounded(4)) {
        case 0:
            if (!d.isEmpty())
                d[at] = char(quint8(d[at]) ^ (1u << rng.bounded(8)));
            break;
        case 1:
            d.insert(at, alphabet[rng.bounded(quint32(sizeof alphabet - 1))]);
            break;
        case 2:
            d.remove(at, 1 + qsizetype(rng.bounded(4)));
            break;
        default:
            d.insert(at, d.mid(at, 1 + qsizetype(rng.bounded(8))));
            break;
        }
    }
    return d;
}

// Replays the files given (or the files of the folders given); "--mutate N" then runs N random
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
