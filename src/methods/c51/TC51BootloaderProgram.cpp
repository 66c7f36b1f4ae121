#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include "core/Pauses.h"

#include <algorithm>
#include <cmath>

using namespace c51wire;

// Programming: the record text (or the binary frames) to the loader, one record and its answer at a time.

bool TC51Bootloader::due(QElapsedTimer& shown)
{
    if (shown.isValid() && !shown.hasExpired(kLabelIntervalMs))
        return false;
    shown.start();
    return true;
}

// The bar and its labels move together: at the start, then at most every kLabelIntervalMs (each
// move lays out and redraws the window, which on a fast line costs more than the records between
// two moves), and at the end of the image always.
void TC51Bootloader::updateProgress(int position, int maximum, const QElapsedTimer& started, int& estimate)
{
    if (position < maximum && !due(m_labelsShown))
        return;
    const int percent = showPercent(position, maximum);
    m_labelsShown.start();
    m_view->setTotalsizeLabel(
        text("c51.progress.size", "%1 kByte of total %2 kByte, %3 %").arg(position / 1024).arg(std::max(maximum / 1024, 1)).arg(percent));
    const qint64 elapsed = started.elapsed() / 1000;
    // An estimate needs something to estimate from: two seconds and a twentieth of the image.
    if (elapsed >= 2 && position > 0 && qint64(position) * 20 >= maximum)
        estimate = int(std::max<qint64>(elapsed, std::llround(double(maximum) / double(position) * double(elapsed))));
    const QString spent = QString::asprintf("%d:%2.2d", int(elapsed / 60), int(elapsed % 60));
    if (estimate > 0)
        m_view->setProgressLabel(
            text("c51.progress.time.estimate", "%1 of approx %2 minutes").arg(spent, QString::asprintf("%d:%2.2d", estimate / 60, estimate % 60)));
    else
        m_view->setProgressLabel(text("c51.progress.time", "%1 minutes").arg(spent));
}

// The next record of the text: from its ':' through its last hex digit. The cursor moves to the
// following ':'.
static bool takeRecord(const char*& cursor, const char* end, QByteArray& record)
{
    const char* colon = std::find(cursor, end, ':');
    if (colon == end) {
        cursor = end;
        return false;
    }
    const char* p = colon + 1;
    while (p < end && hexValue(*p) >= 0)
        ++p;
    record = QByteArray(colon, p - colon);
    cursor = std::find(p, end, ':');
    return true;
}

bool TC51Bootloader::sendRecord(const char*& cursor, const char* end, int& result, const TC51Variant& variant)
{
    QByteArray record;
    if (!takeRecord(cursor, end, record))
        return false;
    const qsizetype digits = record.size() - 1;
    // Data digits: after length, address and type, before the checksum.
    if (variant.skipBlankRecords && digits > 10 && record.mid(9, digits - 10).count('F') >= 256) {
        result = prOk;  // 128 bytes of 0xFF: erased flash holds them already
        return true;
    }
    // Where the answer character stands: behind the echo on an RD2, first on an RE2. A loader that
    // sends one character more (or an RE2 that echoes after all) has its '.' one place further.
    const qsizetype answerAt = variant.echo ? record.size() : 0;
    const qsizetype lateAnswerAt = variant.echo ? record.size() + 1 : record.size();
    const auto answered = [this, &variant] {
        const QByteArray& r = firmwaredownloadDataReceived;
        return (variant.echo ? endsWithCrLf(r) : r.size() > 2) || m_view->cancelled();
    };
    // The answer: the echo (RD2), the result character and CR LF.
    const int answerLength = int(variant.echo ? record.size() : 0) + 3;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        firmwaredownloadDataReceived.clear();
        expectAnswer(answerLength);
        send(record);
        const qsizetype where = variant.echo ? digits : qsizetype(cursor - s.FDestHexFile.constData());
        if (attempt > 1 || due(m_statusShown))
            status(text("c51.status.programming.line", "Programming Line:%1 / %2 / %3").arg(linecounter).arg(attempt).arg(where));
        const bool complete = waitFor(answered, variant.recordTimeoutMs);
        expectAnswer(0);
        if (m_view->cancelled()) {
            result = prCancelled;
            return true;
        }
        const QByteArray& r = firmwaredownloadDataReceived;
        if (logLevel() > 14)
            log(QStringLiteral("Programming Line ") + QString::number(linecounter) + QStringLiteral(" result ") + withCrLf(r));
        // An RD2 answer is complete with its CR LF; an RE2 answer that came in part still counts.
        if (!complete && (variant.echo || r.isEmpty())) {
            result = prTimeout;
            return true;
        }
        const char c = answerAt < r.size() ? r[answerAt] : '\0';
        if (c == '.')
            result = prOk;
        else if (c == 'P')
            result = prProgram;
        else if (c == 'X')
            result = prChecksum;
        else
            result = (lateAnswerAt < r.size() && r[lateAnswerAt] == '.') ? prOk : prUnknown;
        if (result == prOk)
            break;
        if (logLevel() > variant.logRecordsAbove && logLevel() <= 14)
            log(QStringLiteral("Programming Line %1 attempt %2 answer ").arg(linecounter).arg(attempt) + withCrLf(r));
    }
    return true;
}

int TC51Bootloader::sendBinaryRecord(const char*& cursor, const char* end)
{
    // A frame: 0xAA, length, address high, address low, the data, then the 8-bit sum of all of
    // these bytes. A frame of length 0 at 0xFFFF (AA 00 FF FF A8) ends the transfer.
    QByteArray frame(1, char(0xAA));
    QByteArray record;
    if (!takeRecord(cursor, end, record)) {
        frame.append(QByteArray::fromHex("00FFFFA8"));
    } else {
        const QByteArray bytes = QByteArray::fromHex(record.mid(1));
        if (bytes.size() < 5)
            return prUnknown;
        frame.append(bytes.left(3));                           // length, address
        frame.append(bytes.mid(4, quint8(bytes[0])));           // data; type and checksum stay home
        quint8 sum = 0;
        for (char c : frame)
            sum = quint8(sum + quint8(c));
        frame.append(char(sum));
    }
    int result = prTimeout;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        firmwaredownloadDataReceived.clear();
        send(frame);
        if (!waitFor([this] { return !firmwaredownloadDataReceived.isEmpty() || m_view->cancelled(); }, 2000))
            return prTimeout;
        if (m_view->cancelled())
            return prCancelled;
        const char c = firmwaredownloadDataReceived[0];
        if (c == '.' || c == 'O')
            return prOk;
        result = (c == 'E' || c == 'R') ? prProgram : c == 'X' ? prChecksum : prUnknown;
        Timing::pause(pauses::c51::binaryRepeat);  // let the rest of the answer pass before the frame goes again
    }
    return result;
}

int TC51Bootloader::program(const TC51Variant& variant)
{
    if (variant.echo)
        logTime(QStringLiteral("DownloadString RD"));
    else
        log(QStringLiteral("DownloadStringRE2"));
    linecounter = 0;
    bytesSent = bytesReceived = 0;
    const int maximum = int(s.fSize);
    m_view->setProgressRange(0, 100);
    // The records cover offsets 0 through fSize; progress counts the image's own bytes.
    const qint64 imageBytes = s.imageBytes;
    progress->lineRate(!m_com ? 0 : m_com->baudRate());
    progress->phase(QStringLiteral("program"), imageBytes);
    QElapsedTimer started;
    started.start();
    if (s.binaryRecordMode) {
        firmwaredownloadDataReceived.clear();
        send(QByteArray::fromHex("06F9"));
        if (!waitFor([this] { return !firmwaredownloadDataReceived.isEmpty(); }, 1000))
            return prTimeout;
    } else if (variant.banks > 1) {
        log(QStringLiteral("ReadByteValue - Select Memory 6 page 0"));
        if (!selectRE2(kSelectLowerBank)) {
            showMessage(QStringLiteral("Prog_Err0"));
            return prTimeout;
        }
    }
    const char* cursor = s.FDestHexFile.constData();
    const char* const end = cursor + s.FDestHexFile.size();
    // Bytes a record carries: 16 on an RD2 with old firmware, else 128.
    const int step = variant.banks == 1 && s.procold ? 16 : 128;
    // Records in the lower bank (64 KiB); the rest go to the upper one.
    const int recordsPerBank = 0x10000 / 128;
    int result = prOk;
    int position = 0, estimate = 0;
    m_labelsShown.invalidate();
    m_statusShown.invalidate();
    updateProgress(0, maximum, started, estimate);
    while (cursor < end && result == prOk && !m_view->cancelled() && !m_lineLost) {
        if (s.binaryRecordMode) {
            result = sendBinaryRecord(cursor, end);
        } else {
            if (!sendRecord(cursor, end, result, variant))
                break;
            ++linecounter;
        }
        position = std::min(position + step, maximum);
        if (maximum > 0)
            progress->advance(qint64(position) * imageBytes / maximum);
        updateProgress(position, maximum, started, estimate);
        if (variant.banks > 1 && linecounter == recordsPerBank && result == prOk && cursor < end &&
            std::find(cursor, end, ':') != end) {
            if (!selectRE2(kSelectUpperBank)) {
                showMessage(QStringLiteral("Prog_Err2"));
                result = prTimeout;
            }
        }
    }
    if (m_view->cancelled())
        return prCancelled;
    if (result != prOk)
        return result;
    if (s.binaryRecordMode) {
        const char* none = end;
        const int last = sendBinaryRecord(none, end);  // the end frame
        if (last == prOk) {
            progress->advance(imageBytes);
            progress->written(imageBytes);
        }
        return last;
    }
    if (variant.banks > 1 && !ReadProcvalDummy())
        return prTimeout;
    if (result == prOk) {
        progress->advance(imageBytes);
        progress->written(imageBytes);
    }
    return result;
}

