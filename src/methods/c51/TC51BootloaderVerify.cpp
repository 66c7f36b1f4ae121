#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include "core/Pauses.h"

#include <QTimer>

#include <algorithm>

using namespace c51wire;

// Reading flash back in display blocks: the configuration area before the erase and the compare
// after programming.

// The display of start…end: the echo of its record (RD2), then lines of "AAAA=" + data + CR LF.
int TC51Bootloader::displayAnswerLength(quint32 start, quint32 end, qsizetype recordLength) const
{
    const TC51Variant& variant = TC51Variant::of(s);
    const int bytes = int(end - start + 1);
    const int lines = (bytes + variant.bytesPerDisplayLine - 1) / variant.bytesPerDisplayLine;
    return int(variant.echo ? recordLength : 0) + 7 * lines + 2 * bytes;
}

bool TC51Bootloader::readBlocks(quint32 first, quint32 limit, int blockSize, int factor, bool verify, const QString& logPrefix)
{
    // Blocks from `first` while their start is below `limit` (addresses of the current bank).
    const int interval = blockTimeoutMs(blockSize, factor, m_com->baudRate());
    m_stopSent = false;
    for (quint32 start = first; start < limit && VerifyError == veComplete; start += quint32(blockSize)) {
        if (m_view->cancelled() && verify)
            return false;
        if (verify)
            discard();
        VerifyError = veWaiting;
        fVerifyEndAddress = std::min<quint32>(start + quint32(blockSize) - 1, 0xFFFF);
        const QByteArray record = displayRecord(start, fVerifyEndAddress);
        const QByteArray checksum = withChecksum(record).right(2);
        expectAnswer(displayAnswerLength(start, fVerifyEndAddress, record.size() + checksum.size()));
        send(record);
        log(logPrefix + QString::fromLatin1(record) + (s.re2Mode ? QString::fromLatin1(checksum) : QString()));
        if (verify)
            m_com->waitForSent(1000);
        armTimer1(interval);
        send(checksum);
        if (verify)
            m_com->waitForSent(1000);
        waitFor([this] { return VerifyError != veWaiting || !m_view->windowVisible(); }, interval + 10000);
        expectAnswer(0);
        Timer1->stop();
        if (VerifyError == veWaiting)  // the window went away
            VerifyError = veTimeout;
        if (!verify)
            log(QStringLiteral("PerformRead: <-") + QString::fromLatin1(record));
    }
    return VerifyError == veComplete;
}

// The configuration area into fVerifyMem, 256 bytes a block. The RD2 reads on to the top of its
// 64 KiB (its fMaxFlashAddress only scales the progress); the RE2 reads the area in its upper bank,
// which fVerifyMem keeps at +0x10000.
bool TC51Bootloader::readConfigArea(const TC51Variant& variant)
{
    const bool twoBanks = variant.banks > 1;
    quint32 limit = 0xFFFF;
    if (twoBanks) {
        log(QStringLiteral("PerformReadRE2"));
        m_view->showDownloadPage();
        s.fMaxFlashAddress = quint32(s.StartFlashConfig) + s.configAreaLength;
        s.bankOffset = 0x10000;
        if (!selectRE2(kSelectUpperBank))
            showMessage(QStringLiteral("Read Err - PerformReadRE2 - Memory 6 page 1 not selected"));
        limit = std::min<quint32>(s.fMaxFlashAddress, 0x10000);
    } else {
        log(QStringLiteral("Perform read"));
        s.fMaxFlashAddress = s.procold ? 0xFC00 : 0xFFFF;
    }
    s.fMinFlashAddress = 0;
    fReceiving = fonlyread = true;
    std::fill_n(s.fVerifyMem.begin(), 0x10000 * variant.banks, 0xFF);
    Timing::pause(pauses::c51::readStart);
    discard();
    lineBuffer.clear();
    m_view->setTotalsizeLabel(text("c51.reading", "Reading..."));
    if (twoBanks) {
        m_view->memoAdd(text("c51.reading", "Reading..."));
        m_view->setProgressRange(0, 100);
    }
    VerifyError = veComplete;
    const bool ok = readBlocks(s.StartFlashConfig & 0xFF00, limit, kBlockRead, 22000, false, QStringLiteral("PerformRead: ->"));
    Timing::pause(pauses::c51::readEnd);
    discard();
    s.fMinFlashAddress = 0xFFFF;
    s.fMaxFlashAddress = 0;
    fReceiving = fonlyread = false;
    return ok;
}

// The compare reads the flash range the records covered; its progress is told in the image's bytes,
// like the programming before it.
qint64 TC51Bootloader::verifyRange() const { return std::max<qint64>(1, qint64(s.fMaxFlashAddress) - qint64(s.fMinFlashAddress) + 1); }

qint64 TC51Bootloader::verifyProgress(qint64 compared) const
{
    const qint64 range = verifyRange();
    compared = std::clamp<qint64>(compared, 0, range);
    return s.imageBytes > 0 ? compared * qint64(s.imageBytes) / range : compared;
}

bool TC51Bootloader::verify(const TC51Variant& variant)
{
    const bool twoBanks = variant.banks > 1;
    if (twoBanks) {
        s.bankOffset = 0;
        // Programming ended in the upper bank; the compare starts in the lower one.
        fReceiving = false;
        if (!selectRE2(kSelectLowerBank)) {
            log(QStringLiteral("Select Memory 6 page 0 not succesful!"));
            return false;
        }
    } else {
        log(QStringLiteral("Perform verify"));
    }
    lineBuffer.clear();
    m_view->setProgressRange(0, 100);
    showPercent(0, 1);
    m_labelsShown.invalidate();
    m_view->setProgressLabel(QString());
    progress->phase(QStringLiteral("verify"), verifyProgress(verifyRange()));
    fReceiving = true;
    fonlyread = false;
    std::fill_n(s.fVerifyMem.begin(), 0x10000 * variant.banks, 0xFF);
    Timing::pause(pauses::c51::verifyStart);
    discard();
    m_view->setTotalsizeLabel(text("c51.verifying", "Verifying..."));
    VerifyError = veComplete;
    if (twoBanks) {
        log(QStringLiteral("**********Send Verify"));
        log(QStringLiteral("Timer start"));
    }
    const QString prefix = twoBanks ? QStringLiteral("PerformVerifyRE2: ->") : QStringLiteral("PerformVerify: ");
    const quint32 top = std::min<quint32>(s.fMaxFlashAddress, quint32(0x10000 * variant.banks - 1));
    bool ok = readBlocks(0, std::min<quint32>(top, 0xFFFF) + 1, kBlockVerify, variant.verifyFactor, true, prefix);
    if (twoBanks && logLevel() > 9) {
        log(QStringLiteral("Until verifyError  <> 0 ") + QString::number(VerifyError));
        log(QStringLiteral("Until fMaxFlashAddress  ") + QString::number(s.fMaxFlashAddress));
    }
    if (ok && top >= 0x10000) {
        log(QStringLiteral("**************************************Send Bank Change"));
        fReceiving = false;
        if (!selectRE2(kSelectUpperBank)) {
            log(QStringLiteral("Send Bank Change not succesful!"));
            ok = false;
        } else {
            s.bankOffset = 0x10000;
            log(QStringLiteral("**********Send Bank Change success"));
            fReceiving = true;
            lineBuffer.clear();
            ok = readBlocks(0, top - 0x10000 + 1, kBlockVerify, variant.verifyFactor, true, prefix);
        }
    }
    Timing::pause(pauses::c51::verifyEnd);
    discard();
    fReceiving = false;
    const bool same = ok && VerifyError == veComplete;
    if (same)
        progress->advance(verifyProgress(verifyRange()));
    progress->verified(same);
    return same;
}

