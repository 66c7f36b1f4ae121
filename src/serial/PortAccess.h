#pragma once

#include <QByteArray>
#include <QString>

// Why a serial port could not be opened, in the two cases a user must tell apart: the system
// refused this user the device (its rights; waiting does not help, joining the port's group does)
// or another process holds it (its lock file names that process; it may let go).
//
// The serial port component reports both as one "permission" error, so the port manager asks
// here after such an error: the device's rights for this process first, then the lock file that
// programs opening serial ports agree on (/run/lock/LCK..<name>).

// The process a port's lock file names.
struct PortLockHolder {
    qint64 pid = 0;      // 0: nobody (no lock file, unreadable, or its process is gone)
    QString program;     // from the lock file or the process itself; may be empty

    bool known() const { return pid > 0; }
};

// A device this process may not open, with what the user needs to know about it.
struct PortPermission {
    bool allowed = true;        // read and write for this process (the effective user and groups)
    QString device;
    QString owner;              // user name (or number) owning the device
    QString group;              // its group ("dialout")
    unsigned mode = 0;          // permission bits (0660)
    bool groupMayOpen = false;  // members of `group` may read and write it
};

namespace PortAccess {

// May this process open `device` for reading and writing? `device` that does not exist counts
// as allowed (the open reports it missing, not refused).
PortPermission permissionOf(const QString& device);

// Lock files that may stand for `device`, most likely first: its path below /dev with '/' turned
// into '_' (LCK..ttyUSB0, LCK..pts_3; a path elsewhere whole: LCK.._tmp_sim), then its own name
// (LCK..3), in /run/lock and /var/lock.
QStringList lockFileCandidates(const QString& device);
// The process a lock file's content names: the process id on the first line (plain or padded
// as ten characters), a program name on the second where the writer put one.
PortLockHolder parseLockFile(const QByteArray& content);
// The live process another program's lock file names for `device`; unknown when there is no
// lock file, its process is gone, or it is this very process.
PortLockHolder lockHolder(const QString& device);

// "minicom (process 4711)", "process 4711"; empty when unknown.
QString holderText(const PortLockHolder& holder);

// What the window, the unattended run and the result file say for a port this user may not open:
// the port, that the system refused it, its group and what to do. `portLabel` is the name the user
// chose ("COM3", "/dev/ttyUSB0").
QString notAllowedText(const QString& portLabel, const PortPermission& permission);

} // namespace PortAccess
