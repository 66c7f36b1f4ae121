#pragma once

#include "package/PackagePath.h"

#include <QString>
#include <QStringList>

// Unpacks a ZIP archive into a folder, refusing archives that could write anywhere else.
//
// Every entry is checked before anything is written: names must be relative paths inside the
// folder (no leading "/", no drive letter, no ".." component; "\" counts as a separator), and
// entries must be plain files or directories (links, devices and pipes are refused). While an
// entry is written it may not grow beyond the size its header states: an archive that claims a
// small entry and inflates to a large one is refused. A refused archive leaves the folder empty.
struct ZipExtractResult {
    enum Status { Extracted, NotAnArchive, Refused };
    Status status = NotAnArchive;
    QString error;     // why the archive was refused or could not be read
    QStringList files; // relative paths of the files written
};

ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir);
