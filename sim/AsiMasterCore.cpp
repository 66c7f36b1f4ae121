/*
 * Plays the master's end of the host protocol from memory: bytes go in and the answers come back
 * from the same call. A collector cuts whole telegrams out of the byte stream and drops those with
 * a bad checksum. The rest become a read of a block, a write to a block or, for identifier 2, also
 * a step of the update state machine. These paths share the blocks, so a status sent after a
 * command is also what a later read of block 1 starts from.
 */
#include "AsiMasterCore.h"

namespace {
constexpr std::uint8_t Start = 0x55;

// Writes under 18 and 22 land in the blocks read as 17 and 21; other identifiers keep a block of
// their own.
int blockKey(std::uint8_t id)
{
    return (id == 18 || id == 22) ? id - 1 : id;
}

int blockSize(int key)
{
    switch (key) {
    case 0: case 1: return 10;
    case 2: return 220;
    case 3: case 4: case 15: case 16: case 17: return 32;
    case 9: case 13: return 64;
    case 11: case 12: return 256;
    case 19: case 21: return 128;
    case 23: case 24: return 35 * 71;
    case 41: return 32 * 16;
    default: return 0;
    }
}

// The sum wraps at 8 bits. Ten zero bytes sent as identifier 0, index 0, length byte 9 sum to 9,
// so the checksum is 0xFF ^ 0x09 = 0xF6.
std::uint8_t checksum(const QByteArray& bytes, qsizetype from)
{
    std::uint8_t sum = 0;
    for (qsizetype i = from; i < bytes.size(); ++i)
        sum = std::uint8_t(sum + std::uint8_t(bytes[i]));
    return std::uint8_t(0xFF ^ sum);
}
} // namespace

AsiMasterCore::AsiMasterCore(const Settings& settings)
    : m_settings(settings)
{
    for (int key : {0, 1, 2, 3, 4, 9, 11, 12, 13, 15, 16, 17, 19, 21, 23, 24, 41})
        m_blocks[key] = QByteArray(blockSize(key), '\0');
    if (m_settings.slaves.isEmpty()) {
        m_settings.slaves = {
            {2, 0x70, 0x07F1, 0, 0x0F, 0},               // address 1
            {10, 0x70, 0x0A7F, 0x0103, 0x01, 0x1234},    // address 5, analogue input of 1 byte
            {11, 0x30, 0x0A7E, 0, 0x0E, 0},              // address 5B
        };
    }
    // Block 9 has 64 bytes, one per slave index, so a larger index from the settings must not be
    // written.
    for (const Slave& s : m_settings.slaves) {
        if (s.index < 64)
            m_blocks[9][s.index] = char(s.status);
    }
    QByteArray& idi = m_blocks[3];
    for (int i = 0; i < idi.size(); ++i)
        idi[i] = char(i * 0x11);
    QByteArray& vers = m_blocks[41];
    const QByteArray texts[] = {"Morlendax AS-i Master", "Firmware V2.14", "Hardware Rev. C", "Boot V1.03"};
    for (int t = 0; t < 4; ++t)
        vers.replace(32 * t, texts[t].size(), texts[t]);
    const QByteArray serh = "AS-i Master 1 Kanal";
    m_blocks[23].replace(0, serh.size(), serh);
    m_blocks[1][0] = char(0x06);   // online, data exchange
    m_flash = QByteArray(1000 * 200, char(0xFF));
}

QByteArray& AsiMasterCore::block(std::uint8_t id) { return m_blocks[blockKey(id)]; }

// The telegram's index counts elements, not bytes: index 2 of block 23 starts at byte 70, index 3
// of block 41 at byte 96.
std::uint32_t AsiMasterCore::elementLength(std::uint8_t id) const
{
    return (id == 23 || id == 24) ? 35 : id == 41 ? 32 : 1;
}

QByteArray AsiMasterCore::frame(std::uint8_t id, std::uint8_t index, std::uint8_t lengthByte, const QByteArray& data)
{
    QByteArray t;
    t.append(char(Start)).append(char(id)).append(char(index)).append(char(lengthByte)).append(data);
    t.append(char(checksum(t, 1)));
    return t;
}

QByteArray AsiMasterCore::statusTelegram() const
{
    return frame(1, 0, 9, m_blocks.value(1));
}

QByteArray AsiMasterCore::status(std::uint8_t value)
{
    // The value stays in block 1 until the next command answer replaces it.
    m_blocks[1][4] = char(value);
    return statusTelegram();
}

// Each telegram takes 37 bytes (4 + 32 + 1), so minBytes 100 gives three, 111 bytes in all. Block
// 3 is overwritten each time and afterwards holds the last image sent.
QByteArray AsiMasterCore::burstTelegrams(int minBytes)
{
    QByteArray out;
    while (out.size() < minBytes) {
        QByteArray data(32, '\0');
        for (int i = 0; i < 32; ++i)
            data[i] = char(m_burstCounter + i);
        ++m_burstCounter;
        m_blocks[3] = data;
        out += frame(3, 0, 31, data);
    }
    return out;
}

QByteArray AsiMasterCore::received(const QByteArray& bytes)
{
    QByteArray out;
    for (char c : bytes) {
        // Only an empty buffer looks for the start byte; a 0x55 inside a telegram is ordinary
        // content.
        if (m_rx.isEmpty() && std::uint8_t(c) != Start)
            continue;
        m_rx.append(c);
        if (m_rx.size() < 4)
            continue;
        const std::uint8_t id = std::uint8_t(m_rx[1]);
        // An odd identifier's length byte says how much is wanted, not what follows, so a request
        // is always 5 bytes. A write with length byte 9 is 4 + 10 + 1 = 15.
        const int dataLen = (id & 1) ? 0 : std::uint8_t(m_rx[3]) + 1;
        if (m_rx.size() < 4 + dataLen + 1)
            continue;
        const QByteArray t = m_rx;
        m_rx.clear();
        if (checksum(t.left(t.size() - 1), 1) != std::uint8_t(t.back())) {
            ++m_badChecksums;
            continue;
        }
        m_seen.append(t);
        telegram(t, out);
    }
    return out;
}

void AsiMasterCore::telegram(const QByteArray& t, QByteArray& out)
{
    const std::uint8_t id = std::uint8_t(t[1]);
    const std::uint8_t index = std::uint8_t(t[2]);
    const int count = std::uint8_t(t[3]) + 1;
    if (id & 1) {
        answerRequest(id, index, count, out);
    } else {
        const QByteArray data = t.mid(4, count);
        const int key = blockKey(id);
        if (m_blocks.contains(key)) {
            QByteArray& b = m_blocks[key];
            const qsizetype start = qsizetype(index) * elementLength(id);
            // A write that would pass the block's end is dropped whole, which keeps the block's
            // size fixed; it is still acknowledged below.
            if (start + count <= b.size())
                b.replace(start, count, data);
        }
        if (id == 2)
            command(data, out);
        else
            out += frame(id, index, std::uint8_t(count - 1), {});
    }
    if (m_settings.burst > 0)
        out += burstTelegrams(m_settings.burst);
}

void AsiMasterCore::answerRequest(std::uint8_t id, std::uint8_t index, int count, QByteArray& out)
{
    // These two answers are built from the slave list, so the requested index and count play no
    // part.
    if (id == 31 || id == 33) {
        QByteArray records = id == 31 ? asccp() : aaidi();
        if (m_settings.truncateRecords && !records.isEmpty())
            records.chop(1);
        // The length byte means length minus one and cannot express an empty answer.
        if (records.isEmpty())
            return;
        out += frame(id, 0, std::uint8_t(records.size() - 1), records);
        return;
    }
    const int key = blockKey(id);
    if (!m_blocks.contains(key))
        return;   // no such block: the master ignores the request
    const QByteArray& b = m_blocks[key];
    const qsizetype start = qsizetype(index) * elementLength(id);
    // mid() cuts at the block's end. Ten bytes from index 60 of block 9 yield 4: Full pads them to
    // 10, Short sends 4 with length byte 3, None sends nothing.
    QByteArray data = b.mid(start, count);
    if (data.size() < count) {
        switch (m_settings.pastEnd) {
        case PastEnd::None:
            return;
        case PastEnd::Full:
            data.append(QByteArray(count - data.size(), '\0'));
            break;
        case PastEnd::Short:
            if (data.isEmpty())
                return;
            break;
        }
    }
    out += frame(id, index, std::uint8_t(data.size() - 1), data);
}

// The top two bits of a record's first byte give its kind, the low six the slave index. The
// default slave 10 gives 0A 70, 4A 7F 0A, 8A 03 01, CA 01.
QByteArray AsiMasterCore::asccp() const
{
    QByteArray r;
    for (const Slave& s : m_settings.slaves) {
        const char idx = char(s.index & 0x3F);
        r.append(char(0x00 | idx)).append(char(s.status));
        r.append(char(0x40 | idx)).append(char(s.cdi & 0xFF)).append(char(s.cdi >> 8));
        if (s.caxd)
            r.append(char(0x80 | idx)).append(char(s.caxd & 0xFF)).append(char(s.caxd >> 8));
        r.append(char(0xC0 | idx)).append(char(s.pii));
    }
    return r;
}

// Only slaves with a nonzero caxd get a record; the default slave 10 gives CA 00 00 12 34.
QByteArray AsiMasterCore::aaidi() const
{
    QByteArray r;
    for (const Slave& s : m_settings.slaves) {
        if (!s.caxd)
            continue;
        r.append(char(0xC0 | (s.index & 0x3F)));
        for (int shift : {24, 16, 8, 0})
            r.append(char(s.analog >> shift));
    }
    return r;
}

void AsiMasterCore::command(const QByteArray& comm, QByteArray& out)
{
    ++m_commands;
    if (comm.size() < 10)
        return;
    const auto at = [&comm](int i) { return std::uint8_t(comm[i]); };
    const std::uint8_t cmd = at(2);
    const std::uint8_t d0 = at(6), d1 = at(7), d2 = at(8), d3 = at(9);
    const bool update = cmd == 0xF0 || cmd == 0xF2 || cmd == 0xF8;

    if (m_mode == Mode::Dead)
        return;
    // With bootCommands 2, two commands are swallowed; the third ends the boot and is itself
    // carried out. Reads do not count down.
    if (m_mode == Mode::Booting) {
        if (m_bootLeft-- > 0)
            return;
        m_mode = Mode::Running;
    }
    if (update && m_settings.silentUpdate)
        return;

    if (cmd == 0xF0) {
        if (m_settings.strayQuit && !m_strayQuitSent) {
            m_strayQuitSent = true;
            out += frame(0, 0, 9, m_blocks.value(0));
        }
        if (m_settings.refuseUpdate) {
            out += status(3);
            return;
        }
        // Running is exempt, so the host can still enter the update function before it meets
        // status 1.
        if (m_settings.busy && m_mode != Mode::Running) {
            out += status(1);
            return;
        }
        if (d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0) {
            out += status(m_mode == Mode::Running ? 3 : 4);
        } else if (d0 == 0x33 && d1 == 0 && d2 == 0x33 && d3 == 0) {
            m_mode = Mode::UpdateFunction;
            out += status(4);
        } else if (d0 == 0xF0 && d1 == 0x5A && d2 == 0xA5 && d3 == 0x0F && m_mode != Mode::Running) {
            m_mode = Mode::Prepared;
            out += status(2);
        } else if (d0 == 0xA5 && d1 == 0x0F && d2 == 0xF0 && d3 == 0x5A && m_mode == Mode::Prepared) {
            // Erasing needs Prepared as the current mode, and it discards the lines of an earlier
            // attempt.
            m_mode = Mode::Erased;
            m_written.clear();
            m_lines = 0;
            out += status(2);
        } else if (d0 == 0x33 && d1 == 0 && d2 == 0 && d3 == 0 && m_mode != Mode::Running) {
            // Restart into what was written; the rest of the flash stays erased.
            if (m_mode == Mode::Erased) {
                m_flash.fill(char(0xFF));
                m_flash.replace(0, m_written.size(), m_written);
            }
            // The restart itself adds no status telegram. Clearing m_resetDone makes the next
            // update need its own reset command.
            m_mode = m_settings.silentReboot ? Mode::Dead : Mode::Booting;
            m_bootLeft = m_settings.bootCommands;
            m_resetDone = false;
        } else {
            out += status(3);
        }
        return;
    }
    if (cmd == 0xF2) {
        // An image line is 6 command bytes plus 200 data bytes, accepted only after the erase.
        if (m_mode != Mode::Erased || comm.size() < 206) {
            out += status(3);
            return;
        }
        if (m_settings.busy) {
            out += status(1);
            return;
        }
        // m_lines counts stored lines, so a refused line is refused again when repeated; the
        // default 0 never matches.
        if (m_lines + 1 == m_settings.status3OnLine) {
            out += status(3);
            return;
        }
        m_written += comm.mid(6, 200);
        ++m_lines;
        out += status(2);
        return;
    }
    if (cmd == 0xF8) {
        // After a reset with d0 = 2, a command with d0 = 0 is acknowledged the same way until the
        // next restart.
        if (d0 == 0x02 || (d0 == 0 && m_resetDone)) {
            m_resetDone = true;
            if (!m_settings.noFinalAck)
                out += frame(0, 0, 9, m_blocks.value(0));
            return;
        }
        out += status(2);
        return;
    }
    // Commands of the running master: accepted.
    out += status(2);
}
