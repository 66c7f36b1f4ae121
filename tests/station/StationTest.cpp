// qvt as a production station runs it, against the simulated devices on pseudo-terminals: the
// device query alone, a package checked without writing, the record every run leaves (also a run
// ended by SIGTERM in the middle of its transfer), and the station that flashes one device after
// another as they come and go.
#include "DevSim.h"
#include "DevSimThread.h"
#include "ZipFixture.h"
#include "results/ResultStore.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

class StationTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;

    void startDevice(const QString& model, QMap<QString, QString> config)
    {
        DevSim::Options o;
        o.model = model;
        if (!config.contains(QStringLiteral("bootTime")))
            config[QStringLiteral("bootTime")] = QStringLiteral("300");
        o.config = config;
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
    }

    QString db() const { return dir.filePath(QStringLiteral("records.sqlite")); }

    std::unique_ptr<QProcess> start(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(QVT_PROGRAM), args);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // Runs qvt to its end; its exit code and standard error (and output).
    int qvt(const QStringList& args, QString* err = nullptr, QString* out = nullptr, int ms = 120000)
    {
        auto p = start(args);
        const bool ended = p->waitForFinished(ms);
        if (!ended)
            p->kill(), p->waitForFinished(5000);
        if (err)
            *err = QString::fromLocal8Bit(p->readAllStandardError());
        if (out)
            *out = QString::fromLocal8Bit(p->readAllStandardOutput());
        return ended && p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }

    QVector<ResultRecord> records()
    {
        ResultLocation l;
        QString error;
        ResultLocation::parse(db(), &l, &error);
        ResultStore store(l);
        if (!QFile::exists(db()) || !store.open(&error))
            return {};
        return store.select({});
    }

    QString tpsPackage(const QByteArray& image, const QString& deviceType = QStringLiteral("ZV1A2B"))
    {
        const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
        const QByteArray manifest = QStringLiteral(R"({"data": {"devicetype": "%1", "files": [
            {"filename": "fw.tps", "filemethod": "TPS", "onSuccess": {"do": "restart"}}]}})")
                                        .arg(deviceType)
                                        .toUtf8();
        EXPECT_TRUE(writePackage(pkg, manifest, {{"fw.tps", image}}));
        return pkg;
    }

    static QJsonObject json(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
};

TEST_F(StationTest, IdentifyAndCheckAskTheDeviceAndWriteNothing)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")},
                                            {QStringLiteral("hardwareRevision"), QStringLiteral("3")}});
    const QString result = dir.filePath(QStringLiteral("id.json"));
    QString err, out;
    EXPECT_EQ(qvt({"--identify", "/C", dev->portPath(), "--result-json", result}, &err, &out), 0) << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("device type ZV1A2B, revision 3, the firmware answered"))) << out.toStdString();
    const QJsonObject id = json(result);
    EXPECT_EQ(id.value("answered").toString(), QStringLiteral("firmware"));
    EXPECT_EQ(id.value("deviceType").toString(), QStringLiteral("ZV1A2B"));
    EXPECT_EQ(id.value("revision").toString(), QStringLiteral("3"));
    EXPECT_EQ(dev->receivedBytes(), QByteArray("\x15\x14\x14"));

    // --check: the verdict and its code for packages that fit or not; only the query reaches the device.
    struct Case {
        const char* manifest;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {R"({"data": {"devicetype": "ZV1A2B", "hardwarerev": ["2", "3"], "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})", 0,
         "1. fw.tps (TPS, on success nop, on error abort)"},
        {R"({"data": {"devicetype": "ZV9Z9Z", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})", 5, "the package is for ZV9Z9Z"},
        {R"({"data": {"devicetype": "ZV1A2B", "hardwarerev": "4", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})", 5,
         "hardware revision 3"},
        {R"({"data": {"files": []}})", 1, "manifest"},
    };
    for (const Case& c : cases) {
        dev->clearLogs();
        const QString pkg = dir.filePath(QStringLiteral("c.dfp"));
        ASSERT_TRUE(writePackage(pkg, c.manifest, {{"fw.tps", randomImage(500, 3)}}));
        EXPECT_EQ(qvt({"--check", pkg, "/C", dev->portPath()}, &err, &out), c.code) << c.manifest << out.toStdString() << err.toStdString();
        EXPECT_TRUE(out.contains(QLatin1String(c.says))) << out.toStdString();
        EXPECT_TRUE(dev->receivedBytes() == QByteArray("\x15\x14\x14") || (c.code == 1 && dev->receivedBytes().isEmpty()))
            << dev->receivedBytes().toHex().toStdString();
    }
    EXPECT_TRUE(dev->flash().isEmpty() || dev->flash().count('\xff') == dev->flash().size());

    // No port: its own code.
    EXPECT_EQ(qvt({"--identify", "/C", dir.filePath("no-such-port")}, &err, &out), 2);
    EXPECT_EQ(qvt({"--identify"}, &err, &out), 64);
}

TEST_F(StationTest, UnattendedRunRecordsItsEntryWithFileHashAndDevice)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(1300, 7);
    const QString pkg = tpsPackage(image);
    QString err;
    ASSERT_EQ(qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/N", "--results-db", db(), "--station-name", "line 2; 'east'"}, &err), 1)
        << err.toStdString();
    ASSERT_EQ(dev->flash(), image);
    const QVector<ResultRecord> all = records();
    ASSERT_EQ(all.size(), 1) << err.toStdString();
    const ResultRecord& r = all[0];
    EXPECT_EQ(r.station, QStringLiteral("line 2; 'east'"));
    EXPECT_EQ(r.port, dev->portPath());
    EXPECT_EQ(r.runFile, pkg);
    EXPECT_TRUE(r.file.endsWith(QLatin1String("fw.tps")));
    EXPECT_EQ(r.sha256, QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(r.deviceType, QStringLiteral("ZV1A2B"));
    EXPECT_EQ(r.timingProfile, QStringLiteral("standard"));
    EXPECT_EQ(r.outcome, QStringLiteral("done"));
    EXPECT_EQ(r.bytes, image.size());
    EXPECT_GT(r.durationMs, 0);
    EXPECT_FALSE(r.qvtVersion.isEmpty());
    EXPECT_TRUE(r.error.isEmpty());

    // Without --results-db, the setting names the store.
    writeSettings(dir.filePath(QStringLiteral("settings.reg")), QStringLiteral("Results"), {{QStringLiteral("Database"), db()}});
    ASSERT_EQ(qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/N"}, &err), 1) << err.toStdString();
    EXPECT_EQ(records().size(), 2);
    QFile::remove(dir.filePath(QStringLiteral("settings.reg")));

    // A store that cannot be written changes nothing of the run but a line.
    QFile::remove(dir.filePath("blocker"));
    writeFile(dir.filePath("blocker"), "a file where a folder should be");
    ASSERT_EQ(qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/N", "--results-db", dir.filePath("blocker/x.sqlite")}, &err), 1);
    EXPECT_TRUE(err.contains(QLatin1String("qvt: results: the record could not be stored"))) << err.toStdString();
}

// SIGTERM in the middle of the transfer: the run ends as failed and leaves one whole record of the
// failure; SIGKILL leaves no record at all, never half of one.
TEST_F(StationTest, SignalMidTransferLeavesAFailureRecordAndNoHalfRecord)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(60000, 9);
    const QString pkg = tpsPackage(image);
    for (int sig : {SIGTERM, SIGKILL}) {
        const int before = records().size();
        // The device left in the middle of the last transfer starts afresh.
        dev->restartDevice();
        QThread::msleep(1000);
        dev->clearLogs();
        const QString result = dir.filePath(QStringLiteral("r.json"));
        QFile::remove(result);
        auto p = start({"/A", "/F", pkg, "/C", dev->portPath(), "/N", "--results-db", db(), "--result-json", result});
        ASSERT_TRUE(pollUntil([&] { return dev->receivedBytes().size() > 5000 || p->state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(p->state(), QProcess::Running) << p->readAllStandardError().toStdString();
        ::kill(pid_t(p->processId()), sig);
        ASSERT_TRUE(p->waitForFinished(20000));
        const QString err = QString::fromLocal8Bit(p->readAllStandardError());
        const QVector<ResultRecord> all = records();
        if (sig == SIGKILL) {
            EXPECT_EQ(all.size(), before);
            continue;
        }
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0) << err.toStdString();
        ASSERT_EQ(all.size(), before + 1) << err.toStdString();
        const ResultRecord& r = all.last();
        EXPECT_EQ(r.outcome, QStringLiteral("failed"));
        EXPECT_TRUE(r.error.contains(QLatin1String("SIGTERM"))) << r.error.toStdString();
        EXPECT_EQ(r.method, QStringLiteral("TPS serial update")) << r.method.toStdString();
        EXPECT_FALSE(r.sha256.isEmpty());
        EXPECT_EQ(json(result).value("outcome").toString(), QStringLiteral("failed"));
    }
}

// Three devices one after another on one port (the port pulled and back between them): each is
// flashed and recorded once; a device that stays connected is not flashed again; SIGTERM during
// the third download ends the station after that device, with its summary.
TEST_F(StationTest, StationFlashesEachArrivingDeviceOnce)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(1300, 13);
    const QString pkg = tpsPackage(image);
    auto station = start({"--station", "/F", pkg, "/C", dev->portPath(), "--results-db", db(), "--station-name", "S1", "--timing", "standard"});
    QString err;
    auto seen = [&](const QString& text) {
        return pollUntil(
            [&] {
                err += QString::fromLocal8Bit(station->readAllStandardError());
                return err.contains(text) || station->state() == QProcess::NotRunning;
            },
            90000) &&
               err.contains(text);
    };
    ASSERT_TRUE(seen(QStringLiteral("#1 ZV1A2B on "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral(": done in "))) << err.toStdString();
    // Still connected: waiting longer than the device needs to restart brings no second download.
    QThread::msleep(3000);
    err += QString::fromLocal8Bit(station->readAllStandardError());
    EXPECT_FALSE(err.contains(QStringLiteral("device 2 arrived"))) << err.toStdString();
    dev->hangUp(1000);
    ASSERT_TRUE(seen(QStringLiteral("#2 ZV1A2B on "))) << err.toStdString();
    // SIGTERM while the third device is being flashed: the station finishes it, then ends.
    dev->hangUp(1000);
    ASSERT_TRUE(seen(QStringLiteral("device 3 arrived"))) << err.toStdString();
    ::kill(pid_t(station->processId()), SIGTERM);
    ASSERT_TRUE(seen(QStringLiteral("#3 ZV1A2B on "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("| done 3, failed 0"))) << err.toStdString();
    // The wait above runs the event loop, which may already have seen the station end (and then
    // waitForFinished() says false).
    ASSERT_TRUE(station->state() == QProcess::NotRunning || station->waitForFinished(20000)) << err.toStdString();
    err += QString::fromLocal8Bit(station->readAllStandardError());
    EXPECT_EQ(station->exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("station: ended: 3 device(s), done 3, failed 0"))) << err.toStdString();

    const QVector<ResultRecord> all = records();
    ASSERT_EQ(all.size(), 3);
    QSet<QString> runs;
    for (const ResultRecord& r : all) {
        EXPECT_EQ(r.station, QStringLiteral("S1"));
        EXPECT_EQ(r.outcome, QStringLiteral("done"));
        runs.insert(r.runId);
    }
    EXPECT_EQ(runs.size(), 3);
}

} // namespace
