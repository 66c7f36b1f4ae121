#pragma once

// The text forms of the 8051 loaders' records and answers, shared by the files of TC51Bootloader.
// Not for other users: TC51Bootloader's own static helpers are the public ones.

#include "core/TextHelpers.h"

#include <QByteArray>
#include <QString>

namespace c51wire {

inline int hexValue(char c) { return hexNibble(QLatin1Char(c)); }

// The byte of two hex digits at `pos`, -1 when they are not two hex digits.
inline int hexByteAt(const QByteArray& text, qsizetype pos)
{
    if (pos < 0 || pos + 1 >= text.size())
        return -1;
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Data bytes of a display reply: the hex pairs after its first '='.
inline QByteArray displayBytes(const QByteArray& reply)
{
    QByteArray out;
    const qsizetype eq = reply.indexOf('=');
    if (eq < 0)
        return out;
    for (qsizetype p = eq + 1;; p += 2) {
        const int b = hexByteAt(reply, p);
        if (b < 0)
            break;
        out.append(char(b));
    }
    return out;
}

inline QString hex(quint32 value, int digits) { return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper(); }

inline QString withCrLf(const QByteArray& text)
{
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("<CR LF>"));
    return s;
}

inline bool endsWithCrLf(const QByteArray& b) { return b.endsWith("\r\n"); }

inline constexpr quint32 kBlockRead = 256;
inline constexpr quint32 kBlockVerify = 1024;

inline const QByteArray kSelectLowerBank = ":020000020000";
inline const QByteArray kSelectUpperBank = ":020000021000";

// RE2: select memory space `space` / display the one byte at `address` of the selected space.
inline QByteArray selectSpace(int space) { return ":02000004" + QByteArray::number(space, 16).toUpper().rightJustified(2, '0') + "00"; }
inline QByteArray displayOne(quint8 address)
{
    const QByteArray a = QByteArray::number(address, 16).toUpper().rightJustified(4, '0');
    return ":05000004" + a + a + "00";
}

} // namespace c51wire
