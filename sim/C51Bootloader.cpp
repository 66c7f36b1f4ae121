/*
 * Simulates the 8051-family boot loaders one received byte at a time. Bytes that arrive while the
 * loader is busy or still deaf are dropped; the rest go to the idle, text-record or binary-frame
 * handler, depending on the current mode. A complete text record is decoded and checked in
 * execute(), run by the RD2 or RE2 command set, and answered through answerAfter(), which can hold
 * the answer back for a simulated working time. The flash image and the reported register values
 * live in the DevSim, so they outlast a restart of the model, while the parser state does not.
 */
#include "C51Bootloader.h"

#include "DevSim.h"

#include <QTimer>

#include <algorithm>

namespace {

// Takes both letter cases and gives -1 for anything else, which callers must test before they
// combine two digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QByteArray hex2(quint8 b)
{
    static const char digits[] = "0123456789ABCDEF";
    const char pair[2] = {digits[b >> 4], digits[b & 0x0F]};
    return QByteArray(pair, 2);
}

// Only the low 16 bits are printed, so 0x18000 would come out as "8000".
QByteArray hex4(quint32 v) { return hex2(quint8(v >> 8)) + hex2(quint8(v)); }

// The text is parsed as hex, so "10" means 16. A missing, empty or malformed setting gives def.
int configHex(const QMap<QString, QString>& config, const QString& key, int def)
{
    bool ok = false;
    const int v = config.value(key).toInt(&ok, 16);
    return ok ? v : def;
}

constexpr int kStallMs = 250;  // a record that stops half-way is given up after this

} // namespace

C51BootloaderModel::C51BootloaderModel(DevSim* sim, Variant variant)
    : DeviceModel(sim), m_variant(variant), m_echo(variant != RE2), m_stallTimer(new QTimer(this))
{
    // Single shot: each further byte of a record or frame restarts it, so it fires only after
    // kStallMs of silence.
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &C51BootloaderModel::recordStalled);
}

void C51BootloaderModel::start(const QString& reason)
{
    // m_deafUntil is compared with this clock, so the clock has to restart before a new limit is
    // set.
    m_clock.start();
    m_busy = false;
    m_baudDetected = false;
    // Handed over by the firmware: the loader starts and hears nothing meanwhile.
    m_deafUntil = reason == QLatin1String("power-on") || reason == QLatin1String("restart") ? 0 : deviceTime(QStringLiteral("loaderStartTime"));
    sim()->setDeviceBaudRate(0);  // the loaders detect the host's rate from its 'U'
    // The flash is only ever enlarged here; a bigger image keeps its size.
    const int size = m_variant == RE2 ? 0x20000 : 0x10000;
    if (sim()->flash().size() < size)
        sim()->resizeFlash(size);
    // The mark is kept in the simulator's config, so seeding happens once. Without it, each
    // restart would put the seeded areas back over what the host has programmed.
    if (config(QStringLiteral("c51.seeded")) != QLatin1String("1")) {
        seedFlash(sim()->flash(), m_variant, sim()->config());
        sim()->setConfigValue(QStringLiteral("c51.seeded"), QStringLiteral("1"));
    }
    lineDown();
}

// Drops a half-received record or frame and returns to text mode. The flash, the selected bank and
// space and the baud detection stay as they are.
void C51BootloaderModel::lineDown()
{
    m_inRecord = false;
    m_digits.clear();
    m_binary = false;
    m_sawAck = false;
    m_frame.clear();
    m_stallTimer->stop();
}

int C51BootloaderModel::value(const QString& key, int def) const { return configHex(sim()->config(), key, def); }

// Unlike value(), this reads decimal. Negative or unreadable settings count as 0, meaning no
// delay.
int C51BootloaderModel::deviceTime(const QString& key) const { return qMax(0, config(key, QStringLiteral("0")).toInt()); }

// Without a delay the answer joins the collected output, and received() sends it behind the
// echoes. With a delay the echoes leave now and the answer is sent alone later.
void C51BootloaderModel::answerAfter(int ms, const QByteArray& answer, QByteArray& out)
{
    if (ms <= 0) {
        out.append(answer);
        return;
    }
    // The loader is busy with the flash: what was already on its way goes, the answer follows when
    // the work is done, and whatever arrives meanwhile is lost.
    if (!out.isEmpty())
        send(out);
    // Emptied because received() sends whatever is left in here; otherwise the echoes would go out
    // twice.
    out.clear();
    m_busy = true;
    // With this object as the timer's context, the callback does not run once the model has been
    // destroyed.
    QTimer::singleShot(ms, this, [this, answer] {
        m_busy = false;
        send(answer);
    });
}

// Stored as two hex digits so that value() can read it back; only the low byte of v survives.
void C51BootloaderModel::setValue(const QString& key, int v) { sim()->setConfigValue(key, QString::fromLatin1(hex2(quint8(v)))); }

void C51BootloaderModel::received(const QByteArray& bytes)
{
    // Echoes and answers are collected in order and sent together. execute() can set m_busy in the
    // middle of this loop, and then the remaining bytes of the same call are lost too.
    QByteArray out;
    for (char c : bytes) {
        // Busy with the flash, still starting, or not yet ready after the auto-baud: the byte is lost.
        if (m_busy || (m_deafUntil > 0 && m_clock.elapsed() < m_deafUntil))
            continue;
        // Only the first 'U' outside a record starts the ready time. That 'U' is itself still
        // echoed or answered below; the deafness begins with the next byte. With loaderReadyTime
        // 20 and the clock at 100, bytes are dropped until 120.
        if (!m_baudDetected && c == 'U' && !m_binary && !m_inRecord) {
            m_baudDetected = true;
            if (const int ready = deviceTime(QStringLiteral("loaderReadyTime")); ready > 0)
                m_deafUntil = m_clock.elapsed() + ready;
        }
        // Binary frames are never echoed, so this has to come before the echo.
        if (m_binary) {
            byteBinary(c, out);
            continue;
        }
        // The echo goes first, so that the last digit of a record comes back ahead of the record's
        // answer.
        if (m_echo)
            out.append(c);
        if (m_inRecord)
            byteInRecord(c, out);
        else
            byteIdle(c, out);
    }
    if (!out.isEmpty())
        send(out);
}

void C51BootloaderModel::byteIdle(char c, QByteArray& out)
{
    // The colon is not stored: m_digits starts with the length field. An expected count of 0 means
    // that the length is not known yet.
    if (c == ':') {
        m_inRecord = true;
        m_digits.clear();
        m_expected = 0;
        m_sawAck = false;
        m_stallTimer->start(kStallMs);
        return;
    }
    // The two bytes must follow each other directly: any other byte in between clears m_sawAck
    // again.
    if (m_variant == TrvaM) {
        if (quint8(c) == 0xF9 && m_sawAck) {
            // Binary record mode: the application area is erased first, then frames follow.
            std::fill(sim()->flash().begin(), sim()->flash().begin() + 0xFC00, char(0xFF));
            m_binary = true;
            m_frame.clear();
            out.append('.');
            m_sawAck = false;
            return;
        }
        m_sawAck = c == 0x06;
    }
    // An echoing loader has already returned the 'U' in received(); answering here as well would
    // double it.
    if (c == 'U' && !m_echo)
        out.append('U');  // baud-rate detection answers even without echo
}

void C51BootloaderModel::byteInRecord(char c, QByteArray& out)
{
    m_digits.append(c);
    m_stallTimer->start(kStallMs);
    // The first two digits give the data length. Five more bytes surround the data (length, two
    // address bytes, type, checksum), so "02" means 2 * (2 + 5) = 14 digits. If the length is not
    // hex, 10 digits are awaited, the shortest possible record, and execute() then answers 'X'.
    if (m_digits.size() == 2) {
        const int hi = hexValue(m_digits[0]), lo = hexValue(m_digits[1]);
        m_expected = hi < 0 || lo < 0 ? 10 : 2 * ((hi << 4 | lo) + 5);
    }
    if (m_expected > 0 && m_digits.size() >= m_expected) {
        m_stallTimer->stop();
        m_inRecord = false;
        execute(m_digits, out);
    }
}

// Runs from the timer, outside received(), so it sends directly. A stalled binary frame gets a
// bare 'X' without a line end, and binary mode stays on so that the host can send the frame again.
void C51BootloaderModel::recordStalled()
{
    if (m_binary) {
        m_frame.clear();
        send("X");
        return;
    }
    if (!m_inRecord)
        return;
    m_inRecord = false;
    send("X\r\n");
}

void C51BootloaderModel::execute(const QByteArray& digits, QByteArray& out)
{
    QByteArray bytes;
    // Turns digit pairs into bytes. One bad digit rejects the whole record before anything is
    // carried out.
    for (qsizetype p = 0; p + 1 < digits.size(); p += 2) {
        const int hi = hexValue(digits[p]), lo = hexValue(digits[p + 1]);
        if (hi < 0 || lo < 0) {
            out.append("X\r\n");
            return;
        }
        bytes.append(char(hi << 4 | lo));
    }
    // The checksum byte is part of the sum, so a good record adds up to 0 modulo 256: 00 00 00 01
    // FF gives 0x100, which is 0 in a byte.
    quint8 sum = 0;
    for (char b : bytes)
        sum = quint8(sum + quint8(b));
    // The size check also protects the fixed accesses to bytes[1] to bytes[3] below.
    if (bytes.size() < 5 || sum != 0) {
        out.append("X\r\n");
        return;
    }
    const quint8 type = quint8(bytes[3]);
    const quint32 address = quint32(quint8(bytes[1])) << 8 | quint8(bytes[2]);
    // The length field cuts off the trailing checksum byte.
    const QByteArray data = bytes.mid(4, quint8(bytes[0]));
    // A line that garbles every try of one record: its data record is always answered 'X'.
    const int rejectAt = value(QStringLiteral("rejectAt"), -1);
    // The setting is a flash offset, so on an RE2 the bank counts: address 0x8000 in bank 1
    // matches "18000". The default of -1 matches no record. Returning here leaves the flash
    // untouched.
    if (type == 0x00 && int(address + (m_variant == RE2 && m_space == 0 ? m_bank * 0x10000 : 0)) == rejectAt) {
        out.append("X\r\n");
        return;
    }
    // The device's own time for the work: programming a record, erasing so many KiB.
    int workMs = 0;
    if (type == 0x00 && !data.isEmpty() && (m_variant != RE2 || m_space == 0)) {
        workMs = deviceTime(QStringLiteral("programTime"));
    } else if (m_variant != RE2 && type == 0x03 && data.size() == 1 && quint8(data[0]) == 0x07) {
        // A chip erase counts as 64 KiB whatever the flash held, so 2 ms per KiB gives 128 ms.
        workMs = deviceTime(QStringLiteral("eraseTimePerKiB")) * 64;
    } else if (m_variant == RE2 && type == 0x04 && data.size() == 5 && data[4] == 0x01 && m_space == 0) {
        // Both ends belong to the range, and a started KiB counts in full: 0x8000 to 0xBFFF is
        // 0x4000 bytes, or 16 KiB, and a single byte costs 1 KiB.
        const quint32 start = quint32(quint8(data[0])) << 8 | quint8(data[1]);
        const quint32 end = quint32(quint8(data[2])) << 8 | quint8(data[3]);
        if (start <= end)
            workMs = deviceTime(QStringLiteral("eraseTimePerKiB")) * int((end - start + 1 + 1023) / 1024);
    }
    // The command takes effect at once; only its answer waits for workMs. The flash therefore
    // already holds the new content while the loader still counts as busy.
    QByteArray answer;
    if (m_variant == RE2)
        executeRE2(type, address, data, answer);
    else
        executeRD2(type, address, data, answer);
    answerAfter(workMs, answer, out);
}

// Fails when the offset lies outside the image or when a bit would have to go from 0 to 1. An
// erased 0xFF cell takes any value and a repeat of the same value succeeds, but 0x0F onto 0xF0 is
// refused and leaves the cell unchanged.
bool C51BootloaderModel::programByte(quint32 offset, quint8 byte)
{
    QByteArray& flash = sim()->flash();
    if (offset >= quint32(flash.size()))
        return false;
    const quint8 old = quint8(flash[offset]);
    if ((old & byte) != byte)  // flash cells only go from 1 to 0; erasing brings the 1s back
        return false;
    // A weak cell that the loader does not notice: programmed, reported fine, reads back wrong.
    const int stuck = value(QStringLiteral("stuck"), -1);
    // One bit is flipped in the weak cell: 0x5A is stored as 0x4A, and the caller still gets true.
    flash[offset] = char(int(offset) == stuck ? byte ^ 0x10 : byte);
    return true;
}

// The end address is included, and lines count from start without being aligned. On an RD2, 0x1FF0
// to 0x2005 gives a line of 16 bytes at 1FF0 and one of 6 at 2000. If start lies after end,
// nothing is printed.
void C51BootloaderModel::display(quint32 start, quint32 end, QByteArray& out)
{
    const quint32 perLine = m_variant == RE2 ? 128 : 16;
    // The 32-bit counter can pass 0xFFFF and end the loop; a 16-bit one would wrap to 0.
    for (quint32 a = start; a <= end && a <= 0xFFFF; a += perLine) {
        out.append(hex4(a));
        out.append('=');
        for (quint32 i = a; i <= end && i < a + perLine; ++i)
            out.append(hex2(readSpace(m_variant == RE2 ? m_space : 0, i)));
        out.append("\r\n");
    }
}

// Addresses without a simulated value read as 0xFF, like erased flash. The bank matters in space 0
// only, and it stays 0 on the RD2 variants because only executeRE2() changes it.
quint8 C51BootloaderModel::readSpace(int space, quint32 address) const
{
    switch (space) {
    case 0: {
        const quint32 offset = m_bank * 0x10000 + address;
        const QByteArray& flash = sim()->flash();
        return offset < quint32(flash.size()) ? quint8(flash[offset]) : 0xFF;
    }
    case 6:
        switch (address) {
        case 0x30: return quint8(value(QStringLiteral("manufacturer"), 0x58));
        case 0x31: return quint8(value(QStringLiteral("family"), 0xD7));
        case 0x60: return quint8(value(QStringLiteral("productName"), 0x7E));
        case 0x61: return quint8(value(QStringLiteral("productRevision"), 0x02));
        default: return 0xFF;
        }
    case 7: return address == 0 ? quint8(value(QStringLiteral("ssb"), 0xFF)) : 0xFF;
    case 8: return address == 0 ? quint8(value(QStringLiteral("fuse"), 0xFF)) : 0xFF;
    default: return 0xFF;
    }
}

// Serves every variant except RE2. Each command is complete in one record; unlike the RE2 set,
// nothing selected earlier changes its meaning.
void C51BootloaderModel::executeRD2(quint8 type, quint32 address, const QByteArray& data, QByteArray& out)
{
    const quint32 writable = m_variant == RD2Old ? 0xFC00 : 0x10000;
    switch (type) {
    case 0x00: {  // program
        bool ok = true;
        // A refused byte does not stop the loop: later bytes are still programmed, and the record
        // gets one 'P' for all of them.
        for (qsizetype i = 0; i < data.size(); ++i) {
            const quint32 a = address + quint32(i);
            if (a >= writable ? quint8(data[i]) != 0xFF : !programByte(a, quint8(data[i])))
                ok = false;  // 0xFF leaves any cell as it is, even the loader's own

        }
        out.append(ok ? ".\r\n" : "P\r\n");
        return;
    }
    case 0x01:  // end of file
        out.append(".\r\n");
        return;
    case 0x03:  // write functions
        // The erase covers the whole 64 KiB, including the range above the writable limit.
        if (data.size() == 1 && quint8(data[0]) == 0x07) {
            std::fill(sim()->flash().begin(), sim()->flash().begin() + 0x10000, char(0xFF));
            setValue(QStringLiteral("bsb"), 0xFF);
        } else if (data.size() == 3 && data[0] == 0x06 && data[1] == 0x01) {
            setValue(QStringLiteral("bootVector"), quint8(data[2]));
        } else if (data.size() == 3 && data[0] == 0x06 && data[1] == 0x00) {
            setValue(QStringLiteral("bsb"), quint8(data[2]));
        }
        // A write function that matches none of the cases above is acknowledged without effect.
        out.append(".\r\n");
        return;
    case 0x04:  // display / blank check
        if (data.size() == 5) {
            const quint32 start = quint32(quint8(data[0])) << 8 | quint8(data[1]);
            const quint32 end = quint32(quint8(data[2])) << 8 | quint8(data[3]);
            // A display ends with its last data line; no '.' follows it.
            if (data[4] == 0x00)
                display(start, end, out);
            else
                out.append(".\r\n");
            return;
        }
        out.append("X\r\n");
        return;
    case 0x05: {  // read
        if (data.size() != 2) {
            out.append("X\r\n");
            return;
        }
        const bool old = m_variant == RD2Old;
        int v = -1;
        // The two data bytes form one selector. The older loader has hsb and version under 0x0703
        // and 0x0800, the others under 0x0B00 and 0x0F00. A selector that the variant lacks leaves
        // v at -1 and is answered 'X'.
        switch (quint8(data[0]) << 8 | quint8(data[1])) {
        case 0x0000: v = value(QStringLiteral("manufacturer"), 0x58); break;
        case 0x0001: v = value(QStringLiteral("family"), 0xD7); break;
        case 0x0002: v = value(QStringLiteral("memoryType"), old ? 0xFC : 0xED); break;
        case 0x0003: v = value(QStringLiteral("productName"), 0x7E); break;
        case 0x0700: v = value(QStringLiteral("ssb"), 0xFF); break;
        case 0x0701: v = value(QStringLiteral("bsb"), 0xFF); break;
        case 0x0702: v = value(QStringLiteral("bootVector"), 0xFC); break;
        case 0x0703: v = old ? value(QStringLiteral("hsb"), 0x1B) : -1; break;
        case 0x0800: v = old ? value(QStringLiteral("version"), 0x12) : -1; break;
        case 0x0B00: v = old ? -1 : value(QStringLiteral("hsb"), 0x3B); break;
        case 0x0F00: v = old ? -1 : value(QStringLiteral("version"), 0x23); break;
        default: break;
        }
        if (v < 0)
            out.append("X\r\n");
        else
            out.append(hex2(quint8(v)) + ".\r\n");
        return;
    }
    default:
        out.append("X\r\n");
        return;
    }
}

// Bank and space are chosen by records of their own and remembered, so what a write, display or
// erase touches depends on the records before it.
void C51BootloaderModel::executeRE2(quint8 type, quint32 address, const QByteArray& data, QByteArray& out)
{
    switch (type) {
    case 0x00: {  // write into the selected space
        bool ok = true;
        if (m_space == 0) {
            // The limit is tested before programming, so a record that runs past 0xFFFF in bank 0
            // cannot spill into bank 1.
            for (qsizetype i = 0; i < data.size(); ++i)
                if (address + quint32(i) > 0xFFFF || !programByte(m_bank * 0x10000 + address + quint32(i), quint8(data[i])))
                    ok = false;
        } else if (m_space == 8 && address == 0 && data.size() == 1) {
            // This byte and the security byte below go into the config rather than the flash, so
            // the rule that bits only go from 1 to 0 does not apply. readSpace() returns them from
            // there.
            setValue(QStringLiteral("fuse"), quint8(data[0]));
        } else if (m_space == 7 && address == 0 && data.size() == 1) {
            setValue(QStringLiteral("ssb"), quint8(data[0]));
        } else {
            // The other spaces, a nonzero address or more than one byte in spaces 7 and 8 are
            // answered 'P'.
            ok = false;
        }
        out.append(ok ? ".\r\n" : "P\r\n");
        return;
    }
    case 0x01:
        out.append(".\r\n");
        return;
    case 0x02:  // bank select
        // Only 0x00 and 0x10 are accepted. After 0x10, address 0x8000 means flash offset 0x18000.
        if (data.size() == 2 && (quint8(data[0]) == 0x00 || quint8(data[0]) == 0x10) && data[1] == 0) {
            m_bank = quint8(data[0]) == 0x10 ? 1 : 0;
            out.append(".\r\n");
        } else {
            out.append("X\r\n");
        }
        return;
    case 0x04:
        // The number of data bytes tells the two uses of this type apart: two select a space, five
        // give a range and an action.
        if (data.size() == 2) {  // select a memory space
            const int space = quint8(data[0]);
            if (space == 0 || space == 3 || space == 6 || space == 7 || space == 8) {
                m_space = space;
                out.append(".\r\n");
            } else {
                out.append("X\r\n");
            }
            return;
        }
        if (data.size() == 5) {
            const quint32 start = quint32(quint8(data[0])) << 8 | quint8(data[1]);
            const quint32 end = quint32(quint8(data[2])) << 8 | quint8(data[3]);
            switch (data[4]) {
            case 0x00:
                display(start, end, out);
                return;
            case 0x01:  // erase the range of the selected bank
                // The fill excludes its last iterator, hence end + 1. In bank 1, 0x8000 to 0xBFFF
                // clears 0x18000 up to and including 0x1BFFF. A reversed range must not reach the
                // fill.
                if (m_space == 0 && start <= end)
                    std::fill(sim()->flash().begin() + m_bank * 0x10000 + start, sim()->flash().begin() + m_bank * 0x10000 + end + 1,
                              char(0xFF));
                out.append(".\r\n");
                return;
            case 0x02:  // global erase: the security bits go back
                setValue(QStringLiteral("ssb"), 0xFF);
                out.append(".\r\n");
                return;
            default:
                break;
            }
        }
        // Reached by an unknown action and by any data length other than 2 and 5.
        out.append("X\r\n");
        return;
    default:
        out.append("X\r\n");
        return;
    }
}

// Collects one frame across calls and acts only when its checksum byte has arrived. Answers are
// single characters without a line end.
void C51BootloaderModel::byteBinary(char c, QByteArray& out)
{
    m_frame.append(c);
    m_stallTimer->start(kStallMs);
    // Only the first byte is tested, so stray bytes are dropped one by one until 0xAA comes, while
    // 0xAA inside a frame is ordinary data. The timer was started before this test, so stray bytes
    // followed by silence also bring an 'X'.
    if (quint8(m_frame[0]) != 0xAA) {  // out of step: wait for the next frame start
        m_frame.clear();
        return;
    }
    if (m_frame.size() < 4)
        return;
    // Four header bytes, the data and one sum byte: a length of 0x10 makes a frame of 21 bytes.
    const int length = quint8(m_frame[1]);
    if (m_frame.size() < 4 + length + 1)
        return;
    m_stallTimer->stop();
    // Here the last byte equals the sum of the others, 0xAA included, instead of cancelling it.
    // For the end frame, AA + 00 + FF + FF = 0x2A8, so the sum byte is A8.
    quint8 sum = 0;
    for (qsizetype i = 0; i < m_frame.size() - 1; ++i)
        sum = quint8(sum + quint8(m_frame[i]));
    // Copied before clearing, so that every way out below leaves m_frame empty for the next frame.
    const QByteArray frame = m_frame;
    m_frame.clear();
    if (sum != quint8(frame.back())) {
        out.append('X');
        return;
    }
    const quint32 address = quint32(quint8(frame[2])) << 8 | quint8(frame[3]);
    // An empty frame at 0xFFFF ends the transfer and returns the loader to text records; an empty
    // frame at another address is simply acknowledged.
    if (length == 0 && address == 0xFFFF) {
        m_binary = false;
        sim()->setConfigValue(QStringLiteral("binaryEnd"), QStringLiteral("1"));
        out.append('.');
        return;
    }
    // As with text records, the remaining bytes are still tried after a failure. Anything from
    // 0xFC00 up is refused here, even 0xFF, and the answer is then 'E', not 'X'.
    bool ok = true;
    for (int i = 0; i < length; ++i)
        if (address + quint32(i) >= 0xFC00 || !programByte(address + quint32(i), quint8(frame[4 + i])))
            ok = false;
    out.append(ok ? '.' : 'E');
}

// ---------------------------------------------------------------------------------------------

quint16 C51BootloaderModel::rd2AreaChecksum(const QByteArray& flash, quint32 start)
{
    // Starting at +4 leaves out the checksum word itself, so storing the result does not change
    // the sum. The image must hold at least 0x10000 bytes.
    quint32 sum = 0;
    for (quint32 a = start + 4; a <= 0xFFFF; ++a)
        sum += quint8(flash[a]);
    return quint16(sum);
}

quint16 C51BootloaderModel::re2AreaChecksum(const QByteArray& flash)
{
    // The range is fixed and does not follow configStart; the image must reach at least offset
    // 0x1BFFF.
    quint16 sum = 0;
    for (quint32 a = 0x18004; a <= 0x1BFFF; ++a)
        sum = quint16(sum + quint8(flash[a]));
    return sum;
}

void C51BootloaderModel::seedFlash(QByteArray& flash, Variant variant, const QMap<QString, QString>& config)
{
    // The order matters: the firmware pattern goes in first, then the EN number and the
    // configuration area overwrite parts of it, and each checksum is computed last.
    const bool re2 = variant == RE2;
    const int size = re2 ? 0x20000 : 0x10000;
    if (flash.size() < size)
        flash.append(QByteArray(size - flash.size(), char(0xFF)));
    const int start = configHex(config, QStringLiteral("configStart"), -1);

    if (config.value(QStringLiteral("oldFirmware")) == QLatin1String("1")) {
        // The pattern stops below the configuration area. Without an area, an RD2 is filled to the
        // end, and the older RD2 and the TRVA_M up to 0xFC00.
        const int end = re2 ? 0x18000 : (start > 0 ? start : (variant == RD2Old || variant == TrvaM ? 0xFC00 : 0x10000));
        // The content depends on the address alone, so a test can compute it again: offset 0x0100
        // gives 0x703 ^ 1 = 0x702, stored as 0x02.
        for (int a = 0; a < end; ++a)
            flash[a] = char((a * 7 + 3) ^ (a >> 8));
    }
    const QByteArray en = QByteArray::fromHex(config.value(QStringLiteral("en")).toLatin1());
    // A value that does not decode to exactly 16 bytes is ignored.
    if (en.size() == 16)
        flash.replace(0x1FF0, 16, en);
    if (start < 0)
        return;

    if (!re2) {
        // The start address is stored high byte first: F000 becomes F0 00.
        flash[0x0FFC] = char(start >> 8);
        flash[0x0FFD] = char(start);
        for (int a = start; a <= 0xFFFF; ++a)
            flash[a] = char(a * 13 + 5);
        flash[start + 5] = char(0x5A);
        const quint32 serial = config.value(QStringLiteral("serialNo"), QStringLiteral("0")).toUInt();
        // The serial number goes in high byte first: 1000 is stored as 00 00 03 E8.
        for (int i = 0; i < 4; ++i)
            flash[start + 10 + i] = char(serial >> (24 - 8 * i));
        // Must follow the writes to the area above, because it sums them.
        const quint16 cs = rd2AreaChecksum(flash, quint32(start));
        flash[start + 2] = char(cs >> 8);
        flash[start + 3] = char(cs);
        return;
    }
    // RE2: lower bank 0x0FFA length word, 0x0FFC start; the area in the upper bank.
    const int used = configHex(config, QStringLiteral("configLength"), 0x0500);
    flash[0x0FFA] = char(used >> 8);
    flash[0x0FFB] = char(used);
    flash[0x0FFC] = char(start >> 8);
    flash[0x0FFD] = char(start);
    // From here on, positions are offsets in the whole image: a start of 0x8000 gives 0x18000.
    const int base = 0x10000 + start;
    // Clears up to 16 KiB, cut off at the end of the image, so that no old content remains behind
    // the used part.
    std::fill(flash.begin() + base, flash.begin() + std::min(base + 0x4000, 0x20000), char(0xFF));
    // Begins at 4 and leaves the area's first bytes to the fixed values set below.
    for (int i = 4; i < used && base + i < 0x20000; ++i)
        flash[base + i] = char(i * 11 + 1);
    flash[base + 1] = char(0x05);  // at most 100: the length word sits at +0xBE
    flash[base + 0xBE] = char(used >> 8);
    flash[base + 0xBF] = char(used);
    // Comes last because the length word of an area at 8000 lies inside the summed range.
    const quint16 cs = re2AreaChecksum(flash);
    flash[0x18002] = char(cs >> 8);
    flash[0x18003] = char(cs);
}

QVT_DEVSIM_MODEL("rd2", "8051-family RD2 boot loader (64 KiB, echo)",
                 [](DevSim* s) { return new C51BootloaderModel(s, C51BootloaderModel::RD2); });
QVT_DEVSIM_MODEL("rd2-old", "older RD2 boot loader (63 KiB writable)",
                 [](DevSim* s) { return new C51BootloaderModel(s, C51BootloaderModel::RD2Old); });
QVT_DEVSIM_MODEL("re2", "8051-family RE2 boot loader (two banks, no echo)",
                 [](DevSim* s) { return new C51BootloaderModel(s, C51BootloaderModel::RE2); });
// Apart from the binary mode, this variant runs the RD2 command set, so it takes ordinary HEX
// records as well.
QVT_DEVSIM_MODEL("trva-m", "TRVA_M loader with binary record mode",
                 [](DevSim* s) { return new C51BootloaderModel(s, C51BootloaderModel::TrvaM); });
