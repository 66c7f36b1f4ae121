/*
 * Turns a record into its external forms, a list of texts or a JSON object. Both take names from
 * columnNames() and values from fields(), which are paired by position alone.
 */
#include "results/ResultRecord.h"

#include <QUuid>

QStringList ResultRecord::columnNames()
{
    // A new column must go into the same place here and in fields(), or every later value lands
    // under the wrong name.
    return {QStringLiteral("time"),        QStringLiteral("station"),         QStringLiteral("port"),
            QStringLiteral("run_file"),    QStringLiteral("file"),            QStringLiteral("sha256"),
            QStringLiteral("device_type"), QStringLiteral("device_revision"), QStringLiteral("method"),
            QStringLiteral("timing_profile"), QStringLiteral("outcome"),      QStringLiteral("bytes"),
            QStringLiteral("duration_ms"), QStringLiteral("verified"),        QStringLiteral("error"),
            QStringLiteral("qvt_version"), QStringLiteral("run_id"),          QStringLiteral("record_id")};
}

QStringList ResultRecord::fields() const
{
    return {time.toUTC().toString(Qt::ISODateWithMs),
            station,
            port,
            runFile,
            file,
            sha256,
            deviceType,
            deviceRevision,
            method,
            timingProfile,
            outcome,
            QString::number(bytes),
            QString::number(durationMs),
            verified ? QStringLiteral("true") : QStringLiteral("false"),
            error,
            qvtVersion,
            runId,
            recordId};
}

QJsonObject ResultRecord::toJson() const
{
    QJsonObject o;
    const QStringList names = columnNames();
    const QStringList values = fields();
    // Relies on both lists having the same length; fields() is read at the indexes of names.
    for (qsizetype i = 0; i < names.size(); ++i)
        o[names.at(i)] = values.at(i);
    // These three were just stored as texts; the same keys are overwritten so that JSON holds real
    // numbers and a real boolean.
    o[QStringLiteral("bytes")] = bytes;
    o[QStringLiteral("duration_ms")] = durationMs;
    o[QStringLiteral("verified")] = verified;
    return o;
}

QString ResultRecord::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
