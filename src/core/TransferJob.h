#pragma once

#include "core/TransferProgress.h"

#include <QObject>
#include <QTimer>
#include <QString>

// How the transfer of one entry ended. A job ends exactly once, with one of these.
struct JobResult {
    enum class Outcome {
        Done,     // the image is in the device
        Failed,   // the transfer failed: `error` says where and why
        Declined, // the user (or the device's state) declined before anything was written
        Stopped,  // the user stopped the transfer under way (a cancel, a closed window)
    };

    Outcome outcome = Outcome::Failed;
    // What the device took into its memory; -1: as the progress reported it.
    qint64 bytes = -1;
    // The device's memory was read back or checked against the image.
    bool verified = false;
    // Why it did not complete, with its context ("erase of sector 3: ...").
    QString error;
    // How the run counts a failure (TRunResult: rrFileError or rrCommunicationError).
    int failureCode = 1;
    // The method's own window has already shown the failure to the user (an error page): the run
    // puts it into the status and the report, but shows no second box.
    bool shown = false;

    static JobResult done(qint64 bytes = -1, bool verified = false)
    {
        JobResult r;
        r.outcome = Outcome::Done;
        r.bytes = bytes;
        r.verified = verified;
        return r;
    }
    static JobResult failed(const QString& error, int failureCode = 1)
    {
        JobResult r;
        r.error = error;
        r.failureCode = failureCode;
        return r;
    }
    static JobResult declined(const QString& why)
    {
        JobResult r;
        r.outcome = Outcome::Declined;
        r.error = why;
        return r;
    }
    static JobResult stopped(const QString& why)
    {
        JobResult r;
        r.outcome = Outcome::Stopped;
        r.error = why;
        return r;
    }
};

// How the device comes back after a successful entry whose success action is "restart".
struct RestartPlan {
    // Through its shell (0x13, the prompt, "reset"), then the restart wait; otherwise the device
    // restarts by itself after the transfer and only the wait runs.
    bool throughShell = true;
    int maxWait = 5000;
    int initialWait = 1000;
    int lastWait = 100;
    // The caption of the boxes that tell how the entry ended.
    QString caption = QStringLiteral("Success");
};

// The transfer of one entry by one method, with the steps every method has: prepare the image (file
// and image checks, before any contact with the device), then start, which enters the loader, writes
// the image (reporting into progress()), verifies it where the loader allows it and ends the job
// through finish(), once. The device's restart after success is the run's (restartPlan()), so that
// every method's success action is applied in one place.
//
// The run owns the job for its entry and deletes it after the end: a report that arrives from an
// ended job's engine changes nothing. A job may end inside start() or later from the event loop.
class TransferJob : public QObject {
    Q_OBJECT
public:
    explicit TransferJob(QObject* parent = nullptr) : QObject(parent) {}

    // Checks the file and the image before the device is touched; throws EQvtError with the reason.
    virtual void prepare() {}
    // Hand-over, write, verify. `startKind` is TStartKind (normal, resume, unattended). May throw
    // EQvtError (or any std::exception): the entry then fails with its text.
    virtual void start(int startKind) = 0;
    // The user stops the run: the job ends (Stopped) as soon as its device is in a safe state.
    virtual void abort() { finish(JobResult::stopped(QStringLiteral("The download was aborted"))); }
    // How a "restart" success action brings the device back.
    virtual RestartPlan restartPlan() const { return {}; }

    // Where the job reports its phases and bytes (never null).
    void setProgress(TransferProgress* progress) { m_progress = progress ? progress : &TransferProgress::none(); }
    TransferProgress& progress() const { return *m_progress; }

    bool hasEnded() const { return m_ended; }
    const JobResult& result() const { return m_result; }

signals:
    // The one end of the job.
    void ended(const JobResult& result);

protected:
    // The entry stops when `window` closes (its `closed` signal). A download under way reports its
    // end first: the closing is taken up only after what is already queued, so a finished download
    // that closes its window still counts as finished.
    template <class Window>
    void stopWhenClosed(Window* window, const QString& text)
    {
        connect(window, &Window::closed, this, [this, text] {
            QTimer::singleShot(0, this, [this, text] { finish(JobResult::stopped(text)); });
        });
    }

    // Ends the job with `result`; every later call is ignored.
    void finish(const JobResult& result)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_result = result;
        emit ended(m_result);
    }

private:
    TransferProgress* m_progress = &TransferProgress::none();
    bool m_ended = false;
    JobResult m_result;
};
