#include "core/DataDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString qvtDataDir()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    if (QFileInfo(programDir + QStringLiteral("/lang")).isDir())
        return programDir;
    const QString installed = QDir::cleanPath(programDir + QStringLiteral("/../share/qvt"));
    if (QFileInfo(installed + QStringLiteral("/lang")).isDir())
        return installed;
    return programDir;
}
