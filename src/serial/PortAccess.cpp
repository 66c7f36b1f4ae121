#include "serial/PortAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PortAccess {

namespace {

QString userName(uid_t uid)
{
    if (const passwd* pw = ::getpwuid(uid))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid)
{
    if (const group* gr = ::getgrgid(gid))
        return QString::fromLocal8Bit(gr->gr_name);
    return QString::number(gid);
}

bool processAlive(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // EPERM: it exists, it is only somebody else's.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

} // namespace

PortPermission permissionOf(const QString& device)
{
    PortPermission p;
    p.device = device;
    if (device.isEmpty())
        return p;
    const QByteArray path = QFile::encodeName(device);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        // A folder on the way that this user may not enter refuses the port as well.
        p.allowed = errno != EACCES;
        return p;
    }
    p.owner = userName(st.st_uid);
    p.group = groupName(st.st_gid);
    p.mode = st.st_mode & 07777;
    p.groupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // The rights of this process as the open uses them: effective user, all its groups.
    if (::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) != 0)
        p.allowed = !(errno == EACCES || errno == EPERM || errno == EROFS);
    return p;
}

QStringList lockFileCandidates(const QString& device)
{
    if (device.isEmpty())
        return {};
    const QString clean = QDir::cleanPath(device);
    // A path outside /dev is named whole.
    QString below = clean.startsWith(QLatin1String("/dev/")) ? clean.mid(5) : clean;
    below.replace(QLatin1Char('/'), QLatin1Char('_'));
    QStringList names{below};
    if (const QString base = QFileInfo(clean).fileName(); !names.contains(base))
        names << base;
    QStringList files;
    for (const char* dir : {"/run/lock", "/var/lock"})
        for (const QString& n : std::as_const(names))
            files << QString::fromLatin1(dir) + QStringLiteral("/LCK..") + n;
    return files;
}

PortLockHolder parseLockFile(const QByteArray& content)
{
    PortLockHolder h;
    const QList<QByteArray> lines = content.left(4096).split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return h;
    h.pid = pid;
    h.program = QString::fromLocal8Bit(lines.value(1).trimmed());
    // A name of a program, not whatever else a writer put there.
    if (h.program.size() > 64 || h.program.contains(QLatin1Char('\0')))
        h.program.clear();
    return h;
}

PortLockHolder lockHolder(const QString& device)
{
    for (const QString& file : lockFileCandidates(device)) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        PortLockHolder h = parseLockFile(f.read(4096));
        if (!h.known() || h.pid == qint64(::getpid()) || !processAlive(h.pid))
            continue;
        // The running process's own name says more than what a lock file claims.
        const QString running = programOf(h.pid);
        if (!running.isEmpty())
            h.program = running;
        return h;
    }
    return {};
}

QString holderText(const PortLockHolder& holder)
{
    if (!holder.known())
        return {};
    if (holder.program.isEmpty())
        return QStringLiteral("process %1").arg(holder.pid);
    return QStringLiteral("%1 (process %2)").arg(holder.program).arg(holder.pid);
}

QString notAllowedText(const QString& portLabel, const PortPermission& p)
{
    QString port = portLabel.isEmpty() ? p.device : portLabel;
    if (!p.device.isEmpty() && port != p.device)
        port += QStringLiteral(" (%1)").arg(p.device);
    QString t = QStringLiteral("Port %1 may not be opened: permission denied for this user. ").arg(port);
    const QString join = QStringLiteral("add your user to the group dialout: `sudo usermod -aG dialout $USER`, then log in again.");
    if (p.group.isEmpty()) {
        // Its rights are hidden from this user (a folder on the way is closed to it).
        t += QStringLiteral("Serial ports belong to the group dialout; ") + join;
    } else if (p.groupMayOpen) {
        t += QStringLiteral("The port belongs to the group %1; ").arg(p.group);
        if (p.group == QLatin1String("dialout"))
            t += join;
        else
            t += QStringLiteral("add your user to the group %1: `sudo usermod -aG %1 $USER`, then log in again.").arg(p.group);
    } else {
        // Joining the port's group would not help: only its owner may open it.
        t += QStringLiteral("Only its owner %1 may open it (group %2, mode %3). Serial ports belong to the group dialout: "
                            "have the administrator give this port to that group, then ")
                 .arg(p.owner, p.group, QStringLiteral("0%1").arg(p.mode, 3, 8, QLatin1Char('0')))
             + join;
    }
    t += QStringLiteral(" The device's USB loader needs no group: the udev rule 70-qvt-dfu.rules installed with qvt "
                        "gives the user at the seat access to it.");
    return t;
}

} // namespace PortAccess
