#pragma once

#include <QString>

// The network privileges of the Ethernet download and the texts that say how to get them. Capturing
// announcements and sending raw frames need CAP_NET_RAW, changing the route CAP_NET_ADMIN, and a
// TFTP server on port 69 (any port below 1024) CAP_NET_BIND_SERVICE. Root has all three; an
// ordinary user gets them for qvt with setcap. Every step checks its own privilege first, so the
// user reads what is missing instead of a bare "Operation not permitted".
namespace NetPrivileges {

enum class Need {
    Capture,   // CAP_NET_RAW: packet capture, raw frames, raw ICMP
    Route,     // CAP_NET_ADMIN: the link-local route
    LowPort,   // CAP_NET_BIND_SERVICE: binding a port below 1024
};

// The capability's name ("CAP_NET_RAW", ...).
QString capabilityName(Need need);
// True when the capability is in the effective set of this process.
bool has(Need need);
// The message for a missing privilege: what it is needed for, its name and what to do. `what`
// names the step ("Capturing on eth0", "The TFTP server on port 69").
QString missingText(Need need, const QString& what = QString());
// Empty when the privilege is there, else missingText().
QString check(Need need, const QString& what = QString());

// For a child process (call it between fork and exec, e.g. from QProcess's child modifier): makes
// CAP_NET_ADMIN ambient when this process holds it as permitted, so that a helper such as ip
// keeps the privilege that setcap gave to qvt. A root process needs nothing and changes nothing.
// Uses only system calls (safe after fork).
void passRouteCapabilityToChild();

} // namespace NetPrivileges
