#pragma once

#include <QString>

#include <functional>
#include <vector>
#include <sys/types.h>

// A serial port the code under test may not open, as a user who lacks the right meets it.
//
// Root opens every device whatever its rights say, so as root the code under test runs as the
// unprivileged user "nobody" and the port is given to the group dialout (mode 0660, owner root),
// as Debian's serial ports are: a child program through childModifier(), code inside this process
// within an AsPortlessUser scope. As any other user the port is made unreadable for its owner
// (mode 0000) and the code runs as it is. The port's owner and mode come back at the end.
class RefusedPort {
public:
    explicit RefusedPort(const QString& device);
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    // Empty when the port is refused; else why it cannot be (for GTEST_SKIP).
    const QString& whyNot() const { return m_whyNot; }
    // The code under test runs as another user (this process is root).
    bool switchesUser() const { return m_switch; }
    // The group the port belongs to now ("dialout" as root).
    QString group() const;

    // For QProcess::setChildProcessModifier: the child drops to the unprivileged user (nothing
    // when this process is not root).
    std::function<void()> childModifier() const;
    // Gives a folder or file to the unprivileged user, so that a child running as it can write
    // there (nothing when this process is not root).
    void handOver(const QString& path) const;

    // Inside this process: the effective user and groups of the unprivileged user while it lives
    // (root only; the real user stays root, so the scope can end).
    class AsPortlessUser {
    public:
        explicit AsPortlessUser(const RefusedPort& port);
        ~AsPortlessUser();
        AsPortlessUser(const AsPortlessUser&) = delete;
        AsPortlessUser& operator=(const AsPortlessUser&) = delete;
        // The switch took place (or was not needed: this process is not root).
        bool ok() const { return m_ok; }

    private:
        bool m_ok = true;
        bool m_active = false;
        std::vector<gid_t> m_groups;
    };

private:
    QString m_device;
    QString m_whyNot;
    bool m_switch = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    uid_t m_oldOwner = 0;
    gid_t m_oldGroup = 0;
    unsigned m_oldMode = 0;
    bool m_changed = false;
};
