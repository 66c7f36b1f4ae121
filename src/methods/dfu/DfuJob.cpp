/*
 * Wraps one USB DFU download as a job: start launches the download, and its ended signal is
 * translated into a done, declined or failed job result. The job holds the download through a
 * QPointer because either of the two may go first.
 */
#include "methods/dfu/DfuJob.h"

#include "core/RunMessages.h"
#include "methods/dfu/DfuMessages.h"
#include "methods/dfu/TDfuDownload.h"

#include <QFileInfo>

DfuJob::DfuJob(const TDownlaodFileInfo& entry, SerialLine* line, TDFUView* view, QObject* parent)
    : TransferJob(parent), m_entry(entry), m_line(line), m_view(view)
{
}

DfuJob::~DfuJob()
{
    // The download deletes itself once it has reported; until then its reports go nowhere.
    if (m_download)
        disconnect(m_download, nullptr, this, nullptr);
}

void DfuJob::start(int startKind)
{
    m_download = startDfuDownload(m_entry, m_line, m_view, this, startKind, program);
    m_download->progress = &progress();
    connect(m_download, &TDfuDownload::ended, this, [this](TDfuDownload::TResult r, const QString& text) {
        // The download can outlive this handler, so its progress pointer is turned away from the
        // job before finish passes control on.
        if (m_download)
            m_download->progress = &TransferProgress::none();
        switch (r) {
        case TDfuDownload::resultDone:
            finish(JobResult::done(QFileInfo(m_entry.filename).size(), false));
            break;
        case TDfuDownload::resultDeclined:
            finish(JobResult::declined(QStringLiteral("DFU download not started: the warning was not confirmed")));
            break;
        case TDfuDownload::resultNoResponse:
            finish(JobResult::failed(text, rrCommunicationError));
            break;
        default:
            finish(JobResult::failed(text.isEmpty() ? QStringLiteral("The DFU download failed") : text, rrFileError));
            break;
        }
    });
}

// Window messages stop here even when they are ignored; all other events go to the base class.
bool DfuJob::event(QEvent* e)
{
    WinMessageEvent* m = asWinMessage(e);
    if (!m)
        return TransferJob::event(e);
    // The download's reports by message: the end comes with ended(); only the port hand-back
    // matters here.
    if (m->msg == WM_PORT_BACK && portBack)
        portBack();
    return true;
}
