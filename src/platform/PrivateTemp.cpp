/*
 * Sets up a per-user temporary folder and empties or deletes directory trees without following
 * symbolic links. Both removal functions open the top directory themselves and hand the descriptor
 * to one recursive walk, which works relative to open directories instead of full paths. Removal
 * failures come back as false, while an unusable temporary folder throws.
 */
#include "platform/PrivateTemp.h"

#include "platform/QvtError.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Removes everything inside the directory open as `dirFd`. Entries are opened relative to their
// parent with O_NOFOLLOW, so a link swapped in during the walk is removed, not followed.
bool clearDirAt(int dirFd)
{
    // On success the stream takes over dirFd and closedir() releases it; on failure it must be
    // closed here. Callers therefore never close what they pass in.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        // Examines the entry itself, so a link to a directory is not S_ISDIR and goes to the plain
        // unlinkat() below.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !clearDirAt(sub)) {
                // One failure does not stop the walk: the remaining entries are still removed and
                // the result is false.
                ok = false;
                continue;
            }
            if (unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dirfd(dir), e->d_name, 0) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

} // namespace

QString privateTempDir()
{
    const QString path = QDir(QDir::tempPath()).filePath(QStringLiteral("qvt-%1").arg(::geteuid()));
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw EQvtError(QStringLiteral("Cannot create the temporary folder %1: %2").arg(path, errnoText(errno)));

    // Open it without following a link, then judge the directory actually opened.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw EQvtError(QStringLiteral("The temporary folder %1 is not a directory of this user: %2").arg(path, errnoText(errno)));
    struct stat st;
    const bool statOk = ::fstat(fd, &st) == 0;
    // Ownership is checked before the mode. An own folder with mode 0755 gives 0755 & 077 = 055,
    // so it is tightened to 0700 rather than refused.
    QString problem;
    if (!statOk)
        problem = errnoText(errno);
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("it belongs to another user");
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        problem = QStringLiteral("it is open to other users and cannot be closed");
    ::close(fd);
    if (!problem.isEmpty())
        throw EQvtError(QStringLiteral("The temporary folder %1 cannot be used: %2").arg(path, problem));
    return path;
}

bool emptyFolderNoFollow(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && clearDirAt(fd);
}

bool removeTreeNoFollow(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // A path that does not exist counts as removed.
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(native.constData()) == 0;
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool cleared = clearDirAt(fd);
    // rmdir() comes first so that it runs even after an incomplete clearing.
    return ::rmdir(native.constData()) == 0 && cleared;
}
