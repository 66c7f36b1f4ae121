// The program qvt as a production line runs it with an Ethernet load file: `qvt /A /F x.zip /D /I
// address` against the simulated network device on a loopback address. The device's shell and our
// TFTP server run on the ports the settings name; after its restart the device greets on the serial
// line with "(c)Kq", which decides the exit code. The tests check what the device fetched.
#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"

#include "CiShellModel.h"
#include "DevSim.h"
#include "DevSimThread.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "PingSupport.h"

#include <memory>

namespace {


QString dword(quint32 v) { return QStringLiteral("dword:%1").arg(v, 8, 16, QLatin1Char('0')); }

struct QvtResult {
    bool finished = false;
    int exitCode = -1;
    QString err;
};

class Nimbo2UnattendedTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;
    QString address;
    quint16 tftpPort = 0;

    // The device at its own loopback address; `config` adds model settings (faults).
    void SetUp() override { SKIP_WITHOUT_PING(); }

    void startDevice(const QString& mode, QMap<QString, QString> config = {})
    {
        static int n = int(QCoreApplication::applicationPid() % 200);
        address = QStringLiteral("127.1.%1.9").arg(++n % 250 + 1);
        tftpPort = freeUdpPort();
        DevSim::Options o;
        o.model = QStringLiteral("ci-shell");
        o.config = config;
        o.config[QStringLiteral("listen")] = address + QStringLiteral(":0");
        o.config[QStringLiteral("mode")] = mode;
        o.config[QStringLiteral("tftpPort")] = QString::number(tftpPort);
        // Unless a test says otherwise: longer than the pause after "exit", so the banner comes
        // after the session's report.
        if (!o.config.contains(QStringLiteral("rebootMs")))
            o.config[QStringLiteral("rebootMs")] = QStringLiteral("3000");
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
        const quint16 shellPort = dev->call([](DevSim& s) {
            auto* m = static_cast<CiShellModel*>(s.model());
            return m->device() ? m->device()->shellPort() : quint16(0);
        });
        ASSERT_NE(shellPort, 0);
        QByteArray reg = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\NIMBO_CI_SET]\n";
        reg += "\"ShellPort\"=" + dword(shellPort).toLatin1() + "\n";
        reg += "\"TftpPort\"=" + dword(tftpPort).toLatin1() + "\n";
        reg += "\"RestartLimit\"=" + dword(20).toLatin1() + "\n";
        writeFile(dir.filePath(QStringLiteral("settings.reg")), reg);
    }

    QvtResult qvt(const QStringList& args, int ms = 90000)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QVT_PROGRAM), QStringList(args) << QStringLiteral("/N"));
        QvtResult r;
        if (!p.waitForStarted(10000))
            return r;
        r.finished = p.waitForFinished(ms);
        if (!r.finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.exitCode = p.exitCode();
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    QMap<QString, QByteArray> deviceFiles()
    {
        return dev->call([](DevSim& s) { return static_cast<CiShellModel*>(s.model())->device()->files(); });
    }
    QStringList deviceCommands()
    {
        return dev->call([](DevSim& s) { return static_cast<CiShellModel*>(s.model())->device()->commands(); });
    }

    QString zip(const QString& name, const QMap<QString, QByteArray>& files)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeZipFiles(path, files));
        return path;
    }
};

// Both shells, address known: every file arrives whole, the device restarts, the run ends with 1.
TEST_F(Nimbo2UnattendedTest, LoadFileIsFetchedByTheDeviceAndEndsWithOne)
{
    for (const char* mode : {"config", "boot"}) {
        SCOPED_TRACE(mode);
        const QMap<QString, QByteArray> files{{"app.bin", randomImage(70000, 41)}, {"boot.cfg", randomImage(513, 42)}};
        startDevice(QString::fromLatin1(mode));
        const QvtResult r = qvt({"/A", "/F", zip(QStringLiteral("fw-%1.zip").arg(mode), files), "/D", "/I", address, "/C", dev->portPath()});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_EQ(deviceFiles(), files);
        // What the device fetched is the transfer the progress and the summary show.
        EXPECT_TRUE(r.err.contains(QLatin1String("transfer 70513/70513 bytes 100 %"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(": 70513 bytes written in "))) << r.err.toStdString();
        const QStringList expected = QString::fromLatin1(mode) == QLatin1String("config")
                                         ? QStringList{"load 127.0.0.1 app.bin", "load 127.0.0.1 boot.cfg", "exit"}
                                         : QStringList{"blsc-add 127.0.0.1 \"app.bin\"", "blsc-add 127.0.0.1 \"boot.cfg\"", "blsc-exec 127.0.0.1"};
        EXPECT_EQ(deviceCommands(), expected);
        // A load file goes to the network download straight away: nothing on the serial line.
        EXPECT_TRUE(dev->receivedBytes().isEmpty()) << dev->receivedBytes().toHex(' ').toStdString();
    }
}

// A device that is back sooner than the pause after its restart command greets during that pause:
// the greeting counts, in both profiles (the pause is the device's own and stays in both).
TEST_F(Nimbo2UnattendedTest, GreetingDuringThePauseAfterTheRestartCommandCounts)
{
    for (const char* mode : {"config", "boot"}) {
        for (const char* timing : {"standard", "fast"}) {
            SCOPED_TRACE(std::string(mode) + " " + timing);
            const QMap<QString, QByteArray> files{{"app.bin", randomImage(3000, 44)}};
            startDevice(QString::fromLatin1(mode), {{QStringLiteral("rebootMs"), QStringLiteral("200")}});
            const QvtResult r = qvt({"/A", "/F", zip(QStringLiteral("quick-%1-%2.zip").arg(mode, timing), files), "/D", "/I", address, "/C",
                                     dev->portPath(), "--timing", timing});
            ASSERT_TRUE(r.finished) << r.err.toStdString();
            EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
            EXPECT_EQ(deviceFiles(), files);
            EXPECT_FALSE(r.err.contains(QLatin1String("did not greet"))) << r.err.toStdString();
            const int reboots = dev->call([](DevSim& s) { return static_cast<CiShellModel*>(s.model())->device()->reboots(); });
            EXPECT_EQ(reboots, 1);
        }
    }
}

// A session that fails, or an archive that cannot be loaded, ends the run with 0 at once.
TEST_F(Nimbo2UnattendedTest, FailuresEndWithZero)
{
    startDevice(QStringLiteral("config"), {{QStringLiteral("errorOn"), QStringLiteral("2")}});
    QvtResult r = qvt({"/A", "/F", zip(QStringLiteral("fw.ldz"), {{"a.bin", "1"}, {"b.bin", "2"}}), "/D", "/I", address});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(deviceCommands(), (QStringList{"load 127.0.0.1 a.bin", "load 127.0.0.1 b.bin"}));

    // A name that would change the device's command line: nothing reaches the device.
    startDevice(QStringLiteral("config"));
    r = qvt({"/A", "/F", zip(QStringLiteral("bad.zip"), {{"a.bin\r\nexit", "1"}}), "/D", "/I", address});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(deviceCommands().isEmpty());

    writeFile(dir.filePath(QStringLiteral("broken.zip")), "not a zip");
    r = qvt({"/A", "/F", dir.filePath(QStringLiteral("broken.zip")), "/D", "/I", address});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(deviceCommands().isEmpty());
}

// A package entry of the common-interface method ("CI"), and one that is a load file by its ending
// alone (no method named): the device type comes over the serial line from the gateway, the entry's
// load file goes to the network device, nothing more is said on the serial line after the device
// query, and the finished run ends with 1.
TEST_F(Nimbo2UnattendedTest, PackageEntriesOfLoadFilesAreLoadedAndEndWithOne)
{
    const struct {
        const char* name;
        const char* file;
        const char* manifest;
    } cases[] = {
        {"CI entry", "fw.zip", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.zip", "filemethod": "CI"}]}})"},
        {"load file by its ending", "fw.ldz", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.ldz"}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(QStringLiteral("config"));
        DevSim::Options g;
        g.model = QStringLiteral("gateway");
        g.config = {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}, {QStringLiteral("bootTime"), QStringLiteral("300")}};
        DevSimThread gateway(g);
        ASSERT_TRUE(gateway.start());

        const QMap<QString, QByteArray> files{{"app.bin", randomImage(5000, 43)}};
        QFile f(zip(QStringLiteral("inner-%1").arg(QString::fromLatin1(c.file)), files));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString pkg = dir.filePath(QStringLiteral("p-%1.dfp").arg(QString::fromLatin1(c.file)));
        ASSERT_TRUE(writePackage(pkg, c.manifest, {{QString::fromLatin1(c.file), f.readAll()}}));
        const QvtResult r = qvt({"/A", "/F", pkg, "/C", gateway.portPath(), "/I", address});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_EQ(deviceFiles(), files);
        EXPECT_EQ(deviceCommands(), (QStringList{"load 127.0.0.1 app.bin", "exit"}));
        // The device query (0x15 and the probes) and nothing after it.
        const QByteArray heard = gateway.receivedBytes();
        EXPECT_FALSE(heard.isEmpty());
        EXPECT_EQ(heard.count('\x15') + heard.count('\x14'), heard.size()) << heard.toHex(' ').toStdString();
    }
}

} // namespace
