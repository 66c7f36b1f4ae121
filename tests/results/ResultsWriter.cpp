// A station that only writes records: `--count` records through the same recorder qvt uses, one
// every `--interval-ms`, into `--results-db` (default: the local store). Prints one line per
// record that did not go as planned, and at the end "sent N unsent M".
#include "results/ResultRecorder.h"

#include <QCoreApplication>
#include <QThread>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString db, station = QStringLiteral("writer"), file = QStringLiteral("fw.dfp");
    int count = 10, intervalMs = 0;
    const QStringList a = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < a.size(); i += 2) {
        if (a.at(i) == QLatin1String("--results-db"))
            db = a.at(i + 1);
        else if (a.at(i) == QLatin1String("--station"))
            station = a.at(i + 1);
        else if (a.at(i) == QLatin1String("--file"))
            file = a.at(i + 1);
        else if (a.at(i) == QLatin1String("--count"))
            count = a.at(i + 1).toInt();
        else if (a.at(i) == QLatin1String("--interval-ms"))
            intervalMs = a.at(i + 1).toInt();
    }
    QTextStream err(stderr);
    ResultRecorder recorder(db);
    int problems = 0;
    for (int i = 0; i < count; ++i) {
        ResultRecord r;
        r.recordId = ResultRecord::newId();
        r.runId = ResultRecord::newId();
        r.time = QDateTime::currentDateTimeUtc();
        r.station = station;
        r.port = QStringLiteral("/dev/ttyUSB0");
        r.runFile = file;
        r.file = file;
        r.sha256 = QStringLiteral("00");
        r.deviceType = QStringLiteral("ZV1A2B");
        r.method = QStringLiteral("TPS");
        r.timingProfile = QStringLiteral("standard");
        r.outcome = QStringLiteral("done");
        r.bytes = i;
        r.durationMs = 1000;
        r.qvtVersion = QStringLiteral("test");
        const QString line = recorder.record(r);
        if (!line.isEmpty()) {
            ++problems;
            err << line << "\n";
            err.flush();
        }
        if (intervalMs > 0)
            QThread::msleep(intervalMs);
    }
    const int waiting = recorder.sendUnsent();
    err << "problems " << problems << " unsent " << waiting << "\n";
    return 0;
}
