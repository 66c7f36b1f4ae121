/*
 * Runs a PostgreSQL server of its own for the tests: it looks for the installed programs, creates
 * a database cluster in a temporary folder, picks a free loopback port and starts the server
 * through pg_ctl. start() has to come first, since it sets the folders, the port and the user that
 * the other calls rely on. Later stop() and restart() can take the server down and bring it back
 * with the same data and address.
 */
#include "PgServer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

#include <pwd.h>
#include <unistd.h>

// Goes through the version folders from the last name to the first, so 16 is tried before 15, and
// passes over a folder that lacks initdb or pg_ctl. Returns an empty string if none has both.
QString PgServer::binDir()
{
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (qsizetype i = versions.size() - 1; i >= 0; --i) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(versions.at(i));
        if (QFileInfo::exists(bin + QStringLiteral("/initdb")) && QFileInfo::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return QString();
}

PgServer::PgServer() = default;

// The server has to stop before its folder is removed, because its data and log are in there.
PgServer::~PgServer()
{
    if (m_running)
        stop();
    if (!m_root.isEmpty())
        QDir(m_root).removeRecursively();
}

// The first item of the command is the program, so the list must not be empty. As root, "pg_ctl -D
// x" becomes "runuser -u postgres -- pg_ctl -D x". Running out of time counts as failure, and the
// process is killed.
bool PgServer::run(const QStringList& command, QString* output, int ms) const
{
    QStringList args = command;
    QString program = args.takeFirst();
    if (m_asPostgres) {
        args.prepend(program);
        args = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + args;
        program = QStringLiteral("runuser");
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(m_root);
    p.start(program, args);
    const bool ended = p.waitForFinished(ms);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool PgServer::start(QString* why)
{
    m_bin = binDir();
    if (m_bin.isEmpty()) {
        *why = QStringLiteral("Debian's postgresql package is not installed (scripts/setup installs it)");
        return false;
    }
    // PostgreSQL refuses to run as root, so root hands its commands to the postgres user.
    m_asPostgres = ::geteuid() == 0;
    if (m_asPostgres && !::getpwnam("postgres")) {
        *why = QStringLiteral("running as root, but there is no postgres user to run the server as");
        return false;
    }
    // A folder of our own that the server's user owns (a QTemporaryDir would be root's, 0700).
    QByteArray pattern = (QDir::tempPath() + QStringLiteral("/qvt-pg-XXXXXX")).toLocal8Bit();
    if (!::mkdtemp(pattern.data())) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    // mkdtemp has replaced the X characters in place, so the pattern now holds the real name.
    m_root = QString::fromLocal8Bit(pattern);
    if (m_asPostgres) {
        const passwd* pw = ::getpwnam("postgres");
        if (::chown(pattern.constData(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = QStringLiteral("cannot hand %1 to the postgres user").arg(m_root);
            return false;
        }
    }
    QString out;
    if (!run({m_bin + QStringLiteral("/initdb"), QStringLiteral("-D"), m_root + QStringLiteral("/data"), QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-U"), QStringLiteral("qvt"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
             &out)) {
        *why = QStringLiteral("initdb failed: ") + out;
        return false;
    }
    {
        // Port 0 lets the system choose a free port. The probe closes at the end of the block,
        // which frees the port for the server.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            *why = QStringLiteral("no free loopback port");
            return false;
        }
        m_port = probe.serverPort();
    }
    if (!restart()) {
        *why = QStringLiteral("the server did not start (log: %1/log)").arg(m_root);
        return false;
    }
    return true;
}

bool PgServer::restart()
{
    QString out;
    // fsync off: the test server's data need not survive a crash of the machine.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=60").arg(m_port).arg(m_root);
    // With -w pg_ctl returns only once the server accepts connections or 60 seconds have passed,
    // so a caller can connect right after success.
    m_running = run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_root + QStringLiteral("/data"), QStringLiteral("-o"), options,
                     QStringLiteral("-l"), m_root + QStringLiteral("/log"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                     QStringLiteral("start")},
                    &out);
    return m_running;
}

bool PgServer::stop()
{
    QString out;
    // The fast mode ends open connections instead of waiting for the clients to leave.
    const bool ok = run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_root + QStringLiteral("/data"), QStringLiteral("-m"),
                         QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
                        &out);
    m_running = false;
    return ok;
}

QString PgServer::url() const { return QStringLiteral("postgresql://qvt@127.0.0.1:%1/postgres").arg(m_port); }
