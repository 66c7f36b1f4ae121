#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

// UU text as the LPC ISP loader takes and gives it (the public ISP description of these
// controllers):
//
//   - a line carries at most 45 raw bytes: the count character, then 4 characters per 3 bytes;
//   - a 6-bit value n is the character 32 + n, and 0 is '`' (never a blank, which a loader may trim);
//   - the bytes of a line's incomplete last triple are filled with zeros in the encoding;
//   - 20 lines (900 raw bytes) form a group; after each group, and after the last line of the
//     transfer, the sender sends the group checksum: the plain sum of the group's raw bytes in
//     decimal, the whole sum (a dense group sums to up to 229,500). The receiver answers "OK" or
//     "RESEND".
namespace LpcUu {

constexpr int kLineBytes = 45;
constexpr int kGroupLines = 20;
constexpr int kGroupBytes = kLineBytes * kGroupLines;

QByteArray encodeLine(const QByteArray& data);  // at most 45 bytes
// The bytes of one line; false when the text is no UU line (bad count, too short, characters
// outside the alphabet).
bool decodeLine(const QByteArray& line, QByteArray* out);

// One transfer cut into groups: the text lines of each group and its checksum.
struct Group {
    QList<QByteArray> lines;  // without line ends
    quint32 checksum = 0;
    int bytes = 0;
};
QVector<Group> encodeGroups(const QByteArray& data);
quint32 groupChecksum(const QByteArray& raw);

} // namespace LpcUu
