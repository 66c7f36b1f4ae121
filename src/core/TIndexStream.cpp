/*
 * Holds a byte array that can be used in two independent ways. Stream calls work at m_pos and move
 * it, while index and bit calls take an explicit place and leave m_pos alone. Bit access goes
 * through GetByteIDX and SetByteIDX, so their range checks guard it too. The text form covers the
 * first FUseSize bytes, so that size must be set, or a file loaded, before text is exchanged.
 */
#include "core/TIndexStream.h"

#include "platform/QvtError.h"

#include <QFile>

// Shrinking pulls the position back to the new end. Bytes gained by growing have no defined value
// until they are written.
void TIndexStream::setSize(qint64 n)
{
    m_data.resize(n);
    if (m_pos > n)
        m_pos = n;
}

void TIndexStream::seek(qint64 pos) { m_pos = qBound<qint64>(0, pos, m_data.size()); }

// Overwrites from the position on and grows the buffer only for what reaches past its end: with 4
// bytes and position 3, writing 2 bytes gives size 5 and position 5.
void TIndexStream::write(const QByteArray& bytes)
{
    if (m_pos + bytes.size() > m_data.size())
        m_data.resize(m_pos + bytes.size());
    std::copy(bytes.begin(), bytes.end(), m_data.begin() + m_pos);
    m_pos += bytes.size();
}

QByteArray TIndexStream::read(qint64 n)
{
    const QByteArray out = m_data.mid(m_pos, n);
    // Near the end mid returns fewer bytes than asked, so the position advances by what was really
    // read.
    m_pos += out.size();
    return out;
}

void TIndexStream::clear()
{
    m_data.clear();
    m_pos = 0;
}

quint8 TIndexStream::GetByteIDX(quint16 index) const
{
    if (index >= m_data.size())
        throw EQvtError(QStringLiteral("TIndexStream: GetByteIdx: Index>Size"));
    return static_cast<quint8>(m_data[index]);
}

void TIndexStream::SetByteIDX(quint16 index, quint8 val)
{
    // An index equal to the size appends one byte, so a buffer can be filled in order from index
    // 0; a larger index would leave a gap and throws.
    if (index > m_data.size())
        throw EQvtError(QStringLiteral("TIndexStream: SetByteIdx: Index > Size "));
    if (index == m_data.size())
        m_data.append(static_cast<char>(val));
    else
        m_data[index] = static_cast<char>(val);
}

void TIndexStream::ClearBits(int fromBit, int bitCount)
{
    for (int p = fromBit; p < fromBit + bitCount; ++p) {
        const quint16 idx = static_cast<quint16>(p / 8);
        // Bit 10, for example, lies in byte 1 under the mask 0x20. The byte has to exist already,
        // because it is read before it is written.
        SetByteIDX(idx, GetByteIDX(idx) & ~(0x80u >> (p % 8)));
    }
}

quint32 TIndexStream::BitsToValue(int fromBit, int bitCount) const
{
    if (bitCount > 32)
        throw EQvtError(QStringLiteral("error, BitsToValue"));
    if (bitCount <= 0)
        return 0;
    const int last = fromBit + bitCount - 1;
    // A field of up to 32 bits can span five bytes when it does not start on a byte boundary, so
    // the bytes are gathered in 64 bits: with 32 the first byte's bits would fall off the top.
    quint64 acc = 0;
    for (int i = fromBit / 8; i <= last / 8; ++i)
        acc = (acc << 8) | GetByteIDX(static_cast<quint16>(i));
    // Drops the bits behind the field. For 8 bits from bit 4 of the bytes 12 34 hex, last is 11,
    // acc 0x1234 is shifted by 4 to 0x123, and the mask leaves 0x23.
    acc >>= 7 - (last % 8);
    return bitCount == 32 ? static_cast<quint32>(acc) : static_cast<quint32>(acc & ((1ull << bitCount) - 1));
}

void TIndexStream::ValueToBits(quint32 val, int fromBit, int bitCount)
{
    if (bitCount > 32)
        throw EQvtError(QStringLiteral("error, ValueToBits"));
    if (bitCount <= 0)
        return;
    // The loop below only sets ones, so old ones in the field must go first. Bits of val above
    // bitCount are dropped.
    ClearBits(fromBit, bitCount);
    const int last = fromBit + bitCount - 1;
    for (int p = last; p >= fromBit; --p) {
        if (val & (1u << (last - p))) {
            const quint16 idx = static_cast<quint16>(p / 8);
            SetByteIDX(idx, GetByteIDX(idx) | (0x80u >> (p % 8)));
        }
    }
}

void TIndexStream::LoadFromfile(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw EQvtError(QStringLiteral("Cannot open file %1: %2").arg(fileName, f.errorString()));
    m_data = f.readAll();
    m_pos = 0;
    FUseSize = static_cast<int>(m_data.size());
}

QString TIndexStream::AsString() const
{
    if (FUseSize > 16383)
        throw EQvtError(QStringLiteral("IDXSTREAM --> TIndexStream.GetAsString: Size Error ") + QString::number(FUseSize));
    if (FUseSize <= 0)
        return {};
    QString out;
    out.reserve(FUseSize * 2 + 6);
    quint32 sum = 0;
    for (int i = 0; i < FUseSize; ++i) {
        const quint8 b = GetByteIDX(static_cast<quint16>(i));
        sum += b;
        out += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out + QLatin1Char('-') + QStringLiteral("%1").arg(sum, 4, 16, QLatin1Char('0')).toUpper();
}

static int hexDigit(QChar c) { return c.isDigit() ? c.unicode() - '0' : c.unicode() - 'A' + 10; }

// Compares character codes because QChar::isDigit also accepts digits of other scripts, which
// hexDigit would turn into wrong values.
static bool isUpperHex(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F');
}

void TIndexStream::setAsString(const QString& text)
{
    if (text.isEmpty())
        return;
    const QString t = text.toUpper().remove(QLatin1Char(' '));
    const qsizetype dash = t.indexOf(QLatin1Char('-'));
    const qsizetype before = dash < 0 ? t.size() : dash;
    if (dash < 0 || before != static_cast<qsizetype>(FUseSize) * 2)
        throw EQvtError(QStringLiteral("wrong number of characters in data string ( %1 instead of %2)").arg(before).arg(FUseSize * 2));
    for (qsizetype i = 0; i < before; ++i)
        if (!isUpperHex(t[i]))
            throw EQvtError(QStringLiteral("wrong character in data string"));
    // Text after a second dash is ignored.
    const QString check = t.mid(dash + 1).section(QLatin1Char('-'), 0, 0);
    if (check.size() != 4)
        throw EQvtError(QStringLiteral("checksum has wrong size"));
    quint32 expected = 0;
    for (QChar c : check) {
        if (!isUpperHex(c))
            throw EQvtError(QStringLiteral("checksum contains at least one wrong character"));
        expected = expected * 16 + static_cast<quint32>(c.isDigit() ? c.unicode() - '0' : c.unicode() - 'A' + 10);
    }
    QByteArray bytes(FUseSize, '\0');
    quint32 sum = 0;
    for (int i = 0; i < FUseSize; ++i) {
        const quint8 b = static_cast<quint8>(hexDigit(t[2 * i]) * 16 + hexDigit(t[2 * i + 1]));
        bytes[i] = static_cast<char>(b);
        sum += b;
    }
    if (sum != expected)
        throw EQvtError(QStringLiteral("checksumme is invalid"));
    // The buffer is touched only after all checks of the text, so refused text changes nothing.
    // Bytes behind FUseSize stay as they are.
    for (int i = 0; i < FUseSize; ++i)
        SetByteIDX(static_cast<quint16>(i), static_cast<quint8>(bytes[i]));
}
