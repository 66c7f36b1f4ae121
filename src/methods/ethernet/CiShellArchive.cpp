/*
 * Prepares a zip archive as a flat list of files to be sent, and removes them afterwards.
 * unpackLoadFile() empties the folder, extracts into it, checks the entry names and lists what
 * lies at the top. When extraction, a name or the listing fails, it empties the folder again and
 * returns ok false with a reason.
 */
#include "methods/ethernet/CiShellArchive.h"

#include "methods/ethernet/CiShellMatcher.h"
#include "package/ZipExtract.h"
#include "platform/PrivateTemp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const QString kNothingToLoad = QStringLiteral("Error in zip-file, nothing to load");

// A name as it may be shown: control characters written as \r, \n or \xHH.
QString printable(const QString& name)
{
    QString out;
    for (QChar c : name) {
        if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
} // namespace

CiShellFiles unpackLoadFile(const QString& archive, const QString& folder)
{
    CiShellFiles r;
    if (!QDir().mkpath(folder)) {
        r.error = QStringLiteral("Cannot create folder ") + folder;
        return r;
    }
    // Restricts the folder to its owner before any file is unpacked into it.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!emptyFolderNoFollow(folder)) {
        r.error = QStringLiteral("Cannot empty folder ") + folder;
        return r;
    }
    const ZipExtractResult z = extractZipArchive(archive, folder);
    if (z.status != ZipExtractResult::Extracted) {
        // A failed extraction may have left some files behind.
        emptyFolderNoFollow(folder);
        r.error = kNothingToLoad + QStringLiteral(" (") + z.error + QLatin1Char(')');
        return r;
    }
    // Every entry is checked, also those in folders, which are not sent: a name the shell cannot
    // take stops the download before anything reaches the device.
    for (const QString& path : z.files) {
        // Takes the part after the last slash: "a/b.bin" is checked as "b.bin", while the message
        // names the whole path.
        const QString name = path.section(QLatin1Char('/'), -1);
        QString why;
        if (!CiShellMatcher::safeFileName(name, &why)) {
            emptyFolderNoFollow(folder);
            r.error = QStringLiteral("Refused file name in zip-file: \"%1\" (%2)").arg(printable(path), why);
            return r;
        }
    }
    const QDir dir(folder);
    r.files = dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    // Also the case when the archive's files all lie in subfolders.
    if (r.files.isEmpty()) {
        emptyFolderNoFollow(folder);
        r.error = kNothingToLoad;
        return r;
    }
    r.ok = true;
    return r;
}

void deleteLoadFiles(const QString& folder, const QStringList& files)
{
    // An empty path would make QDir mean the current directory.
    if (folder.isEmpty())
        return;
    const QDir dir(folder);
    for (const QString& f : files) {
        // The list holds plain names; one with a slash could point outside the folder.
        if (f.contains(QLatin1Char('/')))
            continue;
        QFile::remove(dir.filePath(f));
    }
    removeTreeNoFollow(folder);
}
