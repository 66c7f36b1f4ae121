/*
 * Turns a name from an archive or manifest into a path that stays below a given folder.
 * checkedEntryPath works on the text alone; packageFilePath builds on it and then inspects what is
 * on disk. Both return an empty text on refusal and write the reason through why, if given.
 */
#include "package/PackagePath.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <sys/stat.h>

QString checkedEntryPath(const QString& entryName, QString* why)
{
    auto refuse = [why](const QString& reason) {
        if (why)
            *why = reason;
        return QString();
    };
    QString name = entryName;
    // Separators are unified first so that the tests below see "\x" as absolute and "a\..\b" as
    // holding a ".." part.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty())
        return refuse(QStringLiteral("an entry has no name"));
    if (name.startsWith(QLatin1Char('/')))
        return refuse(QStringLiteral("entry \"%1\" has an absolute path").arg(entryName));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch())
        return refuse(QStringLiteral("entry \"%1\" names a drive").arg(entryName));
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Refused even where the path would come back inside, as in "a/../b"; "a//./b" passes and
        // becomes "a/b".
        if (part == QLatin1String(".."))
            return refuse(QStringLiteral("entry \"%1\" leads out of the folder").arg(entryName));
        if (part != QLatin1String("."))
            parts << part;
    }
    if (parts.isEmpty())
        return refuse(QStringLiteral("entry \"%1\" names no file").arg(entryName));
    return parts.join(QLatin1Char('/'));
}

QString packageFilePath(const QString& folder, const QString& fileName, QString* why)
{
    const QString rel = checkedEntryPath(fileName, why);
    if (rel.isEmpty())
        return {};
    // Walk the path one part at a time without following anything: a link planted in the folder
    // (the archive reader writes none) would otherwise lead the name out of the package.
    QString path = QDir::cleanPath(folder);
    for (const QString& part : rel.split(QLatin1Char('/'))) {
        path += QLatin1Char('/') + part;
        struct stat st {};
        // lstat reports on the link itself, where stat would follow it. Nothing can exist below a
        // missing part, so the walk ends there.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            break; // a missing file is the caller's to report
        if (S_ISLNK(st.st_mode)) {
            if (why)
                *why = QStringLiteral("entry \"%1\" leads through a symbolic link").arg(fileName);
            return {};
        }
    }
    return QDir(folder).filePath(rel);
}
