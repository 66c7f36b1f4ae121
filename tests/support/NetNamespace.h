#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Two network namespaces joined by a veth pair, made for one test and removed when it ends (also
// when it fails): the "PC" side, where the code under test runs (enterPc() moves the calling thread
// there, so its routes, captures and raw frames stay inside), and the "device" side, where a
// simulated device runs (startInDevice()). Names carry the process id; interface names stay within
// the kernel's 15 characters. Nothing here sends traffic anywhere but between the two namespaces.
//
// Needs root (CI runs as root): create() answers false with the reason otherwise, for GTEST_SKIP.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Creates both namespaces and the pair, brings the links up, gives the device side `deviceMac`
    // and the PC side `pcAddress` (CIDR; empty: none).
    bool create(QString* whyNot, const QByteArray& deviceMac = QByteArray::fromHex("027176740a14"),
                const QString& pcAddress = QStringLiteral("198.51.100.1/24"));

    const QString& pcNamespace() const { return m_pcNs; }
    const QString& deviceNamespace() const { return m_devNs; }
    const QString& pcInterface() const { return m_pcIf; }
    const QString& deviceInterface() const { return m_devIf; }
    const QByteArray& deviceMac() const { return m_devMac; }

    // The calling thread joins the PC namespace (until leave() or the end of the fixture).
    bool enterPc(QString* error = nullptr);
    void leave();

    // Runs /usr/sbin/ip with `args` in the PC or device namespace ("ip -n NS ..."); false when it
    // fails. `output` gets standard output and error.
    bool ipInPc(const QStringList& args, QString* output = nullptr) const;
    bool ipInDevice(const QStringList& args, QString* output = nullptr) const;

    // Starts `program` in the device namespace; the fixture ends it before removing the namespaces.
    QProcess* startInDevice(const QString& program, const QStringList& args);
    // Runs `program` to its end in the PC namespace (bounded by `timeoutMs`); its output and code.
    int runInPc(const QString& program, const QStringList& args, QString* output, int timeoutMs = 20000) const;

private:
    static bool ip(const QStringList& args, QString* output);
    void destroy();

    QString m_pcNs, m_devNs, m_pcIf, m_devIf;
    QByteArray m_devMac;
    bool m_created = false;
    int m_originalNs = -1;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};
