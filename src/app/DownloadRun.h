#pragma once

#include "package/PackageTypes.h"
#include "package/TransferMethod.h"
#include "core/TransferJob.h"
#include "core/RunMessages.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class LanguageSelect;
class RunReport;
class SerialLine;
class TransferProgress;
class TEvalPackage;

// What a package run shows and asks. The main window implements it; a test answers the question
// itself. Every member has a default that shows nothing, so a run can go without any window.
class DownloadRunView {
public:
    virtual ~DownloadRunView() = default;

    virtual void log(const QString& line);
    virtual void setStatus(const QString&) {}
    // An entry failed and its error action is "ask": Yes (true) goes on with the next entry.
    virtual bool askGoOn(const QString& /*caption*/, const QString& /*text*/) { return false; }
    virtual void information(const QString& /*caption*/, const QString& /*text*/) {}
    virtual void warning(const QString& /*caption*/, const QString& /*text*/) {}
    virtual void error(const QString& /*caption*/, const QString& /*text*/) {}

    // The main window's receive handler on the line again; it collects what arrives into the text
    // received() answers (the device shell's prompt and the restart report are read from it).
    virtual void portToMain() {}
    virtual QString received() const { return QString(); }
    virtual void clearReceived() {}

    // The run started unattended (the command line's automatic run).
    virtual bool automaticRun() const { return false; }
    // An entry failed, or the run is over: the buttons may be pressed again; the wizard goes.
    virtual void entryFailedShown() {}
    virtual void runEndedShown() {}
    // An unattended run ends the program with its exit code (1 done, 0 failed).
    virtual void endAutomaticRun(int /*exitCode*/) {}
};

// The package run without a window: hands the entries of the current package (or single file) one
// after another to the transfer method each needs, applies an entry's success and error actions,
// and reports the end of the run. A run has one lifecycle: begin() until finished(); while it is
// under way nothing starts a second one (begin() answers false), and the window that presents it
// keeps its start controls disabled (runningChanged).
//
// It is driven by the dispatch messages (core/RunMessages.h): WM_NEXT_ENTRY → nextEntry,
// WM_ENTRY_SUCCEEDED → entrySucceeded, WM_ENTRY_FAILED → entryFailed, WM_RUN_FINISHED → finished.
// The messages it sends itself go to `messageTarget`: the main window, whose message table calls
// these functions again; by default the run itself, which handles them in event().
//
// Methods join through one table, method → job factory. For each entry the run creates the entry's
// job, hands it the entry's progress, prepares and starts it, and takes its one end (TransferJob::
// ended): done → the success action (with the job's restart plan), failed → the error action,
// declined or stopped → the run ends as stopped. The job is deleted after its end; a report that
// arrives from an ended job changes nothing. A method without a factory ends its entry through
// the error path with a text naming it.
class DownloadRun : public QObject {
    Q_OBJECT
public:
    // Makes the job that transfers `entry`; may throw EQvtError (the entry fails with its text).
    using JobFactory = std::function<std::unique_ptr<TransferJob>(const TDownlaodFileInfo& entry)>;

    explicit DownloadRun(DownloadRunView* view = nullptr, QObject* parent = nullptr);
    ~DownloadRun() override;

    void setMethod(TransferMethod method, JobFactory factory);
    bool hasMethod(TransferMethod method) const;
    // The text of an entry whose method this program does not carry.
    static QString notAvailableText(TransferMethod method);

    // --- The run's inputs (set before the first WM_NEXT_ENTRY) -----------------------------------
    TEvalPackage* package = nullptr;     // not owned; kept alive by its owner until the run ends
    SerialLine* line = nullptr;          // the port (restart through the shell, reopening)
    LanguageSelect* language = nullptr;  // texts of the messages; without it the keys stand
    QObject* messageTarget = nullptr;    // null: the run itself
    RunReport* report = nullptr;         // not owned; null: the entries are not reported
    DownloadRunView* view() const { return m_view; }
    void setView(DownloadRunView* view);

    // The last error text of a method (shown with the entry's own error text).
    QString errorMessageEvents;

    // Where the job of the entry under way reports its phases and bytes: the report, or nowhere.
    TransferProgress& progress() const;

    // --- The lifecycle ---------------------------------------------------------------------------
    // A new run begins; false (and nothing changes) while one is under way.
    bool begin();
    bool running() const { return m_running; }
    // The job of the entry under way (null between entries).
    TransferJob* currentJob() const { return m_job.get(); }
    // The user stops the run: the job under way ends as stopped.
    void abort();
    // How the last run ended (valid from its end until the next begin): done, verified when every
    // entry that was written was also checked; failed with the reason; stopped (a declined
    // warning page, a cancel, a refused package) with the reason where there is one.
    const JobResult& lastRunResult() const { return m_lastRunResult; }

    // --- The dispatch steps ------------------------------------------------------------------------
    void nextEntry(int startKind);
    void startJob(const TDownlaodFileInfo& entry, int startKind);
    void entrySucceeded();
    void entryFailed(int code);
    void finished(int result);

    // A failure outside any job (the package could not be read): its text becomes
    // errorMessageEvents and the entry fails with `code` (WM_ENTRY_FAILED).
    void methodFailed(const QString& text, int code);

    // The device restart after a successful entry ("restart"): through the shell (0x13, the shell
    // prompt, "reset", the port reopened at 9600 baud) when the plan says so, then the restart
    // wait with the plan's times. True when the device reported its restart.
    bool restartDevice(const RestartPlan& plan);

signals:
    void runningChanged(bool running);
    // The run is over; `result` is lastRunResult(). Sent before the end's boxes are shown.
    void runEnded(const JobResult& result);

protected:
    bool event(QEvent* e) override;

private:
    QString tr(const QString& key) const;
    void log(const QString& line) const { m_view->log(line); }
    void send(int msg, qint64 wParam, qint64 lParam);
    void post(int msg, qint64 wParam, qint64 lParam);
    void reopen9600();
    // 0x13, the shell prompt, "reset", the port reopened at 9600 baud.
    void resetThroughShell();
    bool waitForReceived(const QString& text, int ms);
    void setRunning(bool on);
    // The job of entry `serial` ended with `result` (handled from the event loop).
    void jobEnded(quint64 serial, const JobResult& result);
    void dropJob();
    // The run's end `result` (TRunResult) as the windows show it.
    JobResult runResult(int result) const;

    DownloadRunView m_noView;
    DownloadRunView* m_view;
    std::map<TransferMethod, JobFactory> m_factories;
    std::unique_ptr<TransferJob> m_job;
    // Jobs that have ended. Their own code may still be on the stack (an end reported from inside a
    // wait): they go at the next begin, entry or the run's end of life, never under themselves.
    std::vector<std::unique_ptr<TransferJob>> m_endedJobs;
    quint64 m_jobSerial = 0;        // the entry under way; a report of another one is stale
    bool m_jobOpen = false;         // the job under way has not ended yet
    RestartPlan m_restartPlan;      // of the last job that succeeded
    bool m_failureShown = false;    // the failing method showed its failure itself
    bool m_running = false;
    int m_entriesDone = 0;          // entries of this run whose job ended done
    bool m_allVerified = true;      // ... and every one of them was verified
    JobResult m_lastRunResult = JobResult::stopped(QString());
};
