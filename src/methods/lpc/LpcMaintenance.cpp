/*
 * Sends flash commands to the LPC loader on a shared session and works through the answers by
 * session state. A request checks that the session is idle, keeps the values its reply will need,
 * sets the state, sends the command and starts the wait. handleReply then picks its branch by that
 * state, and a branch returns early while lines it needs are still missing. Erasing chains two
 * commands, and a read in UU form runs group by group with an answer to the loader after each. A
 * completed command puts the session back to ISP_READY and tells the view.
 */
#include "methods/lpc/LpcMaintenance.h"

#include "methods/lpc/LpcIspSession.h"

#include <QTimer>

namespace {

constexpr int kEraseExtraMs = 10000;   // erasing many sectors takes a while
constexpr int kSignatureQuietMs = 1500;

QByteArray cmd(const char* letter, std::initializer_list<qint64> args) { return LpcIspSession::commandText(letter, args); }

} // namespace

bool LpcMaintenance::ready() const { return m_s.running() && m_s.m_state == LpcIspSession::ISP_READY; }

// Without a known part there is no sector count to check against, so the range counts as invalid.
// Sectors run from 0, so a part with 30 sectors takes 0 to 29, and first may equal last for a
// single sector.
bool LpcMaintenance::sectorsValid(int first, int last) const
{
    return m_s.m_part && first >= 0 && first <= last && last < m_s.m_part->sectorCount;
}

bool LpcMaintenance::readFlash(quint32 start, quint32 count)
{
    // The count must be a multiple of 4 and at most 0x80000 (524288) bytes; 4096 passes, 4098 is
    // refused before anything is sent.
    if (!ready() || count == 0 || count % 4 || count > 0x80000)
        return false;
    m_readCount = count;
    m_s.lastRead.clear();
    m_readGroup.clear();
    m_readLines = 0;
    // Starting at 1 makes the UU reader step over the return code line. groupReceived sets it to 0
    // for later groups, which begin with data.
    m_linesDone = 1;  // the return code
    m_s.resendCount = 0;
    // The state is set before the command goes out because handleReply interprets the answer by
    // it.
    m_s.setState(LpcIspSession::READ_DATA);
    m_s.command(cmd("R", {start, count}), 5);
    m_s.expectReply();
    return true;
}

bool LpcMaintenance::sectorCommand(int first, int last, int state, const char* letter, int replyMs)
{
    if (!ready() || !sectorsValid(first, last))
        return false;
    // The range is kept beyond this call: the erase command is built from it once the prepare is
    // answered, and the blank check names it in its log line.
    m_sectorFirst = first;
    m_sectorLast = last;
    m_s.setState(state);
    m_s.command(cmd(letter, {first, last}), 5);
    m_s.expectReply(replyMs);
    return true;
}

// The erase prepares the sectors first; its E follows the prepare's answer.
bool LpcMaintenance::eraseSectors(int first, int last) { return sectorCommand(first, last, LpcIspSession::SECTOR_PREPARE, "P", -1); }

bool LpcMaintenance::blankCheck(int first, int last) { return sectorCommand(first, last, LpcIspSession::BLANK_CHECK, "I", kEraseExtraMs); }

bool LpcMaintenance::calcSignature(quint32 start, quint32 count)
{
    if (!ready())
        return false;
    m_s.setState(LpcIspSession::READ_SIGNATURE);
    // The whole-flash form goes out without arguments, so count is ignored when start is 99.
    m_s.command(start == 99 ? QByteArray("Z ") : cmd("Z", {start, count}), 5);
    m_s.expectReply(kSignatureQuietMs);
    return true;
}

bool LpcMaintenance::calcChecksum(quint32 start, quint32 count)
{
    if (!ready() || count == 0 || count % 4)
        return false;
    // READ_CHECKSUM alone does not tell whose checksum is awaited, so this flag makes handles()
    // claim the reply; done() and reset() clear it.
    m_checksum = true;
    m_s.m_crcLineWait = false;
    m_s.setState(LpcIspSession::READ_CHECKSUM);
    m_s.command(cmd("S", {start, count}), 5);
    m_s.expectReply();
    return true;
}

bool LpcMaintenance::handles(int state) const
{
    switch (state) {
    case LpcIspSession::BLANK_CHECK:
    case LpcIspSession::READ_SIGNATURE:
    case LpcIspSession::SECTOR_PREPARE:
    case LpcIspSession::SECTOR_ERASE:
    case LpcIspSession::READ_DATA:
        return true;
    case LpcIspSession::READ_CHECKSUM:
        return m_checksum;
    default:
        return false;
    }
}

// Common end of a completed command. The state changes before the view is told, because the window
// enables its buttons from the state it finds at that moment.
void LpcMaintenance::done()
{
    m_s.m_replyTimer->stop();
    m_checksum = false;
    m_s.setState(LpcIspSession::ISP_READY);
    m_s.m_view->commandDone();
}

void LpcMaintenance::handleReply()
{
    const QList<QByteArray>& lines = m_s.m_reply.lines();
    if (lines.isEmpty())
        return;
    const int state = m_s.m_state;
    int code = -1;
    if (state == LpcIspSession::READ_DATA && m_linesDone == 0) {
        code = 0;  // a later group of a read: data lines only
    } else if (!m_s.firstLineCode(&code)) {
        m_s.fail(QStringLiteral("Unexpected answer in ") + LpcIspSession::stateName(state) + QStringLiteral(": ") + m_s.m_reply.answer());
        return;
    }
    // The blank check goes ahead of the general code test because its code 8 is a result to report
    // and does not end the session.
    if (state == LpcIspSession::BLANK_CHECK) {
        blankCheckReply(code);
        return;
    }
    if (code != 0) {
        m_s.log(QStringLiteral("Trigger ") + m_s.m_reply.answer());
        m_s.deviceError(code);
        return;
    }
    switch (state) {
    case LpcIspSession::SECTOR_PREPARE:
        // The sectors are prepared, so the erase follows at once with the same range and the
        // longer wait. The session stays out of ISP_READY in between, so ready() refuses other
        // commands.
        m_s.setState(LpcIspSession::SECTOR_ERASE);
        m_s.command(cmd("E", {m_sectorFirst, m_sectorLast}), 5);
        m_s.expectReply(kEraseExtraMs);
        return;
    case LpcIspSession::SECTOR_ERASE:
        m_s.log(QStringLiteral("=== Done"), 5);
        done();
        return;
    case LpcIspSession::READ_CHECKSUM:
        if (!m_s.crcLineArrived())
            return;
        m_s.log(QStringLiteral("Länge checksum ") + QString::number(m_s.m_reply.answer().size()), 5);
        m_s.log(QStringLiteral("Checksum read ") + m_s.m_reply.answer(), 5);
        IspReply::number(lines.at(1), &m_s.lastChecksum);
        done();
        return;
    case LpcIspSession::READ_SIGNATURE:
        // The return code and four signature words make five lines. With fewer, the quiet time
        // decides in timedOut.
        if (lines.size() < 5)
            return;
        m_s.log(QStringLiteral("Signature ") + QString::fromLatin1(lines.at(1) + ' ' + lines.at(2) + ' ' + lines.at(3) + ' ' + lines.at(4)), 5);
        done();
        return;
    case LpcIspSession::READ_DATA:
        readReply();
        return;
    default:
        return;
    }
}

void LpcMaintenance::blankCheckReply(int code)
{
    const QList<QByteArray>& lines = m_s.m_reply.lines();
    if (code == 0) {
        m_s.log(QStringLiteral("=== Sectors ") + QString::number(m_sectorFirst) + QStringLiteral(" to ") + QString::number(m_sectorLast) +
                    QStringLiteral(" are blank"),
                0);
        done();
    } else if (code == 8) {
        if (lines.size() < 3)
            return;  // the offset and the word found follow
        m_s.log(QStringLiteral("Error: Sector not blank.") + QStringLiteral(" Offset ") + QString::fromLatin1(lines.at(1)) +
                    QStringLiteral(" holds ") + QString::fromLatin1(lines.at(2)),
                0);
        done();
    } else {
        m_s.deviceError(code);
    }
}

void LpcMaintenance::readReply()
{
    if (m_linesDone == 1)
        m_s.log(QStringLiteral("READ_DATA - OK"));
    if (m_s.m_part->uuPath) {
        readUuLines();
        return;
    }
    // Outside the UU path the data follow the code line as raw bytes, so completeness is judged by
    // the byte count, not by lines. Bytes beyond the requested count are cut off.
    const QByteArray data = m_s.m_reply.afterFirstLine();
    if (data.size() < qsizetype(m_readCount))
        return;
    m_s.lastRead = data.left(m_readCount);
    m_s.m_view->readData(m_s.lastRead);
    m_s.log(QStringLiteral("=== Read done"), 5);
    done();
}

void LpcMaintenance::readUuLines()
{
    // Up to 20 UU lines, then the group's checksum line; the loader waits for "OK" after each group.
    const QList<QByteArray>& lines = m_s.m_reply.lines();
    while (m_linesDone < lines.size()) {
        const QByteArray line = lines.at(m_linesDone++);
        // The line is a checksum when the group has its 20 lines or the requested count is
        // reached. For 4096 bytes, four groups of 900 make 3600, and the fifth closes once it
        // holds 496.
        const bool checksumLine = m_readLines == LpcUu::kGroupLines || m_s.lastRead.size() + m_readGroup.size() >= qsizetype(m_readCount);
        if (checksumLine) {
            quint32 sum = 0;
            groupReceived(IspReply::number(line, &sum) && sum == LpcUu::groupChecksum(m_readGroup));
            // groupReceived has reset the counters for the next group, so the loop must not go on
            // with this one's lines.
            return;
        }
        QByteArray bytes;
        if (!LpcUu::decodeLine(line, &bytes)) {
            m_s.fail(QStringLiteral("Unreadable data line: ") + QString::fromLatin1(line.left(80)));
            return;
        }
        m_readGroup += bytes;
        ++m_readLines;
    }
}

void LpcMaintenance::groupReceived(bool good)
{
    // The counter rises only for a bad group, and a good one sets it back, so the limit applies to
    // failures in a row. Beyond kMaxRetries the read ends with error 100.
    if (!good && ++m_s.resendCount > LpcIspSession::kMaxRetries) {
        m_s.deviceError(100);
        return;
    }
    if (good) {
        m_s.log(QStringLiteral("Checksum received"));
        m_s.resendCount = 0;
        m_s.lastRead += m_readGroup;
        m_s.m_view->readData(m_readGroup);
    }
    // A bad group is dropped here without having reached lastRead, so its repetition cannot put
    // the same bytes in twice.
    m_readGroup.clear();
    m_readLines = 0;
    m_linesDone = 0;
    // The last group is acknowledged too, before the read is closed below.
    m_s.command(good ? "OK" : "RESEND", 10);
    if (good && m_s.lastRead.size() >= qsizetype(m_readCount)) {
        m_s.lastRead.truncate(m_readCount);
        m_s.log(QStringLiteral("=== Read done"), 5);
        done();
        return;
    }
    m_s.expectReply();
}

bool LpcMaintenance::timedOut()
{
    // The signature of a loader that gives fewer words than four ends with the quiet time.
    const QList<QByteArray>& lines = m_s.m_reply.lines();
    // Only a signature whose code line is 0 may end this way; false leaves the timeout to the
    // caller.
    if (m_s.m_state != LpcIspSession::READ_SIGNATURE || lines.isEmpty() || lines.first() != "0")
        return false;
    m_s.log(QStringLiteral("Signature ") + m_s.m_reply.answer(), 5);
    m_s.setState(LpcIspSession::ISP_READY);
    m_s.m_view->commandDone();
    return true;
}
