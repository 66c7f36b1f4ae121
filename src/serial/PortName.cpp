/*
 * Shortens a port setting for display by working on its text; the file system is asked only where
 * a persistent udev link has to be resolved.
 */
#include "serial/PortName.h"

#include "platform/RegistryStore.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString nameOfPath(const QString& path)
{
    // Cleaned first, so that /dev/../tmp/sim is judged as /tmp/sim and gives sim.
    const QString clean = QDir::cleanPath(path);
    static const QString dev = QStringLiteral("/dev/");
    if (clean.startsWith(dev) && clean.size() > dev.size())
        return clean.mid(dev.size());
    return QFileInfo(clean).fileName();
}

} // namespace

QString shortPortName(const QString& port)
{
    const QString p = port.trimmed();
    if (!p.contains(QLatin1Char('/')))
        return p;
    const QFileInfo info(p);
    const QString folder = info.dir().dirName();
    if (folder == QLatin1String("by-id") || folder == QLatin1String("by-path")) {
        // udev's names are long and say which adapter it is; the kernel's name is what fits.
        const QString target = info.canonicalFilePath();
        // canonicalFilePath() is empty for a dangling link. A resolved target keeps its subfolder
        // below /dev.
        return target.isEmpty() ? info.fileName() : nameOfPath(target);
    }
    return nameOfPath(p);
}

QString portsRegistryKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Ports"); }

bool isOfflineSelection(const QString& selection)
{
    return selection.trimmed().compare(QLatin1String("offline"), Qt::CaseInsensitive) == 0;
}
