#pragma once

#include "core/TransferJob.h"
#include "methods/lpc/LpcStart.h"

#include <QPointer>

#include <functional>

class TEvalPackage;

// The LPC download of a package's LPC entries (or a single ".abin"/".ahex" file) as a job of the
// download run. The session reports to this job; a report of another session (one started before,
// or by hand from the window) is told apart by its run number and changes nothing. The progress
// messages become the job's progress (connect, synchronise, program) and are passed on to
// `display` (the main window shows the progress window with them).
class LpcJob : public TransferJob {
    Q_OBJECT
public:
    // `ctx.mainWindow` is replaced by the job itself. `package` must live until the job has ended.
    LpcJob(TEvalPackage* package, const QString& caption, const LpcStartContext& ctx, QObject* display = nullptr,
           QObject* parent = nullptr);
    ~LpcJob() override;

    void start(int startKind) override;
    void abort() override;
    // The LPC part restarts by itself after "T": only the restart wait runs.
    RestartPlan restartPlan() const override;

    // Called when the session has handed the port back (before the job ends).
    std::function<void()> portBack;

protected:
    bool event(QEvent* e) override;

private:
    void onProgress(int msg);

    TEvalPackage* m_package;
    QString m_caption;
    LpcStartContext m_ctx;
    // The window may go before the run that keeps this job (at the program's end).
    QPointer<TARMDownload> m_window;
    QPointer<QObject> m_display;
    int m_runNumber = -1;
};
