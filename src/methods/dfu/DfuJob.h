#pragma once

#include "core/TransferJob.h"
#include "package/PackageTypes.h"

#include <QPointer>

#include <functional>

class SerialLine;
class TDFUView;
class TDfuDownload;

// The USB DFU download of one file as a job of the download run: the download (TDfuDownload) runs
// from the event loop and its one end (ended()) becomes the job's. A warning page answered with
// "Stop" declines the entry; no DFU device and no answer to the serial hand-over is a communication
// failure.
class DfuJob : public TransferJob {
    Q_OBJECT
public:
    // `line` may be null (no hand-over); `view` may be null (nobody is asked).
    DfuJob(const TDownlaodFileInfo& entry, SerialLine* line, TDFUView* view, QObject* parent = nullptr);
    ~DfuJob() override;

    // The dfu-util to run (empty: the setting, else PATH).
    QString program;
    // Called when the serial hand-over is over and the main window may take its port back.
    std::function<void()> portBack;

    void start(int startKind) override;

protected:
    bool event(QEvent* e) override;

private:
    TDownlaodFileInfo m_entry;
    SerialLine* m_line;
    TDFUView* m_view;
    QPointer<TDfuDownload> m_download;
};
