// velquin-cli as a process against qvt-devsim playing the master as a process.
#include "VelquinTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace VelquinTest;

namespace {

struct CliRun {
    int code = -1;
    QString out, err;
};

CliRun cli(const QStringList& args, int timeoutMs = 60000)
{
    QProcess p;
    p.start(QStringLiteral(VELQUIN_CLI), args);
    CliRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class CliTest : public ::testing::Test {
protected:
    void startSim(const QStringList& extra)
    {
        ASSERT_TRUE(dir.isValid());
        dumpPath = dir.filePath(QStringLiteral("flash.bin"));
        sim.start(QStringLiteral(QVT_DEVSIM_PROGRAM),
                  QStringList{QStringLiteral("--model"), QStringLiteral("asi-master"), QStringLiteral("--no-pace"),
                              QStringLiteral("--dump"), dumpPath} + extra);
        ASSERT_TRUE(sim.waitForStarted(10000));
        while (!sim.canReadLine() && sim.waitForReadyRead(10000)) {
        }
        port = QString::fromLocal8Bit(sim.readLine()).trimmed();
        ASSERT_FALSE(port.isEmpty());
    }
    void TearDown() override
    {
        if (sim.state() != QProcess::NotRunning) {
            sim.write("quit\n");
            if (!sim.waitForFinished(10000)) {
                sim.kill();
                sim.waitForFinished();
            }
        }
    }
    QByteArray stopAndDump()
    {
        sim.write("quit\n");
        EXPECT_TRUE(sim.waitForFinished(10000));
        QFile f(dumpPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString dumpPath;
    QProcess sim;
    QString port;
};

} // namespace

TEST_F(CliTest, StatusAndRead)
{
    startSim({});
    CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("status")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("version 1: Firmware V2.14"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("(active)")));

    r = cli({QStringLiteral("--port"), port, QStringLiteral("read"), QStringLiteral("3"), QStringLiteral("4"),
             QStringLiteral("3"), QStringLiteral("--trace")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), QStringLiteral("44 55 66"));
    EXPECT_TRUE(r.err.contains(QStringLiteral("> 55 03 04 02"))) << r.err.toStdString();

    // The other commands: exit code and what they print.
    struct Case {
        QStringList args;
        int code;
        const char* output;
    };
    const Case cases[] = {
        {{QStringLiteral("text"), QStringLiteral("41"), QStringLiteral("1")}, 0, "Firmware V2.14"},
        {{QStringLiteral("write"), QStringLiteral("4"), QStringLiteral("2"), QStringLiteral("a5"), QStringLiteral("0x5a")}, 0, ""},
        {{QStringLiteral("out"), QStringLiteral("37"), QStringLiteral("12")}, 0, ""},
        {{QStringLiteral("command"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0"), QStringLiteral("0"),
          QStringLiteral("0")}, 0, "host status: 2"},
        {{QStringLiteral("raw"), QStringLiteral("5503001fdd"), QStringLiteral("--timeout"), QStringLiteral("500")}, 0,
         "55 03 00 1f 00 11 22"},
        {{QStringLiteral("slaves")}, 0, " 5    0x70     5        0x30     5"},
        {{QStringLiteral("write"), QStringLiteral("3"), QStringLiteral("0"), QStringLiteral("00")}, 64, ""},
        {{QStringLiteral("out"), QStringLiteral("64"), QStringLiteral("1")}, 64, ""},
        {{QStringLiteral("command"), QStringLiteral("1")}, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        r = cli(QStringList{QStringLiteral("--port"), port} + c.args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.output))) << r.out.toStdString();
    }

    r = cli({QStringLiteral("--port"), port, QStringLiteral("read"), QStringLiteral("4")});
    EXPECT_EQ(r.code, 64) << "an even identifier is no request";
    r = cli({QStringLiteral("--port"), QStringLiteral("/nonexistent/velquin"), QStringLiteral("--timeout"),
             QStringLiteral("300"), QStringLiteral("status")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no connection"))) << r.err.toStdString();
}

TEST_F(CliTest, UpdateFlashesTheFile)
{
    startSim({});
    const QByteArray image = randomImage(40, 11);
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fdatText(image));
    }
    CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Firmware-Update erfolgreich beendet.")));
    // The same with the dialog (offscreen).
    r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path, QStringLiteral("--gui")});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(stopAndDump().left(image.size()).toHex(), image.toHex());

    r = cli({QStringLiteral("--port"), port, QStringLiteral("--timeout"), QStringLiteral("300"), QStringLiteral("update"),
             dir.filePath(QStringLiteral("missing.fdat"))});
    EXPECT_NE(r.code, 0);
}

TEST_F(CliTest, UpdateAgainstASilentMasterFails)
{
    startSim({QStringLiteral("--set"), QStringLiteral("silentUpdate=true")});
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fdatText(randomImage(2, 1)));
    }
    CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path});
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Morlendax reagiert nicht!"))) << r.out.toStdString();
}
