#pragma once

#include "core/TransferJob.h"

#include <QPointer>
#include <QString>

class SerialLine;
class TpsUpdateEngine;

// The TPS update of one file as a job of the download run: the engine's reports (to this job as its
// caller) become the job's one end, and its progress messages the job's progress (connect, baud
// rate, transfer). The progress messages and log lines are passed on to `display` as they come (the
// main window shows the progress window and the log with them).
class TpsJob : public TransferJob {
    Q_OBJECT
public:
    TpsJob(TpsUpdateEngine* engine, SerialLine* line, const QString& fileName, QObject* display = nullptr,
           QObject* parent = nullptr);
    ~TpsJob() override;

    // Production or test-adapter mode (the rate comes from the setting).
    bool kestrovaVersion = false;
    bool usedForTest = false;

    void prepare() override;
    void start(int startKind) override;
    void abort() override;

protected:
    bool event(QEvent* e) override;

private:
    void onProgress(int msg);
    QString translate(const QString& key) const;

    QPointer<TpsUpdateEngine> m_engine;  // may go before the run that keeps this job
    SerialLine* m_line;
    QString m_file;
    QPointer<QObject> m_display;
    bool m_transferReported = false;
};
