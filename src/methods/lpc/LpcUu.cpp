/*
 * Converts between raw bytes and the UU text lines of the LPC loader, and cuts a transfer into
 * groups with their checksums. Checksums are taken over the raw bytes, so the zeros that fill up a
 * last triple do not count.
 */
#include "methods/lpc/LpcUu.h"

namespace LpcUu {

namespace {
char enc(int v) { return char(v == 0 ? '`' : 32 + v); }
int dec(char c)
{
    // Both the blank and '`' decode to 0: 0x60 - 32 is 64, and the mask leaves 0.
    const int u = quint8(c);
    if (u < 0x20 || u > 0x60)
        return -1;
    return (u - 32) & 63;
}
} // namespace

QByteArray encodeLine(const QByteArray& data)
{
    QByteArray out;
    out.reserve(2 + (data.size() + 2) / 3 * 4);
    out += enc(int(data.size()));
    for (qsizetype i = 0; i < data.size(); i += 3) {
        const quint8 a = quint8(data[i]);
        const quint8 b = i + 1 < data.size() ? quint8(data[i + 1]) : 0;
        const quint8 c = i + 2 < data.size() ? quint8(data[i + 2]) : 0;
        out += enc(a >> 2);
        out += enc(((a & 3) << 4) | (b >> 4));
        out += enc(((b & 15) << 2) | (c >> 6));
        out += enc(c & 63);
    }
    return out;
}

bool decodeLine(const QByteArray& line, QByteArray* out)
{
    out->clear();
    if (line.isEmpty())
        return false;
    const int n = dec(line[0]);
    if (n < 0 || n > kLineBytes)
        return false;
    // A count of 4 needs two blocks, so 1 + 2 * 4 = 9 characters; a full line of 45 bytes needs
    // 61. Characters after that are ignored.
    const qsizetype need = 1 + (n + 2) / 3 * 4;
    if (line.size() < need)
        return false;
    for (qsizetype i = 1; i < need; i += 4) {
        const int a = dec(line[i]), b = dec(line[i + 1]), c = dec(line[i + 2]), d = dec(line[i + 3]);
        if (a < 0 || b < 0 || c < 0 || d < 0)
            return false;
        const char bytes[3] = {char((a << 2) | (b >> 4)), char(((b & 15) << 4) | (c >> 2)), char(((c & 3) << 6) | d)};
        // The count cuts the filler off: with n = 4 the first block gives three bytes and the
        // second one.
        out->append(bytes, qMin<qsizetype>(3, n - out->size()));
    }
    return true;
}

quint32 groupChecksum(const QByteArray& raw)
{
    quint32 sum = 0;
    // The cast keeps bytes from 0x80 up from being added as negative numbers where char is signed.
    for (char c : raw)
        sum += quint8(c);
    return sum;
}

QVector<Group> encodeGroups(const QByteArray& data)
{
    QVector<Group> groups;
    // 1000 bytes give a group of 900 and one of 100, the latter in lines of 45, 45 and 10. Empty
    // data give no group.
    for (qsizetype g = 0; g < data.size(); g += kGroupBytes) {
        const QByteArray raw = data.mid(g, kGroupBytes);
        Group group;
        for (qsizetype i = 0; i < raw.size(); i += kLineBytes)
            group.lines << encodeLine(raw.mid(i, kLineBytes));
        group.checksum = groupChecksum(raw);
        group.bytes = int(raw.size());
        groups << group;
    }
    return groups;
}

} // namespace LpcUu
