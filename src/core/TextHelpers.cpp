/*
 * Converts between text and numbers, bytes or single fields, without keeping any state. Bad input
 * is met in three ways, and callers must know which one they get: hexToInt and hexDigitValue throw
 * EQvtError, the byte readers take a bad digit as 0, and textToInt64 answers kNoNumber. The hex
 * readers share hexNibble, whose -1 the strict and the lenient route treat differently.
 */
#include "core/TextHelpers.h"

#include "platform/QvtError.h"

#include <QStringList>

QString removeSpaces(const QString& s)
{
    QString out = s;
    out.remove(QLatin1Char(' '));
    return out;
}

int hexNibble(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

int hexDigitValue(QChar c)
{
    const int v = hexNibble(c);
    if (v < 0)
        throw EQvtError(QStringLiteral("Invalid hex str containing ") + c);
    return v;
}

// "$1F" and "0x1F" both give 1 * 16 + 15 = 31, and empty text gives 0. Spaces throw. Beyond 16
// digits the higher ones are shifted out, and sixteen F digits come back as -1.
qint64 hexToInt(const QString& s)
{
    QString t = s;
    t.remove(QLatin1Char('$'));
    t.remove(QStringLiteral("0x"), Qt::CaseInsensitive);
    quint64 v = 0;
    for (QChar c : t)
        v = v * 16 + static_cast<quint64>(hexDigitValue(c));
    return static_cast<qint64>(v);
}

qint64 binToInt(const QString& s)
{
    quint64 v = 0;
    quint64 weight = 1;
    // Reads from the right; a character other than '1' counts as 0 but still takes a place, so "1
    // 01" gives 8 + 1 = 9. After 64 places the weight shifts to 0 and ends the loop.
    for (qsizetype i = s.size() - 1; i >= 0 && weight != 0; --i, weight <<= 1)
        if (s[i] == QLatin1Char('1'))
            v |= weight;
    return static_cast<qint64>(v);
}

static int lenientHex(QChar c) { return qMax(hexNibble(c), 0); }

quint8 hexPairToByte(QChar hi, QChar lo)
{
    return static_cast<quint8>(lenientHex(hi) * 16 + lenientHex(lo));
}

// A missing character counts as '0' on the right, so "A" reads as "A0", 160, not as 10. Characters
// after the second are ignored.
quint8 hexTextToByte(const QString& s)
{
    return hexPairToByte(s.size() > 0 ? s[0] : QChar('0'), s.size() > 1 ? s[1] : QChar('0'));
}

QString byteToHexChars(quint8 b)
{
    static const char digits[] = "0123456789abcdef";
    const QChar pair[2] = {QChar(digits[b >> 4]), QChar(digits[b & 0x0F])};
    return QString(pair, 2);
}

QString byteToHex(quint8 b) { return byteToHexChars(b); }

// Highest bit first, and bits above the width are dropped: 5 in four bits is "0101", 18 is "0010".
QString intToBinStr(quint32 value, int bits)
{
    if (bits < 1 || bits > 32)
        throw EQvtError(QStringLiteral("IntToBinStr: falsche Bitzahl"));
    QString out(bits, QLatin1Char('0'));
    for (int i = 0; i < bits; ++i)
        if (value & (1u << (bits - 1 - i)))
            out[i] = QLatin1Char('1');
    return out;
}

int countChar(const QString& s, QChar c) { return static_cast<int>(s.count(c)); }

// Fields count from 1 and empty ones keep their place: field 3 of "a;;c" is "c". An empty result
// can mean an empty field or none at all.
QString getField(const QString& s, QChar sep, int n)
{
    if (n < 1)
        return {};
    const QStringList fields = s.split(sep);
    return n <= fields.size() ? fields[n - 1] : QString();
}

void replaceChar(QString& s, QChar from, QChar to) { s.replace(from, to); }

qint64 textToInt64(const QString& s)
{
    if (s.isEmpty())
        return kNoNumber;
    qsizetype i = 0;
    const bool negative = s[0] == QLatin1Char('-');
    if (negative)
        i = 1;
    quint64 v = 0;
    for (; i < s.size(); ++i) {
        const ushort u = s[i].unicode();
        if (u < '0' || u > '9')
            return kNoNumber;
        const quint64 next = v * 10 + (u - '0');
        // Beyond the 64-bit range: no number either.
        if (next / 10 != v || next > static_cast<quint64>(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0))
            return kNoNumber;
        v = next;
    }
    // Negating while unsigned avoids signed overflow for the lowest value.
    return negative ? static_cast<qint64>(0 - v) : static_cast<qint64>(v);
}

bool containsText(const QString& s, const QString& sub) { return s.contains(sub, Qt::CaseSensitive); }

QString macToText(const QByteArray& bytes)
{
    QStringList parts;
    // Always six groups: missing bytes show as 00, extra ones are ignored. The cast keeps a byte
    // such as 0xFF from turning negative where char is signed.
    for (int i = 0; i < 6; ++i)
        parts << QStringLiteral("%1").arg(i < bytes.size() ? static_cast<quint8>(bytes[i]) : 0, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char(':'));
}

QString boolToText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

bool isTrueText(const QString& s)
{
    static const QStringList trueTexts{QStringLiteral("true"), QStringLiteral("1"), QStringLiteral("-1"), QStringLiteral("yes"),
                                       QStringLiteral("y"), QStringLiteral("on"), QStringLiteral("ja"), QStringLiteral("j")};
    return trueTexts.contains(s.trimmed(), Qt::CaseInsensitive);
}
