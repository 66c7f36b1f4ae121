#pragma once

#include "package/PackageManifest.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

// One file to put into a package, as `--entry METHOD:FILE[:options]` names it.
struct PackEntrySpec {
    QString method;         // as written into the manifest: "TPS", "LPC", "LPC_DFU", "CI", "legacy"
    QString sourcePath;     // the file on disk; stored in the package under its own name
    QString onSuccess;      // action word or empty
    QString onError;
    QString successMessage; // translation key or empty
    QString errorMessage;
    QString revisionId;
};

struct PackCreateSpec {
    QString outputPath;
    QString deviceType;
    QStringList hardwareRevisions;
    bool bootmode = false;
    QVector<PackEntrySpec> entries;
};

// Reads "METHOD:FILE[:onSuccess=…,onError=…,msg=…,errmsg=…,rev=…]". Empty on success, else why not.
QString parseEntrySpec(const QString& text, PackEntrySpec* out);

// The manifest text for `spec` with the sha256 of every file. Empty with `error` set when a file
// cannot be read or two entries would share a name in the package.
QByteArray buildManifest(const PackCreateSpec& spec, QString* error);

// Writes the package: manifest.json and each file under its own name. The package is checked with
// the program's reader before it is written, and once more after. Empty on success, else why not.
QString createPackage(const PackCreateSpec& spec);

// A package unpacked as the program unpacks it, into a private temporary folder.
struct OpenedPackage {
    std::unique_ptr<QTemporaryDir> folder;
    PackageManifest manifest;
    QString error; // why the package cannot be used; empty when it is fine
    bool manifestRead = false;
};

// Unpacks and reads the package; with `checkFiles` also checks that every entry names a file inside
// the package that is there and, where the manifest gives one, matches its sha256.
OpenedPackage openPackage(const QString& path, bool checkFiles);

// The description that `inspect` prints.
QString describePackage(const QString& path, const OpenedPackage& package);
