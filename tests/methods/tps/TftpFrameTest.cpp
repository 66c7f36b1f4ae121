/*
 * Pins the wire format of the TFTP frames byte by byte, then the rule for repeating a block. A
 * frame starts with two bytes of total length, two of checksum, two of type and, in data and
 * acknowledgement frames, two of block number, high byte first. Builders are compared with literal
 * bytes or a separately computed sum, and their frames then feed the parser. A frame altered by
 * hand needs sealing again, or the parser stops at its checksum.
 */
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TftpRepetition.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using TftpFrame::Answer;

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

TEST(TftpFrame, BlockCountCountsAnEmptyLastBlock)
{
    // The count is size / 512 + 1: 511 gives 1, while 512 gives 2 because a full block must be
    // followed by a shorter one, here empty.
    const struct { qint64 size; int blocks; } cases[] = {
        {0, 1}, {1, 1}, {511, 1}, {512, 2}, {513, 2}, {1000, 2}, {1024, 3}, {1025, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TftpFrame::blockCount(c.size), c.blocks) << "size " << c.size;
}

TEST(TftpFrame, WriteRequestIsTheFixedSixteenBytes)
{
    // Length 0x0010 is 16. The other words add up to 0x174FE, folded to 0x74FF, whose complement
    // is the 0x8B00 in the checksum field.
    const QByteArray expected = hex("0010" "8B00" "0002" "545053" "00" "4153434949" "00");
    EXPECT_EQ(TftpFrame::writeRequest(), expected);
    EXPECT_TRUE(TftpFrame::isValid(expected, 16));
}

TEST(TftpFrame, FullBlockIs520BytesWithItsData)
{
    QByteArray data(512, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    const QByteArray f = TftpFrame::dataBlock(0x0102, data);
    ASSERT_EQ(f.size(), 520);
    // 0x0208 is 520: the eight header bytes count towards the length.
    EXPECT_EQ(f.left(2), hex("0208"));
    EXPECT_EQ(f.mid(4, 4), hex("0003" "0102"));
    EXPECT_EQ(f.mid(8), data);
    // The checksum field holds the complement of the sum over the rest, computed independently.
    quint32 sum = 0;
    for (int i = 0; i < f.size(); i += 2)
        if (i != 2)
            sum += (quint8(f[i]) << 8) | quint8(f[i + 1]);
    // Folding can itself produce a carry, hence a loop rather than a single addition.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ((quint8(f[2]) << 8) | quint8(f[3]), quint16(~sum));
    EXPECT_TRUE(TftpFrame::isValid(f, 520));
}

TEST(TftpFrame, ChecksumCases)
{
    const struct { const char* frame; quint16 sum; } cases[] = {
        // An odd last byte is the high byte of a word.
        {"0009" "0000" "0003" "0001" "AB", quint16(~(0x0009 + 0x0003 + 0x0001 + 0xAB00))},
        // Carries are folded back in: FFFF + 0002 = 1 0001 -> 0002.
        {"0008" "0000" "FFF7" "0002", quint16(~0x0002)},
        // The checksum field does not count, whatever it holds.
        {"0008" "1234" "0004" "0007", quint16(~(0x0008 + 0x0004 + 0x0007))},
        // A sum of FFFF would give a checksum of 0: it is sent as FFFF.
        {"0008" "0000" "0004" "FFF3", 0xFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TftpFrame::checksum(hex(c.frame)), c.sum) << c.frame;
}

TEST(TftpFrame, DataBlockWhoseChecksumComesOutZeroCarriesFFFF)
{
    // Block 1, two data bytes chosen so that the words sum to FFFF: 000A + 0003 + 0001 + X = FFFF.
    const quint16 x = 0xFFFF - 0x000A - 0x0003 - 0x0001;
    // x is 0xFFF1; padding to four digits keeps the hex text in whole bytes for any value.
    const QByteArray f = TftpFrame::dataBlock(1, hex(QByteArray::number(x, 16).rightJustified(4, '0')));
    EXPECT_EQ(f, hex("000A" "FFFF" "0003" "0001") + hex(QByteArray::number(x, 16).rightJustified(4, '0')));
    EXPECT_TRUE(TftpFrame::isValid(f, f.size()));
}

TEST(TftpFrame, ParseAnswerTable)
{
    const QByteArray ack5 = TftpFrame::ack(5);
    QByteArray corrupt = ack5;
    // Turns block 5 into 4 without sealing, so the old checksum no longer fits.
    corrupt[7] = char(corrupt[7] ^ 0x01);
    // The explicit size is needed because the literal contains zero bytes.
    QByteArray shortValid("\x00\x06\x00\x00\x00\x04", 6);
    TftpFrame::seal(shortValid);
    QByteArray unknown = ack5;
    unknown[5] = 9;
    // With a matching checksum, the type 9 is what decides the answer.
    TftpFrame::seal(unknown);

    const struct {
        const char* name;
        QByteArray buffer;
        Answer::Kind kind;
        // Length announced by the frame's first two bytes, 0 until both are there; trailing bytes
        // don't count.
        int length;
    } cases[] = {
        {"empty", {}, Answer::NeedLength, 0},
        {"one byte", ack5.left(1), Answer::NeedLength, 0},
        {"header only", ack5.left(4), Answer::NeedMore, 8},
        {"complete ack", ack5, Answer::Ack, 8},
        {"ack with trailing prompt", ack5 + "\r\nzorvex $ ", Answer::Ack, 8},
        {"corrupt", corrupt, Answer::BadChecksum, 8},
        {"length below header", hex("0002"), Answer::BadChecksum, 2},
        {"valid but short", shortValid, Answer::TooShort, 6},
        {"error packet", TftpFrame::error(3, "Disk full"), Answer::Error, 18},
        {"data packet", TftpFrame::dataBlock(1, "x"), Answer::Ignored, 9},
        {"unknown type", unknown, Answer::UnknownType, 8},
    };
    for (const auto& c : cases) {
        const Answer a = TftpFrame::parseAnswer(c.buffer);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.length, c.length) << c.name;
    }
    EXPECT_EQ(TftpFrame::parseAnswer(ack5).block, 5);
    const Answer e = TftpFrame::parseAnswer(TftpFrame::error(3, "Disk full"));
    EXPECT_EQ(e.code, 3);
    // The message keeps its closing zero byte, hence ten bytes for nine letters.
    EXPECT_EQ(e.message, QByteArray("Disk full\0", 10));
}

TEST(TftpRepetition, FifthFailedSendingGivesUp)
{
    using namespace TftpRepetition;
    for (int result : {int(resultOtherBlock), int(resultOtherBlockOnInit), int(resultBadChecksum)}) {
        int blockRetry = 0;
        int resends = 0;
        Action a;
        // onResult advances blockRetry itself: four failures ask for a resend, the fifth gives up
        // and leaves it at 4.
        while ((a = onResult(result, blockRetry)) == Action::Resend)
            ++resends;
        EXPECT_EQ(a, Action::GiveUp) << result;
        EXPECT_EQ(resends, 4) << result;
        EXPECT_EQ(blockRetry, 4) << result;
        // An acknowledgement clears the counter, so the next block starts with all its
        // repetitions.
        EXPECT_EQ(onResult(resultAcknowledged, blockRetry), Action::Next);
        EXPECT_EQ(blockRetry, 0);
    }
    EXPECT_EQ(reasonKey(resultOtherBlock), QStringLiteral("tftp.error.invalid.data_packet.lost"));
    EXPECT_EQ(reasonKey(resultOtherBlockOnInit), QStringLiteral("tftp.error.invalid.data_packet.lost"));
    EXPECT_EQ(reasonKey(resultBadChecksum), QStringLiteral("tftp.error.UDP.checksum.ERROR"));
}

}  // namespace
