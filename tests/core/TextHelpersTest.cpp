/*
 * Pins down the text conversion helpers and the CRC-32 functions with literal inputs and results,
 * mostly at the edges: empty text, stray prefixes, field numbers out of range, overflow. The tests
 * share no state, so their order does not matter. Failures are compared as text through errorOf,
 * which makes the exact wording of a message part of the contract.
 */
#include "core/Crc32.h"
#include "core/TextHelpers.h"
#include "platform/QvtError.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(TextHelpers, HexAndBinaryTexts)
{
    EXPECT_EQ(hexToInt(QStringLiteral("0x1F")), 31);
    EXPECT_EQ(hexToInt(QStringLiteral("$1f")), 31);
    // Prefix characters with no digit behind them count as 0, like empty text.
    EXPECT_EQ(hexToInt(QStringLiteral("0X0x$")), 0);
    EXPECT_EQ(hexToInt(QString()), 0);
    EXPECT_EQ(errorOf([] { hexToInt(QStringLiteral("1G")); }), QStringLiteral("Invalid hex str containing G"));
    EXPECT_EQ(binToInt(QStringLiteral("0b101")), 5);
    // A character other than 1 keeps its place as a zero: 1x1 is read as 101, which is 5.
    EXPECT_EQ(binToInt(QStringLiteral("1x1")), 5);
    // Unlike hexToInt, a bad digit is not reported here: 'a' gives 0xA0 and 'Z' adds 0.
    EXPECT_EQ(hexPairToByte('a', 'Z'), 0xA0);
    EXPECT_EQ(hexTextToByte(QStringLiteral("7f00")), 0x7F);
    EXPECT_EQ(byteToHex(0xAB), QStringLiteral("ab"));
    EXPECT_EQ(byteToHexChars(0x05), QStringLiteral("05"));
    EXPECT_EQ(intToBinStr(5, 4), QStringLiteral("0101"));
    EXPECT_EQ(intToBinStr(0xFFFFFFFF, 32), QString(32, '1'));
    EXPECT_EQ(errorOf([] { intToBinStr(1, 0); }), QStringLiteral("IntToBinStr: falsche Bitzahl"));
    EXPECT_EQ(errorOf([] { intToBinStr(1, 33); }), QStringLiteral("IntToBinStr: falsche Bitzahl"));
    EXPECT_EQ(macToText(QByteArray::fromHex("0a1b2c3d4e5f")), QStringLiteral("0A:1B:2C:3D:4E:5F"));
}

TEST(TextHelpers, FieldsAndNumbers)
{
    struct Case { const char* s; int n; const char* field; };
    // Fields count from 1; number 0 and numbers past the end give empty text, the same as a field
    // that is empty.
    for (const Case& c : {Case{"a,b,c", 3, "c"}, Case{"a,b,c", 4, ""}, Case{"a,b,c,", 4, ""}, Case{"a,b,c", 0, ""},
                          Case{"a,,c", 2, ""}, Case{"", 1, ""}, Case{"abc", 1, "abc"}})
        EXPECT_EQ(getField(QString::fromLatin1(c.s), ',', c.n), QString::fromLatin1(c.field)) << c.s << " " << c.n;

    EXPECT_EQ(textToInt64(QStringLiteral("-12")), -12);
    EXPECT_EQ(textToInt64(QStringLiteral("12a")), kNoNumber);
    EXPECT_EQ(textToInt64(QString()), kNoNumber);
    EXPECT_EQ(textToInt64(QStringLiteral("-")), 0);
    EXPECT_EQ(textToInt64(QStringLiteral("9223372036854775807")), std::numeric_limits<qint64>::max());
    // Twenty digits do not fit a qint64: the result is kNoNumber, not a wrapped value.
    EXPECT_EQ(textToInt64(QStringLiteral("99999999999999999999")), kNoNumber);

    QString s = QStringLiteral("a.b.c");
    replaceChar(s, '.', '_');
    EXPECT_EQ(s, QStringLiteral("a_b_c"));
    EXPECT_EQ(countChar(QStringLiteral("a,b,,c"), ','), 3);
    EXPECT_EQ(removeSpaces(QStringLiteral(" 0 1 ")), QStringLiteral("01"));
    EXPECT_TRUE(containsText(QStringLiteral("OKOK"), QStringLiteral("KO")));
    EXPECT_FALSE(containsText(QStringLiteral("okok"), QStringLiteral("KO")));
    EXPECT_TRUE(isTrueText(boolToText(true)));
    EXPECT_FALSE(isTrueText(boolToText(false)));
}

TEST(Crc32, StandardCheckValueAndRunningForm)
{
    const QByteArray digits("123456789");
    const auto* p = reinterpret_cast<const uint8_t*>(digits.constData());
    EXPECT_EQ(crc32(p, 9), 0xCBF43926u);
    // crc32Update neither sets the start value nor inverts the result, so the caller passes
    // 0xFFFFFFFF first and applies ~ after the last piece.
    uint32_t running = crc32Update(p, 4, 0xFFFFFFFFu);
    running = crc32Update(p + 4, 5, running);
    EXPECT_EQ(~running, 0xCBF43926u);
}

} // namespace
