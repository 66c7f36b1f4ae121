#pragma once

#include "package/PackageTypes.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

// One entry of data.files as the manifest states it, before it is tied to a folder or translated.
struct ManifestEntry {
    QString revisionId;       // empty when absent
    QString fileName;         // relative to the package root; empty when absent
    bool hasFileName = false;
    TFileMethods filemethod = fmLegacy;
    TDoMethods onError = dmAbort;
    QString errorMessage;     // translation key; empty when absent
    bool hasErrorMessage = false;
    TDoMethods onSuccess = dmNop;
    QString successMessage;   // translation key; empty when absent
    bool hasSuccessMessage = false;
    // The SHA-256 of the file in lower-case hex (64 digits); empty when the manifest gives none.
    QString sha256;
};

// What a package's manifest says, read without touching a port, a file or a window.
struct PackageManifest {
    // Empty when the manifest can be used. Otherwise why not: a translation key
    // ("evaluate.invalid.json.in.package") or a text; nothing of the package may be transferred.
    QString error;
    bool invalidJson = false;  // the text is no JSON object at all
    QString deviceType;
    bool hasBootmode = false;
    bool bootmodeAllowed = false;
    QJsonValue hardwarerev = QJsonValue(QJsonValue::Undefined);
    QVector<ManifestEntry> entries;

    bool ok() const { return error.isEmpty(); }
};

// Reads manifest.json. The text is read as lines joined without their line breaks. Refused (error
// set) when it is no JSON object, lacks data.devicetype, has a data.bootmode that is no Boolean,
// lacks the list data.files, lists an entry no transfer method can take (an fmLegacy entry whose
// file name has no known ending, or names a package), or gives a sha256 that is not 64 hex digits.
PackageManifest readPackageManifest(const QByteArray& text);

// A JSON value read as text: strings, numbers and Booleans can be; objects, arrays and null cannot.
bool manifestText(const QJsonValue& v, QString* out);

// Checks every file name of the manifest (see packageFilePath) and every file whose entry gives a
// sha256 against the file below `folder`. Empty when all fit; otherwise which name is refused or
// which file is missing or differs.
QString checkPackageFileHashes(const PackageManifest& manifest, const QString& folder);

// The SHA-256 of a file in lower-case hex; empty when it cannot be read.
QString fileSha256(const QString& path);
