// The host table: slave values, texts, ranges, and what received telegrams store.
#include "VelquinTestSupport.h"

#include <velquin/HostFunctions.h>

#include <gtest/gtest.h>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;

TEST(HostTable, SlaveAddressingAndNibbles)
{
    HOSTfunctions host;
    // The index is twice the low five bits of the address, plus one if 0x20 is set: 0x25 gives 2 *
    // 5 + 1 = 11, and 0x05 gives 10.
    EXPECT_EQ(host.GetSlaveIndex(0x25), 11u);
    EXPECT_EQ(host.GetSlaveAdresse(11), 0x25u);
    EXPECT_EQ(host.GetSlaveIndex(std::uint8_t(0x05)), std::uint8_t(10));
    EXPECT_EQ(host.GetSlaveAdresse(std::uint8_t(10)), std::uint8_t(5));

    // Two slaves share a byte, found at index / 2. Byte 5 serves indexes 10 and 11: the low half 3
    // belongs to 0x05 and the high half C to 0x25.
    host.SetData(K::KENNER_IDI, 5, 0xC3);
    EXPECT_EQ(host.GetSlaveData(K::KENNER_IDI, 0x25), 0xCu);
    EXPECT_EQ(host.GetSlaveData(K::KENNER_IDI, 0x05), 0x3u);
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_OK);

    // The byte starts as 0x70, so each write must leave the neighbour's half alone: A in the low
    // half gives 0x7A, then 5 in the high half gives 0x5A.
    host.SetData(K::KENNER_ODI, 3, 0x70);
    EXPECT_EQ(host.SetSlaveData(K::KENNER_ODI, 0x03, 0x0A), 1);
    EXPECT_EQ(host.GetData(K::KENNER_ODI, 3), 0x7A);
    EXPECT_EQ(host.SetSlaveData(K::KENNER_ODI, 0x23, 0x05), 1);
    EXPECT_EQ(host.GetData(K::KENNER_ODI, 3), 0x5A);

    // Out of range is refused with its own status, never aliased onto another slave.
    host.SetData(K::KENNER_IDI, 8, 0x99);
    EXPECT_EQ(host.GetSlaveData(K::KENNER_IDI, 200), 0u) << "200 is no address (it would alias slave 8)";
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_FEHL_ADRESSE);
    EXPECT_EQ(host.SetSlaveData(K::KENNER_ODI, 99, 0x1), K::SLAVE_DATEN_FEHL_ADRESSE) << "99 would alias 3B";
    // 0x1F does not fit in four bits and is refused whole. Cutting it to 0xF would store something
    // the caller never asked for.
    EXPECT_EQ(host.SetSlaveData(K::KENNER_ODI, 0x23, 0x1F), K::SLAVE_DATEN_FEHL_WERT) << "outputs are 4 bits";
    EXPECT_EQ(host.GetData(K::KENNER_ODI, 3), 0x5A) << "nothing stored";
    EXPECT_FALSE(host.SendTele(K::KENNER_IDI, 200, 32)) << "its answer would lie past the block";
    EXPECT_EQ(host.lastError(), HOSTfunctions::Error::OutOfRange);
    // The block has 32 bytes: 28 + 8 = 36 runs past its end, while 28 + 4 = 32 just fits.
    EXPECT_FALSE(host.SendTele(K::KENNER_IDI, 28, 8));
    EXPECT_TRUE(host.SendTele(K::KENNER_IDI, 28, 4));

    // A read reports the wrong kind through the status, as its 0 could also be a value. A write
    // reports it by returning 0.
    EXPECT_EQ(host.GetSlaveData(K::KENNER_VERS, 1), 0u);
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_FEHL_KENNUNG);
    EXPECT_EQ(host.SetSlaveData(K::KENNER_VERS, 1, 5), 0) << "nothing stored for a kind without slave values";
}

TEST(HostTable, AnalogueValuesFollowTheConfiguration)
{
    HOSTfunctions host;
    // Slave 5 (index 10): no analogue configuration yet.
    EXPECT_EQ(host.SetSlaveData(K::KENNER_AODI, 5, 0x1234), K::SLAVE_DATEN_FEHL_CTTX);
    host.GetSlaveData(K::KENNER_AIDI, 5, 1);
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_FEHL_CTTX);
    // The channel is checked before the configuration: slave 5 still has none, yet the status
    // names the channel.
    host.GetSlaveData(K::KENNER_AIDI, 5, 5);
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_FEHL_KANAL);
    // Inputs of 2 bytes, outputs of 4 bytes.
    host.SetData(K::KENNER_CAXD, 20, 0x00);
    host.SetData(K::KENNER_CAXD, 21, 0x32);
    // Values take four bytes per index, so index 10 starts at byte 40, with the highest byte
    // first: 0x11 at 40 and 0x44 at 43.
    EXPECT_EQ(host.SetSlaveData(K::KENNER_AODI, 5, 0x11223344), 1);
    EXPECT_EQ(host.GetData(K::KENNER_AODI, 40), 0x11);
    EXPECT_EQ(host.GetData(K::KENNER_AODI, 43), 0x44);
    EXPECT_EQ(host.GetSlaveData(K::KENNER_AODI, 5, 0), 0x11223344u);
    // Channel 0 returns the whole value, channel 2 its second pair of bytes, 42 and 43.
    EXPECT_EQ(host.GetSlaveData(K::KENNER_AODI, 5, 2), 0x3344u);
    EXPECT_EQ(host.SetSlaveData(K::KENNER_AIDI, 5, 0xABCD), 1);
    EXPECT_EQ(host.GetSlaveData(K::KENNER_AIDI, 5, 1), 0xABCDu);
    EXPECT_EQ(host.GetSlaveDataStatus(), K::SLAVE_DATEN_OK);
}

TEST(HostTable, GetDataStringEdges)
{
    HOSTfunctions host;
    const QByteArray text = "Firmware V2.14";
    // Elements are 32 bytes long, so offset 64 is the start of element 2.
    host.SetDataString(K::KENNER_VERS, 64, std::uint8_t(text.size()),
                       std::span(reinterpret_cast<const std::uint8_t*>(text.constData()), size_t(text.size())));
    QString s = QStringLiteral("old");
    EXPECT_TRUE(host.GetDataString(K::KENNER_VERS, 2, s));
    EXPECT_EQ(s, QStringLiteral("Firmware V2.14"));

    // A text without a zero byte ends with its element (32 bytes), not in the next one.
    for (int i = 0; i < 64; ++i)
        host.SetData(K::KENNER_VERS, std::uint8_t(96 + i), std::uint8_t('A' + i % 26));
    EXPECT_TRUE(host.GetDataString(K::KENNER_VERS, 3, s));
    EXPECT_EQ(s.size(), 32);
    // The last element of a text block lies inside; the next one does not.
    EXPECT_TRUE(host.GetDataString(K::KENNER_VERS, 15, s));
    EXPECT_EQ(s, QString());
    s = QStringLiteral("old");
    EXPECT_FALSE(host.GetDataString(K::KENNER_VERS, 16, s));
    EXPECT_TRUE(s.isEmpty()) << "emptied first";
    EXPECT_TRUE(host.GetDataString(K::KENNER_SERH, 70, s));
    EXPECT_FALSE(host.GetDataString(K::KENNER_SERH, 71, s));
    EXPECT_FALSE(host.GetDataString(42, 0, s));
    EXPECT_FALSE(host.GetDataString(5, 0, s)) << "no block";
    // Byte bytes 128-255 read as the characters of those codes.
    host.SetData(K::KENNER_VERS, 0, 0xB5);
    host.SetData(K::KENNER_VERS, 1, 0);
    EXPECT_TRUE(host.GetDataString(K::KENNER_VERS, 0, s));
    EXPECT_EQ(s, QString(QChar(0xB5)));

    std::uint8_t buf[4] = {};
    // 28 + 4 = 32 reaches exactly the end of the block, and 29 + 4 = 33 is one too far. The
    // array's own size of 4 is a second limit, for reading and writing alike.
    EXPECT_TRUE(host.GetDataString(K::KENNER_IDI, 28, 4, buf));
    EXPECT_FALSE(host.GetDataString(K::KENNER_IDI, 29, 4, buf)) << "past the block end";
    EXPECT_FALSE(host.GetDataString(K::KENNER_IDI, 0, 5, buf)) << "more than the array holds";
    EXPECT_FALSE(host.SetDataString(K::KENNER_IDI, 0, 5, buf));
}

TEST(HostTable, ReceivedBlocksRecordsAndFlags)
{
    QByteArray past(32, char(0x77));
    // Records: slave 1 status, CDI, PII; slave 40 (index 40) analogue configuration (outside the
    // 64-byte block: dropped); then a truncated CDI record for slave 2.
    const QByteArray asccp = QByteArray::fromHex("0270" "42f107" "c20f" "a80301" "44aa");
    // All three records are for index 10. The first fills bytes 40 to 43 with 00 00 12 34, the
    // second overwrites 40 and 41 with 98 76, and the third has no data left.
    const QByteArray aaidi = QByteArray::fromHex("ca00001234" "4a9876" "8a");   // last record cut
    // Each inner list is the input of one exchange, so every cycles(1) below takes in one entry
    // and the checks after it see its effect. The last entry joins three telegrams in one piece.
    UsbConnection c({{tele(K::KENNER_IDI, 8, past)},            // 8 + 32 > 32: nothing stored
                     {tele(K::KENNER_IDI, 0, past.left(4))},
                     {tele(K::KENNER_ASCCP, 0, asccp)},
                     {tele(K::KENNER_AAIDI, 0, aaidi)},
                     {tele(K::KENNER_AxxxP, 0, {}) + tele(5, 0, QByteArray("\x01", 1)) + tele(42, 0, QByteArray("\x01", 1))}});
    c.cycles(1);
    EXPECT_EQ(c.host.GetData(K::KENNER_IDI, 8), 0);
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_IDI, 0), 1) << "the flag is set all the same";
    c.cycles(1);
    // Four bytes were sent, so byte 3 is the last one changed and byte 4 keeps its 0.
    EXPECT_EQ(c.host.GetData(K::KENNER_IDI, 3), 0x77);
    EXPECT_EQ(c.host.GetData(K::KENNER_IDI, 4), 0);
    c.cycles(1);
    EXPECT_EQ(c.host.GetSlaveData(K::KENNER_SST, 1), 0x70u);
    // The bytes arrive as F1 07 and are read with the low byte first, unlike the analogue values.
    EXPECT_EQ(c.host.GetSlaveData(K::KENNER_CDI, 1), 0x07F1u);
    EXPECT_EQ(c.host.GetData(K::KENNER_PII, 2), 0x0F);
    // The cut record was for index 4, whose two bytes start at 8. Its single byte AA must not be
    // stored alone.
    EXPECT_EQ(c.host.GetData(K::KENNER_CDI, 8), 0) << "the truncated record stores nothing";
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_ASCCP, 0), 1);
    c.cycles(1);
    EXPECT_EQ(c.host.GetData(K::KENNER_AIDI, 40), 0x98) << "the 0x40 record after the 0xC0 one";
    EXPECT_EQ(c.host.GetData(K::KENNER_AIDI, 41), 0x76);
    EXPECT_EQ(c.host.GetData(K::KENNER_AIDI, 42), 0x12) << "the truncated 0x80 record stores nothing";
    EXPECT_EQ(c.host.GetData(K::KENNER_AIDI, 43), 0x34);
    c.cycles(1);
    EXPECT_EQ(c.host.GetTeleStatus(K::KENNER_AxxxP, 0), 1);
    EXPECT_EQ(c.host.GetTeleStatus(5, 0), 1) << "an identifier without a block only sets its flag";
    // Unlike 5, identifier 42 does not even get a flag.
    EXPECT_EQ(c.host.GetTeleStatus(42, 0), 0);
}
