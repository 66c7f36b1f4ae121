/*
 * Changes the rights of a device file in the constructor and puts them back in the destructor.
 * m_changed says that there is something to restore; m_switch says that the process is root, so
 * the refusal works only for code that changes user. Without m_switch, childModifier(), handOver()
 * and AsPortlessUser have no effect. A step that fails leaves its reason in m_whyNot.
 */
#include "RefusedPort.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

RefusedPort::RefusedPort(const QString& device) : m_device(device)
{
    const QByteArray path = QFile::encodeName(device);
    struct stat st {};
    if (device.isEmpty() || ::stat(path.constData(), &st) != 0) {
        m_whyNot = QStringLiteral("no port to refuse (%1)").arg(device);
        return;
    }
    m_oldOwner = st.st_uid;
    m_oldGroup = st.st_gid;
    // Keeps the permission bits and drops the file type: 0020660 of a character device becomes
    // 0660.
    m_oldMode = st.st_mode & 07777;
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (!pw || pw->pw_uid == 0) {
            m_whyNot = QStringLiteral("running as root, and there is no unprivileged user \"nobody\" to run as");
            return;
        }
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        const struct group* dialout = ::getgrnam("dialout");
        const gid_t g = dialout ? dialout->gr_gid : st.st_gid;
        if (::chown(path.constData(), 0, g) != 0 || ::chmod(path.constData(), 0660) != 0) {
            m_whyNot = QStringLiteral("the port's rights cannot be set: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_changed = true;
        m_switch = true;
        return;
    }
    if (::chmod(path.constData(), 0) != 0) {
        m_whyNot = QStringLiteral("the port cannot be made unreadable: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // Set before the check below, so the mode is restored even when the port turns out not to be
    // refused.
    m_changed = true;
    // Some systems let this user open it all the same (capabilities): nothing to test then.
    if (::access(path.constData(), R_OK) == 0) {
        m_whyNot = QStringLiteral("this user opens the port whatever its rights say");
        return;
    }
}

RefusedPort::~RefusedPort()
{
    if (!m_changed)
        return;
    const QByteArray path = QFile::encodeName(m_device);
    if (m_switch && ::chown(path.constData(), m_oldOwner, m_oldGroup) != 0)
        return;
    (void)::chmod(path.constData(), m_oldMode);
}

// Asks the file each time. A group without a name gives its number, a missing file an empty
// string.
QString RefusedPort::group() const
{
    struct stat st {};
    if (::stat(QFile::encodeName(m_device).constData(), &st) != 0)
        return {};
    if (const struct group* g = ::getgrgid(st.st_gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(st.st_gid);
}

std::function<void()> RefusedPort::childModifier() const
{
    if (!m_switch)
        return [] {};
    // The lambda copies the ids and so does not depend on this object. The groups go first,
    // because after setuid() the child may no longer change them; on a failure it exits instead of
    // running the program as root.
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    // Runs in the child between fork and exec: system calls only.
    return [uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
    };
}

void RefusedPort::handOver(const QString& path) const
{
    if (m_switch)
        (void)::chown(QFile::encodeName(path).constData(), m_uid, m_gid);
}

RefusedPort::AsPortlessUser::AsPortlessUser(const RefusedPort& port)
{
    if (!port.m_switch)
        return;
    // The first call only asks for the number of groups, the second fetches them for the way back.
    const int n = ::getgroups(0, nullptr);
    m_groups.resize(size_t(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, m_groups.data()) != n)
        m_groups.clear();
    if (::setgroups(0, nullptr) != 0 || ::setegid(port.m_gid) != 0 || ::seteuid(port.m_uid) != 0) {
        // Back to root at once: a half switched process tests nothing.
        (void)::seteuid(0);
        (void)::setegid(0);
        (void)::setgroups(m_groups.size(), m_groups.data());
        // m_active stays false, so the destructor does not restore a second time.
        m_ok = false;
        return;
    }
    m_active = true;
}

// The reverse order of the constructor: the effective user must be root again before the groups
// can be set.
RefusedPort::AsPortlessUser::~AsPortlessUser()
{
    if (!m_active)
        return;
    (void)::seteuid(0);
    (void)::setegid(0);
    (void)::setgroups(m_groups.size(), m_groups.data());
}
