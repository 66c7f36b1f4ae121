/*
 * Recognises a device's boot announcement in a raw Ethernet frame and builds the ping frame that
 * gives the device its address. parse() walks the headers by fixed offsets, checking the length
 * before each deeper read, and ends with both MAC addresses. linkLocalAddress() turns the device's
 * MAC into an address, which can go into gleaningFrame() as the destination. The functions keep no
 * state, and failure is an empty result.
 */
#include "methods/ethernet/Announcement.h"

#include <QHostAddress>

namespace Announcement {
namespace {

quint16 be16(const unsigned char* p) { return quint16(p[0] << 8 | p[1]); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void put16(QByteArray& b, int at, quint16 v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v & 0xFF);
}

void put32(QByteArray& b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (24 - 8 * i));
}

} // namespace

// Adds the bytes as big-endian 16-bit words; an odd last byte counts as the high half of a word.
quint16 internetChecksum(const unsigned char* p, int n)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < n; i += 2)
        sum += quint32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += quint32(p[n - 1]) << 8;
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

QByteArray parseMacText(const QString& text)
{
    if (text.size() != 17)
        return {};
    const QByteArray t = text.toLatin1();
    QByteArray mac;
    for (int i = 0; i < 6; ++i) {
        const int at = i * 3;
        if (!isHex(t[at]) || !isHex(t[at + 1]) || (i < 5 && t[at + 2] != ':'))
            return {};
        mac.append(char(QByteArray::fromHex(t.mid(at, 2)).at(0)));
    }
    return mac;
}

std::optional<TAnnouncement> parse(const unsigned char* f, int len)
{
    constexpr int eth = 14;
    if (!f || len < eth + 20 || be16(f + 12) != 0x0800)
        return std::nullopt;
    const unsigned char* ip = f + eth;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and anything below that is
    // no valid header.
    const int ihl = (ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17)
        return std::nullopt;
    if (ip[12] != 0 || ip[13] != 0 || ip[14] != 0 || ip[15] != 0)
        return std::nullopt;
    const int udp = eth + ihl;
    if (len < udp + 8 || be16(f + udp + 2) != kSyslogPort)
        return std::nullopt;
    // The text starts where a frame with a plain 20-byte header has it (after "<134>").
    const int textAt = udp + 8 + (kTextOffset - (eth + 20 + 8));
    // With a 20-byte header udp is 34 and textAt 47; header options move both by the same amount.
    if (len <= textAt)
        return std::nullopt;
    const int textLen = qMin(kTextLength, len - textAt);
    TAnnouncement a;
    a.text = QString::fromLatin1(reinterpret_cast<const char*>(f + textAt), textLen);
    const int mac = a.text.indexOf(QLatin1String("MAC"));
    if (mac < 0)
        return std::nullopt;
    // Skips "MAC" and one separator. A text cut short yields fewer than 17 characters, which
    // parseMacText() refuses.
    a.deviceMacText = a.text.mid(mac + 4, 17);
    a.deviceMac = parseMacText(a.deviceMacText);
    if (a.deviceMac.isEmpty())
        return std::nullopt;
    a.sourceMac = QByteArray(reinterpret_cast<const char*>(f + 6), 6);
    return a;
}

QString linkLocalAddress(const QByteArray& deviceMac)
{
    if (deviceMac.size() != 6)
        return {};
    // The casts print each byte as 0 to 255: a MAC ending in 1f:0a gives 169.254.31.10.
    return QStringLiteral("169.254.%1.%2").arg(quint8(deviceMac[4])).arg(quint8(deviceMac[5]));
}

QByteArray gleaningFrame(const QByteArray& deviceMac, const QByteArray& adapterMac, const QString& adapterIp,
                         const QString& deviceIp)
{
    bool okSrc = false, okDst = false;
    const quint32 src = QHostAddress(adapterIp).toIPv4Address(&okSrc);
    const quint32 dst = QHostAddress(deviceIp).toIPv4Address(&okDst);
    if (deviceMac.size() != 6 || adapterMac.size() != 6 || !okSrc || !okDst)
        return {};
    QByteArray b(kGleaningFrameSize, '\0');
    b.replace(0, 6, deviceMac);
    b.replace(6, 6, adapterMac);
    put16(b, 12, 0x0800);
    b[14] = char(0x45);
    // 20 bytes IPv4 header + 8 ICMP header + 32 data; the 14 Ethernet bytes are not counted.
    put16(b, 16, 60);
    b[22] = char(100);
    b[23] = char(1);
    put32(b, 26, src);
    put32(b, 30, dst);
    // Must follow all other header fields, with the checksum field itself still zero.
    put16(b, 24, internetChecksum(reinterpret_cast<const unsigned char*>(b.constData()) + 14, 20));
    b[34] = char(8);
    for (int i = 42; i < kGleaningFrameSize; ++i)
        b[i] = char(0x07);
    put16(b, 36, internetChecksum(reinterpret_cast<const unsigned char*>(b.constData()) + 34, 40));
    return b;
}

} // namespace Announcement
