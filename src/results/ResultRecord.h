#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// One entry of one download run as it is kept: what was written into which device, where, how it
// ended. A run without entries (a package refused before any transfer) is kept as one record
// without a method, so that no device that came to the station goes unrecorded.
struct ResultRecord {
    QString recordId;       // unique over all stations (a UUID): a record sent twice is kept once
    QString runId;          // the same for every entry of one run
    QDateTime time;         // the end of the entry, UTC
    QString station;
    QString port;
    QString runFile;        // the file the run was started with (a package or a single file)
    QString file;           // the file this entry transferred
    QString sha256;         // of `file`, lower-case hex; empty when it could not be read
    QString deviceType;
    QString deviceRevision;
    QString method;
    QString timingProfile;
    QString outcome;        // "done", "failed", "declined" (nothing written) or "stopped" (cancelled)
    qint64 bytes = 0;
    qint64 durationMs = 0;
    bool verified = false;
    QString error;
    QString qvtVersion;

    bool ok() const { return outcome == QLatin1String("done"); }

    // The column names in the order of csvRow(), and the record as a CSV row / JSON object.
    static QStringList columnNames();
    QStringList fields() const;
    QJsonObject toJson() const;

    // A fresh record id.
    static QString newId();
};
