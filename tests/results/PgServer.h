#pragma once

#include <QString>
#include <QTemporaryDir>

// A private PostgreSQL server from Debian's postgresql package for one test: its own data folder
// in a temporary folder, listening on 127.0.0.1 and a free port of its own and on a socket in that
// folder. As root it runs as the postgres user (initdb refuses root). Stopped and removed at the end.
class PgServer {
public:
    PgServer();
    ~PgServer();

    // Creates the cluster and starts the server; false with the reason (the test then skips when
    // the package is missing, or fails).
    bool start(QString* why);
    bool stop();
    bool restart();
    bool running() const { return m_running; }

    // postgresql://qvt@127.0.0.1:<port>/postgres
    QString url() const;
    int port() const { return m_port; }

    // Where initdb lies; empty when the package is not installed.
    static QString binDir();

private:
    bool run(const QStringList& command, QString* output, int ms = 60000) const;

    QString m_root;
    QString m_bin;
    int m_port = 0;
    bool m_running = false;
    bool m_asPostgres = false;
};
