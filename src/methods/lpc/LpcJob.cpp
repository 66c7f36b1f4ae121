/*
 * Runs one LPC download as a transfer job, standing between the download window's session and
 * whoever waits for the result. The job enters itself as mainWindow in the start context, and
 * event() turns the messages it receives into progress phases and a final job result. start()
 * notes the session's run number, which later tells this run's messages from those of another
 * session in the same window.
 */
#include "methods/lpc/LpcJob.h"

#include "core/LanguageSelect.h"
#include "core/ProgressMessages.h"
#include "methods/lpc/LpcMessages.h"
#include "methods/lpc/TARMDownload.h"
#include "platform/QvtError.h"

LpcJob::LpcJob(TEvalPackage* package, const QString& caption, const LpcStartContext& ctx, QObject* display, QObject* parent)
    : TransferJob(parent), m_package(package), m_caption(caption), m_ctx(ctx), m_window(ctx.window), m_display(display)
{
    m_ctx.mainWindow = this;
}

LpcJob::~LpcJob()
{
    if (!m_window)
        return;
    // The session can outlive the job, so its caller is cleared only while it still points here; a
    // caller set since then stays.
    if (m_window->session->caller == this)
        m_window->session->caller = nullptr;
    m_window->setHeldByRun(false);
}

void LpcJob::start(int)
{
    if (!m_ctx.window)
        throw EQvtError(QStringLiteral("The LPC serial download is not available in this version"));
    m_ctx.window->setHeldByRun(true);
    // The window is the connection's context object, so Qt drops the lambda together with the
    // window.
    connect(this, &TransferJob::ended, m_ctx.window, [w = m_ctx.window] { w->setHeldByRun(false); });
    // The report (WM_LPC_ENDED) follows in every case, also when the session could not begin.
    const bool started = startLpcDownload(m_package, m_caption, m_ctx);
    // Read after the start because starting counts the number up. The end report is posted, so it
    // waits for the event loop and can be compared with this value.
    m_runNumber = m_ctx.window->session->runNumber();
    if (!started && m_ctx.log)
        m_ctx.log(QStringLiteral("ARM download not started: ") + m_ctx.window->session->lastError);
}

void LpcJob::abort()
{
    LpcIspSession* s = m_window ? m_window->session : nullptr;
    // Aborting this job's running session comes back as lpcFailed, so the job then ends as failed,
    // not stopped. Otherwise no report can be relied on and the job finishes here.
    if (s && s->caller == this && s->running() && s->runNumber() == m_runNumber)
        s->abort();  // its report ends the job
    else
        finish(JobResult::stopped(QStringLiteral("The download was aborted")));
}

RestartPlan LpcJob::restartPlan() const
{
    RestartPlan plan;
    plan.throughShell = false;
    plan.maxWait = 2000;
    plan.initialWait = 500;
    plan.lastWait = 100;
    plan.caption = QStringLiteral("ARM Download");
    return plan;
}

void LpcJob::onProgress(int msg)
{
    const LpcIspSession* lpc = m_ctx.window->session;
    TransferProgress& p = progress();
    switch (msg) {
    case WM_PROGRESS_START:
        if (lpc->transferStarted()) {
            p.lineRate(lpc->baudrate);
            p.phase(QStringLiteral("program"), lpc->image().size());
        } else {
            p.phase(QStringLiteral("synchronise"), 0);
        }
        break;
    case WM_PROGRESS_MARQUEE:
        p.phase(QStringLiteral("connect"), 0);
        break;
    case WM_PROGRESS_STEP:
        // Steps during synchronisation carry no byte count. The position is capped at the image
        // size: 65536 written for a 40000-byte image advances to 40000.
        if (lpc->transferStarted())
            p.advance(lpc->transferPosition());
        break;
    default:
        break;
    }
}

bool LpcJob::event(QEvent* e)
{
    WinMessageEvent* m = asWinMessage(e);
    // Everything below reads the session through the window, so without one the event goes to the
    // base class.
    if (!m || !m_window)
        return TransferJob::event(e);
    const LpcIspSession* lpc = m_ctx.window->session;
    if (isProgressMessage(m->msg)) {
        // Progress messages are checked against the session's current run; those of another run
        // are swallowed, neither counted nor forwarded.
        if (lpc->runNumber() == m_runNumber) {
            onProgress(m->msg);
            if (m_display)
                sendWinMessage(m_display, m->msg, m->wParam, m->lParam);
        }
        return true;
    }
    switch (m->msg) {
    case WM_PORT_BACK:
        if (portBack)
            portBack();
        return true;
    case WM_LPC_ENDED:
        if (m->lParam != m_runNumber)
            return true;  // an earlier session's end
        if (portBack)
            portBack();
        switch (int(m->wParam)) {
        case lpcDone: {
            // On the binary path each sector's flash checksum was compared with the block sent.
            const qint64 size = lpc->image().size();
            finish(JobResult::done(size, lpc->part() && !lpc->part()->uuPath));
            break;
        }
        case lpcFailed: {
            QString text = lpc->lastError;
            // Without a language object the untranslated key itself becomes the error text.
            if (text.isEmpty())
                text = m_ctx.language ? m_ctx.language->translate(QStringLiteral("download.lpc.canceled"))
                                      : QStringLiteral("download.lpc.canceled");
            finish(JobResult::failed(text, rrFileError));
            break;
        }
        default:
            // The user closed the window.
            finish(JobResult::stopped(QStringLiteral("The LPC download window was closed")));
            break;
        }
        return true;
    default:
        return TransferJob::event(e);
    }
}
