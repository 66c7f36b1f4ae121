/*
 * Builds two network namespaces joined by a veth pair with the ip tool, runs programs in them and
 * takes them down. A failing step of create() goes to destroy(), which the destructor calls as
 * well, so half-built and complete state are undone the same way. enterPc() needs the namespace
 * made by create() and keeps the way back in m_originalNs for leave(). The other calls let a child
 * process switch namespace instead.
 */
#include "NetNamespace.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {
int g_counter = 0;
const QString kIp = QStringLiteral("/usr/sbin/ip");
} // namespace

NetNamespace::NetNamespace()
{
    // In process 1234 the second object gets the id 1234b and the interface qvp1234b. After 26
    // objects the letters start again, so the object that had the name first must be gone by then.
    const QString id = QString::number(QCoreApplication::applicationPid()) + QChar(QLatin1Char('a' + (g_counter++ % 26)));
    m_pcNs = QStringLiteral("qvt-pc-") + id;
    m_devNs = QStringLiteral("qvt-dev-") + id;
    m_pcIf = QStringLiteral("qvp") + id;   // at most 3 + 7 + 1 characters
    m_devIf = QStringLiteral("qvd") + id;
}

NetNamespace::~NetNamespace() { destroy(); }

// True means that ip ended by itself within ten seconds with code 0; a failed start counts as not
// finished. The merged channels put the error text into `output`, which create() quotes in its
// reasons.
bool NetNamespace::ip(const QStringList& args, QString* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kIp, args);
    const bool finished = p.waitForFinished(10000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    if (!finished)
        p.kill();
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool NetNamespace::ipInPc(const QStringList& args, QString* output) const
{
    return ip(QStringList{QStringLiteral("-n"), m_pcNs} + args, output);
}

bool NetNamespace::ipInDevice(const QStringList& args, QString* output) const
{
    return ip(QStringList{QStringLiteral("-n"), m_devNs} + args, output);
}

bool NetNamespace::create(QString* whyNot, const QByteArray& deviceMac, const QString& pcAddress)
{
    auto fail = [&](const QString& text) {
        if (whyNot)
            *whyNot = text;
        destroy();
        return false;
    };
    if (::geteuid() != 0)
        return fail(QStringLiteral("needs root to create network namespaces and a veth pair (CI runs as root)"));
    if (!QFile::exists(kIp))
        return fail(QStringLiteral("%1 is missing (package iproute2)").arg(kIp));
    m_devMac = deviceMac;
    QString out;
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), m_pcNs}, &out))
        return fail(QStringLiteral("cannot create a network namespace: ") + out.trimmed());
    // Set after the first namespace, so a failure of the second still removes the first. If the
    // first could not be added, destroy() deletes nothing.
    m_created = true;
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), m_devNs}, &out))
        return fail(QStringLiteral("cannot create a network namespace: ") + out.trimmed());
    const QString mac = QString::fromLatin1(deviceMac.toHex(':'));
    // The peer is made directly in the device namespace, so neither end appears in the caller's
    // own.
    if (!ipInPc({QStringLiteral("link"), QStringLiteral("add"), m_pcIf, QStringLiteral("type"), QStringLiteral("veth"),
                 QStringLiteral("peer"), QStringLiteral("name"), m_devIf, QStringLiteral("netns"), m_devNs},
                &out))
        return fail(QStringLiteral("cannot create a veth pair: ") + out.trimmed());
    // The chain stops at the first failing command and ip() overwrites `out` each time, so the
    // reason quotes that command. A new namespace starts with its loopback down.
    if (!ipInDevice({QStringLiteral("link"), QStringLiteral("set"), m_devIf, QStringLiteral("address"), mac}, &out)
        || !ipInDevice({QStringLiteral("link"), QStringLiteral("set"), m_devIf, QStringLiteral("up")}, &out)
        || !ipInDevice({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &out)
        || !ipInPc({QStringLiteral("link"), QStringLiteral("set"), m_pcIf, QStringLiteral("up")}, &out)
        || !ipInPc({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &out))
        return fail(QStringLiteral("cannot set up the veth pair: ") + out.trimmed());
    if (!pcAddress.isEmpty()
        && !ipInPc({QStringLiteral("addr"), QStringLiteral("add"), pcAddress, QStringLiteral("dev"), m_pcIf}, &out))
        return fail(QStringLiteral("cannot address the PC side: ") + out.trimmed());
    return true;
}

bool NetNamespace::enterPc(QString* error)
{
    const QByteArray path = QStringLiteral("/run/netns/%1").arg(m_pcNs).toLocal8Bit();
    const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // setns() works on one thread, hence the path through gettid(). A second enterPc() before
    // leave() keeps the first descriptor, otherwise the PC namespace would be recorded as the way
    // back.
    if (m_originalNs < 0)
        m_originalNs = ::open(QStringLiteral("/proc/self/task/%1/ns/net").arg(::gettid()).toLocal8Bit().constData(),
                              O_RDONLY | O_CLOEXEC);
    const bool ok = target >= 0 && m_originalNs >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (!ok && error)
        *error = QStringLiteral("cannot enter %1").arg(m_pcNs);
    if (target >= 0)
        ::close(target);
    return ok;
}

// Has to run on the thread that called enterPc(). The -1 turns a repeated call into nothing.
void NetNamespace::leave()
{
    if (m_originalNs >= 0) {
        ::setns(m_originalNs, CLONE_NEWNET);
        ::close(m_originalNs);
        m_originalNs = -1;
    }
}

// The object keeps ownership: the pointer is valid until destroy(). The call does not wait for the
// program to be up.
QProcess* NetNamespace::startInDevice(const QString& program, const QStringList& args)
{
    auto p = std::make_unique<QProcess>();
    p->start(kIp, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_devNs, program} + args);
    m_processes.push_back(std::move(p));
    return m_processes.back().get();
}

int NetNamespace::runInPc(const QString& program, const QStringList& args, QString* output, int timeoutMs) const
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kIp, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_pcNs, program} + args);
    const bool finished = p.waitForFinished(timeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(2000);
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    // A timeout, a crash and a failed start give -1, which no normal exit code can be.
    return finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void NetNamespace::destroy()
{
    // The thread goes back and the processes end before the deletion, because a namespace lives on
    // while anything is still inside it.
    leave();
    for (auto& p : m_processes) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    m_processes.clear();
    if (!m_created)
        return;
    // Removing a namespace removes its end of the pair, and with it the other end.
    ip({QStringLiteral("netns"), QStringLiteral("del"), m_pcNs}, nullptr);
    ip({QStringLiteral("netns"), QStringLiteral("del"), m_devNs}, nullptr);
    m_created = false;
}
