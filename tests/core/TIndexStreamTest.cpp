/*
 * Checks the byte stream class through its three ways in: the hexadecimal text form, single bytes
 * and bit fields, and loading from a file. The text form is the used bytes in hex, a dash and the
 * sum of those bytes. The use size decides how many bytes take part, so the tests set it before
 * converting; a file load sets it itself. Failures are compared by their exact message text.
 */
#include "core/TIndexStream.h"
#include "platform/QvtError.h"

#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(TIndexStream, TextFormRoundTripAndChecks)
{
    TIndexStream s(QByteArray::fromHex("0102ff"));
    s.setUseSize(3);
    // The checksum is the plain sum of the bytes: 01 + 02 + FF = 0x102, padded to four digits.
    EXPECT_EQ(s.AsString(), QStringLiteral("0102FF-0102"));

    TIndexStream t;
    t.setUseSize(3);
    t.setAsString(QStringLiteral("01 02 ff-0102"));
    EXPECT_EQ(t.data(), QByteArray::fromHex("0102ff"));

    struct Case { const char* text; const char* error; };
    for (const Case& c : {Case{"0102FF-0103", "checksumme is invalid"},
                          Case{"0102F-0102", "wrong number of characters in data string ( 5 instead of 6)"},
                          Case{"0102FF", "wrong number of characters in data string ( 6 instead of 6)"},
                          Case{"0102GF-0102", "wrong character in data string"},
                          Case{"0102FF-102", "checksum has wrong size"},
                          Case{"0102FF-01X2", "checksum contains at least one wrong character"}}) {
        // The stream starts with other bytes, so a refused text that had been partly written would
        // show up in the data. With a use size of 3 the hex part must have 6 characters, which is
        // why 0102F is reported as 5 instead of 6.
        TIndexStream u(QByteArray::fromHex("aabbcc"));
        u.setUseSize(3);
        EXPECT_EQ(errorOf([&] { u.setAsString(QString::fromLatin1(c.text)); }), QString::fromLatin1(c.error)) << c.text;
        EXPECT_EQ(u.data(), QByteArray::fromHex("aabbcc")) << "nothing written for " << c.text;
    }
}

TEST(TIndexStream, TextFormLimits)
{
    TIndexStream s(QByteArray(16384, '\x01'));
    s.setUseSize(16384);
    EXPECT_EQ(errorOf([&] { s.AsString(); }), QStringLiteral("IDXSTREAM --> TIndexStream.GetAsString: Size Error 16384"));
    // A use size of 0 gives an empty text without dash or checksum, although the stream still
    // holds its 16384 bytes.
    s.setUseSize(0);
    EXPECT_EQ(s.AsString(), QString());
    // A sum above 0xFFFF has more than four digits.
    TIndexStream big(QByteArray(300, '\xff'));
    big.setUseSize(300);
    // 300 * 255 = 76500 = 0x12AD4, so the sum is neither cut to 16 bits nor refused.
    EXPECT_TRUE(big.AsString().endsWith(QStringLiteral("-12AD4")));
    s.setAsString(QString()); // empty text changes nothing
}

TEST(TIndexStream, ByteIndexAndBitFields)
{
    TIndexStream s(QByteArray::fromHex("abcd"));
    // Bits count from the highest bit of byte 0, so in AB CD bits 4 to 11 are the digits B and C.
    EXPECT_EQ(s.BitsToValue(4, 8), 0xBCu);
    EXPECT_EQ(s.BitsToValue(0, 16), 0xABCDu);
    EXPECT_EQ(s.BitsToValue(0, 0), 0u);
    EXPECT_EQ(errorOf([&] { s.BitsToValue(0, 33); }), QStringLiteral("error, BitsToValue"));
    // Two bytes have the indexes 0 and 1. Reading at 2 fails, while writing fails only from 3 on,
    // because a write at the size itself appends.
    EXPECT_EQ(errorOf([&] { s.GetByteIDX(2); }), QStringLiteral("TIndexStream: GetByteIdx: Index>Size"));
    EXPECT_EQ(errorOf([&] { s.SetByteIDX(3, 1); }), QStringLiteral("TIndexStream: SetByteIdx: Index > Size "));
    s.SetByteIDX(2, 0xEF); // at the size: appends
    EXPECT_EQ(s.data(), QByteArray::fromHex("abcdef"));

    TIndexStream z(QByteArray(2, '\0'));
    // Bits 13 to 15 are the lowest three bits of the second byte, so binary 101 gives 05.
    z.ValueToBits(0x5, 13, 3);
    EXPECT_EQ(z.data(), QByteArray::fromHex("0005"));
    z.ClearBits(13, 0);
    EXPECT_EQ(z.data(), QByteArray::fromHex("0005"));

    // Every field written reads back, also 32-bit fields that do not start on a byte boundary.
    TIndexStream w(QByteArray(8, '\x5a'));
    for (int from : {0, 1, 4, 7, 12, 31}) {
        for (int count : {1, 7, 25, 31, 32}) {
            // Shifting a 32-bit value by 32 is undefined in C++, so the full width gets its own
            // mask. The furthest field ends at bit 31 + 32 = 63, the last bit of the 8 bytes.
            const quint32 v = 0xDEADBEEFu & (count == 32 ? 0xFFFFFFFFu : (1u << count) - 1);
            w.ValueToBits(v, from, count);
            EXPECT_EQ(w.BitsToValue(from, count), v) << from << "/" << count;
        }
    }
    TIndexStream y(QByteArray(5, '\xff'));
    y.ValueToBits(0, 4, 32);
    // The field covers bits 4 to 35: the high half of the first byte and the low half of the last
    // must stay F.
    EXPECT_EQ(y.data(), QByteArray::fromHex("f00000000f"));
}

TEST(TIndexStream, LoadFromFileSetsTheUsedSize)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("a.bin"), QByteArray::fromHex("0a0b"));
    TIndexStream s;
    s.LoadFromfile(dir.filePath("a.bin"));
    EXPECT_EQ(s.UseSize(), 2);
    EXPECT_EQ(s.AsString(), QStringLiteral("0A0B-0015"));
    EXPECT_THROW(s.LoadFromfile(dir.filePath("missing.bin")), EQvtError);
}

} // namespace
