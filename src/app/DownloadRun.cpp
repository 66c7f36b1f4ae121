/*
 * Takes a package through its entries one transfer job at a time and turns the outcome of each job
 * into the next step. A run is opened with begin() and then moves by messages: nextEntry() picks
 * an entry, startJob() builds and starts its job, and the job's end comes back through the event
 * loop to jobEnded(). From there entrySucceeded() or entryFailed() asks for the next entry or for
 * finished(), which closes the run and publishes its result. The steps share m_jobOpen and
 * m_jobSerial, which decide whether a job's report still counts, and errorMessageEvents, which
 * carries the last reason to whichever step shows it.
 */
#include "app/DownloadRun.h"

#include "app/AppMessages.h"
#include "app/RunReport.h"
#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"
#include "package/TEvalPackage.h"
#include "serial/RestartWait.h"
#include "serial/SerialLine.h"

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// A run without a window still writes its log lines to the log sink; the other defaults of the
// view do nothing or return an empty answer.
void DownloadRunView::log(const QString& line) { LogSink::only(line); }

// Callers get a usable object in either case, so a job can report progress without testing for a
// report.
TransferProgress& DownloadRun::progress() const
{
    if (report)
        return *report;
    return TransferProgress::none();
}

// A null view is replaced by the built-in m_noView, here and in setView(), so the rest of the
// class uses m_view without a null check.
DownloadRun::DownloadRun(DownloadRunView* view, QObject* parent) : QObject(parent), m_view(view ? view : &m_noView) {}

// dropJob() first cuts the signals of an open job and moves it to the ended list. Clearing that
// list here destroys the jobs while the other members still exist.
DownloadRun::~DownloadRun()
{
    dropJob();
    m_endedJobs.clear();
}

void DownloadRun::setView(DownloadRunView* view) { m_view = view ? view : &m_noView; }

// An empty factory removes the row instead of storing a function that cannot be called.
// hasMethod() then answers false and startJob() ends such an entry with notAvailableText().
void DownloadRun::setMethod(TransferMethod method, JobFactory factory)
{
    if (factory)
        m_factories[method] = std::move(factory);
    else
        m_factories.erase(method);
}

bool DownloadRun::hasMethod(TransferMethod method) const { return m_factories.count(method) != 0; }

// ---------------------------------------------------------------------------------------------------
// The lifecycle

bool DownloadRun::begin()
{
    if (m_running)
        return false;
    errorMessageEvents.clear();
    m_failureShown = false;
    m_endedJobs.clear();
    m_entriesDone = 0;
    // Starts true because each finished job is combined into it with AND; one unverified entry
    // turns it false for the rest of the run.
    m_allVerified = true;
    // Comes last, so that slots on runningChanged already see the counters and texts reset. The
    // first entry is not started here; that takes a WM_NEXT_ENTRY.
    setRunning(true);
    return true;
}

// The signal is sent on a real change only, so a finished() without a begin() before it does not
// announce a stop.
void DownloadRun::setRunning(bool on)
{
    if (m_running == on)
        return;
    m_running = on;
    emit runningChanged(on);
}

// Only asks the open job to stop; the run itself ends later, when the job's report reaches
// jobEnded(). Between entries there is no open job and the call has no effect.
void DownloadRun::abort()
{
    if (m_job && m_jobOpen)
        m_job->abort();
}

// Retires the job without deleting it, because its code may still be running further up the stack.
// Disconnecting does not take back a jobEnded() call that is already queued; clearing m_jobOpen
// makes jobEnded() turn that one away.
void DownloadRun::dropJob()
{
    m_jobOpen = false;
    if (!m_job)
        return;
    // Its engine may still report: nothing of it reaches the run any more.
    disconnect(m_job.get(), nullptr, this, nullptr);
    m_endedJobs.push_back(std::move(m_job));
}

void DownloadRun::jobEnded(quint64 serial, const JobResult& result)
{
    // The serial rejects reports of earlier jobs, and the flag rejects a second report of the same
    // job, since dropJob() below clears it on the first one.
    if (serial != m_jobSerial || !m_jobOpen) {
        log(QStringLiteral("A report of an ended transfer is ignored"));
        return;
    }
    // Must be read before dropJob(), which moves the job out of m_job. entrySucceeded() uses the
    // plan afterwards.
    m_restartPlan = m_job ? m_job->restartPlan() : RestartPlan{};
    dropJob();
    switch (result.outcome) {
    case JobResult::Outcome::Done:
        ++m_entriesDone;
        m_allVerified = m_allVerified && result.verified;
        if (report) {
            // A negative count means that the job gave no amount, so nothing is added to the
            // report.
            if (result.bytes >= 0) {
                report->advance(result.bytes);
                report->written(result.bytes);
            }
            if (result.verified)
                report->verified(true);
            report->entryEnded(true, QString());
        }
        send(WM_ENTRY_SUCCEEDED, 0, 0);
        break;
    case JobResult::Outcome::Failed:
        log(QStringLiteral("Transfer failed: ") + result.error);
        // Kept for finished(), which leaves out its own message box when the method has already
        // shown the failure. It has to be set before methodFailed() sends the run on.
        m_failureShown = result.shown;
        methodFailed(result.error, result.failureCode);
        break;
    case JobResult::Outcome::Declined:
    // Neither outcome goes through entryFailed(), so the entry's own error action is not applied:
    // even an entry marked to continue on error ends the run here.
    case JobResult::Outcome::Stopped: {
        const bool declined = result.outcome == JobResult::Outcome::Declined;
        errorMessageEvents = result.error;
        log((declined ? QStringLiteral("Declined: ") : QStringLiteral("Stopped: ")) + result.error);
        if (report)
            report->entryEndedAs(declined ? RunReport::EntryOutcome::Declined : RunReport::EntryOutcome::Stopped, result.error);
        m_view->portToMain();
        send(WM_RUN_FINISHED, rrStopped, 0);
        m_view->setStatus(result.error);
        break;
    }
    }
}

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

// Hides QObject::tr(), so that texts in this class are looked up as keys in `language` and not in
// Qt's translations.
QString DownloadRun::tr(const QString& key) const { return language ? language->translate(key) : key; }

void DownloadRun::send(int msg, qint64 wParam, qint64 lParam) { sendWinMessage(messageTarget ? messageTarget : this, msg, wParam, lParam); }

void DownloadRun::post(int msg, qint64 wParam, qint64 lParam) { postWinMessage(messageTarget ? messageTarget : this, msg, wParam, lParam); }

// Reached for run messages when the run is its own message target. WM_NEXT_ENTRY carries the start
// kind in lParam, while the failure and finish messages carry their code in wParam; senders must
// keep to this.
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

// The rate is changed while the port is closed. A failed open is only logged and callers are not
// told, so code that follows must not assume an open port.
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
    // Stored before the message goes out, because entryFailed() and finished() read the reason
    // from this member and the message carries only the code.
    errorMessageEvents = text;
    send(WM_ENTRY_FAILED, code, 0);
}

// ---------------------------------------------------------------------------------------------------
// $078A: the next entry

void DownloadRun::nextEntry(int startKind)
{
    log(QStringLiteral("Messag erhalten, es kann losgehen"));
    if (m_jobOpen) {
        // Only the end of the job under way moves the run on.
        log(QStringLiteral("Next entry asked for while a transfer is under way: ignored"));
        return;
    }
    // The jobs of earlier entries have returned from everything they ran.
    m_endedJobs.clear();
    // Without a package the run ends the same way as after the last entry. If no job was done,
    // m_entriesDone is 0 and runResult() gives done but not verified.
    if (!package) {
        send(WM_RUN_FINISHED, rrDone, 0);
        return;
    }
    TDownlaodFileInfo entry;
    try {
        // Passes silently over entries that are already processed and have no method. An
        // unprocessed one without a method leaves the loop and is logged below.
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
    // Limited to the two LPC kinds: a processed entry of another method still goes on to
    // startJob().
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
    startJob(entry, startKind);
}

// Makes the entry's job from the method table and starts it; a job that cannot start ends the
// entry with its reason.
void DownloadRun::startJob(const TDownlaodFileInfo& entry, int startKind)
{
    const TransferMethod method = methodForEntry(entry);
    if (report)
        report->entryStarted(entry.filename, transferMethodName(method));
    const auto factory = m_factories.find(method);
    // A missing factory is an ordinary entry failure, so the entry's error action decides whether
    // the run goes on.
    if (factory == m_factories.end()) {
        const QString text = notAvailableText(method);
        log(QStringLiteral("ERROR - ") + text);
        m_view->setStatus(text);
        methodFailed(text, rrFileError);
        return;
    }

    // Each start takes a new number, and a failed start uses up one more. If the first job gets 1
    // and cannot start, the counter moves to 2 and the next job runs as 3, so a late report with 1
    // matches nothing.
    const quint64 serial = ++m_jobSerial;
    m_failureShown = false;
    QString failure;
    try {
        // If the factory throws, m_job stays null and the dropJob() below only clears the flag.
        m_job = factory->second(entry);
        if (!m_job)
            throw EQvtError(notAvailableText(method));
        // Set before prepare() and start(), so that an abort() arriving while they run finds the
        // job open.
        m_jobOpen = true;
        m_job->setProgress(&progress());
        // The end is taken from the event loop, so that a job that ends inside start() has
        // returned from it first; the serial tells a stale report from the one under way.
        connect(m_job.get(), &TransferJob::ended, this, [this, serial](const JobResult& r) {
            QMetaObject::invokeMethod(this, [this, serial, r] { jobEnded(serial, r); }, Qt::QueuedConnection);
        });
        // Runs before start() so that a job can refuse its input early; the 8051 job, for example,
        // checks its whole hex file here before anything is sent to the device.
        m_job->prepare();
        m_job->start(startKind);
    } catch (const EQvtError& e) {
        failure = tr(e.text());
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
    }
    // The text stays null when nothing was thrown. An exception with an empty but non-null text
    // still counts as a failure and gets a general sentence below.
    if (failure.isNull())
        return;
    if (failure.isEmpty())
        failure = QStringLiteral("The %1 could not start").arg(transferMethodName(method));
    // The job failed to start: its entry ends with the text, whatever the job may still report.
    if (m_job && m_job->hasEnded() && serial == m_jobSerial) {
        log(QStringLiteral("After its end: ") + failure);
        return;
    }
    log(QStringLiteral("ERROR - ") + failure);
    dropJob();
    ++m_jobSerial;
    m_view->setStatus(failure);
    methodFailed(failure, rrFileError);
}

// ---------------------------------------------------------------------------------------------------
// $078C: the entry succeeded

bool DownloadRun::restartDevice(const RestartPlan& plan)
{
    if (!line)
        return false;
    // Done before the reset, so that text left over from the transfer cannot be taken for the
    // shell prompt or for the restart.
    m_view->clearReceived();
    if (plan.throughShell)
        resetThroughShell();
    else
        // The device restarts by itself after its transfer: only what it says from now on counts.
        log(QStringLiteral("Wait for device restart"));
    // On the main window's receive text, which was cleared above where it mattered.
    const RestartWaitBuffer received{[this] { return m_view->received().toLatin1(); }, {}};
    return waitForDeviceRestart(*line, received, plan.maxWait, plan.initialWait, plan.lastWait,
                                RestartWaitLog::withPrefix(QStringLiteral("Main ")));
}

// Needs a non-null `line`; restartDevice() checks that before calling.
void DownloadRun::resetThroughShell()
{
    line->sendByte(0x13);
    // The answer is not used: if the prompt does not come within 5000 ms, the reset command is
    // sent all the same.
    waitForReceived(QStringLiteral("zorvex $"), 5000);
    log(QStringLiteral("com.open? ") + boolText(line->isOpen()));
    log(QStringLiteral("com.baud? ") + QString::number(line->baudRate()));
    log(QStringLiteral("--> send reset "));
    line->Send("reset\n");
    Timing::pause(pauses::run::shellReset);
    reopen9600();
    log(QStringLiteral("------------------------ "));
    log(QStringLiteral("com.open? ") + boolText(line->isOpen()));
    log(QStringLiteral("com.baud? ") + QString::number(line->baudRate()));
    log(QStringLiteral(" wait for restart "));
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
    const RestartPlan plan = m_restartPlan;
    // Taken over and reset at once, so that a later entry cannot restart the device with the plan
    // of this one.
    m_restartPlan = RestartPlan{};
    if (entry.onSuccess == dmRestart) {
        log(QStringLiteral("------ onPackageDownloadSuccess"));
        // A restart that is not seen, or cannot be tried because there is no line, changes only
        // the message shown. The entry still counts as succeeded and the run goes on.
        if (restartDevice(plan)) {
            if (!entry.successMsg.isEmpty() && !automatic)
                m_view->information(plan.caption, tr(entry.successMsg));
        } else if (plan.throughShell) {
            m_view->warning(QStringLiteral("Warning"), tr(QStringLiteral("device.did.not.restart.automatically")));
        } else if (!automatic) {
            m_view->information(plan.caption, tr(QStringLiteral("device.did.not.restart.automatically")));
        }
    } else if (entry.onSuccess == dmNop) {
        m_view->clearReceived();
        reopen9600();
        if (entry.filemethod != fmLegacy && !automatic)
            m_view->information(plan.caption, tr(entry.successMsg));
    }
    // Every success action (also those that do nothing further) goes on with the next entry.
    send(WM_NEXT_ENTRY, 0, kind);
}

// ---------------------------------------------------------------------------------------------------
// $078B: the entry failed

void DownloadRun::entryFailed(int code)
{
    // Reported before the error action is applied, while errorMessageEvents still holds the reason
    // of this entry.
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
        // The default view answers false, so without a window an entry marked "ask" ends the run
        // as stopped, with the method's text as the reason.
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

JobResult DownloadRun::runResult(int result) const
{
    switch (result) {
    case rrDone:
        // With three entries done and the second one unverified, the run is done but not verified.
        // The -1 says that no byte count is given for the run as a whole.
        return JobResult::done(-1, m_entriesDone > 0 && m_allVerified);
    case rrStopped:
        return JobResult::stopped(errorMessageEvents);
    default: {
        // The reason is looked for in order: the method's text, then the current entry's own error
        // text, then a general one, so that a failed run has something to show.
        QString why = errorMessageEvents;
        if (why.isEmpty() && package) {
            try {
                why = tr(package->getCurrent().errorMsg);
            } catch (const EQvtError&) {
            }
        }
        if (why.isEmpty())
            why = tr(QStringLiteral("donwload.error.default"));
        return JobResult::failed(why, result);
    }
    }
}

void DownloadRun::finished(int result)
{
    if (report)
        report->entryEnded(result == rrDone, errorMessageEvents);
    // A run that ends while a job is under way (an error action ended it) leaves nothing behind.
    if (m_job && m_jobOpen)
        m_job->abort();
    // The job may report its abort through the event loop later; dropping it and moving the serial
    // on keeps that report out of the next run.
    dropJob();
    ++m_jobSerial;
    // Slots on runningChanged run before m_lastRunResult is replaced and still read the previous
    // result. Code that needs the new one should use runEnded, by which time running() is already
    // false.
    setRunning(false);
    m_lastRunResult = runResult(result);
    emit runEnded(m_lastRunResult);
    // Copied and cleared before the view is called, so that the flag does not carry over into the
    // next run.
    const bool failureShown = m_failureShown;
    m_failureShown = false;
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
            // Returns at once so that the exit code 0 at the end of the function is not given as
            // well; other results of an unattended run fall through to it.
            m_view->endAutomaticRun(1);
            return;
        }
        // The closing box is for packages of two or more files; a single file gets the status text
        // alone.
        if (hasCurrent && package->filesCount() > 1)
            m_view->information(QStringLiteral("Quorvane"), tr(current.successMsg));
        m_view->setStatus(tr(QStringLiteral("donwload.success.default")));
        break;
    case rrFileError: {
        const QString errorMsg = hasCurrent ? tr(current.errorMsg) : QString();
        // Only the box depends on whether the method showed the failure itself; the status line is
        // set in both cases.
        if (!failureShown)
            m_view->error(QStringLiteral("Quorvane"), errorMessageEvents + QStringLiteral("\n\r\n\r") + errorMsg);
        m_view->setStatus(errorMsg);
        break;
    }
    case rrCommunicationError:
        if (!failureShown)
            m_view->warning(tr(QStringLiteral("communication.error")), errorMessageEvents);
        m_view->setStatus(errorMessageEvents);
        break;
    // A stopped run shows nothing here, since the step that stopped it sets the status text.
    default:
        break;
    }
    // An unattended run that did not complete ends too, so that a production line always gets its
    // exit code.
    if (automatic)
        m_view->endAutomaticRun(0);
}
