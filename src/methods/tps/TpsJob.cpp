/*
 * Runs one TPS update as a transfer job, standing between the engine and the display. start()
 * makes this job the engine's caller, and the engine's messages then arrive in event(), which
 * forwards progress and log messages and turns the closing ones into the job's result. The figures
 * are not in the messages: block, rate, size and error text are read from the engine when a
 * message is handled. prepare() has to succeed first, because start() uses the engine and the line
 * unchecked.
 */
#include "methods/tps/TpsJob.h"

#include "core/LanguageSelect.h"
#include "core/ProgressMessages.h"
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TpsMessages.h"
#include "methods/tps/TpsUpdateEngine.h"
#include "platform/QvtError.h"
#include "serial/SerialLine.h"

#include <QFileInfo>

#include <algorithm>

TpsJob::TpsJob(TpsUpdateEngine* engine, SerialLine* line, const QString& fileName, QObject* display, QObject* parent)
    : TransferJob(parent), m_engine(engine), m_line(line), m_file(fileName), m_display(display)
{
}

TpsJob::~TpsJob()
{
    // An engine still under way reports to nobody from now on.
    if (m_engine && m_engine->callerHandle == this)
        m_engine->callerHandle = nullptr;
}

QString TpsJob::translate(const QString& key) const
{
    // Without an engine or a language the key itself serves as the text.
    return m_engine && m_engine->language ? m_engine->language->translate(key) : key;
}

void TpsJob::prepare()
{
    if (!m_engine || !m_line)
        throw EQvtError(QStringLiteral("The TPS update is not available"));
    if (!QFileInfo(m_file).isFile())
        throw EQvtError(QStringLiteral("File not found: ") + m_file);
}

void TpsJob::start(int)
{
    m_transferReported = false;
    // The handler is installed before the update begins, because processTpsUpdate() already sends
    // the wake-up byte and the device's answer has to reach the engine. The two mode flags must be
    // set by then as well.
    m_line->setDataHandler(m_engine->dataHandler());
    m_engine->processTpsUpdate(m_file, this, kestrovaVersion, usedForTest);
}

void TpsJob::abort()
{
    // Cleared only while it still points here, so that another caller that has since taken over
    // the engine keeps its reports.
    if (m_engine && m_engine->callerHandle == this)
        m_engine->callerHandle = nullptr;
    finish(JobResult::stopped(QStringLiteral("The download was aborted")));
}

void TpsJob::onProgress(int msg)
{
    TransferProgress& p = progress();
    const qint64 size = m_engine->streamin.size();
    switch (msg) {
    case WM_PROGRESS_START:
        // The engine posts this at its start and again once a baud rate is accepted; the guard
        // keeps it from setting a reported transfer back to the connect phase.
        if (!m_transferReported)
            p.phase(QStringLiteral("connect"), 0);
        break;
    case WM_PROGRESS_MARQUEE:
        p.phase(QStringLiteral("baud rate"), 0);
        break;
    case WM_PROGRESS_STEP:
        // Block n goes out once the device has acknowledged the n-1 before it.
        if (m_engine->currentBlock < 1)
            break;
        // The first data block opens the transfer phase. The rate is read only now, since the
        // negotiation may have gone through several candidates before.
        if (!m_transferReported) {
            m_transferReported = true;
            p.lineRate(m_engine->baudrate);
            p.phase(QStringLiteral("transfer"), size);
        }
        // For a file of 1000 bytes, block 1 reports 0 and block 2 reports 512; the last 488 bytes
        // count only with the final result. A resent block reports the same position again.
        p.advance(std::min<qint64>(qint64(m_engine->currentBlock - 1) * TftpFrame::kBlockSize, size));
        break;
    default:
        break;
    }
}

bool TpsJob::event(QEvent* e)
{
    WinMessageEvent* m = asWinMessage(e);
    // Once the engine is gone, its late messages go to the base class, since the handling below
    // reads from it.
    if (!m || !m_engine)
        return TransferJob::event(e);
    if (isProgressMessage(m->msg) || m->msg == WM_TPS_LOG) {
        // Log lines carry no progress, so they are only passed on.
        if (m->msg != WM_TPS_LOG)
            onProgress(m->msg);
        if (m_display)
            sendWinMessage(m_display, m->msg, m->wParam, m->lParam);
        return true;
    }
    switch (m->msg) {
    case WM_ENTRY_SUCCEEDED:
        // The device took every block and confirmed the end.
        finish(JobResult::done(m_engine->streamin.size(), false));
        return true;
    case WM_TPS_ERROR:
        finish(JobResult::failed(m_engine->tftpErrorMessage, rrFileError));
        return true;
    // Uses its own translated text, because the engine's plain time-out sends this message without
    // setting tftpErrorMessage.
    case WM_DEVICE_NO_RESPONSE:
        finish(JobResult::failed(translate(QStringLiteral("device.not.responding")), rrCommunicationError));
        return true;
    case WM_TPS_REOPEN_FAILED:
        // Its WM_TPS_ERROR follows with the text.
        return true;
    default:
        return TransferJob::event(e);
    }
}
