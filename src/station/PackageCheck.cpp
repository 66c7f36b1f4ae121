/*
 * Decides whether a package may go onto the device at a port, without sending the device more than
 * the identity query. checkPackage() works in two halves: it first unpacks the archive into a
 * temporary folder and checks manifest and file hashes, then asks the device and compares the
 * answer with the manifest. A failure in the first half returns early, so the port is opened only
 * for a package that could be read. The filled PackageCheckResult then yields the text, the JSON
 * and the process exit code.
 */
#include "station/PackageCheck.h"

#include "package/PackageManifest.h"
#include "package/TEvalPackage.h"
#include "package/ZipExtract.h"
#include "platform/PrivateTemp.h"
#include "platform/QvtError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

QString PackageCheckResult::verdictName(Verdict v)
{
    switch (v) {
    case Verdict::Fits:
        return QStringLiteral("fits");
    case Verdict::DoesNotFit:
        return QStringLiteral("does-not-fit");
    case Verdict::NoAnswer:
        return QStringLiteral("no-answer");
    case Verdict::NoPort:
        return QStringLiteral("no-port");
    case Verdict::Unreadable:
        break;
    }
    return QStringLiteral("unreadable");
}

int PackageCheckResult::exitCode() const
{
    switch (verdict) {
    case Verdict::Fits:
        return 0;
    case Verdict::DoesNotFit:
        return 5;
    case Verdict::NoAnswer:
        return 4;
    case Verdict::NoPort:
        return 2;
    case Verdict::Unreadable:
        break;
    }
    return 1;
}

QJsonObject PackageCheckResult::toJson() const
{
    QJsonObject o;
    o[QStringLiteral("verdict")] = verdictName(verdict);
    o[QStringLiteral("reason")] = reason;
    o[QStringLiteral("packageDeviceType")] = deviceType;
    o[QStringLiteral("bootmode")] = bootmodeAllowed;
    o[QStringLiteral("match")] = match;
    // A package that failed before the device was asked still writes this object; it then holds
    // the defaults, with "answered" set to "nothing". Read it together with the verdict.
    o[QStringLiteral("device")] = device.toJson();
    o[QStringLiteral("entries")] = QJsonArray::fromStringList(entries);
    o[QStringLiteral("exitCode")] = exitCode();
    return o;
}

QString PackageCheckResult::text() const
{
    QString t;
    switch (verdict) {
    case Verdict::Fits:
        t = QStringLiteral("the package fits the device (%1)").arg(match);
        break;
    case Verdict::DoesNotFit:
    case Verdict::NoAnswer:
        t = QStringLiteral("the package does not fit the device: ") + reason;
        break;
    case Verdict::NoPort:
    case Verdict::Unreadable:
        // Here `reason` is already the whole message: for NoPort it was taken from device.text(),
        // so adding the device line below would say it twice.
        return reason;
    }
    t += QStringLiteral("\ndevice: ") + device.text();
    if (verdict == Verdict::Fits) {
        t += QStringLiteral("\nentries that would run, in this order:");
        for (qsizetype i = 0; i < entries.size(); ++i)
            t += QStringLiteral("\n  %1. %2").arg(i + 1).arg(entries.at(i));
    }
    return t;
}

PackageCheckResult checkPackage(const QString& packagePath, const QString& port)
{
    // The verdict starts as Unreadable, so each early return before the device query needs to set
    // only `reason`.
    PackageCheckResult r;
    QString base;
    try {
        base = privateTempDir();
    } catch (const EQvtError& e) {
        r.reason = e.text();
        return r;
    }
    // QTemporaryDir deletes the unpacked files when the function returns, on whichever path. The
    // result must therefore carry copies and no paths into the folder.
    QTemporaryDir folder(base + QStringLiteral("/check-XXXXXX"));
    if (!folder.isValid()) {
        r.reason = QStringLiteral("no temporary folder for the package");
        return r;
    }
    if (!QFile::exists(packagePath)) {
        r.reason = QStringLiteral("the package %1 does not exist").arg(packagePath);
        return r;
    }
    const ZipExtractResult unpacked = extractZipArchive(packagePath, folder.path());
    if (unpacked.status != ZipExtractResult::Extracted) {
        r.reason = QStringLiteral("the package cannot be read: ") + unpacked.error;
        return r;
    }
    QFile manifestFile(QDir(folder.path()).filePath(QStringLiteral("manifest.json")));
    if (!manifestFile.open(QIODevice::ReadOnly)) {
        r.reason = QStringLiteral("the package has no manifest.json");
        return r;
    }
    const PackageManifest manifest = readPackageManifest(manifestFile.readAll());
    if (!manifest.ok()) {
        r.reason = QStringLiteral("the manifest cannot be used: ") + manifest.error;
        return r;
    }
    // An empty string means the hashes agree; otherwise the text says what differs. This comes
    // before any manifest field is copied into the result, so a package that fails here reports no
    // device type and no entries.
    const QString tampered = checkPackageFileHashes(manifest, folder.path());
    if (!tampered.isEmpty()) {
        r.reason = QStringLiteral("the package's files do not fit its manifest: ") + tampered;
        return r;
    }
    r.deviceType = manifest.deviceType;
    r.bootmodeAllowed = manifest.bootmodeAllowed;
    for (const ManifestEntry& e : manifest.entries)
        r.entries << QStringLiteral("%1 (%2, on success %3, on error %4%5)")
                         .arg(e.fileName, fileMethodText(e.filemethod), doMethodText(e.onSuccess), doMethodText(e.onError),
                              e.revisionId.isEmpty() ? QString() : QStringLiteral(", revision ") + e.revisionId);

    // The entries are listed before this point and stay in the result even when the device turns
    // out not to fit; text() shows them for Fits alone, toJson() for every verdict.
    r.device = DeviceQuery::identify(port);
    if (r.device.answer == DeviceIdentity::Answer::NoPort) {
        r.verdict = PackageCheckResult::Verdict::NoPort;
        r.reason = r.device.text();
        return r;
    }
    const QString answer = QString::fromLatin1(r.device.raw);
    if (r.device.answer == DeviceIdentity::Answer::Firmware) {
        const bool typeFits = TEvalPackage::forThisDevice(answer, manifest.deviceType);
        // A manifest that names no hardware revision fits any, and the device's answer is then not
        // looked at for one.
        const bool revFits = manifest.hardwarerev.isUndefined() || TEvalPackage::hardwareRevisionFits(answer, manifest.hardwarerev);
        r.match = typeFits && revFits ? QStringLiteral("match") : QStringLiteral("no-match");
        if (!typeFits)
            r.reason = QStringLiteral("the package is for %1, the device is %2").arg(manifest.deviceType, r.device.deviceType);
        else if (!revFits)
            r.reason = QStringLiteral("the device's hardware revision %1 is not one the package names")
                           .arg(r.device.revision.isEmpty() ? QStringLiteral("(none reported)") : r.device.revision);
    } else {
        // A loader's bytes and plain silence are treated alike. The reason set here is provisional
        // and is replaced below when the package allows boot mode.
        r.match = QStringLiteral("bootmode");
        r.reason = QStringLiteral("the device did not answer the query and the package does not allow boot mode");
    }
    // Boot mode overrides a mismatch too: a package for another type with bootmodeAllowed ends as
    // Fits, while `match` stays "no-match" and `reason` names boot mode instead of the type.
    if (r.match == QLatin1String("match") || manifest.bootmodeAllowed) {
        r.verdict = PackageCheckResult::Verdict::Fits;
        if (r.match != QLatin1String("match"))
            r.reason = QStringLiteral("the package allows boot mode");
    } else {
        // Without boot mode, "bootmode" means no firmware answer (exit code 4) and "no-match"
        // means a firmware that answered with the wrong type or revision (exit code 5).
        r.verdict = r.match == QLatin1String("bootmode") ? PackageCheckResult::Verdict::NoAnswer : PackageCheckResult::Verdict::DoesNotFit;
    }
    return r;
}
