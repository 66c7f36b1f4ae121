/*
 * Stores result records in one table, in a SQLite file or on a PostgreSQL server, and reads them
 * back filtered or summed up as yield figures. parse() turns a text into a location, open()
 * connects and creates the table, and only then do the inserting and selecting methods work.
 * Writes run in a transaction made by begin() and ended by commit() or rollback(). Each method
 * fetches the connection by its name, so all of them act on the same session. The SQLite form has
 * two more columns, which name the server a row waits for and whether it still waits.
 */
#include "results/ResultStore.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>

namespace {

const QString kTable = QStringLiteral("qvt_results");

// The columns as the table holds them, in the order of the INSERT below.
const char* const kColumns =
    "record_id, run_id, time, station, port, run_file, file, sha256, device_type, device_revision, method, "
    "timing_profile, outcome, bytes, duration_ms, verified, error, qvt_version";

// A writer waits this long for the lock of another writer before it gives up.
constexpr int kBusyTimeoutMs = 30000;
// A server that does not answer within this time counts as unreachable: the download goes on.
constexpr int kConnectTimeoutS = 3;

// A text bound as a value: a null QString would be bound as SQL NULL.
QVariant text(const QString& s) { return s.isNull() ? QVariant(QString::fromLatin1("")) : QVariant(s); }

QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// Takes a ready QDateTime from the driver or the text that isoUtc() wrote. Plain ISO is tried when
// the first format does not fit; text that neither can read gives an invalid time.
QDateTime readTime(const QVariant& v)
{
    if (v.metaType().id() == QMetaType::QDateTime)
        return v.toDateTime().toUTC();
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.toUTC();
}

ResultRecord readRecord(const QSqlQuery& q)
{
    // The indexes follow kColumns, from record_id at 0 to qvt_version at 17. A column inserted in
    // the middle shifts every index after it, here and in the binding order of insertOne().
    ResultRecord r;
    r.recordId = q.value(0).toString();
    r.runId = q.value(1).toString();
    r.time = readTime(q.value(2));
    r.station = q.value(3).toString();
    r.port = q.value(4).toString();
    r.runFile = q.value(5).toString();
    r.file = q.value(6).toString();
    r.sha256 = q.value(7).toString();
    r.deviceType = q.value(8).toString();
    r.deviceRevision = q.value(9).toString();
    r.method = q.value(10).toString();
    r.timingProfile = q.value(11).toString();
    r.outcome = q.value(12).toString();
    r.bytes = q.value(13).toLongLong();
    r.durationMs = q.value(14).toLongLong();
    r.verified = q.value(15).toInt() != 0;
    r.error = q.value(16).toString();
    r.qvtVersion = q.value(17).toString();
    return r;
}

// An empty filter matches everything. Otherwise the whole stored text or just its file name must
// be equal: fw.bin finds /data/fw.bin, while data/fw.bin does not.
bool matchesFile(const ResultRecord& r, const QString& file)
{
    if (file.isEmpty())
        return true;
    for (const QString& f : {r.file, r.runFile})
        if (!f.isEmpty() && (f == file || QFileInfo(f).fileName() == file))
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Location

QString ResultLocation::display() const
{
    if (kind == Kind::SQLite)
        return path;
    // The password is left out, since this text is shown to the user and stored in the `server`
    // column. It is also the key by which waiting rows are found again, so a change of its form
    // would leave rows already waiting under the old text.
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setUserName(user);
    url.setHost(host);
    url.setPort(port);
    url.setPath(QLatin1Char('/') + database);
    return url.toString();
}

// `out` is written only on success, so a caller's value survives a refused text. `error` is
// written without a check and must not be null.
bool ResultLocation::parse(const QString& text, ResultLocation* out, QString* error)
{
    ResultLocation l;
    // Anything without one of the two PostgreSQL prefixes is taken as a file path; the file need
    // not exist yet.
    if (!text.startsWith(QLatin1String("postgresql://")) && !text.startsWith(QLatin1String("postgres://"))) {
        if (text.trimmed().isEmpty()) {
            *error = QStringLiteral("no results database given");
            return false;
        }
        l.kind = Kind::SQLite;
        // Made absolute now, so that a later change of the working directory does not move the
        // store.
        l.path = QFileInfo(text).absoluteFilePath();
        *out = l;
        return true;
    }
    // Strict mode refuses a malformed address instead of repairing it into one that may mean
    // another host.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *error = QStringLiteral("not a PostgreSQL address (postgresql://user@host:port/database)");
        return false;
    }
    l.kind = Kind::PostgreSQL;
    l.host = url.host();
    l.port = url.port(5432);
    l.user = url.userName();
    l.password = url.password();
    // Drops the leading slash: /lab becomes lab.
    l.database = url.path().mid(1);
    // Without a database in the address the user's name serves, as is PostgreSQL's own custom, and
    // without a user the name postgres.
    if (l.database.isEmpty())
        l.database = l.user.isEmpty() ? QStringLiteral("postgres") : l.user;
    // Options of libpq's own (sslmode=require and the like) pass through; the time-out is ours.
    QStringList options;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        // Qt separates connect options by semicolons, so a key or value containing one would split
        // into further options.
        if (key.contains(QLatin1Char(';')) || value.contains(QLatin1Char(';')) || key == QLatin1String("connect_timeout"))
            continue;
        options << key + QLatin1Char('=') + value;
    }
    l.options = options.join(QLatin1Char(';'));
    *out = l;
    return true;
}

ResultLocation ResultLocation::defaultLocal()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules allow only an absolute path here; a relative one is ignored like an unset
    // variable.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    ResultLocation l;
    l.kind = Kind::SQLite;
    l.path = base + QStringLiteral("/Kestrova/Quorvane/results.sqlite");
    return l;
}

// ---------------------------------------------------------------------------------------------------
// Store

ResultStore::ResultStore(const ResultLocation& location)
    : m_location(location), m_connection(QStringLiteral("qvt-results-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

ResultStore::~ResultStore()
{
    {
        // The inner block ends the life of this handle before removeDatabase(), which otherwise
        // warns that the connection is still in use. Passing false keeps the lookup from opening a
        // connection just to close it.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Returns false so that a caller can record the reason and leave in one statement.
bool ResultStore::fail(const QString& what, const QString& why)
{
    m_error = what + QStringLiteral(": ") + why.trimmed();
    return false;
}

bool ResultStore::exec(const QString& sql)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // The first two words of the statement name the step in the message, such as CREATE TABLE or
    // BEGIN IMMEDIATE.
    if (!q.exec(sql))
        return fail(sql.section(QLatin1Char(' '), 0, 1), q.lastError().text());
    return true;
}

bool ResultStore::open(QString* error)
{
    // Stays false until the schema exists as well, so a half-opened store refuses inserts and
    // reads as empty.
    m_open = false;
    const bool server = m_location.isServer();
    const QString driver = server ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        fail(QStringLiteral("open"), QStringLiteral("Qt SQL's %1 driver is not installed (Debian package %2)")
                                         .arg(driver, server ? QStringLiteral("libqt6sql6-psql") : QStringLiteral("libqt6sql6-sqlite")));
        if (error)
            *error = m_error;
        return false;
    }
    // A repeated open() finds the connection by name and configures it again; adding the same name
    // twice would make Qt replace the first connection.
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? QSqlDatabase::database(m_connection, false)
                                                           : QSqlDatabase::addDatabase(driver, m_connection);
    if (server) {
        db.setHostName(m_location.host);
        db.setPort(m_location.port);
        db.setDatabaseName(m_location.database);
        // An empty user or password is left unset, so that libpq applies its own defaults.
        if (!m_location.user.isEmpty())
            db.setUserName(m_location.user);
        if (!m_location.password.isEmpty())
            db.setPassword(m_location.password);
        QString options = QStringLiteral("connect_timeout=%1").arg(kConnectTimeoutS);
        if (!m_location.options.isEmpty())
            options += QLatin1Char(';') + m_location.options;
        db.setConnectOptions(options);
    } else {
        const QFileInfo file(m_location.path);
        // SQLite creates a missing file but not a missing folder. mkpath() also succeeds when the
        // folder is already there.
        if (!QDir().mkpath(file.absolutePath())) {
            fail(QStringLiteral("open"), QStringLiteral("cannot create the folder ") + file.absolutePath());
            if (error)
                *error = m_error;
            return false;
        }
        db.setDatabaseName(m_location.path);
        // Has to be set before open(), because connect options have no effect on a connection that
        // is already open.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    }
    if (!db.open()) {
        fail(server ? QStringLiteral("connect to ") + m_location.display() : QStringLiteral("open ") + m_location.path,
             db.lastError().text());
        if (error)
            *error = m_error;
        return false;
    }
    // The server's notices ("relation already exists, skipping") are no news for a station.
    if (server)
        exec(QStringLiteral("SET client_min_messages TO warning"));
    if (!createSchema()) {
        db.close();
        if (error)
            *error = m_error;
        return false;
    }
    m_open = true;
    return true;
}

bool ResultStore::createSchema()
{
    if (m_location.isServer()) {
        // Stations that start together must not race to create the table: one at a time, under
        // a lock that the transaction's end releases.
        if (!begin())
            return false;
        // The lock comes first and the chain stops at the first failure. IF NOT EXISTS alone is
        // not enough, since two sessions can both find the table missing and then collide while
        // creating it.
        const bool ok = exec(QStringLiteral("SELECT pg_advisory_xact_lock(7411026)")) &&
                        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                                            " id BIGSERIAL PRIMARY KEY,"
                                            " record_id TEXT NOT NULL UNIQUE,"
                                            " run_id TEXT NOT NULL,"
                                            " time TIMESTAMPTZ NOT NULL,"
                                            " station TEXT NOT NULL, port TEXT NOT NULL,"
                                            " run_file TEXT NOT NULL, file TEXT NOT NULL, sha256 TEXT NOT NULL,"
                                            " device_type TEXT NOT NULL, device_revision TEXT NOT NULL,"
                                            " method TEXT NOT NULL, timing_profile TEXT NOT NULL, outcome TEXT NOT NULL,"
                                            " bytes BIGINT NOT NULL, duration_ms BIGINT NOT NULL, verified INTEGER NOT NULL,"
                                            " error TEXT NOT NULL, qvt_version TEXT NOT NULL,"
                                            " received TIMESTAMPTZ NOT NULL DEFAULT now())")
                                 .arg(kTable)) &&
                        exec(QStringLiteral("CREATE INDEX IF NOT EXISTS qvt_results_time ON %1 (time)").arg(kTable));
        // PostgreSQL can undo table creation too, so a failure leaves neither a table without its
        // index nor a held lock.
        if (!ok) {
            rollback();
            return false;
        }
        return commit();
    }
    // WAL lets readers go on while one station writes. Switching needs the file to itself for a
    // moment; a writer that starts at the same time is waited for.
    for (int attempt = 0;; ++attempt) {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        if (q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next() &&
            q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
            break;
        // Up to 51 tries with 50 pauses of 100 ms, about five seconds of pauses in all. Without an
        // error text from the driver the reason is given as refused.
        if (attempt >= 50)
            return fail(QStringLiteral("WAL mode"), q.lastError().text().isEmpty() ? QStringLiteral("refused") : q.lastError().text());
        QThread::msleep(100);
    }
    // `unsent` 1: the record waits for the server named in `server`; 0: it needs none or got there.
    return exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                               " id INTEGER PRIMARY KEY,"
                               " record_id TEXT NOT NULL UNIQUE,"
                               " run_id TEXT NOT NULL,"
                               " time TEXT NOT NULL,"
                               " station TEXT NOT NULL, port TEXT NOT NULL,"
                               " run_file TEXT NOT NULL, file TEXT NOT NULL, sha256 TEXT NOT NULL,"
                               " device_type TEXT NOT NULL, device_revision TEXT NOT NULL,"
                               " method TEXT NOT NULL, timing_profile TEXT NOT NULL, outcome TEXT NOT NULL,"
                               " bytes INTEGER NOT NULL, duration_ms INTEGER NOT NULL, verified INTEGER NOT NULL,"
                               " error TEXT NOT NULL, qvt_version TEXT NOT NULL,"
                               " server TEXT NOT NULL DEFAULT '', unsent INTEGER NOT NULL DEFAULT 0)")
                    .arg(kTable)) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS qvt_results_time ON %1 (time)").arg(kTable)) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS qvt_results_unsent ON %1 (unsent, server)").arg(kTable));
}

// Opens the transaction that the following queries on the same named connection belong to. Calls
// must not nest: SQLite refuses a BEGIN inside a transaction.
bool ResultStore::begin()
{
    // SQLite: the write lock at once, so that two writers never both read and then both wait for
    // each other to upgrade (which SQLite answers with "database is locked" at once).
    if (!m_location.isServer())
        return exec(QStringLiteral("BEGIN IMMEDIATE"));
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction())
        return fail(QStringLiteral("BEGIN"), db.lastError().text());
    return true;
}

bool ResultStore::commit()
{
    if (!m_location.isServer())
        return exec(QStringLiteral("COMMIT"));
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.commit())
        return fail(QStringLiteral("COMMIT"), db.lastError().text());
    return true;
}

void ResultStore::rollback()
{
    // Keeps the message of the failure that led here, so that the caller reports the cause and not
    // something from the clean-up.
    const QString error = m_error;
    if (!m_location.isServer()) {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.exec(QStringLiteral("ROLLBACK"));
    } else {
        QSqlDatabase::database(m_connection, false).rollback();
    }
    m_error = error;
}

bool ResultStore::insertOne(const ResultRecord& r, const QString& forServer)
{
    const bool server = m_location.isServer();
    // Both databases get the 18 shared columns; the local table gets `server` and `unsent` on top,
    // which makes 20 placeholders. Names, placeholders and the bindings below have to change
    // together.
    QString sql = QStringLiteral("INSERT INTO %1 (%2%3) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?%4)")
                      .arg(kTable, QLatin1String(kColumns), server ? QString() : QStringLiteral(", server, unsent"),
                           server ? QString() : QStringLiteral(",?,?"));
    // The same record sent again (after an answer that got lost) is kept once.
    sql += QStringLiteral(" ON CONFLICT (record_id) DO NOTHING");
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.prepare(sql))
        return fail(QStringLiteral("INSERT"), q.lastError().text());
    // Bound by position, in the order of kColumns. The text columns are NOT NULL, so each text
    // goes through text() and an unset field does not make the insert fail.
    q.addBindValue(text(r.recordId));
    q.addBindValue(text(r.runId));
    // The server column is a timestamp and takes a QDateTime; SQLite holds text and needs the
    // sortable form of isoUtc().
    q.addBindValue(server ? QVariant(r.time.toUTC()) : QVariant(isoUtc(r.time)));
    q.addBindValue(text(r.station));
    q.addBindValue(text(r.port));
    q.addBindValue(text(r.runFile));
    q.addBindValue(text(r.file));
    q.addBindValue(text(r.sha256));
    q.addBindValue(text(r.deviceType));
    q.addBindValue(text(r.deviceRevision));
    q.addBindValue(text(r.method));
    q.addBindValue(text(r.timingProfile));
    q.addBindValue(text(r.outcome));
    q.addBindValue(r.bytes);
    q.addBindValue(r.durationMs);
    q.addBindValue(r.verified ? 1 : 0);
    q.addBindValue(text(r.error));
    q.addBindValue(text(r.qvtVersion));
    if (!server) {
        q.addBindValue(text(forServer));
        // A row with a server name starts as waiting, one without as finished.
        q.addBindValue(forServer.isEmpty() ? 0 : 1);
    }
    // A record id that is already there also counts as success: nothing is inserted and the
    // existing row keeps its values, its `unsent` flag included.
    if (!q.exec())
        return fail(QStringLiteral("INSERT"), q.lastError().text());
    return true;
}

// Stores one record in its own transaction; true means that the commit went through.
bool ResultStore::insert(const ResultRecord& record, const QString& forServer)
{
    if (!m_open)
        return fail(QStringLiteral("INSERT"), QStringLiteral("the store is not open"));
    if (!begin())
        return false;
    if (!insertOne(record, forServer)) {
        rollback();
        return false;
    }
    return commit();
}

// All records or none: the first failure rolls back those already inserted, so the caller can
// offer the same batch again. An empty list succeeds without a transaction.
bool ResultStore::insertAll(const QVector<ResultRecord>& records)
{
    if (!m_open)
        return fail(QStringLiteral("INSERT"), QStringLiteral("the store is not open"));
    if (records.isEmpty())
        return true;
    if (!begin())
        return false;
    for (const ResultRecord& r : records) {
        if (!insertOne(r, QString())) {
            rollback();
            return false;
        }
    }
    return commit();
}

// Oldest rows first, by insertion id and not by record time. Reading changes nothing: the same
// rows come back until markSent() clears them. A server store has no such columns and answers with
// an empty list.
QVector<ResultRecord> ResultStore::unsent(const QString& server, int limit)
{
    QVector<ResultRecord> out;
    if (!m_open || m_location.isServer())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE unsent = 1 AND server = ? ORDER BY id LIMIT ?").arg(QLatin1String(kColumns), kTable));
    q.addBindValue(server);
    q.addBindValue(limit);
    if (!q.exec()) {
        fail(QStringLiteral("SELECT"), q.lastError().text());
        return out;
    }
    while (q.next())
        out.append(readRecord(q));
    return out;
}

int ResultStore::unsentCount(const QString& server)
{
    if (!m_open || m_location.isServer())
        return 0;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE unsent = 1 AND server = ?").arg(kTable));
    q.addBindValue(server);
    if (!q.exec() || !q.next())
        return 0;
    return q.value(0).toInt();
}

// Clears the flag for all given ids in one transaction. An id that is not in the table updates no
// row and is no error.
bool ResultStore::markSent(const QStringList& recordIds)
{
    if (!m_open || m_location.isServer() || recordIds.isEmpty())
        return true;
    if (!begin())
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.prepare(QStringLiteral("UPDATE %1 SET unsent = 0 WHERE record_id = ?").arg(kTable))) {
        fail(QStringLiteral("UPDATE"), q.lastError().text());
        rollback();
        return false;
    }
    for (const QString& id : recordIds) {
        // After exec(), Qt starts binding at the first placeholder again, so one prepared
        // statement serves all ids.
        q.addBindValue(id);
        if (!q.exec()) {
            fail(QStringLiteral("UPDATE"), q.lastError().text());
            rollback();
            return false;
        }
    }
    return commit();
}

// Builds the WHERE clause from the filter fields that are set; an empty filter selects the whole
// table. The values travel as bindings, so quotes in a station name need no escaping.
QVector<ResultRecord> ResultStore::select(const ResultFilter& f)
{
    QVector<ResultRecord> out;
    if (!m_open)
        return out;
    const bool server = m_location.isServer();
    QStringList where;
    QVariantList values;
    if (f.day.isValid()) {
        // The day is a UTC day and the range is half open: a record at exactly 00:00 belongs to
        // the day that begins then, so no record falls into two days.
        const QDateTime from(f.day, QTime(0, 0), Qt::UTC);
        const QDateTime to = from.addDays(1);
        where << QStringLiteral("time >= ? AND time < ?");
        // The bounds take the same form as the stored column, timestamps for the server and text
        // for SQLite.
        values << (server ? QVariant(from) : QVariant(isoUtc(from))) << (server ? QVariant(to) : QVariant(isoUtc(to)));
    }
    if (!f.station.isEmpty()) {
        where << QStringLiteral("station = ?");
        values << f.station;
    }
    if (!f.deviceType.isEmpty()) {
        where << QStringLiteral("device_type = ?");
        values << f.deviceType;
    }
    if (!f.outcome.isEmpty()) {
        where << QStringLiteral("outcome = ?");
        values << f.outcome;
    }
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(QLatin1String(kColumns), kTable);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    // The id settles the order of records with equal times, which yieldTable() relies on when it
    // looks for the last one.
    sql += QStringLiteral(" ORDER BY time, id");
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // Rows are read once from front to back, so Qt need not cache those already passed.
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        fail(QStringLiteral("SELECT"), q.lastError().text());
        return out;
    }
    // `values` was filled in step with `where`; a new condition must append to both in the same
    // place.
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        fail(QStringLiteral("SELECT"), q.lastError().text());
        return out;
    }
    while (q.next()) {
        ResultRecord r = readRecord(q);
        // Checked here and not in SQL because the filter may also match just the file name within
        // a stored path.
        if (matchesFile(r, f.file))
            out.append(std::move(r));
    }
    return out;
}

// Counts all rows, sent or not; -1 means that the query failed, which keeps it apart from an empty
// table.
int ResultStore::count()
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(kTable)) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Works in two steps: records are folded into runs by run id, then runs into groups by firmware
// file name and UTC day. It needs no open store, only the records given. A run is counted once,
// however many entries it has.
QVector<YieldRow> ResultStore::yieldTable(const QVector<ResultRecord>& records)
{
    // The last entry decides whether the run counts as done, while a single entry that is not ok
    // costs it the first pass.
    struct Run {
        QString firmware;
        QDateTime first, last;
        bool lastOk = false;
        bool anyFailed = false;
        qint64 durationMs = 0;
    };
    QMap<QString, Run> runs;
    for (const ResultRecord& r : records) {
        auto it = runs.find(r.runId);
        if (it == runs.end()) {
            Run run;
            // The package names the firmware where there is one, else the single file. The folder
            // is dropped, so the same file started from two places forms one group.
            run.firmware = QFileInfo(r.runFile.isEmpty() ? r.file : r.runFile).fileName();
            run.first = run.last = r.time;
            run.lastOk = r.ok();
            it = runs.insert(r.runId, run);
        }
        Run& run = it.value();
        if (r.time < run.first)
            run.first = r.time;
        // With equal times the record later in the list wins. The first record of a run passes
        // here too and sets the same values again.
        if (r.time >= run.last) {
            run.last = r.time;
            run.lastOk = r.ok();
        }
        // ok() is true for "done" only, so a declined or stopped entry counts against the run like
        // a failed one.
        run.anyFailed = run.anyFailed || !r.ok();
        run.durationMs += r.durationMs;
    }
    struct Group {
        int done = 0, failed = 0, firstPass = 0;
        QVector<qint64> durations;
    };
    QMap<QPair<QString, QDate>, Group> groups;
    for (const Run& run : runs) {
        // The day is that of the run's first entry, so a run that crosses midnight UTC counts
        // wholly on the day it began.
        Group& g = groups[qMakePair(run.firmware, run.first.toUTC().date())];
        if (run.lastOk) {
            ++g.done;
            // Only finished runs give a duration; an aborted one would pull the median down.
            g.durations.append(run.durationMs);
        } else {
            ++g.failed;
        }
        // Entries failed then done give a finished run without a first pass. With 8 of 10 runs
        // free of failures the yield is 0.8, even if all 10 ended well.
        if (!run.anyFailed)
            ++g.firstPass;
    }
    QVector<YieldRow> out;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        YieldRow row;
        row.firmware = it.key().first;
        row.day = it.key().second;
        const Group& g = it.value();
        row.done = g.done;
        row.failed = g.failed;
        const int total = g.done + g.failed;
        row.firstPassYield = total > 0 ? double(g.firstPass) / double(total) : 0.0;
        QVector<qint64> d = g.durations;
        // The median needs sorted values. For 100, 200, 300, 400 it is (200 + 300) / 2 = 250; for
        // three values it is the middle one. The division is on integers, so 5 and 6 give 5.
        std::sort(d.begin(), d.end());
        // A group without a finished run has no durations, and the row keeps its initial median.
        if (!d.isEmpty())
            row.medianDurationMs = d.size() % 2 ? d.at(d.size() / 2) : (d.at(d.size() / 2 - 1) + d.at(d.size() / 2)) / 2;
        out.append(row);
    }
    // Day first, then firmware, as a supervisor reads a report.
    std::sort(out.begin(), out.end(), [](const YieldRow& a, const YieldRow& b) {
        return a.day != b.day ? a.day < b.day : a.firmware < b.firmware;
    });
    return out;
}
