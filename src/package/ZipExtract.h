#pragma once

#include "package/PackagePath.h"

#include <QString>
#include <QStringList>

class RegistryStore;

// Unpacks a ZIP archive into a folder, refusing archives that could write anywhere else.
//
// Every entry is checked before anything is written: names must be relative paths inside the
// folder (no leading "/", no drive letter, no ".." component; "\" counts as a separator), and
// entries must be plain files or directories (links, devices and pipes are refused). While an
// entry is written it may not grow beyond the size its header states: an archive that claims a
// small entry and inflates to a large one is refused. A refused archive leaves the folder empty.
//
// Before the first byte is written the archive must also keep its limits (UnpackLimits): the sizes
// its entries state, summed, and the number of its entries, and there must be room for them on the
// folder's file system with a margin to spare. A refusal names the limit and the archive.
struct ZipExtractResult {
    enum Status { Extracted, NotAnArchive, Refused };
    Status status = NotAnArchive;
    QString error;     // why the archive was refused or could not be read
    QStringList files; // relative paths of the files written
};

// What an archive may state before it is unpacked. The defaults lie far above any device image;
// the integer values "MaxMiB", "MaxEntries" and "SpareMiB" under the settings key
// "SOFTWARE\Kestrova\Quorvane\Unpack" change them (a missing value, or a limit of 0, keeps the
// default; "SpareMiB" may be 0).
struct UnpackLimits {
    quint64 maxBytes = quint64(512) << 20;   // sum of the entries' stated sizes
    quint64 maxEntries = 1000;               // entries, folders included
    quint64 spareBytes = quint64(64) << 20;  // left free on the folder's file system afterwards

    static UnpackLimits fromSettings(const RegistryStore& settings);
    // The program's own settings (RegistryStore::shared()).
    static UnpackLimits fromSettings();
};

// Unpacks with the limits of the program's settings; qvt and qvt-pack both come here.
ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir);
ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir, const UnpackLimits& limits);
