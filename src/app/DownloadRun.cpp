#include "app/DownloadRun.h"

#include "app/AppMessages.h"
#include "app/RunReport.h"
#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "package/TEvalPackage.h"
#include "serial/RestartWait.h"
#include "serial/SerialLine.h"

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

void DownloadRunView::log(const QString& line) { LogSink::only(line); }

TransferProgress& DownloadRun::progress() const
{
    if (report)
        return *report;
    return TransferProgress::none();
}

DownloadRun::DownloadRun(DownloadRunView* view, QObject* parent) : QObject(parent), m_view(view ? view : &m_noView) {}

void DownloadRun::setView(DownloadRunView* view) { m_view = view ? view : &m_noView; }

void DownloadRun::setStarter(TransferMethod method, Starter starter)
{
    if (starter)
        m_starters[method] = std::move(starter);
    else
        m_starters.erase(method);
}

bool DownloadRun::hasStarter(TransferMethod method) const { return m_starters.count(method) != 0; }

QString DownloadRun::notAvailableText(TransferMethod method)
{
    switch (method) {
    case TransferMethod::Lpc:
        return QStringLiteral("The LPC serial download is not available in this version");
    case TransferMethod::Dfu:
        return QStringLiteral("The USB DFU download is not available in this version");
    case TransferMethod::EthernetShell:
        return QStringLiteral("The Ethernet download (common interface) is not available in this version");
    case TransferMethod::LegacyEthernet:
        return QStringLiteral("The legacy Ethernet download (.bin) is not available in this version");
    default:
        return QStringLiteral("The %1 is not available in this version").arg(transferMethodName(method));
    }
}

QString DownloadRun::tr(const QString& key) const { return language ? language->translate(key) : key; }

void DownloadRun::send(int msg, qint64 wParam, qint64 lParam) { sendWinMessage(messageTarget ? messageTarget : this, msg, wParam, lParam); }

void DownloadRun::post(int msg, qint64 wParam, qint64 lParam) { postWinMessage(messageTarget ? messageTarget : this, msg, wParam, lParam); }

bool DownloadRun::event(QEvent* e)
{
    WinMessageEvent* m = asWinMessage(e);
    if (!m)
        return QObject::event(e);
    switch (m->msg) {
    case WM_NEXT_ENTRY:
        nextEntry(int(m->lParam));
        return true;
    case WM_ENTRY_SUCCEEDED:
        entrySucceeded();
        return true;
    case WM_ENTRY_FAILED:
        entryFailed(int(m->wParam));
        return true;
    case WM_RUN_FINISHED:
        finished(int(m->wParam));
        return true;
    default:
        return QObject::event(e);
    }
}

void DownloadRun::reopen9600()
{
    if (!line)
        return;
    line->closeLine();
    line->setBaudRate(9600);
    if (const LineResult r = line->openLine(); !r)
        log(QStringLiteral("The port did not open again: ") + r.reason);
}

bool DownloadRun::waitForReceived(const QString& text, int ms)
{
    // The main window's handler adds to received(); every handler run wakes the wait.
    return waitUntil([this, &text] { return m_view->received().contains(text, Qt::CaseInsensitive); }, ms);
}

void DownloadRun::methodFailed(const QString& text, int code)
{
    errorMessageEvents = text;
    send(WM_ENTRY_FAILED, code, 0);
}

void DownloadRun::methodNotAvailable(TransferMethod method)
{
    const QString text = notAvailableText(method);
    log(QStringLiteral("ERROR - ") + text);
    m_view->setStatus(text);
    methodFailed(text, rrFileError);
}

// ---------------------------------------------------------------------------------------------------
// $078A: the next entry

void DownloadRun::nextEntry(int startKind)
{
    log(QStringLiteral("Messag erhalten, es kann losgehen"));
    // A method that reports success goes on with the next entry: the entry under way is done.
    if (report)
        report->entryEnded(true, QString());
    if (!package) {
        send(WM_RUN_FINISHED, rrDone, 0);
        return;
    }
    TDownlaodFileInfo entry;
    try {
        do {
            entry = package->getNext();
        } while (entry.processed && entry.filemethod == fmNotApplicable);
    } catch (const ENoMoreElementsException&) {
        log(QStringLiteral("es gibt kein nächstes File mehr"));
        send(WM_RUN_FINISHED, rrDone, 0);
        return;
    }
    log(QStringLiteral("File: ") + entry.filename);

    if (entry.filemethod == fmNotApplicable) {
        // An entry no method applies to: on with the next one.
        log(QStringLiteral("ERROR - no transfer method for ") + entry.filename);
        post(WM_NEXT_ENTRY, 0, startKind);
        return;
    }
    if (entry.processed && (entry.filemethod == fmLPC || entry.filemethod == fmLPC_DFU)) {
        // The LPC method has already dealt with this entry together with an earlier one; the run
        // goes on instead of standing still without a report.
        log(QStringLiteral("File already dealt with: ") + entry.filename);
        post(WM_NEXT_ENTRY, 0, startKind);
        return;
    }

    switch (entry.filemethod) {
    case fmTPS:
        m_view->setStatus(tr(QStringLiteral("tps.downlaod.running")));
        break;
    case fmLPC_DFU:
        m_view->setStatus(tr(QStringLiteral("DFU.mode.download")));
        break;
    case fmLPC:
        m_view->setStatus(tr(QStringLiteral("lpc.downoad.running")));
        break;
    default:
        break;
    }

    const TransferMethod method = methodForEntry(entry);
    if (report)
        report->entryStarted(entry.filename, transferMethodName(method));
    const auto starter = m_starters.find(method);
    if (starter == m_starters.end()) {
        methodNotAvailable(method);
        return;
    }
    // The starter may run a whole transfer inside (waits process messages): take a copy, so that
    // a table changed meanwhile cannot pull the function from under its own call.
    const Starter start = starter->second;
    start(entry, startKind);
}

// ---------------------------------------------------------------------------------------------------
// $078C: the entry succeeded

bool DownloadRun::restartThroughShell()
{
    if (!line)
        return false;
    m_view->clearReceived();
    line->sendByte(0x13);
    waitForReceived(QStringLiteral("zorvex $"), 5000);
    log(QStringLiteral("com.open? ") + boolText(line->isOpen()));
    log(QStringLiteral("com.baud? ") + QString::number(line->baudRate()));
    log(QStringLiteral("--> send reset "));
    line->Send("reset\n");
    waitMs(500);
    reopen9600();
    log(QStringLiteral("------------------------ "));
    log(QStringLiteral("com.open? ") + boolText(line->isOpen()));
    log(QStringLiteral("com.baud? ") + QString::number(line->baudRate()));
    log(QStringLiteral(" wait for restart "));
    // On the main window's receive text, which the callers above cleared where it mattered.
    const RestartWaitBuffer received{[this] { return m_view->received().toLatin1(); }, {}};
    return waitForDeviceRestart(*line, received, 5000, 1000, 100, RestartWaitLog::withPrefix(QStringLiteral("Main ")));
}

void DownloadRun::entrySucceeded()
{
    if (!package)
        return;
    TDownlaodFileInfo entry;
    try {
        entry = package->getCurrent();
    } catch (const EQvtError& e) {
        log(QStringLiteral("Success report without an entry: ") + e.text());
        return;
    }
    m_view->portToMain();
    const bool automatic = m_view->automaticRun();
    const int kind = automatic ? skAutomatic : skNormal;
    if (entry.onSuccess == dmRestart) {
        log(QStringLiteral("------ onPackageDownloadSuccess"));
        if (restartThroughShell()) {
            if (!entry.successMsg.isEmpty() && !automatic)
                m_view->information(QStringLiteral("Success"), tr(entry.successMsg));
        } else {
            m_view->warning(QStringLiteral("Warning"), tr(QStringLiteral("device.did.not.restart.automatically")));
        }
    } else if (entry.onSuccess == dmNop) {
        m_view->clearReceived();
        reopen9600();
        if (entry.filemethod != fmLegacy && !automatic)
            m_view->information(QStringLiteral("Success"), tr(entry.successMsg));
    }
    // Every success action (also those that do nothing further) goes on with the next entry.
    send(WM_NEXT_ENTRY, 0, kind);
}

// ---------------------------------------------------------------------------------------------------
// $078B: the entry failed

void DownloadRun::entryFailed(int code)
{
    if (report)
        report->entryEnded(false, errorMessageEvents);
    m_view->entryFailedShown();
    reopen9600();
    m_view->portToMain();
    TDownlaodFileInfo entry;
    try {
        if (!package)
            throw EQvtError(QStringLiteral("no package"));
        entry = package->getCurrent();
    } catch (const EQvtError& e) {
        // A failure before any entry was handed out ends the run with its code.
        log(QStringLiteral("Error report without an entry: ") + e.text());
        send(WM_RUN_FINISHED, code, 0);
        return;
    }
    const int kind = m_view->automaticRun() ? skAutomatic : skNormal;
    switch (entry.onError) {
    case dmAbort:
        log(errorMessageEvents + QStringLiteral("\n\r") + tr(entry.errorMsg) + QStringLiteral("\n\r") + tr(QStringLiteral("donwload.error.abort")));
        send(WM_RUN_FINISHED, code, 0);
        break;
    case dmContinue:
        log(QStringLiteral("ERROR - ") + tr(entry.errorMsg));
        send(WM_NEXT_ENTRY, 0, kind);
        break;
    case dmAsk:
        if (m_view->askGoOn(tr(QStringLiteral("error.on.download")), errorMessageEvents + QStringLiteral("\n\r\n\r") + tr(entry.errorMsg))) {
            send(WM_NEXT_ENTRY, 0, kind);
        } else {
            send(WM_RUN_FINISHED, rrStopped, 0);
            m_view->setStatus(errorMessageEvents);
        }
        break;
    case dmRestart:
    case dmNop:
        // No error action: the run ends here, as a failure.
        send(WM_RUN_FINISHED, code, 0);
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// $078D: the run is finished

void DownloadRun::finished(int result)
{
    if (report)
        report->entryEnded(result == rrDone, errorMessageEvents);
    m_view->runEndedShown();
    const bool automatic = m_view->automaticRun();
    TDownlaodFileInfo current;
    bool hasCurrent = false;
    if (package) {
        try {
            current = package->getCurrent();
            hasCurrent = true;
        } catch (const EQvtError&) {
        }
    }
    switch (result) {
    case rrDone:
        if (automatic) {
            m_view->endAutomaticRun(1);
            return;
        }
        if (hasCurrent && package->filesCount() > 1)
            m_view->information(QStringLiteral("Quorvane"), tr(current.successMsg));
        m_view->setStatus(tr(QStringLiteral("donwload.success.default")));
        break;
    case rrFileError: {
        const QString errorMsg = hasCurrent ? tr(current.errorMsg) : QString();
        m_view->error(QStringLiteral("Quorvane"), errorMessageEvents + QStringLiteral("\n\r\n\r") + errorMsg);
        m_view->setStatus(errorMsg);
        break;
    }
    case rrCommunicationError:
        m_view->warning(tr(QStringLiteral("communication.error")), errorMessageEvents);
        m_view->setStatus(errorMessageEvents);
        break;
    default:
        break;
    }
    // An unattended run that did not complete ends too, so that a production line always gets its
    // exit code.
    if (automatic)
        m_view->endAutomaticRun(0);
}
