/*
 * Links the run report to the results store. attach completes the setup with defaults and installs
 * a sink on the report; each call of that sink builds one ResultRecord from the run and the entry
 * and hands it to the recorder.
 */
#include "app/RunRecording.h"

#include "app/RunReport.h"
#include "QvtVersion.h"
#include "platform/RegistryStore.h"
#include "results/ResultRecorder.h"

#include <QDateTime>
#include <QSysInfo>

#include <memory>

namespace RunRecording {

QString resultsDbSetting()
{
    return RegistryStore::shared().readString(QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Results"),
                                              QStringLiteral("Database"));
}

QString defaultStationName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("station") : host;
}

// The setup is taken by value: the defaults go into this copy, and the sink keeps its own for
// later records.
void attach(RunReport& report, Setup setup)
{
    if (setup.stationName.isEmpty())
        setup.stationName = defaultStationName();
    if (setup.resultsDb.isEmpty())
        setup.resultsDb = resultsDbSetting();
    // The store is opened at the first record: a run that ends without one never touches it.
    auto recorder = std::make_shared<ResultRecorder>(setup.resultsDb);
    // std::function needs a copyable callable, hence the shared pointer; the recorder lives as
    // long as a copy of the sink does.
    report.setEntrySink([recorder, setup](const RunReport& run, const RunReport::Entry& entry) {
        ResultRecord r;
        // New for each record, whereas runId stays the same for entries of one run and ties them
        // together.
        r.recordId = ResultRecord::newId();
        r.runId = run.runId();
        r.time = QDateTime::currentDateTimeUtc();
        r.station = setup.stationName;
        r.port = setup.port ? setup.port() : QString();
        r.runFile = run.runFile();
        r.file = entry.file;
        r.sha256 = entry.sha256;
        r.deviceType = run.deviceType();
        r.deviceRevision = run.deviceRevision();
        r.method = entry.method;
        r.timingProfile = run.timingProfile;
        r.outcome = RunReport::entryOutcomeName(entry.outcome);
        r.bytes = entry.bytes;
        r.durationMs = entry.durationMs;
        r.verified = entry.verified;
        r.error = entry.error;
        r.qvtVersion = QStringLiteral(QVT_PRODUCT_VERSION);
        // An empty answer means there is nothing to tell.
        const QString line = recorder->record(r);
        if (!line.isEmpty() && setup.tell)
            setup.tell(line);
    });
}

} // namespace RunRecording
