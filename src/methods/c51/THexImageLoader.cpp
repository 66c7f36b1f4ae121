/*
 * Turns Intel HEX text into a flat byte image and writes that image back as evenly sized hex
 * records. The file entry points read the file and hand its text to loadText, which refills the
 * image with 0xFF, lets parseRecord place one record after another, merges in data held from the
 * device and then has writeRecords produce the text. The steps share the run state: parsing
 * collects the lowest and highest address and the bank offset, and the highest address becomes the
 * size the writer works from. When StartFlashConfig names a configuration area, fVerifyMem must
 * already hold it before a load begins.
 */
#include "methods/c51/THexImageLoader.h"

#include "core/LogSink.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

// Value of a hexadecimal digit of either case, -1 for any other character.
constexpr std::array<qint8, 256> makeHexTable()
{
    std::array<qint8, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = qint8(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = qint8(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = qint8(c - 'a' + 10);
    return t;
}
constexpr std::array<qint8, 256> kHex = makeHexTable();

// The cast keeps the index in 0 to 255; a plain char may be signed, and a byte such as 0xE4 would
// otherwise index before the table.
inline int hexValue(char c) { return kHex[static_cast<quint8>(c)]; }

QString hexText(quint32 value, int digits) { return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper(); }

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Writes exactly two digits without a terminator and returns the position behind them, so calls
// can be chained; 0x3F becomes "3F".
inline char* putByte(char* out, quint8 b)
{
    out[0] = kUpperDigits[b >> 4];
    out[1] = kUpperDigits[b & 0x0F];
    return out + 2;
}

// The RD2 and RE2 tops are the last valid offsets, not sizes, so buffer fills and counts add one.
// 0xFC00 is 63 KiB (63 * 1024 = 64512).
constexpr quint32 kRD2Top = 0xFFFF;
constexpr quint32 kRD2OldTop = 0xFC00;
constexpr quint32 kRE2Top = 0x1FFFF;
constexpr quint32 kRE2ConfigOffset = 0x18000;
constexpr quint32 kENAddress = 0x1FF0;

} // namespace

void THexLoadObserver::information(const QString& text)
{
    LogSink::withTime(QStringLiteral("Firmware Download: ") + text);
}

// The state and a given observer are borrowed and must outlive the loader. Without an observer the
// silent member stands in, so m_observer is never null and needs no test before a call.
THexImageLoader::THexImageLoader(TC51RunState& state, THexLoadObserver* observer)
    : s(state), m_observer(observer ? observer : &m_silent)
{
}

bool THexImageLoader::LoadHexFile(const QString& fileName) { return loadFile(fileName, false); }

bool THexImageLoader::LoadHexFileRE2(const QString& fileName) { return loadFile(fileName, true); }

bool THexImageLoader::loadFile(const QString& fileName, bool re2)
{
    // Reported before the file is opened, so the display is reset even when opening fails;
    // loadText reports it again for callers that start from memory.
    m_observer->loadStarted();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = file.errorString();
        return false;
    }
    const QByteArray text = file.readAll();
    // readAll returns whatever it could get and has no error result of its own, so a read that
    // broke off shows up only here.
    if (file.error() != QFileDevice::NoError) {
        m_error = file.errorString();
        return false;
    }
    return loadText(text, re2);
}

// Builds the image in a fixed order: fill, parse, restore device data, set the size, write the
// text. A false return can leave the image and the address fields partly updated, so the state is
// usable only after true.
bool THexImageLoader::loadText(const QByteArray& text, bool re2)
{
    m_error.clear();
    m_observer->loadStarted();
    int lines = int(text.count('\n'));
    if (!text.isEmpty() && !text.endsWith('\n'))
        ++lines;
    m_observer->fileRead(lines);

    s.fSize = 0;
    s.imageBytes = 0;
    s.fMaxFlashAddress = 0;
    if (re2) {
        s.bankOffset = 0;
        s.fMinFlashAddress = 0x1FFFE;
        // 0xFF is the erased state of flash, so gaps between the file's records look like
        // unprogrammed memory in the image.
        std::fill_n(s.fFlashMem.begin(), kRE2Top + 1, 0xFF);
        if (s.StartFlashConfig < TC51RunState::kNoConfigArea)
            copyConfigAreaRE2();
    } else {
        s.fMinFlashAddress = 0xFFFF;
        std::fill_n(s.fFlashMem.begin(), kRD2Top + 1, 0xFF);
    }

    const char* cursor = text.constData();
    const char* const end = cursor + text.size();
    // Counts records, not text lines: blank lines and text between records do not advance it, and
    // this is the number the error messages show.
    for (int record = 1;; ++record) {
        const TRecordResult r = re2 ? parseHexRecordRE2(cursor, end) : parseHexRecord(cursor, end);
        if (r == TRecordResult::NoRecord)
            break;
        if (r == TRecordResult::ChecksumError) {
            m_error = QStringLiteral("Hex File Checksum Error in Line %1").arg(record);
            return false;
        }
        if (r == TRecordResult::Malformed) {
            m_error = QStringLiteral("Hex File Record Error in Line %1: not a complete Intel HEX record").arg(record);
            return false;
        }
        if (r == TRecordResult::OutOfRange) {
            m_error = QStringLiteral("Hex File Address Error in Line %1: data beyond 0x%2 do not fit the device")
                          .arg(record)
                          .arg(hexText(re2 ? kRE2Top : kRD2Top, 4));
            return false;
        }
        if (record % 4 == 0)
            m_observer->checkProgress(record);
    }
    // The highest address the file itself uses; the rules below may raise the top further.
    const quint32 fileTop = s.fMaxFlashAddress;

    // The number is put back only if the new image has something other than 0xFF at 0x1FFD (0x1FF0
    // + 0x0D). Since the image was prefilled with 0xFF, a file that leaves this byte alone gets no
    // number written into it.
    if (s.DoRestore && s.DoSaveEN && s.fFlashMem[kENAddress + 0x0D] != 0xFF) {
        m_observer->statusText(QStringLiteral("Restore EN"));
        std::copy(s.EN_Number.begin(), s.EN_Number.end(), s.fFlashMem.begin() + kENAddress);
    }

    if (re2) {
        if (s.StartFlashConfig < TC51RunState::kNoConfigArea) {
            copyConfigAreaRE2();  // the device's area wins over what the file put there
            s.fMaxFlashAddress = kRE2Top;
        }
    } else {
        if (s.StartFlashConfig < TC51RunState::kNoConfigArea) {
            if (!carryOverConfigRD2())
                return false;
            if (!s.binaryRecordMode)
                s.fMaxFlashAddress = s.procold ? kRD2OldTop : kRD2Top;  // the area goes back as well
        }
    }

    // Replaces the running sum of record lengths that parseRecord kept in fSize. From here on it
    // is the last offset to write, which the record builders rely on.
    s.fSize = s.fMaxFlashAddress;
    m_observer->checkProgress(lines);
    if (re2)
        buildRecordTextRE2();
    else
        buildRecordText();

    // fileTop is needed because the step above may have lowered the top to 0xFC00. A file whose
    // last record ends at 0xFC10 is still refused, while one ending exactly at 0xFC00 passes.
    if (!re2 && s.procold && std::max(fileTop, s.fMaxFlashAddress) > kRD2OldTop) {
        m_error = QStringLiteral("Used Memory of this file exceeds 63 k\n\ror highest address is higher than 0xFC00");
        return false;
    }
    m_observer->loadFinished();
    return true;
}

THexImageLoader::TRecordResult THexImageLoader::parseHexRecord(const char*& cursor, const char* end)
{
    return parseRecord(cursor, end, false);
}

THexImageLoader::TRecordResult THexImageLoader::parseHexRecordRE2(const char*& cursor, const char* end)
{
    return parseRecord(cursor, end, true);
}

// Looks for the next colon and skips anything before it, collects the digit pairs behind it, and
// checks form and checksum before the image is touched. Address records only move the base for the
// data records that follow.
THexImageLoader::TRecordResult THexImageLoader::parseRecord(const char*& cursor, const char* end, bool re2)
{
    const char* colon = cursor < end ? static_cast<const char*>(std::memchr(cursor, ':', size_t(end - cursor))) : nullptr;
    if (!colon) {
        cursor = end;
        return TRecordResult::NoRecord;
    }
    const char* p = colon + 1;
    // length, address (2), type, up to 255 data bytes, checksum
    quint8 bytes[5 + 255];
    int n = 0;
    while (end - p >= 2) {
        const int hi = hexValue(p[0]);
        const int lo = hexValue(p[1]);
        if (hi < 0 || lo < 0)
            break;
        if (n == int(sizeof bytes)) {
            cursor = p;
            return TRecordResult::Malformed;
        }
        bytes[n++] = quint8(hi << 4 | lo);
        p += 2;
    }
    // Moved on before the checks, so the cursor stands behind the digits read whatever the result
    // is.
    cursor = p;
    // The count is tested first because bytes[0] is not set when no pair was read. A leftover
    // single digit also makes the record malformed.
    if (n < 5 || n != bytes[0] + 5 || (p < end && hexValue(*p) >= 0))
        return TRecordResult::Malformed;

    // The checksum is the two's complement of the byte sum. For :020000040001F9 the sum is
    // 02+00+00+04+00+01 = 07, and -07 as a byte is F9.
    quint8 sum = 0;
    for (int i = 0; i < n - 1; ++i)
        sum = quint8(sum + bytes[i]);
    if (quint8(-sum) != bytes[n - 1])
        return TRecordResult::ChecksumError;

    const quint32 length = bytes[0];
    const quint32 address = quint32(bytes[1]) << 8 | bytes[2];
    const quint8 type = bytes[3];
    const quint8* data = bytes + 4;
    s.fSize += length;

    if (type == 0x02 || type == 0x04) {
        // Extended segment / linear address: the base of the following data records.
        if (length != 2)
            return TRecordResult::Malformed;
        // Both forms can name the same base: type 04 with 0001 gives 0x10000 by the 16-bit shift,
        // type 02 with 1000 gives 0x10000 by the 4-bit shift.
        const quint32 value = quint32(data[0]) << 8 | data[1];
        const quint32 base = type == 0x04 ? value << 16 : value << 4;
        if (!re2) {
            if (base != 0)  // an RD2 has a single 64 KiB space
                return TRecordResult::OutOfRange;
            return TRecordResult::Valid;
        }
        s.bankOffset = base;
        return TRecordResult::Valid;
    }
    if (type != 0x00)  // end of file, start addresses: nothing for the flash
        return TRecordResult::Valid;

    const quint32 effective = re2 ? address + s.bankOffset : address;
    if (effective + length > (re2 ? kRE2Top : kRD2Top) + 1)
        return TRecordResult::OutOfRange;

    std::memcpy(s.fFlashMem.data() + effective, data, length);
    s.imageBytes += length;

    if (effective < s.fMinFlashAddress)
        s.fMinFlashAddress = effective;
    // This is one past the last byte, so the maximum is capped at the top: 16 bytes at 0xFFF0 end
    // at 0x10000 and are stored as 0xFFFF.
    const quint32 recordEnd = effective + length;
    if (recordEnd > s.fMaxFlashAddress) {
        if (re2)
            s.fMaxFlashAddress = recordEnd > 0x1FFFE ? kRE2Top : recordEnd;
        else if (s.binaryRecordMode) {
            if (address < kRD2OldTop)  // the TRVA_M keeps its loader above 0xFC00
                s.fMaxFlashAddress = recordEnd;
        } else
            s.fMaxFlashAddress = recordEnd > 0xFFFE ? kRD2Top : recordEnd;
    }
    return TRecordResult::Valid;
}

void THexImageLoader::buildRecordText() { writeRecords(s.procold ? 16 : 128, TC51RunState::kDestTextSizeRD2); }

void THexImageLoader::buildRecordTextRE2() { writeRecords(128, TC51RunState::kDestTextSizeRE2); }

// Cuts the image from offset 0 through fSize into data records; only the last may be shorter than
// recordSize. The length field is one byte, so recordSize must not exceed 255. No end-of-file
// record is appended.
void THexImageLoader::writeRecords(int recordSize, int capacity)
{
    const quint32 top = s.fSize;
    const quint32 count = top + 1;
    m_observer->convertStarted(int(count));
    // Every record: ':' + 4 header bytes + data + checksum as hex digits, then LF CR.
    const quint32 records = (count + quint32(recordSize) - 1) / quint32(recordSize);
    // Each record costs 13 characters besides its data. For 65536 bytes in records of 128 that is
    // 512 * 13 + 131072 = 137728. The buffer must hold everything beforehand, since the raw
    // pointer below does not grow it; the final resize trims the rest.
    const qsizetype needed = qsizetype(records) * (1 + 2 * (4 + 1) + 2) + qsizetype(count) * 2;
    s.FDestHexFile.resize(std::max<qsizetype>(capacity, needed));

    char* const begin = s.FDestHexFile.data();
    char* out = begin;
    int recordNo = 0;
    for (quint32 offset = 0; offset <= top;) {
        const quint32 n = std::min<quint32>(quint32(recordSize), count - offset);
        // The record address carries only the low 16 bits of the offset: 0x18000 goes out as 8000,
        // and no extended address record marks the second bank.
        const quint8 hi = quint8(offset >> 8);
        const quint8 lo = quint8(offset);
        // The type byte is 0 and adds nothing, so length and address are enough to start the sum.
        quint8 sum = quint8(n + hi + lo);
        *out++ = ':';
        out = putByte(out, quint8(n));
        out = putByte(out, hi);
        out = putByte(out, lo);
        out = putByte(out, 0x00);
        const quint8* data = s.fFlashMem.data() + offset;
        for (quint32 i = 0; i < n; ++i) {
            sum = quint8(sum + data[i]);
            out = putByte(out, data[i]);
        }
        out = putByte(out, quint8(-sum));
        *out++ = '\n';
        *out++ = '\r';
        if (++recordNo % 3 == 0)
            m_observer->convertProgress(int(offset));
        offset += n;
    }
    s.FDestHexFile.resize(out - begin);
    m_observer->convertProgress(int(count));
}

// Copies at most 16 KiB, that is offsets 0x18000 to 0x1BFFF, whatever length the state gives.
void THexImageLoader::copyConfigAreaRE2()
{
    const quint32 length = std::min<quint32>(s.configAreaLength, 0x4000);
    std::copy_n(s.fVerifyMem.begin() + kRE2ConfigOffset, length, s.fFlashMem.begin() + kRE2ConfigOffset);
}

// Moves the device's configuration area to where the new firmware expects it and renews its
// checksum. Returns false with m_error set, before anything is copied, when the target does not
// fit the buffer.
bool THexImageLoader::carryOverConfigRD2()
{
    const quint32 start = s.StartFlashConfig;
    const QString rule = QStringLiteral("ausgelesen aus dem Gerät------------------------------- ");
    const quint8 csHi = s.fVerifyMem[start + 2];
    const quint8 csLo = s.fVerifyMem[start + 3];
    logOnly(rule);
    logOnly(QStringLiteral("checksum ") + hexText(csHi, 2) + QLatin1Char(' ') + hexText(csLo, 2));
    logOnly(QStringLiteral("checksum %1").arg(quint32(csHi) << 8 | csLo));
    logOnly(rule);

    // The new image names its own start at 0x0FFC, high byte first. An erased 0xFFFF means no wish
    // and leaves the shift at 0. With an old start of 0xF000 and a new one of 0xEE00 the shift is
    // -0x200.
    const quint32 newStart = quint32(s.fFlashMem[0x0FFC]) << 8 | s.fFlashMem[0x0FFD];
    logOnly(QStringLiteral("Offset flash %1").arg(newStart));
    qint64 shift = 0;
    if (newStart <= 0xFFFE) {
        shift = qint64(newStart) - qint64(start);
        logOnly(QStringLiteral("Offset-StartFlashConfig  %1").arg(shift));
    }
    const qint64 destStart = qint64(start) + shift;
    const qint64 destEnd = qint64(kRD2Top) + shift;  // inclusive
    if (destStart < 0 || destEnd + 2 >= TC51RunState::kFlashMemSize) {
        m_error = QStringLiteral("The configuration area of the device does not fit the new firmware.");
        return false;
    }
    if (shift > 0)
        m_observer->information(QStringLiteral("Konfiguration-Data may exceed FlashMemory-Size!"));

    logHexDump(quint32(destStart), quint32(std::min<qint64>(destEnd, kRD2Top)));
    std::copy(s.fVerifyMem.begin() + start, s.fVerifyMem.begin() + kRD2Top + 1, s.fFlashMem.begin() + destStart);
    logHexDump(quint32(destStart), quint32(std::min<qint64>(destEnd, kRD2Top)));
    logOnly(QStringLiteral("OFFSET-StartFlashConfig %1").arg(shift));

    // Must follow the copy, which brings the old checksum along. The sum skips the first four
    // bytes, where the checksum itself sits, and runs to 0xFFFF whatever the shift. Its low 16
    // bits are stored high byte first: 0x12345 leaves 23 45.
    quint32 sum = 0;
    for (qint64 a = destStart + 4; a <= qint64(kRD2Top); ++a)
        sum += s.fFlashMem[size_t(a)];
    logOnly(QStringLiteral("checksum int / hex %1 ").arg(sum) + hexText(sum & 0xFFFF, 4));
    s.fFlashMem[size_t(destStart + 2)] = quint8(sum >> 8);
    s.fFlashMem[size_t(destStart + 3)] = quint8(sum);
    return true;
}

void THexImageLoader::logOnly(const QString& line) const { LogSink::only(line); }

void THexImageLoader::logHexDump(quint32 from, quint32 to) const
{
    // Leaves early so that no dump text is built when nobody receives it.
    if (!LogSink::hasSink())
        return;
    for (quint32 a = from; a <= to; a += 32) {
        QString line = hexText(a, 4) + QLatin1Char(':');
        for (quint32 i = a; i <= to && i < a + 32; ++i)
            line += QLatin1Char(' ') + hexText(s.fFlashMem[i], 2);
        logOnly(line);
    }
}
