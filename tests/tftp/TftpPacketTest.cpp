/*
 * Checks TftpPacket in both directions: hand-written datagrams go through parse(), and the output
 * of the builders is compared with exact bytes or parsed back. Datagrams that break the format
 * must come out as Invalid with a reason. The datagrams contain NULs, so the literals go through
 * bytes(), which takes the length from the array instead of stopping at the first NUL.
 */
#include "tftp/TftpPacket.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The bytes of a string literal, embedded NULs included, without the literal's own terminator.
template <std::size_t N>
QByteArray bytes(const char (&s)[N]) { return QByteArray(s, N - 1); }

TEST(TftpPacket, RequestsParseWithModeAndOptions)
{
    // The literal is split before 1468 because "\01468" would be read as the octal escape \014
    // followed by 68.
    const QByteArray rrq = bytes("\0\1boot.bin\0OcTeT\0blksize\0" "1468\0TSIZE\0" "0\0");
    const TftpPacket p = TftpPacket::parse(rrq);
    ASSERT_EQ(p.opcode, TftpPacket::ReadRequest);
    EXPECT_EQ(p.fileName, "boot.bin");
    // The mode keeps its spelling, while option names are found whatever their case: BLKSIZE finds
    // blksize, and tsize finds TSIZE.
    EXPECT_EQ(p.mode, "OcTeT");
    ASSERT_EQ(p.options.size(), 2);
    EXPECT_EQ(p.option("BLKSIZE"), "1468");
    bool found = false;
    EXPECT_EQ(p.option("tsize", &found), "0");
    EXPECT_TRUE(found);
    // `found` is still true from the call before, so false proves that a missing option resets it.
    p.option("timeout", &found);
    EXPECT_FALSE(found);

    // The builder writes what the parser reads back.
    const TftpPacket::Options opts{{"blksize", "1468"}, {"tsize", "0"}};
    EXPECT_EQ(TftpPacket::parse(TftpPacket::readRequest("a", "octet", opts)).options, opts);
    const TftpPacket w = TftpPacket::parse(TftpPacket::request(TftpPacket::WriteRequest, "up", "netascii"));
    EXPECT_EQ(w.opcode, TftpPacket::WriteRequest);
    EXPECT_EQ(w.fileName, "up");
    EXPECT_TRUE(w.options.isEmpty());
}

TEST(TftpPacket, MalformedDatagramsAreRefused)
{
    // The opcodes 0 and 7 lie just outside the valid range of 1 to 6. The other cases cut a field
    // short, leave it empty or omit it.
    const struct { const char* what; QByteArray d; } cases[] = {
        {"empty", {}},
        {"one byte", bytes("\0")},
        {"opcode 0", bytes("\0\0x\0octet\0")},
        {"opcode 7", bytes("\0\7")},
        {"request without terminator", bytes("\0\1name")},
        {"request without mode", bytes("\0\1name\0")},
        {"mode not terminated", bytes("\0\1name\0octet")},
        {"empty mode", bytes("\0\1name\0\0")},
        {"option without value", bytes("\0\1n\0octet\0blksize\0")},
        {"option value not terminated", bytes("\0\1n\0octet\0blksize\0" "512")},
        {"empty option name then value", bytes("\0\1n\0octet\0\0x\0")},
        {"data without block", bytes("\0\3\0")},
        {"ack without block", bytes("\0\4\0")},
        {"error without code", bytes("\0\5\0")},
        {"oack with dangling name", bytes("\0\6tsize\0")},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all cases share the same two checks.
        SCOPED_TRACE(c.what);
        QString why;
        EXPECT_EQ(TftpPacket::parse(c.d, &why).opcode, TftpPacket::Invalid);
        EXPECT_FALSE(why.isEmpty());
    }
}

TEST(TftpPacket, TrailingNulPaddingOfARequestIsAccepted)
{
    // The first NUL after octet ends the mode and the other three are padding. An empty option
    // name is refused only when something follows it, as in the table above.
    const TftpPacket p = TftpPacket::parse(bytes("\0\1n\0octet\0\0\0\0"));
    EXPECT_EQ(p.opcode, TftpPacket::ReadRequest);
    EXPECT_TRUE(p.options.isEmpty());
}

TEST(TftpPacket, DataAckErrorAndOackRoundTrip)
{
    // NUL and 0xff inside the payload show that it is taken by length. The split keeps the hex
    // escape from swallowing the letters abc.
    const QByteArray payload = bytes("\0\1\2\xff" "abc");
    // Block numbers are 16 bits, high byte first: 0xFFFE becomes ff fe, and a signed reading would
    // give -2.
    const QByteArray d = TftpPacket::data(0xFFFE, payload);
    EXPECT_EQ(d, bytes("\0\3\xff\xfe") + payload);
    const TftpPacket dp = TftpPacket::parse(d);
    EXPECT_EQ(dp.opcode, TftpPacket::Data);
    EXPECT_EQ(dp.block, 0xFFFE);
    EXPECT_EQ(dp.payload, payload);
    // A data packet without payload is valid, as TFTP ends a transfer with one when the size is a
    // multiple of the block size.
    EXPECT_EQ(TftpPacket::parse(TftpPacket::data(1, {})).payload, QByteArray());

    EXPECT_EQ(TftpPacket::ack(0x0102), bytes("\0\4\1\2"));
    EXPECT_EQ(TftpPacket::parse(TftpPacket::ack(7)).block, 7);

    EXPECT_EQ(TftpPacket::error(2, "no"), bytes("\0\5\0\2no\0"));
    const TftpPacket e = TftpPacket::parse(TftpPacket::error(1, "File not found"));
    EXPECT_EQ(e.opcode, TftpPacket::Error);
    EXPECT_EQ(e.errorCode, 1);
    EXPECT_EQ(e.errorMessage, "File not found");
    // A message without its terminator is read up to the end of the datagram.
    EXPECT_EQ(TftpPacket::parse(bytes("\0\5\0\4bad")).errorMessage, "bad");

    const TftpPacket::Options opts{{"blksize", "8192"}, {"tsize", "12345"}};
    // The options appear in the datagram in the order given, each name and value with its own NUL.
    const QByteArray o = TftpPacket::optionAck(opts);
    EXPECT_EQ(o, bytes("\0\6blksize\0" "8192\0tsize\0" "12345\0"));
    const TftpPacket op = TftpPacket::parse(o);
    EXPECT_EQ(op.opcode, TftpPacket::OptionAck);
    EXPECT_EQ(op.options, opts);
}

}  // namespace
