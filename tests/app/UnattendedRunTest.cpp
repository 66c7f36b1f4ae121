// The program qvt as a production line runs it: started with /A and /N against the simulated
// device on a pseudo-terminal, it must end by itself with the documented exit code, and the device
// must hold what was downloaded.
#include "DevSimThread.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct QvtRun {
    int exitCode = -1;
    bool finished = false;
    QString err;
};

class UnattendedRunTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;

    void startDevice(const QString& model, const QMap<QString, QString>& config)
    {
        DevSim::Options o;
        o.model = model;
        o.config = config;
        if (!o.config.contains(QStringLiteral("bootTime")))
            o.config[QStringLiteral("bootTime")] = QStringLiteral("300");
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
    }

    // Runs qvt with `args` (and /N) and waits for its end.
    QvtRun qvt(QStringList args, int ms = 120000)
    {
        args << QStringLiteral("/N");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        return run(args, env, ms);
    }

    // The environment of a production PC reached over SSH or of a service: no display, no session
    // bus, no platform chosen; only the search path and the settings file.
    QProcessEnvironment bareEnvironment()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        return env;
    }

    QvtRun run(const QStringList& args, const QProcessEnvironment& env, int ms = 120000)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QVT_PROGRAM), args);
        QvtRun r;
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

    QString file(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        writeFile(path, content);
        return path;
    }
};

TEST_F(UnattendedRunTest, HexFileIsDownloadedAndEndsWithOne)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    const QByteArray image = randomImage(3000, 11);
    const QvtRun r = qvt({"/A", "/F", file("fw.hex", intelHex(image)), "/C", dev->portPath(), "/B", "57600"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);
}

// Driven by a test program (/T): the adapter sequence runs inside the baud-rate test on the same
// line; the download must still see the loader's replies.
TEST_F(UnattendedRunTest, TestAdapterModeHexDownloadEndsWithOne)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    const QByteArray image = randomImage(3000, 12);
    const QvtRun r = qvt({"/A", "/T", "/F", file("fw.hex", intelHex(image)), "/C", dev->portPath(), "/B", "57600"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);
    // The adapter's pin commands: supply on with reset and configuration, then a reset pulse.
    const QByteArray rx = dev->receivedBytes();
    EXPECT_TRUE(rx.contains(QByteArray::fromHex("01000160016101410161"))) << rx.left(64).toHex().toStdString();
}

TEST_F(UnattendedRunTest, MissingParametersAndBadValuesEndWithZero)
{
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{"/A"}, "Missing parameter, /F for filename is needed."},
        {{"/A", "/F", "fw.hex", "/C", "offline", "/B", "57600"}, "Missing parameter, at least /C for COM port and /B for baudrate are needed."},
        {{"/A", "/F", "fw.hex", "/C", "/dev/null"}, "Missing parameter, at least /C for COM port and /B for baudrate are needed."},
        {{"/A", "/F", "fw.bin"}, "Missing parameter, /I for ip address is needed."},
        {{"/A", "/F", "fw.zip"}, "Missing parameter, /D."},
        {{"/A", "/F", "fw.abin"}, "Missing parameter, at least /C for COM port is needed."},
        {{"/A", "/F", "fw.hex", "/C", "/dev/null", "/B", "fast"}, "/B: 'fast' is not a valid number"},
        {{"/A", "/F", "/nonexistent/fw.hex", "-c", "/dev/null", "-b", "9600"}, "not found please check command line parameter for /F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const QvtRun r = qvt(c.args, 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.message))) << r.err.toStdString();
    }
}

// Started by a service or over SSH: nothing but PATH and the settings file in the environment.
TEST_F(UnattendedRunTest, WithoutDisplayAnUnattendedDownloadRunsToItsCode)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    const QByteArray image = randomImage(2000, 21);
    const QvtRun r = run({"/A", "/F", file("fw.hex", intelHex(image)), "/C", dev->portPath(), "/B", "57600", "/N"},
                         bareEnvironment());
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);
}

TEST_F(UnattendedRunTest, WithoutDisplayAnInteractiveStartSaysSoInOneLine)
{
    for (const QStringList& args : {QStringList{}, QStringList{"/D", "/F", "fw.hex"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const QvtRun r = run(args, bareEnvironment(), 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, QStringLiteral("qvt: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the main window "
                                        "needs one; an unattended run (/A, /N) needs none\n"));
    }
    // --help needs no display either, and documents the code.
    const QvtRun help = run({"--help"}, bareEnvironment(), 30000);
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
}

TEST_F(UnattendedRunTest, HelpIsPrintedWithoutWindows)
{
    QProcess p;
    p.start(QStringLiteral(QVT_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QLatin1String("--non-interactive")));
    EXPECT_TRUE(out.contains(QLatin1String("Exit codes")));
    EXPECT_TRUE(out.contains(QLatin1String("  2  no display"))) << out.toStdString();
}

TEST_F(UnattendedRunTest, TpsPackageWithRestartEndsWithOne)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(1300, 5);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
        {"filename": "fw.tps", "filemethod": "TPS", "onSuccess": {"do": "restart"}}]}})",
                             {{"fw.tps", image}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash(), image);
    // The success action: the shell woken, "reset" typed, the restart probed.
    const QByteArray in = dev->receivedBytes();
    const qsizetype reset = in.lastIndexOf("reset\n");
    ASSERT_GE(reset, 0);
    EXPECT_GE(in.indexOf("\x14", reset), 0);
}

TEST_F(UnattendedRunTest, PackageForAnotherDeviceStopsBeforeAnyTransfer)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV9Z9Z", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", randomImage(600, 1)}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("does not match the connected device"))) << r.err.toStdString();
    EXPECT_EQ(dev->receivedBytes(), QByteArray("\x15\x14\x14"));
}

// A package that cannot be carried out to its end is refused before the device is asked anything.
TEST_F(UnattendedRunTest, PackageWithAnEntryNoMethodTakesIsRefusedBeforeAnyByte)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
        {"filename": "fw.tps", "filemethod": "TPS"}, {"filename": "notes.txt", "filemethod": "FLASH"}]}})",
                             {{"fw.tps", randomImage(600, 1)}, {"notes.txt", "text"}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("Entry 2 of the package (\"notes.txt\") names no transfer method"))) << r.err.toStdString();
    EXPECT_EQ(dev->receivedBytes(), QByteArray());
}

TEST_F(UnattendedRunTest, BootmodePackageOnASilentLoaderTransfersItsHexEntry)
{
    // The device sits in its boot loader and gives no device answer; the package allows that.
    startDevice(QStringLiteral("rd2"), {});
    const QByteArray image = randomImage(2000, 9);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "bootmode": "true", "files": [
        {"filename": "fw.hex", "filemethod": "legacy"}]}})",
                             {{"fw.hex", intelHex(image)}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/B", "57600"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);
}

TEST_F(UnattendedRunTest, OnErrorActionsDecideTheRun)
{
    // The first entry names a file the package does not hold: the TPS update reports a file error.
    // The second is a good image.
    const QByteArray image = randomImage(700, 3);
    const struct {
        const char* onError;
        int exitCode;
        bool secondTransferred;
        const char* shown; // a box logged to standard error
    } cases[] = {
        {"abort", 0, false, ""},
        {"continue", 1, true, ""},
        {"ask", 1, true, "continue with the next file?"}, // unattended: the default, Yes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onError);
        startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
        const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
        const QByteArray manifest = QByteArray(R"({"data": {"devicetype": "ZV1A2B", "files": [
            {"filename": "missing.tps", "filemethod": "TPS", "onError": {"do": ")") +
                                    c.onError + R"("}},
            {"filename": "fw.tps", "filemethod": "TPS"}]}})";
        ASSERT_TRUE(writePackage(pkg, manifest, {{"fw.tps", image}}));
        const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_EQ(dev->flash() == image, c.secondTransferred);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.shown))) << r.err.toStdString();
        dev.reset();
    }
}

TEST_F(UnattendedRunTest, MethodsNotInThisVersionFailTheRun)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.abin", "filemethod": "LPC"}]}})",
                             {{"fw.abin", randomImage(100, 2)}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("The LPC serial download is not available in this version"))) << r.err.toStdString();
}

TEST_F(UnattendedRunTest, ZipSlipPackageIsRefusedAndWritesNothingOutside)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writeZip(pkg, {{"manifest.json", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})"},
                               {"../../escaped.txt", "outside"},
                               {"fw.tps", "image"}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("Error reading the firmware package"))) << r.err.toStdString();
    QDirIterator it(dir.path(), {QStringLiteral("escaped.txt")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
    EXPECT_TRUE(dev->flash().isEmpty() || dev->flash() != QByteArray("image"));
}

} // namespace
