#include "core/DataDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

// The program's own folder. `--help` is answered before the application object exists, so the
// folder comes from the kernel's link to the running program when there is none yet.
QString programDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return self.exists() ? QFileInfo(self.symLinkTarget()).absolutePath() : QDir::currentPath();
}

} // namespace

QString qvtDataDir()
{
    const QString programDir = programDirectory();
    if (QFileInfo(programDir + QStringLiteral("/lang")).isDir())
        return programDir;
    const QString installed = QDir::cleanPath(programDir + QStringLiteral("/../share/qvt"));
    if (QFileInfo(installed + QStringLiteral("/lang")).isDir())
        return installed;
    return programDir;
}
