/*
 * Simulates a serial boot loader as a state machine driven by incoming bytes. received() passes
 * bytes to byte(), which builds lines, and line() uses m_mode to treat them as handshake, command,
 * UU data or read acknowledgement. command() parses and filters a command, then runs a handler
 * from a letter table, and handlers answer through reply() and say(). While m_busy is set, answers
 * collect in m_held and input in m_pending until busyOver() releases both. start() has to come
 * first, because it picks the m_family that the memory handlers dereference. Flash belongs to the
 * DevSim object, while RAM and protocol state live here.
 */
#include "LpcIspModel.h"

#include "DevSim.h"

#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <utility>

QVT_DEVSIM_MODEL("lpc-isp", "ISP loader of an NXP LPC ARM controller (UU or binary family, see family=)",
                 [](DevSim* s) -> DeviceModel* { return new LpcIspModel(s); });

namespace {

// 16 * 4096 + 14 * 32768 = 65536 + 458752 = 524288, which is the 0x80000 flash size of the "uu"
// row; the two must agree for start() to keep all sectors.
QVector<int> uuSectors()
{
    QVector<int> s(16, 4096);
    s += QVector<int>(14, 32768);
    return s;
}

// The first row is also the fallback of start() for an unknown name, so its position matters. The
// binary rows have ramWritable equal to ramStart, so W may write all their RAM; the "uu" row
// refuses the first 0x200 bytes.
const LpcIspModel::Family kFamilies[] = {
    {"uu", true, 0x47193F47u, 0x80000, 0x10000000u, 0x8000, 0x10000200u, uuSectors()},
    {"binary256", false, 0x7F954605u, 0x40000, 0x20000000u, 0x10000, 0x20000000u, QVector<int>(8, 32768)},
    {"binary512", false, 0xFFF54628u, 0x80000, 0x20000000u, 0x10000, 0x20000000u, QVector<int>(16, 32768)},
};

// reply() sends these values as decimal text, so they are part of the protocol and cannot be
// renumbered.
enum { CMD_SUCCESS = 0, INVALID_COMMAND = 1, COUNT_ERROR = 6, INVALID_SECTOR = 7, SECTOR_NOT_BLANK = 8,
       SECTOR_NOT_PREPARED = 9, PARAM_ERROR = 12, ADDR_ERROR = 13, ADDR_NOT_MAPPED = 14, CMD_LOCKED = 15,
       INVALID_CODE = 16, CODE_READ_PROTECTION = 19 };

// Used in both directions: a full group is 20 * 45 = 900 data bytes.
constexpr int kLinesPerGroup = 20;

// Parses in 64 bits so that 4294967296 is refused instead of wrapping to 0. On failure *v is left
// as it was.
bool toNumber(const QByteArray& text, quint32* v)
{
    bool ok = false;
    const qulonglong n = text.toULongLong(&ok, 10);
    if (!ok || n > 0xFFFFFFFFull)
        return false;
    *v = quint32(n);
    return true;
}

quint32 configNumber(const QString& text, quint32 def)
{
    bool ok = false;
    const QString t = text.trimmed();
    const qulonglong v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toULongLong(&ok, 16)
                                                                                 : t.toULongLong(&ok, 10);
    return ok ? quint32(v) : def;
}

} // namespace

const LpcIspModel::Family* LpcIspModel::family(const QString& name)
{
    for (const Family& f : kFamilies)
        if (name.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0)
            return &f;
    return nullptr;
}

LpcIspModel::LpcIspModel(DevSim* sim)
    : DeviceModel(sim)
    , m_busyTimer(new QTimer(this))
{
    // Must fire once per start; a repeating timer would keep calling busyOver() after the work is
    // done.
    m_busyTimer->setSingleShot(true);
    connect(m_busyTimer, &QTimer::timeout, this, &LpcIspModel::busyOver);
}

// A negative or non-numeric setting becomes 0, which busyFor() takes as no wait at all.
int LpcIspModel::deviceTime(const char* key) const { return qMax(0, config(QString::fromLatin1(key), QStringLiteral("0")).toInt()); }

// Held answers are appended to one buffer, so they leave in the order they were said. A handler
// can therefore call busyFor() first and reply() next, and the host sees the code only when the
// time is over.
void LpcIspModel::say(const QByteArray& bytes)
{
    if (m_busy)
        m_held += bytes;
    else
        send(bytes);
}

void LpcIspModel::busyFor(int ms)
{
    if (ms <= 0)
        return;
    m_busy = true;
    m_busyTimer->start(ms);
}

void LpcIspModel::busyOver()
{
    // Cleared first, otherwise received() would put the replayed bytes straight back into
    // m_pending. std::exchange empties each buffer before its use, so a replayed command that
    // makes the loader busy again collects the remaining bytes in a fresh m_pending.
    m_busy = false;
    if (!m_held.isEmpty())
        send(std::exchange(m_held, QByteArray()));
    // What the host sent meanwhile is read now, in order (it may make the loader busy again).
    if (!m_pending.isEmpty())
        received(std::exchange(m_pending, QByteArray()));
}

quint32 LpcIspModel::crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= quint8(ch);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only for a set bit, without a branch. For empty data the loop never runs and the
        // result is ~0xFFFFFFFF = 0.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The three bytes of "Cat" (67, 97, 116) split into the 6-bit values 16, 54, 5 and 52, and with
// the count 3 in front the line is "#0V%T".
QByteArray LpcIspModel::uuLine(const QByteArray& data)
{
    auto enc = [](int v) { return char(v == 0 ? '`' : 32 + v); };
    QByteArray out(1, enc(int(data.size())));
    for (int i = 0; i < data.size(); i += 3) {
        const quint8 a = quint8(data[i]);
        // Missing bytes of the last triple are taken as 0, so four characters always come out; the
        // count character tells the decoder how many bytes are real.
        const quint8 b = i + 1 < data.size() ? quint8(data[i + 1]) : 0;
        const quint8 c = i + 2 < data.size() ? quint8(data[i + 2]) : 0;
        out += enc(a >> 2);
        out += enc(((a & 3) << 4) | (b >> 4));
        out += enc(((b & 15) << 2) | (c >> 6));
        out += enc(c & 63);
    }
    return out;
}

bool LpcIspModel::uuDecode(const QByteArray& line, QByteArray* out)
{
    if (line.isEmpty())
        return false;
    // The mask maps both a space (32) and '`' (96) to 0, so either form of zero is accepted.
    auto dec = [](char c) { return (quint8(c) - 32) & 63; };
    const int n = dec(line[0]);
    // The length test keeps the loop inside the line: n = 4 needs 1 + 6 / 3 * 4 = 9 characters.
    // Extra characters at the end are ignored, and *out is not touched when the line is refused.
    if (n > 45 || line.size() < 1 + (n + 2) / 3 * 4)
        return false;
    out->clear();
    for (int i = 1; out->size() < n; i += 4) {
        const int a = dec(line[i]), b = dec(line[i + 1]), c = dec(line[i + 2]), d = dec(line[i + 3]);
        const char bytes[3] = {char((a << 2) | (b >> 4)), char(((b & 15) << 4) | (c >> 2)), char(((c & 3) << 6) | d)};
        // qMin drops the padding of the last triple: for n = 4 the second round appends only one
        // byte.
        out->append(bytes, qMin(3, n - int(out->size())));
    }
    return true;
}

void LpcIspModel::start(const QString&)
{
    m_family = family(config(QStringLiteral("family"), QStringLiteral("uu")));
    if (!m_family) {
        std::fprintf(stderr, "devsim: lpc-isp: unknown family \"%s\", using uu\n", qPrintable(config(QStringLiteral("family"))));
        m_family = &kFamilies[0];
    }
    m_partId = configNumber(config(QStringLiteral("partId")), m_family->partId);
    const int flashSize = int(configNumber(config(QStringLiteral("flashSize")), quint32(m_family->flashSize)));
    m_sectors.clear();
    int total = 0;
    // Only whole sectors are kept. With flashSize 70000 the "uu" family keeps its 16 small sectors
    // (65536 bytes), as the next 32768 would not fit, and the flash gets that total rather than
    // the setting's value.
    for (int s : m_family->sectorSizes) {
        if (total + s > flashSize)
            break;
        m_sectors << s;
        total += s;
    }
    // Resized only on a difference, so a flash that already has the right size keeps its contents
    // over a start.
    if (sim()->flash().size() != total)
        sim()->resizeFlash(total);
    m_ram = QByteArray(m_family->ramSize, char(0));
    sim()->setDeviceBaudRate(0);  // the loader measures the host's rate on its "?"

    m_fail.clear();
    for (const QString& item : config(QStringLiteral("fail")).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = item.split(QLatin1Char(':'));
        // "E:9:2" becomes m_fail['E'] = {9, 2} and "E:9" becomes {9, -1}. An item without a code
        // is skipped, and a later item for the same letter replaces the earlier one.
        if (f.size() >= 2 && !f[0].isEmpty())
            m_fail[f[0].at(0).toUpper().toLatin1()] = {f[1].toInt(), f.size() > 2 ? f[2].toInt() : -1};
    }
    const QStringList resend = config(QStringLiteral("resendGroup")).split(QLatin1Char(':'));
    // -1 matches no group, since m_groupIndex counts up from 0.
    m_resendGroup = resend.size() == 2 ? resend[0].toInt() : -1;
    m_resendLeft = resend.size() == 2 ? resend[1].toInt() : 0;
    m_badRamCrc = config(QStringLiteral("badRamCrc"), QStringLiteral("0")).toInt();
    m_badFlashCrc = config(QStringLiteral("badFlashCrc"), QStringLiteral("0")).toInt();
    // The fault counters are reset here and not in lineDown(), so silentAfter and resendGroup keep
    // counting when the line drops and the host connects again.
    m_seen.clear();
    m_groupIndex = 0;
    lineDown();
}

// Puts the protocol back to waiting for "?" and drops unsent answers and unread input. RAM and
// flash stay as they are. The timer has to stop too, or an old busyOver() could end a later busy
// period early.
void LpcIspModel::lineDown()
{
    m_busy = false;
    m_busyTimer->stop();
    m_held.clear();
    m_pending.clear();
    m_mode = Mode::Autobaud;
    m_echo = true;
    m_unlocked = false;
    m_prepared.clear();
    m_line.clear();
}

void LpcIspModel::received(const QByteArray& bytes)
{
    // The state is tested before each byte because the previous one may have completed a command
    // that made the loader busy or silent. The unread rest of the chunk then waits in m_pending,
    // behind what is already there.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (m_busy) {
            m_pending += bytes.mid(i);
            return;
        }
        if (m_mode == Mode::Silent)
            return;
        byte(bytes[i]);
    }
}

// Counts as a side effect, so it may be called only once per command. With "E:3" two erases run
// and the third gets no answer; from then on received() drops all input until lineDown() or
// start() changes the mode.
bool LpcIspModel::silenced(char letter)
{
    const QStringList s = config(QStringLiteral("silentAfter")).split(QLatin1Char(':'));
    if (s.isEmpty() || s[0].isEmpty() || s[0].at(0).toUpper().toLatin1() != letter)
        return false;
    const int nth = s.size() > 1 ? s[1].toInt() : 1;
    if (++m_seen[letter] < nth)
        return false;
    m_mode = Mode::Silent;
    return true;
}

// Returns -1 when nothing is forced, and uses up one of the counted times otherwise. {9, 2} yields
// 9 twice and then stays at 0, which means off; -1 is never decremented and so never runs out.
int LpcIspModel::forcedCode(char letter)
{
    auto it = m_fail.find(letter);
    if (it == m_fail.end() || it.value()[1] == 0)
        return -1;
    if (it.value()[1] > 0)
        --it.value()[1];
    return it.value()[0];
}

void LpcIspModel::byte(char c)
{
    switch (m_mode) {
    case Mode::Autobaud:
        // Other bytes are ignored here and not echoed, so noise before the "?" has no effect.
        if (c == '?') {
            if (silenced('?'))
                return;
            say("Synchronized\r\n");
            m_mode = Mode::SyncWait;
            m_line.clear();
        }
        return;
    case Mode::RawData:
        if (m_echo)
            say(QByteArray(1, c));
        // No bounds check is needed per byte, because writeToRam() has checked the whole range.
        // Data bytes bypass the line buffer, so a '\n' among them is plain data.
        m_ram[int(m_writeAddress - m_family->ramStart) + m_writeDone] = c;
        if (++m_writeDone == m_writeCount)
            rawDataDone();
        return;
    default:
        break;
    }
    if (m_echo)
        say(QByteArray(1, c));
    if (c == '\n') {
        QByteArray text = m_line;
        m_line.clear();
        if (text.endsWith('\r'))
            text.chop(1);
        line(text);
    } else if (m_line.size() < 4096) {
        // Characters beyond 4096 are dropped until the next newline, which keeps the buffer
        // bounded.
        m_line.append(c);
    }
}

void LpcIspModel::line(const QByteArray& text)
{
    switch (m_mode) {
    case Mode::SyncWait:
        // Compared without trimming. An empty line fails too, so a host that sends a newline right
        // after its "?" falls back to Autobaud and must send "?" again.
        if (text == "Synchronized") {
            say("OK\r\n");
            m_mode = Mode::Crystal;
        } else {
            m_mode = Mode::Autobaud;  // not the answer: the loader measures again
        }
        return;
    case Mode::Crystal: {
        quint32 khz = 0;
        if (toNumber(text.trimmed(), &khz)) {
            // Said before busyFor(), so this "OK" leaves at once and the wait delays only what
            // follows; erase and copy do it the other way round. A line that is not a number gets
            // no answer and the mode stays.
            say("OK\r\n");
            m_mode = Mode::Command;
            busyFor(deviceTime("loaderReadyTime"));  // the loader sets its clocks up
        }
        return;
    }
    case Mode::Command:
        command(text.trimmed());
        return;
    case Mode::UuData:
        uuDataLine(text);
        return;
    case Mode::ReadAck:
        if (text.trimmed() == "OK") {
            // Only "OK" moves the position, so "RESEND" sends the same group again. For 1000 bytes
            // the first "OK" moves to 900 and the second to 1000, which ends the read.
            m_readPos += m_readGroupSize;
            if (m_readPos >= m_readData.size()) {
                m_mode = Mode::Command;
                return;
            }
        } else if (text.trimmed() != "RESEND") {
            // Any other line abandons the read and is run as a command. The mode is set first
            // because the command may be W or R, which choose a mode of their own.
            m_mode = Mode::Command;
            command(text.trimmed());
            return;
        }
        sendReadGroup();
        return;
    default:
        return;
    }
}

// Sector sizes differ, so the sizes are added up instead of dividing: in the full "uu" layout
// address 65536 is the first byte of sector 16. Returns -1 beyond the last sector.
int LpcIspModel::sectorOf(quint32 address) const
{
    quint32 start = 0;
    for (int i = 0; i < m_sectors.size(); ++i) {
        if (address < start + quint32(m_sectors[i]))
            return i;
        start += quint32(m_sectors[i]);
    }
    return -1;
}

// Does not check the sector number; callers go through validSectors() first.
quint32 LpcIspModel::sectorStart(int sector) const
{
    quint32 start = 0;
    for (int i = 0; i < sector; ++i)
        start += quint32(m_sectors[i]);
    return start;
}

QByteArray* LpcIspModel::memory(quint32 address, quint32 count, int* offset)
{
    // Added in 64 bits, since 0xFFFFFFFC + 8 would wrap to 4 in 32 bits and pass as flash. The
    // range must lie wholly in flash, which starts at address 0, or wholly in RAM; *offset is set
    // only on success.
    const quint64 end = quint64(address) + count;
    if (end <= quint64(sim()->flash().size())) {
        *offset = int(address);
        return &sim()->flash();
    }
    if (address >= m_family->ramStart && end <= quint64(m_family->ramStart) + quint64(m_ram.size())) {
        *offset = int(address - m_family->ramStart);
        return &m_ram;
    }
    return nullptr;
}

void LpcIspModel::command(const QByteArray& text)
{
    if (text.isEmpty())
        return;
    const QList<QByteArray> parts = text.split(' ');
    QList<quint32> args;
    for (int i = 1; i < parts.size(); ++i) {
        if (parts[i].isEmpty())
            continue;
        quint32 v = 0;
        // Arguments are parsed before silenced() and forcedCode() run, so a command refused here
        // does not count for either fault.
        if (!toNumber(parts[i], &v)) {
            reply(PARAM_ERROR);
            return;
        }
        args << v;
    }
    // A longer word becomes '\0', which matches no handler. Letters are case-sensitive.
    const char cmd = parts[0].size() == 1 ? parts[0][0] : '\0';
    if (silenced(cmd))
        return;
    // A forced answer skips the handler, so nothing changes: E forced to 0 reports success with
    // the flash not erased.
    const int forced = forcedCode(cmd);
    if (forced >= 0) {
        reply(forced);
        return;
    }
    const bool protectedPart = config(QStringLiteral("readProtect")) == QLatin1String("1");
    if (protectedPart && cmd != 'J' && cmd != 'K' && cmd != 'A' && cmd != 'U') {
        reply(CODE_READ_PROTECTION);
        return;
    }
    // Handlers get only the parsed numbers and check the count themselves. A new command needs a
    // row here, and also an exception above if it should work under readProtect.
    static constexpr struct {
        char letter;
        void (LpcIspModel::*run)(const QList<quint32>& args);
    } handlers[] = {
        {'U', &LpcIspModel::unlock},          {'J', &LpcIspModel::readPartId},
        {'K', &LpcIspModel::readBootCode},    {'N', &LpcIspModel::readSerialNumber},
        {'A', &LpcIspModel::setEcho},         {'B', &LpcIspModel::setBaudRate},
        {'P', &LpcIspModel::prepareSectors},  {'E', &LpcIspModel::eraseSectors},
        {'I', &LpcIspModel::blankCheck},      {'W', &LpcIspModel::writeToRam},
        {'C', &LpcIspModel::copyRamToFlash},  {'R', &LpcIspModel::readMemory},
        {'S', &LpcIspModel::readCrc},         {'Z', &LpcIspModel::readSignature},
        {'G', &LpcIspModel::go},              {'T', &LpcIspModel::startAtOnce},
    };
    for (const auto& h : handlers) {
        if (h.letter == cmd) {
            (this->*h.run)(args);
            return;
        }
    }
    reply(INVALID_COMMAND);
}

bool LpcIspModel::needArgs(const QList<quint32>& args, int n)
{
    if (args.size() == n)
        return true;
    reply(PARAM_ERROR);
    return false;
}

// Reads args[0] and args[1], so needArgs(args, 2) has to come first. On success the range is
// ascending and inside m_sectors, which the sector loops of the callers rely on.
bool LpcIspModel::validSectors(const QList<quint32>& args)
{
    if (args[0] > args[1] || args[1] >= quint32(sectorCount())) {
        reply(INVALID_SECTOR);
        return false;
    }
    return true;
}

// The address comes back as an offset into the returned buffer. A count of 0 passes the modulo
// test, which is why readMemory() refuses it itself.
QByteArray* LpcIspModel::readableRange(quint32 address, quint32 count, int* offset)
{
    QByteArray* mem = count % 4 ? nullptr : memory(address, count, offset);
    if (!mem)
        reply(count % 4 ? COUNT_ERROR : ADDR_NOT_MAPPED);
    return mem;
}

// Unlike busyFor(), this does not stop input: further commands can be answered before the late
// line. The late line still goes through say(), so it is held if the loader is busy by then.
void LpcIspModel::sayLater(const QByteArray& bytes, int ms)
{
    if (ms <= 0) {
        say(bytes);
        return;
    }
    QPointer<LpcIspModel> self(this);
    QTimer::singleShot(ms, this, [self, bytes] {
        if (self)
            self->say(bytes);
    });
}

void LpcIspModel::unlock(const QList<quint32>& args)
{
    if (!needArgs(args, 1))
        return;
    // A wrong code also locks a loader that was unlocked before.
    m_unlocked = args[0] == 23130;
    reply(m_unlocked ? CMD_SUCCESS : INVALID_CODE);
}

void LpcIspModel::readPartId(const QList<quint32>& /*args*/)
{
    reply(CMD_SUCCESS);
    sayLater(QByteArray::number(m_partId) + "\r\n", config(QStringLiteral("splitPartId"), QStringLiteral("0")).toInt());
}

void LpcIspModel::readBootCode(const QList<quint32>& /*args*/) { say("0\r\n2\r\n4\r\n"); }

void LpcIspModel::readSerialNumber(const QList<quint32>& /*args*/)
{
    say("0\r\n" + QByteArray::number(m_partId) + "\r\n1\r\n2\r\n3\r\n");
}

void LpcIspModel::setEcho(const QList<quint32>& args)
{
    if (!needArgs(args, 1))
        return;
    if (args[0] > 1) {
        reply(PARAM_ERROR);
        return;
    }
    reply(CMD_SUCCESS);
    // byte() has already echoed the whole "A 0" line by now, so echo stops with the next byte
    // received.
    m_echo = args[0] == 1;
}

void LpcIspModel::setBaudRate(const QList<quint32>& /*args*/) { reply(CMD_SUCCESS); }

void LpcIspModel::prepareSectors(const QList<quint32>& args)
{
    if (!needArgs(args, 2) || !validSectors(args))
        return;
    // Repeated P commands add up, until an erase or a copy that succeeds clears the whole set.
    for (quint32 s = args[0]; s <= args[1]; ++s)
        m_prepared.insert(int(s));
    reply(CMD_SUCCESS);
}

void LpcIspModel::eraseSectors(const QList<quint32>& args)
{
    if (!needArgs(args, 2))
        return;
    if (!m_unlocked) {
        reply(CMD_LOCKED);
        return;
    }
    if (!validSectors(args))
        return;
    // All sectors are checked before the first is erased, so a refused command leaves the flash
    // unchanged.
    for (quint32 s = args[0]; s <= args[1]; ++s)
        if (!m_prepared.contains(int(s))) {
            reply(SECTOR_NOT_PREPARED);
            return;
        }
    for (quint32 s = args[0]; s <= args[1]; ++s)
        sim()->flash().replace(int(sectorStart(int(s))), m_sectors[int(s)], QByteArray(m_sectors[int(s)], char(0xFF)));
    m_prepared.clear();
    // Before the reply, so that the answer is held for the erase time: 100 ms per sector and
    // sectors 0 to 3 give 400 ms.
    busyFor(deviceTime("eraseTimePerSector") * int(args[1] - args[0] + 1));
    reply(CMD_SUCCESS);
}

void LpcIspModel::blankCheck(const QList<quint32>& args)
{
    if (!needArgs(args, 2) || !validSectors(args))
        return;
    const quint32 from = sectorStart(int(args[0]));
    const quint32 to = sectorStart(int(args[1])) + quint32(m_sectors[int(args[1])]);
    const QByteArray& f = sim()->flash();
    for (quint32 a = from; a < to; a += 4) {
        if (f.mid(int(a), 4) != QByteArray(4, char(0xFF))) {
            // The word is little-endian: bytes 1, 2, 3, 4 are reported as 67305985 (0x04030201).
            // The top byte is widened to quint32 first, since shifting it by 24 as an int could
            // reach the sign bit.
            const quint32 word = quint8(f[a]) | quint8(f[a + 1]) << 8 | quint8(f[a + 2]) << 16 | quint32(quint8(f[a + 3])) << 24;
            say("8\r\n" + QByteArray::number(a) + "\r\n" + QByteArray::number(word) + "\r\n");
            return;
        }
    }
    reply(CMD_SUCCESS);
}

void LpcIspModel::writeToRam(const QList<quint32>& args)
{
    if (!needArgs(args, 2))
        return;
    if (args[0] % 4) {
        reply(ADDR_ERROR);
        return;
    }
    // A count of 0 must be refused, because the raw transfer ends only when m_writeDone reaches
    // m_writeCount after a byte.
    if (args[1] % 4 || args[1] == 0) {
        reply(COUNT_ERROR);
        return;
    }
    // In the "uu" family 268435456 (0x10000000) is refused and 268435968 (0x10000200) is the
    // lowest address accepted.
    if (args[0] < m_family->ramWritable || quint64(args[0]) + args[1] > quint64(m_family->ramStart) + quint64(m_ram.size())) {
        reply(ADDR_NOT_MAPPED);
        return;
    }
    reply(CMD_SUCCESS);
    // lineDown() leaves the transfer fields alone, so each W sets them anew. m_groupIndex is not
    // among them, because resendGroup counts groups over all transfers since start().
    m_writeAddress = args[0];
    m_writeCount = int(args[1]);
    m_writeDone = 0;
    m_group.clear();
    m_groupLines = 0;
    m_expectChecksum = false;
    m_mode = m_family->uu ? Mode::UuData : Mode::RawData;
}

void LpcIspModel::copyRamToFlash(const QList<quint32>& args)
{
    if (!needArgs(args, 3))
        return;
    if (!m_unlocked) {
        reply(CMD_LOCKED);
        return;
    }
    const quint32 flash = args[0], ram = args[1], n = args[2];
    if (n != 256 && n != 512 && n != 1024 && n != 4096) {
        reply(COUNT_ERROR);
        return;
    }
    if (flash % 256 || ram % 4) {
        reply(ADDR_ERROR);
        return;
    }
    if (quint64(flash) + n > quint64(sim()->flash().size()) || ram < m_family->ramStart ||
        quint64(ram) + n > quint64(m_family->ramStart) + quint64(m_ram.size())) {
        reply(ADDR_NOT_MAPPED);
        return;
    }
    // A copy can span sectors: 4096 bytes to 3840 end at 7935 and need sectors 0 and 1 prepared in
    // the "uu" layout. The range check above keeps sectorOf() from returning -1.
    for (int s = sectorOf(flash); s <= sectorOf(flash + n - 1); ++s)
        if (!m_prepared.contains(s)) {
            reply(SECTOR_NOT_PREPARED);
            return;
        }
    QByteArray& f = sim()->flash();
    const int r = int(ram - m_family->ramStart);
    // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30.
    for (quint32 i = 0; i < n; ++i)
        f[int(flash + i)] = char(quint8(f[int(flash + i)]) & quint8(m_ram[r + int(i)]));
    m_prepared.clear();
    // Rounded up so that a short copy still takes time: with programTime 10, 256 bytes give (2560
    // + 4095) / 4096 = 1 ms, while 4096 bytes give exactly 10.
    busyFor((deviceTime("programTime") * int(n) + 4095) / 4096);
    reply(CMD_SUCCESS);
}

void LpcIspModel::readMemory(const QList<quint32>& args)
{
    if (!needArgs(args, 2))
        return;
    if (args[1] == 0) {
        reply(COUNT_ERROR);
        return;
    }
    int offset = 0;
    const QByteArray* mem = readableRange(args[0], args[1], &offset);
    if (!mem)
        return;
    reply(CMD_SUCCESS);
    // A copy of the range, so a group sent again carries the same bytes as the first time.
    m_readData = mem->mid(offset, int(args[1]));
    if (!m_family->uu) {
        say(m_readData);
        return;
    }
    m_readPos = 0;
    m_mode = Mode::ReadAck;
    sendReadGroup();
}

void LpcIspModel::readCrc(const QList<quint32>& args)
{
    if (!needArgs(args, 2))
        return;
    int offset = 0;
    QByteArray* mem = readableRange(args[0], args[1], &offset);
    if (!mem)
        return;
    quint32 crc = crc32(mem->mid(offset, int(args[1])));
    // A reference, so the decrement below reaches the counter of the memory that was read.
    // Flipping one bit guarantees that the CRC is wrong.
    int& bad = mem == &m_ram ? m_badRamCrc : m_badFlashCrc;
    if (bad > 0) {
        --bad;
        crc ^= 0x00010000u;
    }
    reply(CMD_SUCCESS);
    if (config(QStringLiteral("crcMissing")) == QLatin1String("1"))
        return;
    sayLater(QByteArray::number(crc) + "\r\n", config(QStringLiteral("crcDelayMs"), QStringLiteral("0")).toInt());
}

void LpcIspModel::readSignature(const QList<quint32>& args)
{
    quint32 start = 0, count = quint32(sim()->flash().size());
    if (args.size() == 2) {
        start = args[0];
        count = args[1];
    } else if (!args.isEmpty()) {
        reply(PARAM_ERROR);
        return;
    }
    int offset = 0;
    const QByteArray* mem = readableRange(start, count, &offset);
    if (!mem)
        return;
    // Not the silicon's MISR; four words that change with every byte of the range.
    const QByteArray data = mem->mid(offset, int(count));
    const quint32 c = crc32(data);
    say("0\r\n" + QByteArray::number(c) + "\r\n" + QByteArray::number(crc32(data + "1")) + "\r\n" +
         QByteArray::number(crc32(data + "2")) + "\r\n" + QByteArray::number(~c) + "\r\n");
}

void LpcIspModel::go(const QList<quint32>& /*args*/) { startIfUnlocked(true); }

void LpcIspModel::startAtOnce(const QList<quint32>& /*args*/) { startIfUnlocked(false); }

void LpcIspModel::startIfUnlocked(bool answer)
{
    if (!m_unlocked) {
        reply(CMD_LOCKED);
        return;
    }
    // Answered first, because startFirmware() may hand the line to another model.
    if (answer)
        reply(CMD_SUCCESS);
    startFirmware();
}

void LpcIspModel::startFirmware()
{
    sim()->setConfigValue(QStringLiteral("started"), QStringLiteral("1"));
    const QString next = config(QStringLiteral("afterBoot"), QStringLiteral("gateway"));
    // When no model is named or the switch fails, the loader stays and waits for "?" again;
    // "started" is 1 in either case.
    if (next.isEmpty() || !sim()->switchModel(next, QStringLiteral("restart")))
        lineDown();
    else
        m_mode = Mode::Silent;  // this model is going away; later bytes are the firmware's
}

// Takes data lines until a group is full or all bytes are in, then reads one line as the checksum.
// W with 1000 bytes takes 20 lines and a checksum, then lines for the last 100 bytes and another
// checksum.
void LpcIspModel::uuDataLine(const QByteArray& text)
{
    if (m_expectChecksum) {
        quint32 sum = 0;
        for (char ch : m_group)
            sum += quint8(ch);
        quint32 got = 0;
        const bool number = toNumber(text.trimmed(), &got);
        const bool full = number && got == sum;
        // Matters only for sums above 65535: 300 bytes of 0xFF sum to 76500, whose low 16 bits are
        // 10964. For smaller sums both forms are equal and count as full.
        const bool low16 = number && !full && config(QStringLiteral("checksum16")) == QLatin1String("1") && got == (sum & 0xFFFF);
        bool good = full || low16;
        if (good)
            sim()->setConfigValue(QStringLiteral("checksumForm"), full ? QStringLiteral("full") : QStringLiteral("low16"));
        // Refuses a group whose checksum was right. m_groupIndex moves only on "OK", so the
        // repeated group matches again until m_resendLeft is 0.
        if (good && m_groupIndex == m_resendGroup && m_resendLeft > 0) {
            --m_resendLeft;
            good = false;
        }
        m_expectChecksum = false;
        m_groupLines = 0;
        if (!good) {
            // m_group holds exactly the bytes this group put into RAM, so subtracting its size
            // returns to the group's start and the repeat overwrites them.
            m_writeDone -= int(m_group.size());  // the host sends the group again
            m_group.clear();
            sim()->setConfigValue(QStringLiteral("resends"),
                                  QString::number(config(QStringLiteral("resends"), QStringLiteral("0")).toInt() + 1));
            say("RESEND\r\n");
            return;
        }
        ++m_groupIndex;
        m_group.clear();
        say("OK\r\n");
        // Tested only after an accepted checksum, so a refused last group keeps the loader in
        // UuData for the repeat.
        if (m_writeDone >= m_writeCount)
            m_mode = Mode::Command;
        return;
    }
    QByteArray bytes;
    if (!uuDecode(text, &bytes))
        bytes.clear();  // a broken line counts as a line; the checksum fails
    const int room = m_writeCount - m_writeDone;
    // Bytes beyond the announced count are cut, which keeps the write inside the range
    // writeToRam() checked.
    bytes.truncate(room);
    m_ram.replace(int(m_writeAddress - m_family->ramStart) + m_writeDone, int(bytes.size()), bytes);
    m_writeDone += int(bytes.size());
    m_group += bytes;
    if (++m_groupLines == kLinesPerGroup || m_writeDone >= m_writeCount)
        m_expectChecksum = true;
}

// No return code closes a raw transfer; the "0" of writeToRam() was the only one.
void LpcIspModel::rawDataDone() { m_mode = Mode::Command; }

void LpcIspModel::sendReadGroup()
{
    const QByteArray group = m_readData.mid(m_readPos, kLinesPerGroup * 45);
    // Kept for line(), which advances by this amount on "OK"; the last group may be shorter than
    // 900 bytes.
    m_readGroupSize = int(group.size());
    QByteArray out;
    quint32 sum = 0;
    for (int i = 0; i < group.size(); i += 45) {
        out += uuLine(group.mid(i, 45)) + "\r\n";
    }
    // The checksum covers the raw bytes and not their UU text, as uuDataLine() expects in the
    // other direction.
    for (char ch : group)
        sum += quint8(ch);
    say(out + QByteArray::number(sum) + "\r\n");
}
