// Fuzz target for what the legacy Ethernet download reads from outside: the device's datagrams (only
// a whole datagram of one of the four characters is a reply), the address typed into the form and
// the head of a ".bin" file. Nothing may read outside its input, and the answers must keep their
// rules for any bytes.

#include "methods/ethernet/NimboProtocol.h"

#include <QByteArray>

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

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN(".OFE0123456789[Kq]\x04")
