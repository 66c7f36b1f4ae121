// The record of every entry: the SQLite store with eight writers at once, a private PostgreSQL
// server with eight stations and a server that goes away mid-run, names with quotes and
// semicolons, and qvt-results on a thousand records checked against counts made here.
#include "PgServer.h"
#include "ResultsTool.h"
#include "results/ResultRecorder.h"
#include "results/ResultStore.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Builds a full record from the few values a test cares about. Each call makes a new record id,
// and an empty runId makes a new run id too, so entries of one run must pass the same runId. The
// flag `ok` sets outcome, verified and error together, so they cannot contradict each other.
ResultRecord record(const QString& station, const QString& file, bool ok, const QDateTime& time, const QString& runId = QString())
{
    ResultRecord r;
    r.recordId = ResultRecord::newId();
    r.runId = runId.isEmpty() ? ResultRecord::newId() : runId;
    r.time = time;
    r.station = station;
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.runFile = file;
    r.file = file;
    r.sha256 = QStringLiteral("ab");
    r.deviceType = QStringLiteral("ZV1A2B");
    r.deviceRevision = QStringLiteral("3");
    r.method = QStringLiteral("TPS");
    r.timingProfile = QStringLiteral("standard");
    r.outcome = ok ? QStringLiteral("done") : QStringLiteral("failed");
    r.bytes = 4096;
    r.durationMs = 1500;
    r.verified = ok;
    r.error = ok ? QString() : QStringLiteral("no answer");
    r.qvtVersion = QStringLiteral("1.0.0");
    return r;
}

struct WriterRun {
    // Stays -1 when the process did not finish in time, so a check for exit code 0 fails for a
    // writer that hung.
    int exitCode = -1;
    QString err;
};

// Starts `n` writer processes at once, each writing `count` records; waits for all.
std::vector<WriterRun> writers(int n, int count, const QString& db, int intervalMs, const QProcessEnvironment& env,
                               const std::function<void()>& meanwhile = {})
{
    // A QProcess can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> procs;
    for (int i = 0; i < n; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        QStringList args{QStringLiteral("--station"), QStringLiteral("station-%1").arg(i), QStringLiteral("--count"), QString::number(count),
                         QStringLiteral("--interval-ms"), QString::number(intervalMs)};
        if (!db.isEmpty())
            args << QStringLiteral("--results-db") << db;
        p->start(QStringLiteral(RESULTS_WRITER), args);
        procs.push_back(std::move(p));
    }
    // Runs after the last start() and before the first wait, while the writers are at work; a test
    // uses it to stop the server under them.
    if (meanwhile)
        meanwhile();
    std::vector<WriterRun> out;
    for (auto& p : procs) {
        WriterRun w;
        // The writers are waited for in turn while the others go on running. The limit of two
        // minutes holds for one wait, not for the whole group.
        if (p->waitForFinished(120000))
            w.exitCode = p->exitCode();
        else
            p->kill();
        w.err = QString::fromLocal8Bit(p->readAllStandardError());
        out.push_back(w);
    }
    return out;
}

class ResultStoreTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so each test starts with an empty folder and
    // its own store.
    QTemporaryDir dir;
    QString dbPath() const { return dir.filePath(QStringLiteral("results.sqlite")); }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Moves the writers' default local store into the test's folder, away from the user's own
        // data. All writers of a test share this one store.
        e.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        return e;
    }
    // The path may also be a server URL, as unsentLocally() passes one. A parse failure is
    // reported here, but the location is still returned.
    ResultLocation local(const QString& path) const
    {
        ResultLocation l;
        QString error;
        EXPECT_TRUE(ResultLocation::parse(path, &l, &error)) << error.toStdString();
        return l;
    }
};

TEST_F(ResultStoreTest, RecordComesBackAsWrittenAndNamesWithQuotesAreKeptAsTheyAre)
{
    ResultStore store(local(dbPath()));
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    // The station would end the string and the statement if it were pasted into the SQL text, and
    // the 345 ms show whether the time keeps its milliseconds.
    ResultRecord r = record(QStringLiteral("line 3'; DROP TABLE qvt_results; --"), QStringLiteral("/tmp/o'brien \"fw\";x.dfp"), false,
                            QDateTime(QDate(2026, 12, 14), QTime(10, 11, 12, 345), Qt::UTC));
    r.error = QStringLiteral("it said \"NAK\"; then, nothing\nat all");
    ASSERT_TRUE(store.insert(r)) << store.lastError().toStdString();
    // A repeat with the same record id must succeed without adding a row: a sender that does not
    // know whether its record arrived can then send it again.
    ASSERT_TRUE(store.insert(r)) << "the same record again is kept once";
    const QVector<ResultRecord> back = store.select({});
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0].fields(), r.fields());

    // The store is in WAL mode.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(dbPath());
    ASSERT_TRUE(db.open());
    {
        // The query lives in its own block because it must be gone before its connection is closed
        // and removed.
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
    }
    db.close();
    // Lets go of the last handle on the connection; removeDatabase() warns about a connection
    // still in use otherwise.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

TEST_F(ResultStoreTest, EightWritersOnOneSqliteFileLoseNothingAndCountNothingTwice)
{
    // An interval of 0 lets the eight processes write without a pause, which makes them meet at
    // the file's write lock as often as possible.
    const auto runs = writers(8, 60, dbPath(), 0, env());
    for (const WriterRun& w : runs) {
        EXPECT_EQ(w.exitCode, 0);
        EXPECT_TRUE(w.err.contains(QStringLiteral("problems 0"))) << w.err.toStdString();
        EXPECT_FALSE(w.err.contains(QStringLiteral("locked"), Qt::CaseInsensitive)) << w.err.toStdString();
    }
    ResultStore store(local(dbPath()));
    ASSERT_TRUE(store.open(nullptr));
    const QVector<ResultRecord> all = store.select({});
    EXPECT_EQ(all.size(), 8 * 60);
    QSet<QString> ids;
    std::map<QString, int> perStation;
    for (const ResultRecord& r : all) {
        ids.insert(r.recordId);
        ++perStation[r.station];
    }
    // As many different ids as rows means no record is there twice; the counts for each station
    // below show that none is lost or filed under another name.
    EXPECT_EQ(ids.size(), 8 * 60);
    EXPECT_EQ(perStation.size(), 8u);
    for (const auto& [station, n] : perStation)
        EXPECT_EQ(n, 60) << station.toStdString();
}

TEST_F(ResultStoreTest, ToolListsExportsAndSumsAThousandRecordsAsCountedHere)
{
    ResultStore store(local(dbPath()));
    ASSERT_TRUE(store.open(nullptr));
    // The fixed seed gives the same days, stations, files and outcomes in each run, so a failure
    // can be repeated. Only the ids differ.
    QRandomGenerator rng(2612);
    const QStringList stations{QStringLiteral("A"), QStringLiteral("B, the \"second\""), QStringLiteral("C;")};
    const QStringList files{QStringLiteral("/fw/gw-1.2.dfp"), QStringLiteral("/fw/io-7.dfp")};
    QVector<ResultRecord> all;
    // Runs of one or two entries; a run of two may fail its first entry and still end done.
    while (all.size() < 1000) {
        const QString runId = ResultRecord::newId();
        const QDate day(2026, 12, 10 + int(rng.bounded(3)));
        // The hour stays below 20, so a second entry 10 seconds later falls on the same day:
        // 19:59:59 becomes 20:00:09. A run therefore belongs to one day only.
        const QDateTime t(day, QTime(int(rng.bounded(20)), int(rng.bounded(60)), int(rng.bounded(60))), Qt::UTC);
        const QString station = stations.at(int(rng.bounded(3)));
        const QString file = files.at(int(rng.bounded(2)));
        const int entries = 1 + int(rng.bounded(2));
        // The size is checked here as well, so a run of two that starts at record 999 is cut to
        // one entry and the total is exactly 1000.
        for (int e = 0; e < entries && all.size() < 1000; ++e) {
            ResultRecord r = record(station, file, rng.bounded(5) != 0, t.addSecs(e * 10), runId);
            r.durationMs = 1000 + rng.bounded(5000);
            all.append(r);
        }
    }
    for (const ResultRecord& r : all)
        ASSERT_TRUE(store.insert(r));

    // Runs the tool in this process on the test's store and returns what it printed. Text on the
    // error stream fails the test, so the calls that are meant to fail do not go through here.
    auto tool = [&](const QStringList& args, int* code = nullptr) {
        QString out, err;
        QTextStream o(&out), e(&err);
        const int c = runResultsTool(QStringList{QStringLiteral("--results-db"), dbPath()} + args, o, e);
        if (code)
            *code = c;
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return out;
    };

    // list with each filter, against counts made here.
    struct Case {
        // The filter as the tool's arguments, and below it the same filter as a predicate on the
        // records kept in memory.
        QStringList args;
        std::function<bool(const ResultRecord&)> select;
    };
    const Case cases[] = {
        {{}, [](const ResultRecord&) { return true; }},
        {{"--day", "2026-12-11"}, [](const ResultRecord& r) { return r.time.date() == QDate(2026, 12, 11); }},
        {{"--station", "B, the \"second\""}, [](const ResultRecord& r) { return r.station == QLatin1String("B, the \"second\""); }},
        {{"--file", "io-7.dfp"}, [](const ResultRecord& r) { return r.file.endsWith(QLatin1String("io-7.dfp")); }},
        {{"--outcome", "failed", "--station", "C;"}, [](const ResultRecord& r) { return !r.ok() && r.station == QLatin1String("C;"); }},
        {{"--device-type", "OTHER"}, [](const ResultRecord&) { return false; }},
    };
    for (const Case& c : cases) {
        const int expected = int(std::count_if(all.begin(), all.end(), c.select));
        const QString out = tool(QStringList{QStringLiteral("list")} + c.args);
        EXPECT_TRUE(out.endsWith(QStringLiteral("%1 record(s)\n").arg(expected))) << c.args.join(' ').toStdString();
        // One line for each record and one for the total. This also catches what the check of the
        // ending lets through: "10 record(s)" ends with "0 record(s)" too.
        EXPECT_EQ(out.count(QLatin1Char('\n')), expected + 1) << c.args.join(' ').toStdString();
    }

    // JSON: every record once, fields as written.
    const QJsonArray json = QJsonDocument::fromJson(tool({"export", "--format", "json"}).toUtf8()).array();
    ASSERT_EQ(json.size(), 1000);
    QSet<QString> ids;
    for (const QJsonValue& v : json)
        ids.insert(v.toObject().value(QStringLiteral("record_id")).toString());
    EXPECT_EQ(ids.size(), 1000);

    // CSV: a header and one row a record; the quoted station comes back whole.
    const QString csv = tool({"export", "--format", "csv", "--station", "B, the \"second\""});
    const int bStation = int(std::count_if(all.begin(), all.end(), [](const ResultRecord& r) { return r.station.startsWith('B'); }));
    EXPECT_EQ(csv.count(QStringLiteral("\r\n")), bStation + 1);
    EXPECT_TRUE(csv.startsWith(ResultRecord::columnNames().join(',') + QStringLiteral("\r\n")));
    // A CSV field with commas or quotes is put in quotes and its inner quotes are doubled. The
    // commas on both sides show that the field stands whole between two others.
    EXPECT_EQ(csv.count(QStringLiteral(",\"B, the \"\"second\"\"\",")), bStation);

    // yield: per firmware and day, done / failed / first pass / median, counted here by run.
    struct Run {
        QString firmware;
        QDate day;
        bool lastOk = false, anyFailed = false;
        QDateTime last;
        qint64 ms = 0;
    };
    std::map<QString, Run> runs;
    for (const ResultRecord& r : all) {
        Run& run = runs[r.runId];
        // An empty firmware marks a run just created by the lookup, so its first entry sets
        // firmware and day.
        if (run.firmware.isEmpty()) {
            run.firmware = QFileInfo(r.file).fileName();
            run.day = r.time.date();
        }
        // The latest entry decides how the run ended; of two with the same time, the one later in
        // the list counts.
        if (!run.last.isValid() || r.time >= run.last) {
            run.last = r.time;
            run.lastOk = r.ok();
        }
        run.anyFailed |= !r.ok();
        // The time of failed entries counts too: 1200 ms failed and then 2000 ms done make a run
        // of 3200 ms.
        run.ms += r.durationMs;
    }
    struct Expect {
        int done = 0, failed = 0, firstPass = 0;
        std::vector<qint64> ms;
    };
    std::map<std::pair<QString, QDate>, Expect> expected;
    for (const auto& [id, run] : runs) {
        Expect& e = expected[{run.firmware, run.day}];
        (run.lastOk ? e.done : e.failed)++;
        // A run that failed once and then succeeded counts as done but not as first pass. One done
        // at once and one done on the second try give a yield of 1 / 2 = 0.5.
        e.firstPass += run.anyFailed ? 0 : 1;
        if (run.lastOk)
            e.ms.push_back(run.ms);
    }
    const QJsonArray table = QJsonDocument::fromJson(tool({"yield", "--format", "json"}).toUtf8()).array();
    ASSERT_EQ(size_t(table.size()), expected.size());
    for (const QJsonValue& v : table) {
        const QJsonObject row = v.toObject();
        const auto key = std::make_pair(row.value("firmware").toString(), QDate::fromString(row.value("day").toString(), Qt::ISODate));
        ASSERT_TRUE(expected.count(key)) << row.value("firmware").toString().toStdString();
        Expect& e = expected[key];
        EXPECT_EQ(row.value("done").toInt(), e.done);
        EXPECT_EQ(row.value("failed").toInt(), e.failed);
        // The divisor is never 0, since an entry in `expected` exists only because at least one
        // run was counted into it.
        EXPECT_NEAR(row.value("first_pass_yield").toDouble(), double(e.firstPass) / double(e.done + e.failed), 1e-9);
        std::sort(e.ms.begin(), e.ms.end());
        const size_t n = e.ms.size();
        // An odd count takes the middle value, an even one the mean of the two middle values in
        // whole milliseconds: 1000 and 2001 give 1500. Without a done run the median is 0.
        const qint64 median = n == 0 ? 0 : n % 2 ? e.ms[n / 2] : (e.ms[n / 2 - 1] + e.ms[n / 2]) / 2;
        EXPECT_EQ(qint64(row.value("median_duration_ms").toDouble()), median);
    }

    // Wrong usage answers 2; an unreadable store 1.
    QString out, err;
    QTextStream o(&out), e(&err);
    EXPECT_EQ(runResultsTool({"export", "--format", "xml"}, o, e), 2);
    EXPECT_EQ(runResultsTool({"--results-db", dir.filePath("none.sqlite"), "list"}, o, e), 1);
}

// --- PostgreSQL ----------------------------------------------------------------------------------

class ResultServerTest : public ResultStoreTest {
protected:
    PgServer server;
    void SetUp() override
    {
        // A missing driver or package skips the test, as GTEST_SKIP in SetUp keeps the body from
        // running. A server that is installed but does not start is a failure.
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            GTEST_SKIP() << "Qt SQL's PostgreSQL driver is not installed (libqt6sql6-psql)";
        QString why;
        if (PgServer::binDir().isEmpty())
            GTEST_SKIP() << "Debian's postgresql package is not installed";
        ASSERT_TRUE(server.start(&why)) << why.toStdString();
    }
    // Reads all records over a new connection, so the result shows what the server holds. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    QVector<ResultRecord> onServer()
    {
        ResultLocation l;
        QString error;
        EXPECT_TRUE(ResultLocation::parse(server.url(), &l, &error));
        ResultStore store(l);
        EXPECT_TRUE(store.open(&error)) << error.toStdString();
        return store.select({});
    }
    // Counts the records in the local store that still wait for this server. The default store is
    // looked up through this process's XDG_DATA_HOME, so callers must first point that to the
    // test's data folder. A store that does not open gives -1, which cannot pass for an empty
    // queue.
    int unsentLocally()
    {
        ResultStore store(ResultLocation::defaultLocal());
        // The writers' default store, in the test's data folder.
        return store.open(nullptr) ? store.unsentCount(local(server.url()).display()) : -1;
    }
};

TEST_F(ResultServerTest, EightStationsAtOnceArriveEachOnce)
{
    const auto runs = writers(8, 40, server.url(), 0, env());
    for (const WriterRun& w : runs) {
        EXPECT_EQ(w.exitCode, 0);
        // The last line counts what the others still had in flight in the shared queue.
        EXPECT_TRUE(w.err.contains(QStringLiteral("problems 0 unsent "))) << w.err.toStdString();
        // libpq prints the server's notices to standard error by default, where a station's user
        // would see them.
        EXPECT_FALSE(w.err.contains(QStringLiteral("NOTICE"))) << w.err.toStdString();
    }
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    // All writers have ended by now, so nothing is in flight any more and the shared queue must be
    // empty.
    EXPECT_EQ(unsentLocally(), 0);
    qputenv("XDG_DATA_HOME", dataHome);
    const QVector<ResultRecord> all = onServer();
    QSet<QString> ids;
    for (const ResultRecord& r : all)
        ids.insert(r.recordId);
    EXPECT_EQ(all.size(), 8 * 40);
    EXPECT_EQ(ids.size(), 8 * 40);
}

TEST_F(ResultServerTest, ServerStoppedMidRunGetsEveryRecordOnceWhenTheNextRunSends)
{
    // Eight stations write for about two seconds; the server goes away in the middle.
    const auto runs = writers(8, 40, server.url(), 50, env(), [&] {
        // Each writer pauses 50 ms after each of its 40 records and so runs for at least 2
        // seconds; 600 ms falls well inside that.
        QThread::msleep(600);
        ASSERT_TRUE(server.stop());
    });
    int told = 0;
    for (const WriterRun& w : runs) {
        // A server that goes away is no failure for a station: the writer goes on to its last
        // record and ends normally.
        EXPECT_EQ(w.exitCode, 0);
        // Adds at most one for each writer, however often it printed the message, so 8 means that
        // every station said it.
        told += w.err.contains(QStringLiteral("cannot be reached")) ? 1 : 0;
    }
    EXPECT_EQ(told, 8) << "each station says that its records wait";
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    EXPECT_GT(unsentLocally(), 0);

    // The server is back; the next run sends what waits.
    ASSERT_TRUE(server.restart());
    // With a count of 0 the writer records nothing and only calls sendUnsent(). It uses the same
    // data folder, so it sends what all eight stations left behind.
    const auto next = writers(1, 0, server.url(), 0, env());
    EXPECT_TRUE(next[0].err.contains(QStringLiteral("unsent 0"))) << next[0].err.toStdString();
    EXPECT_EQ(unsentLocally(), 0);
    qputenv("XDG_DATA_HOME", dataHome);

    const QVector<ResultRecord> all = onServer();
    QSet<QString> ids;
    for (const ResultRecord& r : all)
        ids.insert(r.recordId);
    // The rows show that nothing was lost over the stop, and the ids that no record was stored
    // twice by being sent again.
    EXPECT_EQ(all.size(), 8 * 40);
    EXPECT_EQ(ids.size(), 8 * 40);
}

TEST_F(ResultServerTest, ToolReadsTheServer)
{
    // The second argument puts the recorder's local store into the test's folder, so the default
    // one is not used here.
    ResultRecorder recorder(server.url(), dbPath());
    const ResultRecord r = record(QStringLiteral("it's; here"), QStringLiteral("fw.dfp"), true, QDateTime::currentDateTimeUtc());
    // An empty reply means there is nothing to tell the user; the writer program counts any other
    // reply as a problem.
    EXPECT_EQ(recorder.record(r), QString());
    QString out, err;
    QTextStream o(&out), e(&err);
    ASSERT_EQ(runResultsTool({"--results-db", server.url(), "export", "--format", "json", "--station", "it's; here"}, o, e), 0)
        << err.toStdString();
    const QJsonArray json = QJsonDocument::fromJson(out.toUtf8()).array();
    ASSERT_EQ(json.size(), 1);
    EXPECT_EQ(json[0].toObject().value("record_id").toString(), r.recordId);
    // The record has the current time with its milliseconds, so this fails if the server or the
    // export cuts them off or shifts the time zone.
    EXPECT_EQ(json[0].toObject().value("time").toString(), r.time.toString(Qt::ISODateWithMs));
}

} // namespace
