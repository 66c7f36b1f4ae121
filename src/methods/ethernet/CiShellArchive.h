#pragma once

#include <QString>
#include <QStringList>

// The files of an Ethernet load file (".zip" / ".ldz"), unpacked for the device to fetch.
struct CiShellFiles {
    bool ok = false;
    QString error;     // why nothing can be loaded (shown in braces)
    QStringList files; // the names of the files directly in the folder, in name order
};

// Unpacks `archive` into `folder` for one download: the folder is created when missing and emptied
// first (so a second download never also sends the files of the previous archive), the archive is
// unpacked with the checks of extractZipArchive, and the files directly in the folder become the
// list. The names go into the device's shell commands, so a name with a blank, a quote, a control
// character (CR, LF, ...) or a separator is refused, naming the entry; so are an archive that
// cannot be read or holds nothing ("Error in zip-file, nothing to load").
CiShellFiles unpackLoadFile(const QString& archive, const QString& folder);

// The folder's files of the list, then the folder itself, are deleted; links are removed, never
// followed.
void deleteLoadFiles(const QString& folder, const QStringList& files);
