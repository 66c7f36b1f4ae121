/*
 * Builds the datagrams of the image download, classifies the device's replies, checks address
 * texts and chooses the route of a firmware file. The functions keep no state: the caller passes
 * the image's size and sum to startDatagram(), then each block with its offset to dataDatagram(),
 * and gives what comes back to parseReply().
 */
#include "methods/ethernet/NimboProtocol.h"

#include <QStringList>

namespace NimboProtocol {

namespace {
// Appends the low `bytes` bytes of `v`, highest first: $0102 in two bytes becomes $01 $02.
void putBig(QByteArray& out, quint32 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xFF));
}
} // namespace

TReply parseReply(const QByteArray& datagram)
{
    if (datagram.size() != 1)
        return TReply::None;
    switch (datagram[0]) {
    case '.': return TReply::Dot;
    case 'O': return TReply::TransmitOk;
    case 'F': return TReply::Finished;
    case 'E': return TReply::Error;
    default: return TReply::None;
    }
}

QString replyName(TReply r)
{
    switch (r) {
    case TReply::Dot: return QStringLiteral(".");
    case TReply::TransmitOk: return QStringLiteral("O");
    case TReply::Finished: return QStringLiteral("F");
    case TReply::Error: return QStringLiteral("E");
    case TReply::None: break;
    }
    return QStringLiteral("?");
}

quint16 imageSum(const QByteArray& image)
{
    // Wrapping at 32 bits does no harm, since the low 16 bits stay right.
    quint32 sum = 0;
    for (const char c : image)
        sum += quint8(c);
    return quint16(sum);
}

QByteArray startDatagram(quint32 size, quint16 sum)
{
    QByteArray d;
    d.reserve(kStartDatagramSize);
    d.append(kAnnounce);
    putBig(d, size, 4);
    putBig(d, sum, 2);
    // The length is explicit because the text starts with a zero byte and would otherwise count as
    // empty.
    d.append("\x00\x02\x00\x00", 4);
    // Must come last: it sums the 11 bytes written so far and brings the datagram to 13.
    putBig(d, imageSum(d), 2);
    return d;
}

QByteArray dataDatagram(quint32 offset, const QByteArray& block)
{
    QByteArray d;
    d.reserve(4 + block.size());
    putBig(d, offset, 4);
    d.append(block);
    return d;
}

// Whole seconds, rounded down: 44999 bytes give 0, 90000 give 2.
int programmingEstimateSeconds(qint64 size) { return int(size / kBytesPerSecondProgrammed); }

bool isValidIpAddress(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    int total = 0;
    for (const QString& p : parts) {
        if (p.isEmpty() || p.size() > 3)
            return false;
        // Checked by hand because toInt() would also accept a sign, as in "+12".
        for (const QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        const int v = p.toInt();
        if (v > 255)
            return false;
        total += v;
    }
    return total != 0;
}

quint32 ipv4Address(const QString& text)
{
    if (!isValidIpAddress(text))
        return 0;
    quint32 a = 0;
    for (const QString& p : text.split(QLatin1Char('.')))
        a = (a << 8) | quint32(p.toUInt());
    return a;
}

TBinRoute binFileRoute(const QString& fileName, const QByteArray& head)
{
    // ".BIN" may stand anywhere in the name, so "fw.bin.old" counts too.
    if (!fileName.toUpper().contains(QLatin1String(".BIN")))
        return TBinRoute::NotBin;
    return head.startsWith(kImageMarker) ? TBinRoute::LegacyEthernet : TBinRoute::SerialWizard;
}

} // namespace NimboProtocol
