/*
 * Feeds Intel HEX texts to THexImageLoader and checks what it leaves in the shared TC51RunState:
 * the flat image in fFlashMem, the top address in fMaxFlashAddress and fSize, and the generated
 * record text in FDestHexFile. The inputs are built record by record with helpers or generated at
 * random, and srec_cat serves as an independent converter in both directions. Settings such as
 * procold, StartFlashConfig and the read-back in fVerifyMem steer the loader, so tests set them
 * before loading. The loader is reused from case to case, which means a load must not depend on
 * what the previous one left behind.
 */
#include "methods/c51/THexImageLoader.h"

#include "support/TestSupport.h"

#include "HexRecord.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

QByteArray dataRecord(quint16 address, const QByteArray& data) { return hexRecord(0x00, address, data); }
// The padding to four digits matters because the record needs two data bytes: bank 1 becomes
// "0001" and so 00 01.
QByteArray linearAddress(quint16 upper) { return hexRecord(0x04, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0'))); }
QByteArray eof() { return ":00000001FF"; }

QByteArray hexFile(const QList<QByteArray>& records) { return records.join("\r\n") + "\r\n"; }

// The records of a generated text, as (address, data) with the LF CR line ends of the loader.
struct Rec {
    // The length field as written in the record, which the layout test compares with the expected
    // size of the last record.
    int length;
    quint16 address;
    QByteArray data;
    bool checksumOk;
};
// Takes the record text apart: byte 0 is the length, bytes 1 and 2 the address, byte 3 the type,
// and the data start at byte 4. The type is not kept.
QList<Rec> splitRecords(const QByteArray& text)
{
    QList<Rec> out;
    for (const QByteArray& line : text.split('\n')) {
        QByteArray l = line;
        // With LF CR as separator, a split at LF leaves the CR at the start of the next line.
        // After the last record only that CR remains, and the line is skipped as empty.
        if (l.startsWith('\r'))
            l.remove(0, 1);
        if (l.isEmpty())
            continue;
        const QByteArray bytes = QByteArray::fromHex(l.mid(1));
        // The sum includes the checksum byte, so an intact record adds up to 0 modulo 256.
        quint8 sum = 0;
        for (char c : bytes)
            sum = quint8(sum + quint8(c));
        out.append({quint8(bytes[0]), quint16(quint8(bytes[1]) << 8 | quint8(bytes[2])), bytes.mid(4, quint8(bytes[0])), sum == 0});
    }
    return out;
}

class HexLoaderTest : public ::testing::Test {
protected:
    TC51RunState state;
    THexImageLoader loader{state};

    // Returns a copy of count bytes of the flash image; the range is not checked, so it has to lie
    // within fFlashMem.
    QByteArray image(quint32 from, quint32 count) const
    {
        return QByteArray(reinterpret_cast<const char*>(state.fFlashMem.data()) + from, qsizetype(count));
    }
};

// A tidy random HEX file: records of odd and even lengths in random order, with gaps, lower-case
// digits in places, extended linear address records (value 0 on an RD2), an end-of-file record.
QByteArray randomHexFile(QRandomGenerator& rng, bool re2)
{
    std::map<quint32, QByteArray> blocks;  // non-overlapping by construction
    quint32 address = rng.bounded(0x40);
    const quint32 limit = re2 ? 0x20000 : 0x10000;
    while (address < limit) {
        // Gives 1 to 255 bytes, which fits the one-byte length field, and never runs past the end
        // of the device.
        const quint32 len = std::min<quint32>(1 + rng.bounded(255), limit - address);
        QByteArray data(qsizetype(len), Qt::Uninitialized);
        for (auto& c : data)
            c = char(rng.bounded(256));
        // Never cross a 64 KiB boundary inside one record.
        const quint32 chunk = std::min<quint32>(len, 0x10000 - (address & 0xFFFF));
        // The next address starts at or after the end of this block, so the order in which the
        // records are loaded cannot change the image.
        blocks[address] = data.left(chunk);
        address += chunk;
        if (rng.bounded(4) == 0)
            address += rng.bounded(0x3000);  // a gap
    }
    QList<std::pair<quint32, QByteArray>> ordered(blocks.begin(), blocks.end());
    // Shuffle within each bank so records arrive out of order.
    for (int i = ordered.size() - 1; i > 0; --i) {
        // Swapping only within a bank keeps the lower bank's records ahead of the upper bank's.
        const int j = rng.bounded(i + 1);
        if ((ordered[i].first >> 16) == (ordered[j].first >> 16))
            std::swap(ordered[i], ordered[j]);
    }
    // With bank 0 entirely before bank 1, a single 04 record at the change is enough for the whole
    // upper bank.
    std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return (a.first >> 16) < (b.first >> 16); });

    QList<QByteArray> lines;
    lines << linearAddress(0);
    quint32 bank = 0;
    for (const auto& [addr, data] : ordered) {
        // The cast to 16 bits below drops the bank, 0x10020 becoming 0020, so the 04 record must
        // come before the first data of the new bank.
        if (re2 && (addr >> 16) != bank) {
            bank = addr >> 16;
            lines << linearAddress(quint16(bank));
        }
        lines << hexRecord(0x00, quint16(addr), data, rng.bounded(3) == 0);
    }
    lines << eof();
    return hexFile(lines);
}

// Converts a HEX file into a binary of fillEnd bytes, with gaps as 0xFF. The end of the fill range
// is exclusive: to include the address top, the caller passes top + 1.
QByteArray srecCat(const QString& hexPath, quint32 fillEnd)
{
    const QString out = hexPath + QStringLiteral(".bin");
    QProcess p;
    p.start(QStringLiteral("srec_cat"), {hexPath, QStringLiteral("-Intel"), QStringLiteral("-fill"), QStringLiteral("0xFF"),
                                         QStringLiteral("0"), QString::number(fillEnd), QStringLiteral("-o"), out,
                                         QStringLiteral("-Binary")});
    // Also covers a srec_cat that cannot be started. The failure is recorded and an empty array
    // returned, which does not match the image the caller compares it with.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << "srec_cat failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    return readAll(out);
}

} // namespace

// The flat image equals srec_cat's conversion of the same file. srec_cat fills gaps with zeros
// unless told otherwise; the loader fills erased flash with 0xFF, so srec_cat is asked to fill with
// 0xFF over the device's whole space and the two images must then agree byte for byte. The record
// text the loader generates, converted back by srec_cat, must give the image again up to the top.
TEST_F(HexLoaderTest, ImageAndRecordTextAgreeWithSrecCat)
{
    QTemporaryDir dir;
    // A fixed seed makes the files the same in every run, so a failing round can be repeated.
    QRandomGenerator rng(0x5EED);
    for (bool re2 : {false, true}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << (re2 ? "RE2" : "RD2") << " round " << round);
            const QByteArray text = randomHexFile(rng, re2);
            const QString path = dir.filePath(QStringLiteral("in%1%2.hex").arg(re2).arg(round));
            writeFile(path, text);
            const quint32 space = re2 ? 0x20000 : 0x10000;

            ASSERT_TRUE(re2 ? loader.LoadHexFileRE2(path) : loader.LoadHexFile(path)) << loader.errorText().toStdString();
            const QByteArray reference = srecCat(path, space);
            // Confirms that the reference spans the whole device before it is compared, 0x10000
            // bytes for RD2 and 0x20000 for RE2.
            ASSERT_EQ(reference.size(), qsizetype(space));
            EXPECT_TRUE(image(0, space) == reference);

            // Back again: the generated records describe exactly image 0 … top.
            const QString back = path + QStringLiteral(".out.hex");
            // srec_cat wants CR LF (or LF) line ends, and the upper bank announced by a 04 record
            // where the bootloader protocol switches the bank instead (after record 512).
            QList<QByteArray> generated = state.FDestHexFile.split('\n');
            // Trimming removes the CR that the split at LF leaves in front of each record.
            for (QByteArray& line : generated)
                line = line.trimmed();
            generated.removeAll(QByteArray());
            // 512 records of 128 bytes fill 0x10000 bytes, so the record at index 512 is the first
            // of the upper bank. Without the inserted 04 record srec_cat would place it at 0000
            // again.
            if (re2 && generated.size() > 512)
                generated.insert(512, linearAddress(1));
            writeFile(back, hexFile(generated + QList<QByteArray>{eof()}));
            // fSize is the highest address, not a count: the records describe fSize + 1 bytes.
            const quint32 top = state.fSize;
            const QByteArray again = srecCat(back, top + 1);
            EXPECT_TRUE(again == image(0, top + 1));
            // The text is generated in upper case, although some input records have lower-case
            // digits.
            EXPECT_FALSE(state.FDestHexFile.contains("a") || state.FDestHexFile.contains("f"));
        }
    }
}

// The top is the address after the last data byte, capped at 0xFFFF: 0x0FF0 + 16 gives 0x1000,
// while 0xFFF0 + 16 = 0x10000 becomes 0xFFFF. With procold set the limit is 0xFC00, which a record
// ending at 0xFBFF just meets.
TEST_F(HexLoaderTest, TopAddressRulesRD2)
{
    struct Case {
        const char* name;
        quint32 address, length;
        bool procold;
        bool loads;
        quint32 top;
    } cases[] = {
        {"old loader, data end at 0xFBFF", 0xFBF0, 16, true, true, 0xFC00},
        {"old loader, one byte more", 0xFBF1, 16, true, false, 0xFC01},
        {"record at 0xFFF0 with 16 bytes", 0xFFF0, 16, false, true, 0xFFFF},
        {"record ending at 0xFFFE", 0xFFEF, 16, false, true, 0xFFFF},
        {"record ending at 0x1000", 0x0FF0, 16, false, true, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.procold = c.procold;
        // 0xFFFF stands for no configuration area, so the top comes from the file's records alone.
        state.StartFlashConfig = 0xFFFF;
        const QByteArray text = hexFile({dataRecord(0, QByteArray(4, 0x11)), dataRecord(quint16(c.address), QByteArray(qsizetype(c.length), 0x22)), eof()});
        EXPECT_EQ(loader.loadText(text, false), c.loads);
        // Checked for the refused file too: its top of 0xFC01 is recorded although the load fails.
        EXPECT_EQ(state.fMaxFlashAddress, c.top);
        if (!c.loads) {
            EXPECT_EQ(loader.errorText(), "Used Memory of this file exceeds 63 k\n\ror highest address is higher than 0xFC00");
        }
    }
}

TEST_F(HexLoaderTest, RecordTextLayout)
{
    // The counts follow from the top address, which is itself included. Up to 0x1000 there are
    // 0x1001 bytes: 32 records of 128 and one of a single byte, 33 in all. With procold the
    // records hold 16 bytes, so 0xFC00 gives 4032 full ones and again one of a single byte. For
    // RE2 the last record lies at 0x1FF80 but carries only the lower 16 bits, FF80.
    struct Case {
        const char* name;
        bool re2, procold;
        quint16 config;
        int records, lastLength;
        quint32 lastAddress;
    } cases[] = {
        {"RD2 without configuration area ends with the top", false, false, 0xFFFF, 33, 1, 0x1000},
        {"RD2 with configuration area runs to 0xFFFF", false, false, 0xF000, 512, 128, 0xFF80},
        {"old RD2 with configuration area runs to 0xFC00", false, true, 0xF000, 4033, 1, 0xFC00},
        {"RE2 with configuration area runs to 0x1FFFF", true, false, 0x8000, 1024, 128, 0xFF80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.procold = c.procold;
        state.StartFlashConfig = c.config;
        state.configAreaLength = 0x400;
        const QByteArray text = hexFile({dataRecord(0x0FF0, QByteArray(16, 0x5A)), eof()});
        ASSERT_TRUE(loader.loadText(text, c.re2)) << loader.errorText().toStdString();
        const QList<Rec> recs = splitRecords(state.FDestHexFile);
        ASSERT_EQ(recs.size(), c.records);
        EXPECT_EQ(recs.last().length, c.lastLength);
        EXPECT_EQ(recs.last().address, c.lastAddress);
        EXPECT_TRUE(std::all_of(recs.begin(), recs.end(), [](const Rec& r) { return r.checksumOk; }));
        EXPECT_TRUE(state.FDestHexFile.startsWith(":"));
        EXPECT_TRUE(state.FDestHexFile.endsWith("\n\r"));
        // The record with the file's data, whatever the record size.
        const int size = c.procold ? 16 : 128;
        // Address 0x0FF0 is offset 112 of record 31 with 128-byte records, and the start of record
        // 255 with 16-byte ones. In both layouts the 16 bytes stay within one record.
        EXPECT_EQ(recs[0x0FF0 / size].data.mid(0x0FF0 % size, 16), QByteArray(16, 0x5A));
    }
}

TEST_F(HexLoaderTest, LowerCaseDigitsAndChecksumErrors)
{
    const QByteArray lower = hexFile({hexRecord(0, 0x0100, QByteArray::fromHex("abcdef01"), true), eof()});
    ASSERT_TRUE(loader.loadText(lower, false));
    EXPECT_EQ(image(0x100, 4), QByteArray::fromHex("ABCDEF01"));
    EXPECT_TRUE(state.FDestHexFile.contains("ABCDEF01"));

    QByteArray bad = dataRecord(0x0010, "abc");
    // Replaces the last checksum digit by one that surely differs, so only the checksum of this
    // record is wrong.
    bad[bad.size() - 1] = bad.endsWith('0') ? '1' : '0';
    // The first two records are intact, which shows that the line in the message is counted from
    // 1.
    const QByteArray text = hexFile({dataRecord(0, "x"), dataRecord(1, "y"), bad, eof()});
    EXPECT_FALSE(loader.loadText(text, false));
    EXPECT_EQ(loader.errorText(), "Hex File Checksum Error in Line 3");
    EXPECT_FALSE(loader.loadText(text, true));
    EXPECT_EQ(loader.errorText(), "Hex File Checksum Error in Line 3");

    // Nothing at all is a valid, empty image.
    EXPECT_TRUE(loader.loadText({}, false));
    EXPECT_EQ(state.fSize, 0u);
}

TEST_F(HexLoaderTest, RefusesWhatDoesNotFitOrIsIncomplete)
{
    struct Case {
        const char* name;
        bool re2;
        QByteArray text;
        const char* error;
    } cases[] = {
        {"RE2 data beyond 0x1FFFF", true, hexFile({linearAddress(2), dataRecord(0, "x"), eof()}),
         "Hex File Address Error in Line 2: data beyond 0x1FFFF do not fit the device"},
        {"RE2 record running past 0x1FFFF", true, hexFile({linearAddress(1), dataRecord(0xFFF8, QByteArray(16, 1)), eof()}),
         "Hex File Address Error in Line 2: data beyond 0x1FFFF do not fit the device"},
        {"RD2 with an upper bank", false, hexFile({dataRecord(0, "x"), linearAddress(1), dataRecord(0, "y"), eof()}),
         "Hex File Address Error in Line 2: data beyond 0xFFFF do not fit the device"},
        {"RD2 record running past 0xFFFF", false, hexFile({dataRecord(0x0000, "x"), dataRecord(0xFFF8, QByteArray(16, 1)), eof()}),
         "Hex File Address Error in Line 2: data beyond 0xFFFF do not fit the device"},
        {"length field larger than the data", false, hexFile({":0400000001020304F2", ":10000000AABB99", eof()}),
         "Hex File Record Error in Line 2: not a complete Intel HEX record"},
        {"cut record", true, hexFile({":04000000010203", eof()}), "Hex File Record Error in Line 1: not a complete Intel HEX record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.fFlashMem.assign(state.fFlashMem.size(), 0xA5);
        // Cleared beforehand, so the check for an empty text speaks of this load alone.
        state.FDestHexFile.clear();
        EXPECT_FALSE(loader.loadText(c.text, c.re2));
        EXPECT_EQ(loader.errorText(), c.error);
        EXPECT_TRUE(state.FDestHexFile.isEmpty());  // no record text, so nothing is ever sent
    }
}

TEST_F(HexLoaderTest, ExtendedLinearAddressRE2)
{
    // The file goes up to bank 1 and back to bank 0, so each 04 record has to replace the bank set
    // before it.
    const QByteArray text = hexFile({dataRecord(0x0000, "low"), linearAddress(1), dataRecord(0x0000, "high"), linearAddress(0),
                                     dataRecord(0x0010, "again"), eof()});
    ASSERT_TRUE(loader.loadText(text, true));
    EXPECT_EQ(image(0x10000, 4), QByteArray("high"));
    EXPECT_EQ(image(0x00000, 3), QByteArray("low"));
    EXPECT_EQ(image(0x00010, 5), QByteArray("again"));
    // The 04 records' own data (00 01 / 00 00) are nowhere in the image.
    EXPECT_EQ(image(0x00003, 13), QByteArray(13, char(0xFF)));
    // The end of "high" at 0x10000 + 4 remains the top, although a record at a lower address
    // follows.
    EXPECT_EQ(state.fMaxFlashAddress, 0x10004u);
    // Upper-bank records carry 16-bit addresses: the record after number 512 starts at 0000 again.
    const QList<Rec> recs = splitRecords(state.FDestHexFile);
    ASSERT_EQ(recs.size(), 513);
    EXPECT_EQ(recs[512].address, 0x0000);
    // The last record covers 0x10000 to 0x10004: four bytes from the file and, as the top is
    // included, one unfilled byte.
    EXPECT_EQ(recs[512].data, QByteArray("high") + char(0xFF));
}

TEST_F(HexLoaderTest, ConfigurationAreaRE2ComesFromTheDevice)
{
    // On the RE2 this start address refers to the upper bank, so the area lies at 0x18000 to
    // 0x183FF.
    state.StartFlashConfig = 0x8000;
    state.configAreaLength = 0x400;
    for (quint32 i = 0; i < 0x400; ++i)
        state.fVerifyMem[0x18000 + i] = quint8(i * 7);
    state.fVerifyMem[0x18400] = 0x77;  // beyond the area: must not reach the image
    // The file has its own data both inside the area, which must give way to the device's, and
    // right behind it, which must stay.
    const QByteArray text = hexFile({linearAddress(1), dataRecord(0x8000, QByteArray(32, 0x11)), dataRecord(0x8400, "keep"), eof()});
    ASSERT_TRUE(loader.loadText(text, true));
    for (quint32 i = 0; i < 0x400; ++i)
        ASSERT_EQ(state.fFlashMem[0x18000 + i], quint8(i * 7)) << i;
    EXPECT_EQ(image(0x18400, 4), QByteArray("keep"));
    // A configuration area makes the image run to the end of the device, far beyond the file's
    // last byte.
    EXPECT_EQ(state.fSize, 0x1FFFFu);
}

// The old area is read from fVerifyMem and placed where the new firmware expects it. Moved from
// 0xF000 to 0xF400, its last 0x400 bytes no longer fit below 0x10000, which is the case that
// warns.
TEST_F(HexLoaderTest, ConfigurationAreaRD2FollowsTheNewFirmware)
{
    struct Case {
        const char* name;
        quint16 oldStart, newStart;
        bool warns;
    } cases[] = {
        {"same place", 0xF000, 0xF000, false},
        {"moves down", 0xF000, 0xE800, false},
        {"moves up", 0xF000, 0xF400, true},
        {"new firmware names none", 0xF000, 0xFFFF, false},
    };
    struct Observer : THexLoadObserver {
        QStringList infos;
        void information(const QString& t) override { infos << t; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observer observer;
        // A loader of its own with an observer attached, as the fixture's loader has none; both
        // work on the same kind of state.
        THexImageLoader l(state, &observer);
        state.StartFlashConfig = c.oldStart;
        state.fVerifyMem.assign(state.fVerifyMem.size(), 0xFF);
        // The counter has 32 bits because a 16-bit one would wrap at 0xFFFF and never end the
        // loop.
        for (quint32 a = c.oldStart; a <= 0xFFFF; ++a)
            state.fVerifyMem[a] = quint8(a * 3 + 1);
        // The firmware names its start address at 0x0FFC, high byte first: 0xE800 is stored as E8
        // 00.
        const QByteArray text = hexFile({dataRecord(0x0FFC, QByteArray::fromHex(QByteArray::number(c.newStart, 16))), eof()});
        ASSERT_TRUE(l.loadText(text, false)) << l.errorText().toStdString();
        // When the new firmware names no area, the old place is kept.
        const quint32 dest = c.newStart == 0xFFFF ? c.oldStart : c.newStart;
        const qint64 shift = qint64(dest) - c.oldStart;
        // The first four bytes are left out because the sum is stored among them. When moving up,
        // the second condition stops at 0xFBFF, the last byte that still has a place.
        for (quint32 a = c.oldStart + 4; a <= 0xFFFF && a + shift <= 0xFFFF; ++a)
            ASSERT_EQ(state.fFlashMem[a + shift], quint8(a * 3 + 1)) << a;
        // The sum runs over the new image from dest + 4 to 0xFFFF, and its low 16 bits stand at
        // dest + 2 and dest + 3, high byte first.
        quint32 sum = 0;
        for (quint32 a = dest + 4; a <= 0xFFFF; ++a)
            sum += state.fFlashMem[a];
        EXPECT_EQ(state.fFlashMem[dest + 2], quint8(sum >> 8));
        EXPECT_EQ(state.fFlashMem[dest + 3], quint8(sum));
        EXPECT_EQ(observer.infos.size(), c.warns ? 1 : 0);
        EXPECT_EQ(state.fSize, 0xFFFFu);
    }
}

TEST_F(HexLoaderTest, ENNumberIsRefilledOnlyWhenAsked)
{
    // Refilling needs both flags and a byte other than 0xFF at 0x1FFD; each of the last three
    // cases takes away one of these conditions.
    struct Case {
        bool doRestore, doSaveEN;
        quint8 byte1FFD;
        bool refilled;
    } cases[] = {
        {true, true, 0x12, true}, {true, false, 0x12, false}, {false, true, 0x12, false}, {true, true, 0xFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.doRestore << c.doSaveEN << int(c.byte1FFD));
        state.DoRestore = c.doRestore;
        state.DoSaveEN = c.doSaveEN;
        for (int i = 0; i < 16; ++i)
            state.EN_Number[i] = quint8(0x30 + i);
        QByteArray en(16, 0x00);
        // The record starts at 0x1FF0, so offset 0x0D is address 0x1FFD.
        en[0x0D] = char(c.byte1FFD);
        for (bool re2 : {false, true}) {
            ASSERT_TRUE(loader.loadText(hexFile({dataRecord(0x1FF0, en), eof()}), re2));
            // The stored number is 0x30 to 0x3F, which reads as this string in ASCII; otherwise
            // the file's own 16 bytes must remain.
            EXPECT_EQ(image(0x1FF0, 16), c.refilled ? QByteArray("0123456789:;<=>?") : en);
        }
    }
}

TEST_F(HexLoaderTest, BinaryRecordModeLeavesTheLoaderAreaOut)
{
    state.binaryRecordMode = true;
    state.StartFlashConfig = 0xFFFF;
    // The second record starts at 0xFBF8 and ends just before 0xFC08. If the record at 0xFE00
    // counted as well, the result would be 0xFE06.
    const QByteArray text = hexFile({dataRecord(0x0000, "a"), dataRecord(0xFBF8, QByteArray(16, 1)), dataRecord(0xFE00, "loader"), eof()});
    ASSERT_TRUE(loader.loadText(text, false));
    EXPECT_EQ(state.fSize, 0xFC08u);  // no cap: the record starting below 0xFC00 counts in full
}
