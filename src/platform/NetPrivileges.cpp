/*
 * Tells whether the process may do privileged network work, and words the advice when it may not.
 * The answer comes from the kernel's capability sets rather than from the user id, so a program
 * given single capabilities passes without being root. Separately, passRouteCapabilityToChild
 * hands the routing capability on to programs started later.
 */
#include "platform/NetPrivileges.h"

#include <QCoreApplication>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NetPrivileges {
namespace {

int capabilityNumber(Need need)
{
    switch (need) {
    case Need::Capture: return CAP_NET_RAW;
    case Need::Route: return CAP_NET_ADMIN;
    case Need::LowPort: return CAP_NET_BIND_SERVICE;
    }
    return CAP_NET_RAW;
}

// The two 32-bit halves of this process's capability sets (version 3 of the kernel interface).
bool readSets(__user_cap_data_struct (&data)[2])
{
    // Version 3 fills two structures, hence the array of two; pid 0 means the caller itself.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return ::syscall(SYS_capget, &header, data) == 0;
}

// Capability 12 is bit 12 of the first word; 33 would be bit 1 of the second.
bool inSet(const __u32 (&set)[2], int cap) { return (set[cap / 32] >> (cap % 32)) & 1u; }

} // namespace

QString capabilityName(Need need)
{
    switch (need) {
    case Need::Capture: return QStringLiteral("CAP_NET_RAW");
    case Need::Route: return QStringLiteral("CAP_NET_ADMIN");
    case Need::LowPort: return QStringLiteral("CAP_NET_BIND_SERVICE");
    }
    return {};
}

bool has(Need need)
{
    __user_cap_data_struct data[2] = {};
    // If the sets cannot be read, only root is taken to have the privilege.
    if (!readSets(data))
        return ::geteuid() == 0;
    // The effective set is the one the kernel checks; a capability that is merely permitted does
    // not count.
    const __u32 effective[2] = {data[0].effective, data[1].effective};
    return inSet(effective, capabilityNumber(need));
}

QString missingText(Need need, const QString& what)
{
    QString step = what;
    // A caller's text replaces only the opening words; the advice stays the same.
    if (step.isEmpty()) {
        switch (need) {
        case Need::Capture: step = QStringLiteral("Capturing on network adapters"); break;
        case Need::Route: step = QStringLiteral("Changing the route to the device"); break;
        case Need::LowPort: step = QStringLiteral("A server on a port below 1024"); break;
        }
    }
    QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty())
        program = QStringLiteral("qvt");
    QString text = QStringLiteral("%1 needs the privilege %2, which this program does not have. Run it as root, "
                                  "or give it the network privileges once with "
                                  "\"setcap cap_net_raw,cap_net_admin,cap_net_bind_service+ep %3\"")
                       .arg(step, capabilityName(need), program);
    // Only this need can be avoided by a setting.
    if (need == Need::LowPort)
        text += QStringLiteral(", or choose a port of 1024 or above (setting \"TftpPort\" of section \"NIMBO_CI_SET\")");
    return text + QLatin1Char('.');
}

// An empty result means the privilege is there, so callers can use the text itself as the test.
QString check(Need need, const QString& what) { return has(need) ? QString() : missingText(need, what); }

// Must run before the child is started, in the thread that starts it, as capabilities belong to a
// thread. It reports nothing: if a step fails, the child merely lacks the capability. Root needs
// none of this, since programs it starts normally get its capabilities.
void passRouteCapabilityToChild()
{
    if (::geteuid() == 0)
        return;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    const int cap = CAP_NET_ADMIN;
    if (!((data[cap / 32].permitted >> (cap % 32)) & 1u))
        return;
    // An ambient capability must be permitted and inheritable.
    data[cap / 32].inheritable |= 1u << (cap % 32);
    // capset replaces whole sets, so it is given back what capget read with one bit added. It must
    // come before the ambient step, which the kernel refuses while the inheritable bit is missing.
    if (::syscall(SYS_capset, &header, data) != 0)
        return;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

} // namespace NetPrivileges
