#pragma once

#include "results/ResultRecord.h"

#include <QDate>
#include <QString>
#include <QVector>

// Where records are kept: an SQLite file (the default one in the user's data folder, or a path),
// or a PostgreSQL server given as postgresql://[user[:password]@]host[:port]/database. A password
// written into the address is used to log in and never shown: display() leaves it out, and it is
// never stored with a record. Without one, libpq's own ways apply (PGPASSWORD, ~/.pgpass).
struct ResultLocation {
    enum class Kind { SQLite, PostgreSQL };
    Kind kind = Kind::SQLite;
    QString path;        // SQLite
    QString host;        // PostgreSQL
    int port = 5432;
    QString user;
    QString password;
    QString database;
    QString options;     // further connection options (e.g. sslmode=require)

    bool isServer() const { return kind == Kind::PostgreSQL; }
    // The address without its password (for lines, and to name a server in the unsent queue).
    QString display() const;

    // `text` is a PostgreSQL URL or the path of an SQLite file; false with the reason when the URL
    // cannot be read.
    static bool parse(const QString& text, ResultLocation* out, QString* error);
    // results.sqlite in the user's data folder ($XDG_DATA_HOME/Kestrova/Quorvane).
    static ResultLocation defaultLocal();
};

// What `list`, `export` and `yield` select. Empty fields select everything; `file` matches a
// record's file or run file, by path or by file name. Days are UTC days.
struct ResultFilter {
    QDate day;
    QString station;
    QString deviceType;
    QString file;
    QString outcome;  // "done", "failed", "declined" (nothing written) or "stopped" (cancelled)
};

// One line of the yield table: the runs of one firmware on one day. A run is done when its last
// entry succeeded; it passed first time when none of its entries failed; the median is over the
// whole durations (all entries) of the done runs.
struct YieldRow {
    QString firmware;
    QDate day;
    int done = 0;
    int failed = 0;
    double firstPassYield = 0.0;  // 0..1
    qint64 medianDurationMs = 0;
};

// The records in one store, through Qt SQL. Every record is written in a transaction of its own:
// a record is there whole or not at all, whatever happens to the writer. SQLite runs in WAL mode
// and waits for the lock of another writer (BEGIN IMMEDIATE with a busy time-out), so several
// stations may write one file at once. All SQL takes its values as bound parameters.
//
// A store belongs to the thread that opened it.
class ResultStore {
public:
    explicit ResultStore(const ResultLocation& location);
    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    const ResultLocation& location() const { return m_location; }

    // Connects and creates the table when it is missing; false with the reason.
    bool open(QString* error);
    bool isOpen() const { return m_open; }
    QString lastError() const { return m_error; }

    // Adds one record. In a local store, `forServer` non-empty marks it as waiting for that
    // server (the display() of its location). A record whose id is already there is not added
    // again (true).
    bool insert(const ResultRecord& record, const QString& forServer = QString());
    // Adds records in one transaction, each at most once (by record id).
    bool insertAll(const QVector<ResultRecord>& records);

    // Local store: the records still waiting for `server`, oldest first, at most `limit`.
    QVector<ResultRecord> unsent(const QString& server, int limit);
    int unsentCount(const QString& server);
    // Local store: these records have reached their server.
    bool markSent(const QStringList& recordIds);

    QVector<ResultRecord> select(const ResultFilter& filter);
    int count();

    static QVector<YieldRow> yieldTable(const QVector<ResultRecord>& records);

private:
    bool exec(const QString& sql);
    bool fail(const QString& what, const QString& why);
    bool createSchema();
    bool begin();
    bool commit();
    void rollback();
    bool insertOne(const ResultRecord& record, const QString& forServer);

    ResultLocation m_location;
    QString m_connection;
    bool m_open = false;
    QString m_error;
};
