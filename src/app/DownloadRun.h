#pragma once

#include "package/PackageTypes.h"
#include "package/TransferMethod.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>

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
// and reports the end of the run.
//
// It is driven by the dispatch messages (AppMessages.h): WM_NEXT_ENTRY → nextEntry,
// WM_ENTRY_SUCCEEDED → entrySucceeded, WM_ENTRY_FAILED → entryFailed, WM_RUN_FINISHED → finished.
// The messages it sends itself go to `messageTarget`: the main window, whose message table calls
// these functions again; by default the run itself, which handles them in event().
//
// Methods start through one table, method → starter. The main window fills it with the methods
// this program carries; a method without a starter ends its entry through the error path with a
// text naming it. A new method registers with one setStarter call and its starter function.
class DownloadRun : public QObject {
    Q_OBJECT
public:
    // Starts the transfer of `entry`; `startKind` is TStartKind (normal, resume, automatic). The
    // method reports back with a dispatch message: success, failure (after methodFailed), or the
    // next entry directly.
    using Starter = std::function<void(const TDownlaodFileInfo& entry, int startKind)>;

    explicit DownloadRun(DownloadRunView* view = nullptr, QObject* parent = nullptr);

    void setStarter(TransferMethod method, Starter starter);
    bool hasStarter(TransferMethod method) const;
    // The text of an entry whose method this program does not carry.
    static QString notAvailableText(TransferMethod method);

    // --- The run's inputs (set before the first WM_NEXT_ENTRY) -----------------------------------
    TEvalPackage* package = nullptr;     // not owned
    SerialLine* line = nullptr;          // the port (restart through the shell, reopening)
    LanguageSelect* language = nullptr;  // texts of the messages; without it the keys stand
    QObject* messageTarget = nullptr;    // null: the run itself
    RunReport* report = nullptr;         // not owned; null: the entries are not reported
    DownloadRunView* view() const { return m_view; }
    void setView(DownloadRunView* view);

    // The last error text of a method (shown with the entry's own error text).
    QString errorMessageEvents;

    // Where the starters let their method report its phases and bytes: the report of the entry
    // under way, or nowhere.
    TransferProgress& progress() const;

    // --- The dispatch steps ------------------------------------------------------------------------
    void nextEntry(int startKind);
    void entrySucceeded();
    void entryFailed(int code);
    void finished(int result);

    // A method failed: its text becomes errorMessageEvents and the entry fails with `code`
    // (WM_ENTRY_FAILED).
    void methodFailed(const QString& text, int code);
    // The entry's method is not part of this program: ends the entry through the error path.
    void methodNotAvailable(TransferMethod method);

    // The device restart through its shell after a successful entry ("restart"): 0x13, the shell
    // prompt, "reset", the port reopened at 9600 baud, and the restart wait. True when the device
    // reported its restart.
    bool restartThroughShell();

protected:
    bool event(QEvent* e) override;

private:
    QString tr(const QString& key) const;
    void log(const QString& line) const { m_view->log(line); }
    void send(int msg, qint64 wParam, qint64 lParam);
    void post(int msg, qint64 wParam, qint64 lParam);
    void reopen9600();
    bool waitForReceived(const QString& text, int ms);

    DownloadRunView m_noView;
    DownloadRunView* m_view;
    std::map<TransferMethod, Starter> m_starters;
};
