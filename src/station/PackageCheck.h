#pragma once

#include "station/DeviceQuery.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Whether a package fits the device on a port, decided as a download decides it, and which of its
// entries would run; nothing is written to the device.
struct PackageCheckResult {
    enum class Verdict { Fits, DoesNotFit, NoAnswer, Unreadable, NoPort };
    Verdict verdict = Verdict::Unreadable;
    QString reason;          // why it does not fit, or why the package could not be read
    QString deviceType;      // of the package
    bool bootmodeAllowed = false;
    QString match;           // "match", "bootmode" or "no-match" (as the download reports it)
    DeviceIdentity device;
    QStringList entries;     // "file (method, on success ..., on error ...)"

    static QString verdictName(Verdict v);
    QJsonObject toJson() const;
    QString text() const;
    // 0 fits, 5 does not fit, 4 no answer and no boot mode, 1 unreadable package, 2 no port.
    int exitCode() const;
};

PackageCheckResult checkPackage(const QString& packagePath, const QString& port);
