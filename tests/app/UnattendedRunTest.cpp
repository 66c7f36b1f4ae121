// The program qvt as a production line runs it: started with /A and /N against the simulated
// device on a pseudo-terminal, it must end by itself with the documented exit code, and the device
// must hold what was downloaded.
#include "DevSim.h"
#include "DevSimThread.h"
#include "NimboUdpModel.h"
#include "support/RefusedPort.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

struct QvtRun {
    int exitCode = -1;
    bool finished = false;
    QString err;
    qint64 elapsedMs = 0;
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

    // Runs qvt with `args` (and /N) and waits for its end, in the C locale unless `extraEnv` (added to
    // its environment) sets LC_ALL.
    QvtRun qvt(QStringList args, int ms = 120000, const QMap<QString, QString>& extraEnv = {})
    {
        args << QStringLiteral("/N");
        return run(args, qvtEnvironment(extraEnv), ms);
    }

    QProcessEnvironment qvtEnvironment(const QMap<QString, QString>& extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            env.insert(it.key(), it.value());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        return env;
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

    QvtRun run(const QStringList& args, const QProcessEnvironment& env, int ms = 120000, const std::function<void()>& inChild = {})
    {
        QProcess p;
        p.setProcessEnvironment(env);
        if (inChild)
            p.setChildProcessModifier(inChild);
        p.start(QStringLiteral(QVT_PROGRAM), args);
        QvtRun r;
        QElapsedTimer clock;
        clock.start();
        if (!p.waitForStarted(10000))
            return r;
        r.finished = p.waitForFinished(ms);
        r.elapsedMs = clock.elapsed();
        if (!r.finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.exitCode = p.exitCode();
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    // Runs qvt-pack with `args`; its exit code, with its error output for messages.
    int qvtPack(const QStringList& args, QString* err = nullptr)
    {
        QProcess p;
        p.start(QStringLiteral(QVT_PACK), args);
        if (!p.waitForFinished(60000))
            return -1;
        if (err)
            *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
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

// Two stations on one PC: two runs on two simulated ports at the same time, one settings file and
// one session bus. The shorter run ends first and broadcasts "CloseQVT"; the longer one must go on
// undisturbed, and each device must hold its own image.
TEST_F(UnattendedRunTest, TwoRunsOnTwoPortsAtOnceBothEndWithOne)
{
    DevSim::Options o;
    o.model = QStringLiteral("gateway");
    o.config = {{QStringLiteral("bootloader"), QStringLiteral("rd2")}, {QStringLiteral("bootTime"), QStringLiteral("300")}};
    DevSimThread first(o), second(o);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    const QByteArray shortImage = randomImage(2000, 31), longImage = randomImage(9000, 32);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
    QProcess a, b;
    for (auto [p, image, port, name] : {std::tuple{&a, &shortImage, first.portPath(), "a.hex"}, std::tuple{&b, &longImage, second.portPath(), "b.hex"}}) {
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(QVT_PROGRAM), {"/A", "/F", file(QString::fromLatin1(name), intelHex(*image)), "/C", port, "/B", "57600", "/N"});
        ASSERT_TRUE(p->waitForStarted(10000));
    }
    ASSERT_TRUE(a.waitForFinished(120000));
    EXPECT_EQ(b.state(), QProcess::Running) << "the longer run ended with the shorter one";
    ASSERT_TRUE(b.waitForFinished(120000));
    EXPECT_EQ(a.exitCode(), 1) << a.readAllStandardError().toStdString();
    EXPECT_EQ(b.exitCode(), 1) << b.readAllStandardError().toStdString();
    EXPECT_EQ(first.flash().left(shortImage.size()), shortImage);
    EXPECT_EQ(second.flash().left(longImage.size()), longImage);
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
        {{"/A", "/F", "fw.hex", "/C", "/dev/null", "/B", "9600", "--timing", "quick"}, "--timing: 'quick' is neither fast nor standard"},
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

// Whatever stands where the settings file should be, the program starts, works with its
// defaults and reaches its own checks; with binary garbage in the file a real download completes.
TEST_F(UnattendedRunTest, HostileSettingsFilesNeverStopTheStart)
{
    const QString settings = dir.filePath(QStringLiteral("settings.reg"));
    const QByteArray header = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane]\n";
    const struct {
        const char* name;
        std::function<bool()> make;  // false: not possible for this user
    } cases[] = {
        {"binary garbage", [&] { writeFile(settings, randomImage(65536, 3)); return true; }},
        {"a huge line", [&] { writeFile(settings, header + "\"x\"=\"" + QByteArray(8 << 20, 'a') + "\"\n\"LogLevel\"=dword:zz\n"); return true; }},
        {"keys nested without end",
         [&] { writeFile(settings, "Windows Registry Editor Version 5.00\n[HKCU" + QByteArray("\\k").repeated(300000) + "]\n\"v\"=\"1\"\n"); return true; }},
        {"a folder in its place", [&] { return QDir().mkpath(settings + QStringLiteral("/inside")); }},
        {"a file it may not read",
         [&] {
             writeFile(settings, header + "\"x\"=\"1\"\n");
             return ::chmod(QFile::encodeName(settings).constData(), 0) == 0 && ::geteuid() != 0;
         }},
    };
    const QString missing = dir.filePath(QStringLiteral("missing.hex"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(settings);
        QDir(settings).removeRecursively();
        if (!c.make())
            continue;  // as root every file can be read; the folder case stands for it
        const QvtRun r = qvt({"/A", "/F", missing, "/C", "/dev/null", "/B", "9600"}, 60000);
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("not found please check command line parameter for /F"))) << r.err.left(2000).toStdString();
    }
    ::chmod(QFile::encodeName(settings).constData(), 0600);
    QFile::remove(settings);
    QDir(settings).removeRecursively();

    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    writeFile(settings, randomImage(65536, 4));
    const QByteArray image = randomImage(2000, 13);
    const QvtRun r = qvt({"/A", "/F", file("fw.hex", intelHex(image)), "/C", dev->portPath(), "/B", "57600"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);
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
    // Both types are named: the package's and the one the device reported.
    EXPECT_TRUE(r.err.contains(QLatin1String("The package is for ZV9Z9Z, the connected device is ZV1A2B."))) << r.err.toStdString();
    EXPECT_EQ(dev->receivedBytes(), QByteArray("\x15\x14\x14"));
}

// A German user gets the German texts: the locale chooses the language file.
TEST_F(UnattendedRunTest, GermanLocaleShowsGermanTexts)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV9Z9Z", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", randomImage(600, 1)}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()}, 120000, {{QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8")}});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("Das Firmware-Paket passt nicht zum angeschlossenen Gerät."))) << r.err.toStdString();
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

// A common-interface entry whose load file is no archive fails the run before any network traffic.
TEST_F(UnattendedRunTest, CommonInterfaceEntryWithABrokenLoadFileFailsTheRun)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.zip", "filemethod": "CI"}]}})",
                             {{"fw.zip", randomImage(100, 2)}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("Error in zip-file, nothing to load")))
        << r.err.toStdString();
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

// Packages made by qvt-pack carry the sha256 of their files and go through unattended as they are.
TEST_F(UnattendedRunTest, PackagesMadeByQvtPackAreDownloaded)
{
    const struct {
        const char* model;
        const char* entry;
        const char* fileName;
        bool hex;
    } cases[] = {
        {"tps", "TPS", "fw.tps", false},
        {"gateway", "8051", "fw.hex", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        startDevice(QString::fromLatin1(c.model),
                    {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}, {QStringLiteral("bootloader"), QStringLiteral("rd2")}});
        const QByteArray image = randomImage(1500, 21);
        const QString source = file(QString::fromLatin1(c.fileName), c.hex ? intelHex(image) : image);
        const QString pkg = dir.filePath(QStringLiteral("made.dfp"));
        QString err;
        ASSERT_EQ(qvtPack({"create", pkg, "--device", "ZV1A2B", "--entry", QStringLiteral("%1:%2").arg(c.entry, source)}, &err), 0)
            << err.toStdString();
        const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/B", "57600"});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_EQ(dev->flash().left(image.size()), image);
        dev.reset();
    }
}

// One byte of the image changed after packing: the run stops before the device hears anything.
TEST_F(UnattendedRunTest, TamperedPackageIsRefusedBeforeAnyByte)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    QByteArray image = randomImage(1300, 22);
    const QString pkg = dir.filePath(QStringLiteral("made.dfp"));
    QString err;
    ASSERT_EQ(qvtPack({"create", pkg, "--device", "ZV1A2B", "--entry", "TPS:" + file("fw.tps", image)}, &err), 0) << err.toStdString();
    image[700] = char(image[700] ^ 0x01);
    ASSERT_TRUE(replaceEntry(pkg, QStringLiteral("fw.tps"), image));
    EXPECT_EQ(qvtPack({"verify", pkg}, &err), 1);
    EXPECT_TRUE(err.contains(QLatin1String("does not match its sha256"))) << err.toStdString();

    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QLatin1String("\"fw.tps\" of the package does not match its sha256"))) << r.err.toStdString();
    EXPECT_EQ(dev->receivedBytes(), QByteArray());
    EXPECT_TRUE(dev->flash().isEmpty());
}

} // namespace

QStringList linesStarting(const QString& err, const QString& prefix);

// Debian's dfu-util, no USB device and no serial port (a new settings file chooses none): the run
// ends with 0 and says that no DFU device is there.
TEST_F(UnattendedRunTest, DfuFileWithoutADeviceEndsWithZero)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/dfu-util")))
        GTEST_SKIP() << "dfu-util is not installed (scripts/setup installs it)";
    writeSettings(dir.filePath(QStringLiteral("settings.reg")), QStringLiteral("Tools"),
                  {{QStringLiteral("DfuUtil"), QStringLiteral("/usr/bin/dfu-util")}});
    const QvtRun r = qvt({"/A", "/F", file("fw.dfu", randomImage(1500, 4))}, 60000);
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("No DFU capable USB device available"))) << r.err.toStdString();
}

// A package with a USB DFU entry: the device is asked what it is, is sent into its DFU loader over
// its serial line (it then appears on USB), and the stand-in for dfu-util writes the unpacked file.
TEST_F(UnattendedRunTest, DfuPackageEntryIsWrittenAndEndsWithOne)
{
    QTemporaryDir fakeDir;
    const QString presence = QDir(fakeDir.path()).filePath(QStringLiteral("usb-present"));
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")},
                                            {QStringLiteral("bootloader"), QStringLiteral("dfu")},
                                            {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                                            {QStringLiteral("usbPresenceFile"), presence}});
    writeFile(QDir(fakeDir.path()).filePath(QStringLiteral("scenarios")), "list-present\nlist-present\nok-011\n");
    writeSettings(dir.filePath(QStringLiteral("settings.reg")), QStringLiteral("Tools"),
                  {{QStringLiteral("DfuUtil"), QStringLiteral(QVT_FAKEDFU_PROGRAM)}});
    const QByteArray image = randomImage(2500, 6);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
        {"filename": "fw.dfu", "filemethod": "LPC_DFU"}]}})",
                             {{"fw.dfu", image}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath()}, 120000, {{QStringLiteral("QVT_FAKEDFU_DIR"), fakeDir.path()}});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // The device query, then the hand-over to the loader: Ctrl+F and the confirmation.
    EXPECT_EQ(dev->receivedBytes(), QByteArray("\x15\x14\x14\x06J"));
    // dfu-util was asked to write the entry's file to the loader, and that file is the image.
    QFile calls(QDir(fakeDir.path()).filePath(QStringLiteral("calls.log")));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = calls.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    const QList<QByteArray> write = lines.last().split('\t');
    const qsizetype d = write.indexOf("-D");
    ASSERT_GE(d, 0);
    ASSERT_LT(d + 1, write.size());
    EXPECT_TRUE(write.contains("1fc9:001e"));
    EXPECT_TRUE(write[d + 1].endsWith("fw.dfu"));
    QFile written(QString::fromLocal8Bit(write[d + 1]));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << write[d + 1].toStdString();
    EXPECT_EQ(written.readAll(), image);
    EXPECT_TRUE(r.err.contains(QLatin1String("\nqvt: summary: fw.dfu, USB DFU download: 2500 bytes written in "))) << r.err.toStdString();
}

// The simulated LPC part of the LPC tests (family "uu") answers with this part id.
constexpr const char* kUuPartId = "1192836935";

// A single LPC image: the running firmware hands over to its ISP loader, the image goes into the
// flash, "T" starts it again.
TEST_F(UnattendedRunTest, LpcFileIsWrittenThroughTheHandOverAndEndsWithOne)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("lpc-isp")},
                                            {QStringLiteral("handoverText"), QStringLiteral("StartISPok")}});
    const QByteArray image = randomImage(9000, 21);
    const QvtRun r = qvt({"/A", "/F", file("fw.abin", image), "/C", dev->portPath()});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
    EXPECT_TRUE(dev->receivedBytes().endsWith("T\r\n") || dev->receivedBytes().contains("\r\nT")) << dev->receivedBytes().right(40).toStdString();
    // What a production script reads of it.
    EXPECT_TRUE(r.err.contains(QLatin1String("\nqvt: program 9000/9000 bytes 100 %\n"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("\nqvt: summary: fw.abin, LPC serial download: 9000 bytes written in "))) << r.err.toStdString();
}

// A package with LPC entries for two parts, the device in its loader at power-on (/BOOT): the entry
// for the part that answers is written, the other one is passed over.
TEST_F(UnattendedRunTest, LpcPackageWritesTheEntryOfThePartAndEndsWithOne)
{
    startDevice(QStringLiteral("lpc-isp"), {});
    const QByteArray mine = randomImage(6000, 22);
    const QByteArray other = randomImage(6000, 23);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, QStringLiteral(R"({"data": {"devicetype": "ZV1A2B", "bootmode": "true", "files": [
        {"filename": "other.abin", "filemethod": "LPC", "revisionid": "2140489221"},
        {"filename": "mine.abin", "filemethod": "LPC", "revisionid": "%1"}]}})").arg(QLatin1String(kUuPartId)).toUtf8(),
                             {{"other.abin", other}, {"mine.abin", mine}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/BOOT"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(dev->flash().left(mine.size()) == mine);
}

// The loader refuses to erase: the run ends with 0, names the loader's error, and the image is not
// in the flash.
TEST_F(UnattendedRunTest, LpcFileRefusedByTheLoaderEndsWithZero)
{
    startDevice(QStringLiteral("lpc-isp"), {{QStringLiteral("fail"), QStringLiteral("E:9")}});
    const QByteArray image = randomImage(5000, 24);
    const QvtRun r = qvt({"/A", "/F", file("fw.abin", image), "/C", dev->portPath(), "/BOOT"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("Error: "))) << r.err.toStdString();
    EXPECT_FALSE(dev->flash().left(image.size()) == image);
    EXPECT_FALSE(dev->receivedBytes().contains("\r\nT"));
}

// A marked ".bin" image with /I: the legacy Ethernet download sends it over UDP to the simulated
// device on loopback (its port from the settings), which programs it; the run ends with 1.
TEST_F(UnattendedRunTest, MarkedBinImageGoesOverUdpAndEndsWithOne)
{
    startDevice(QStringLiteral("nimbo"), {{QStringLiteral("udpPort"), QStringLiteral("0")},
                                          {QStringLiteral("ignoreStarts"), QStringLiteral("2")},
                                          {QStringLiteral("programMsPerKiB"), QStringLiteral("5")}});
    const quint16 port = dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->udpPort(); });
    ASSERT_NE(port, 0);
    writeSettings(dir.filePath(QStringLiteral("settings.reg")), QStringLiteral("NIMBOSET"),
                  {{QStringLiteral("DevicePort"), dword(port)}, {QStringLiteral("LocalPort"), dword(0)},
                   {QStringLiteral("IP"), QStringLiteral("10.9.9.9")}});

    QByteArray image = randomImage(6000, 31);
    image.replace(0, 4, "[Kq]");
    const QvtRun r = qvt({"/A", "/F", file("fw.bin", image), "/I", "127.0.0.1"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(dev->flash() == image);
    EXPECT_TRUE(r.err.contains(QLatin1String("\nqvt: transfer 6000/6000 bytes 100 %\n"))) << r.err.toStdString();
    const QStringList summary = linesStarting(r.err, QStringLiteral("qvt: summary: fw.bin, "));
    ASSERT_EQ(summary.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(summary[0].contains(QLatin1String(": 6000 bytes written in "))) << summary[0].toStdString();
    EXPECT_TRUE(summary[0].endsWith(QLatin1String(", verified"))) << summary[0].toStdString();
    // The address of /I was for this run only: the stored one stays.
    QFile after(dir.filePath(QStringLiteral("settings.reg")));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_TRUE(after.readAll().contains("\"IP\"=\"10.9.9.9\""));

    // Without the marker the file is the serial wizard's, which finds no loader: 0, and the device
    // on the network heard nothing more.
    const auto datagrams = [this] { return dev->call([](DevSim& s) { return int(static_cast<NimboUdpModel*>(s.model())->datagrams().size()); }); };
    const int before = datagrams();
    const QvtRun plain = qvt({"/A", "/F", file("plain.bin", randomImage(3000, 32)), "/I", "127.0.0.1"});
    ASSERT_TRUE(plain.finished) << plain.err.toStdString();
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    EXPECT_EQ(datagrams(), before);
}

// A package (for a device that waits in its loader and says nothing on the serial line) with a
// marked ".bin" entry: the image goes over UDP at once, to the address of /I.
TEST_F(UnattendedRunTest, PackageWithAMarkedBinEntrySendsItOverUdpAndEndsWithOne)
{
    startDevice(QStringLiteral("nimbo"), {{QStringLiteral("udpPort"), QStringLiteral("0")},
                                          {QStringLiteral("programMsPerKiB"), QStringLiteral("5")}});
    const quint16 port = dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->udpPort(); });
    ASSERT_NE(port, 0);
    writeSettings(dir.filePath(QStringLiteral("settings.reg")), QStringLiteral("NIMBOSET"),
                  {{QStringLiteral("DevicePort"), dword(port)}, {QStringLiteral("LocalPort"), dword(0)}});
    QByteArray image = randomImage(4000, 33);
    image.replace(0, 4, "[Kq]");
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "bootmode": "true", "files": [
        {"filename": "fw.bin", "filemethod": "legacy"}]}})",
                             {{"fw.bin", image}}));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "/I", "127.0.0.1"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(dev->flash() == image);
}

// --- What a production script reads: progress, summary and the result file ----------------------

// The lines of `err` that begin with `prefix`.
QStringList linesStarting(const QString& err, const QString& prefix)
{
    QStringList found;
    for (const QString& line : err.split(QLatin1Char('\n')))
        if (line.startsWith(prefix))
            found << line;
    return found;
}

namespace {

QJsonObject readResult(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
}

} // namespace

TEST_F(UnattendedRunTest, HexRunShowsProgressSummaryAndResultFile)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    const QByteArray image = randomImage(3000, 41);
    const QString result = dir.filePath(QStringLiteral("result.json"));
    const QvtRun r = qvt({"/A", "/F", file("fw.hex", intelHex(image)), "/C", dev->portPath(), "/B", "57600", "--result-json", result});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(dev->flash().left(image.size()), image);

    // Standard error is a pipe here: whole lines, nothing rewritten in place, two lines a second
    // at most besides the first and the last of a phase.
    EXPECT_FALSE(r.err.contains(QLatin1Char('\r')));
    const QStringList program = linesStarting(r.err, QStringLiteral("qvt: program "));
    ASSERT_FALSE(program.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(program.first(), QStringLiteral("qvt: program 0/3000 bytes 0 %"));
    EXPECT_EQ(program.last(), QStringLiteral("qvt: program 3000/3000 bytes 100 %"));
    EXPECT_LE(program.size(), r.elapsedMs / 500 + 2) << r.err.toStdString();
    const QStringList verify = linesStarting(r.err, QStringLiteral("qvt: verify "));
    ASSERT_FALSE(verify.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(verify.last(), QStringLiteral("qvt: verify 3000/3000 bytes 100 %"));

    const QStringList summary = linesStarting(r.err, QStringLiteral("qvt: summary: "));
    ASSERT_EQ(summary.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(summary[0].startsWith(QLatin1String("qvt: summary: fw.hex, 8051-family serial download: 3000 bytes written in ")))
        << summary[0].toStdString();
    EXPECT_TRUE(summary[0].contains(QLatin1String(" % of the line rate (57600 bit/s)"))) << summary[0].toStdString();
    EXPECT_TRUE(summary[0].endsWith(QLatin1String(", verified"))) << summary[0].toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("\nqvt: exit code 1: the download completed\n"))) << r.err.toStdString();
    EXPECT_EQ(linesStarting(r.err, QStringLiteral("qvt: timing profile: ")), QStringList{QStringLiteral("qvt: timing profile: standard")});

    const QJsonObject json = readResult(result);
    EXPECT_EQ(json[QStringLiteral("timing")].toString(), QStringLiteral("standard"));
    EXPECT_EQ(json[QStringLiteral("exitCode")].toInt(-1), 1);
    EXPECT_EQ(json[QStringLiteral("posixExitCode")].toInt(-1), 0);
    EXPECT_EQ(json[QStringLiteral("processExitCode")].toInt(-1), 1);
    EXPECT_EQ(json[QStringLiteral("outcome")].toString(), QStringLiteral("completed"));
    EXPECT_EQ(json[QStringLiteral("message")].toString(), QString());
    EXPECT_FALSE(json[QStringLiteral("package")].toBool(true));
    EXPECT_TRUE(json[QStringLiteral("device")].isNull());
    const QJsonArray entries = json[QStringLiteral("entries")].toArray();
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject e = entries[0].toObject();
    EXPECT_TRUE(e[QStringLiteral("file")].toString().endsWith(QLatin1String("fw.hex")));
    EXPECT_EQ(e[QStringLiteral("method")].toString(), QStringLiteral("8051-family serial download"));
    EXPECT_TRUE(e[QStringLiteral("ok")].toBool());
    EXPECT_EQ(e[QStringLiteral("bytes")].toInteger(), 3000);
    EXPECT_EQ(e[QStringLiteral("lineRate")].toInteger(), 57600);
    EXPECT_TRUE(e[QStringLiteral("verified")].toBool());
    EXPECT_GT(e[QStringLiteral("durationMs")].toInteger(), 0);
    EXPECT_EQ(e[QStringLiteral("error")].toString(), QString());
}

// The fast profile from the command line, with the device pauses tuned in the settings to a device
// that takes its own time (the loader starts 400 ms after the hand-over and takes commands 300 ms
// after its auto-baud; erasing and programming take time too): the image arrives, and the result
// file and the summary name the profile. The same device with a hand-over setting shorter than its
// loader's start fails with the reason, never a false success.
TEST_F(UnattendedRunTest, FastProfileWaitsForTheDeviceAndNamesItself)
{
    const QByteArray image = randomImage(3000, 43);
    const QString hex = file("fw.hex", intelHex(image));
    const QMap<QString, QString> device = {{QStringLiteral("bootloader"), QStringLiteral("rd2")},
                                           {QStringLiteral("loaderStartTime"), QStringLiteral("400")},
                                           {QStringLiteral("loaderReadyTime"), QStringLiteral("300")},
                                           {QStringLiteral("eraseTimePerKiB"), QStringLiteral("10")},
                                           {QStringLiteral("programTime"), QStringLiteral("5")}};
    const auto settings = [this](int handoverMs) {
        file(QStringLiteral("settings.reg"), "Windows Registry Editor Version 5.00\n\n"
                                             "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\Timing]\n"
                                             "\"c51.handover\"=\"" + QByteArray::number(handoverMs) + "\"\n"
                                             "\"c51.loaderReady\"=\"350\"\n");
    };
    {
        SCOPED_TRACE("tuned to the device");
        settings(500);
        startDevice(QStringLiteral("gateway"), device);
        const QString result = dir.filePath(QStringLiteral("fast.json"));
        const QvtRun r = qvt({"/A", "/F", hex, "/C", dev->portPath(), "/B", "57600", "--timing", "fast", "--result-json", result});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_EQ(dev->flash().left(image.size()), image);
        EXPECT_EQ(linesStarting(r.err, QStringLiteral("qvt: timing profile: ")), QStringList{QStringLiteral("qvt: timing profile: fast")});
        EXPECT_EQ(readResult(result)[QStringLiteral("timing")].toString(), QStringLiteral("fast"));
        dev.reset();
    }
    {
        SCOPED_TRACE("hand-over shorter than the loader's start");
        settings(100);
        startDevice(QStringLiteral("gateway"), device);
        const QString result = dir.filePath(QStringLiteral("short.json"));
        const QvtRun r = qvt({"/A", "/F", hex, "/C", dev->portPath(), "/B", "57600", "--timing=fast", "--result-json", result});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("qvt: fw.hex failed: Baudrate Detection Error"))) << r.err.toStdString();
        EXPECT_FALSE(dev->receivedBytes().contains(":0100000307")) << "nothing erased";
        const QJsonObject json = readResult(result);
        EXPECT_EQ(json[QStringLiteral("outcome")].toString(), QStringLiteral("failed"));
        EXPECT_EQ(json[QStringLiteral("timing")].toString(), QStringLiteral("fast"));
        dev.reset();
    }
}

// Both timing profiles against an LPC loader that takes its own time: it takes commands 300 ms after
// its auto-baud, programs a 4 KiB copy in 20 ms and erases a sector in 2.5 s - an answer that comes
// late, but within the session's time-out. Both profiles put the image into the flash and name
// themselves in the result file.
TEST_F(UnattendedRunTest, LpcInBothProfilesWaitsForTheLoadersOwnTimes)
{
    const QByteArray image = randomImage(4000, 44);
    const QString abin = file(QStringLiteral("fw.abin"), image);
    for (const char* profile : {"standard", "fast"}) {
        SCOPED_TRACE(profile);
        startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("lpc-isp")},
                                                {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                                                {QStringLiteral("loaderReadyTime"), QStringLiteral("300")},
                                                {QStringLiteral("eraseTimePerSector"), QStringLiteral("2500")},
                                                {QStringLiteral("programTime"), QStringLiteral("20")}});
        const QString result = dir.filePath(QLatin1String(profile) + QStringLiteral(".json"));
        const QvtRun r = qvt({"/A", "/F", abin, "/C", dev->portPath(), "--timing", QLatin1String(profile), "--result-json", result});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_TRUE(dev->flash().left(image.size()) == image);
        EXPECT_EQ(readResult(result)[QStringLiteral("timing")].toString(), QLatin1String(profile));
        dev.reset();
    }
}

// A TPS package in both profiles from the command line, against a device that takes its own time
// (it listens at 9600 baud from power-on, changes its rate 30 ms after its "OK", erases, programs and
// writes the image before it answers, and boots for 300 ms after the shell's "reset"): the image
// arrives, the device restarts through its shell, and the result file names the profile.
TEST_F(UnattendedRunTest, TpsPackageInBothProfilesWaitsForTheDevicesOwnTimes)
{
    const QByteArray image = randomImage(3000, 44);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", image}}));
    for (const char* profile : {"standard", "fast"}) {
        SCOPED_TRACE(profile);
        startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")},
                                            {QStringLiteral("consoleBaud"), QStringLiteral("9600")},
                                            {QStringLiteral("rateSwitchTime"), QStringLiteral("30")},
                                            {QStringLiteral("eraseTime"), QStringLiteral("300")},
                                            {QStringLiteral("blockTime"), QStringLiteral("20")},
                                            {QStringLiteral("writeTime"), QStringLiteral("400")}});
        const QString result = dir.filePath(QStringLiteral("%1.json").arg(QLatin1String(profile)));
        const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "--timing", profile, "--result-json", result});
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_EQ(dev->flash(), image);
        const QJsonObject json = readResult(result);
        EXPECT_EQ(json[QStringLiteral("timing")].toString(), QLatin1String(profile));
        EXPECT_EQ(json[QStringLiteral("outcome")].toString(), QStringLiteral("completed"));
        dev.reset();
    }
}

TEST_F(UnattendedRunTest, TpsPackageRunShowsItsTransferAndEndsTheProcessWithPosixCodes)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(1300, 42);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", image}}));
    const QString result = dir.filePath(QStringLiteral("result.json"));
    const QvtRun r = qvt({"/A", "/F", pkg, "/C", dev->portPath(), "--result-json", result, "--posix-exit"});
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(dev->flash(), image);

    const QStringList transfer = linesStarting(r.err, QStringLiteral("qvt: transfer "));
    ASSERT_FALSE(transfer.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(transfer.last(), QStringLiteral("qvt: transfer 1300/1300 bytes 100 %"));
    const QStringList summary = linesStarting(r.err, QStringLiteral("qvt: summary: "));
    ASSERT_EQ(summary.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(summary[0].startsWith(QLatin1String("qvt: summary: fw.tps, TPS serial update: 1300 bytes written in ")))
        << summary[0].toStdString();
    EXPECT_TRUE(summary[0].contains(QLatin1String(" of the line rate ("))) << summary[0].toStdString();
    EXPECT_TRUE(summary[0].endsWith(QLatin1String(", not verified"))) << summary[0].toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("qvt: exit code 1: the download completed (the process ends with 0, --posix-exit)")))
        << r.err.toStdString();

    const QJsonObject json = readResult(result);
    EXPECT_EQ(json[QStringLiteral("exitCode")].toInt(-1), 1);
    EXPECT_EQ(json[QStringLiteral("processExitCode")].toInt(-1), 0);
    EXPECT_TRUE(json[QStringLiteral("package")].toBool());
    const QJsonObject device = json[QStringLiteral("device")].toObject();
    EXPECT_EQ(device[QStringLiteral("match")].toString(), QStringLiteral("match"));
    EXPECT_EQ(device[QStringLiteral("type")].toString(), QStringLiteral("ZV1A2B"));
    const QJsonArray entries = json[QStringLiteral("entries")].toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].toObject()[QStringLiteral("bytes")].toInteger(), 1300);
    EXPECT_GT(entries[0].toObject()[QStringLiteral("lineRate")].toInteger(), 0);
    EXPECT_FALSE(entries[0].toObject()[QStringLiteral("verified")].toBool(true));
}

// Every way an unattended run can end writes the result file; --posix-exit turns the exit code
// into 0 / 1 / 64 for the process alone.
TEST_F(UnattendedRunTest, ResultFileIsWrittenOnEveryEndingWithPosixCodes)
{
    const QByteArray image = randomImage(700, 43);
    const struct {
        const char* name;
        const char* manifestType; // a package for this device type; null: the arguments alone
        const char* entryFile;    // the file the package's entry names (it holds only fw.tps)
        QStringList args;
        const char* outcome;
        int posixCode;
        const char* message;
        int entries;
    } cases[] = {
        {"refused package", "ZV9Z9Z", "fw.tps", {}, "refused", 1, "does not match", 0},
        {"failed entry", "ZV1A2B", "missing.tps", {}, "failed", 1, "missing.tps", 1},
        {"bad value", nullptr, nullptr, {"/A", "/F", "fw.hex", "/C", "/dev/null", "/B", "fast"}, "usage-error", 64,
         "/B: 'fast' is not a valid number", 0},
        {"missing switch", nullptr, nullptr, {"/A", "/F", "fw.bin"}, "usage-error", 64, "Missing parameter, /I for ip address is needed.", 0},
        {"missing file", nullptr, nullptr, {"/A", "/F", "/nonexistent/fw.hex", "/C", "/dev/null", "/B", "9600"}, "failed", 1,
         "/nonexistent/fw.hex", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = c.args;
        if (c.manifestType) {
            startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
            const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
            const QByteArray manifest = QByteArray(R"({"data": {"devicetype": ")") + c.manifestType +
                                        R"(", "files": [{"filename": ")" + c.entryFile + R"(", "filemethod": "TPS"}]}})";
            ASSERT_TRUE(writePackage(pkg, manifest, {{"fw.tps", image}}));
            args = QStringList{"/A", "/F", pkg, "/C", dev->portPath()};
        }
        // The result switches come last: a bad value before them must not keep them from counting.
        const QString result = dir.filePath(QStringLiteral("result.json"));
        QFile::remove(result);
        args << QStringLiteral("--result-json") << result << QStringLiteral("--posix-exit");
        const QvtRun r = qvt(args, 60000);
        ASSERT_TRUE(r.finished) << r.err.toStdString();
        EXPECT_EQ(r.exitCode, c.posixCode) << r.err.toStdString();

        const QJsonObject json = readResult(result);
        EXPECT_EQ(json[QStringLiteral("exitCode")].toInt(-1), 0);
        EXPECT_EQ(json[QStringLiteral("posixExitCode")].toInt(-1), c.posixCode);
        EXPECT_EQ(json[QStringLiteral("processExitCode")].toInt(-1), c.posixCode);
        EXPECT_EQ(json[QStringLiteral("outcome")].toString(), QString::fromLatin1(c.outcome));
        EXPECT_TRUE(json[QStringLiteral("message")].toString().contains(QString::fromLatin1(c.message)))
            << json[QStringLiteral("message")].toString().toStdString();
        const QJsonArray entries = json[QStringLiteral("entries")].toArray();
        ASSERT_EQ(entries.size(), c.entries);
        if (c.entries) {
            const QJsonObject e = entries[0].toObject();
            EXPECT_FALSE(e[QStringLiteral("ok")].toBool(true));
            EXPECT_EQ(e[QStringLiteral("bytes")].toInteger(-1), 0);
            EXPECT_FALSE(e[QStringLiteral("error")].toString().isEmpty());
            EXPECT_TRUE(linesStarting(r.err, QStringLiteral("qvt: summary: missing.tps, TPS serial update: FAILED after ")).size() == 1)
                << r.err.toStdString();
        }
        if (c.manifestType) {
            if (QLatin1String(c.outcome) == QLatin1String("refused")) {
                EXPECT_EQ(json[QStringLiteral("device")].toObject()[QStringLiteral("match")].toString(), QStringLiteral("no-match"));
                EXPECT_EQ(dev->receivedBytes(), QByteArray("\x15\x14\x14"));
            }
            EXPECT_TRUE(dev->flash().isEmpty());
            dev.reset();
        }
    }
}

// A port the system refuses the user who runs qvt: the run ends at once with the failure code and
// says on standard error and in the result file that the permission is missing and what to do,
// never "in use"; the device gets nothing.
TEST_F(UnattendedRunTest, APortThisUserMayNotOpenEndsTheRunAtOnceSayingWhy)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    // The terminal itself (/dev/pts/N), as a user names a port; the simulator's link lies in a
    // folder of its own.
    const QString port = QFileInfo(dev->portPath()).canonicalFilePath();
    RefusedPort refused(port);
    if (!refused.whyNot().isEmpty())
        GTEST_SKIP() << refused.whyNot().toStdString();
    QProcessEnvironment env = qvtEnvironment();
    if (refused.switchesUser()) {
        // The unprivileged user writes its settings, temporary files and the result here, and has
        // no way onto this session's bus.
        refused.handOver(dir.path());
        refused.handOver(dir.filePath(QStringLiteral("tmp")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    const QString result = dir.filePath(QStringLiteral("result.json"));
    const QvtRun r = run({"/A", "/F", file("fw.hex", intelHex(randomImage(600, 7))), "/C", port, "/B", "57600",
                          "--result-json", result, "/N"},
                         env, 60000, refused.childModifier());
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString said = QStringLiteral("Port ") + port + QStringLiteral(" may not be opened: permission denied for this user.");
    EXPECT_TRUE(r.err.contains(said)) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("`sudo usermod -aG dialout $USER`, then log in again"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("in use"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("used by another application"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("qvt: exit code 0: the download did not complete"))) << r.err.toStdString();

    const QJsonObject json = readResult(result);
    EXPECT_EQ(json[QStringLiteral("outcome")].toString(), QStringLiteral("failed"));
    const QString message = json[QStringLiteral("message")].toString();
    EXPECT_TRUE(message.startsWith(said)) << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("in use"))) << message.toStdString();
    EXPECT_TRUE(dev->receivedBytes().isEmpty());
    EXPECT_TRUE(dev->flash().isEmpty());
}

// Another program holds the port: the run says "in use" as before, and which process it is.
TEST_F(UnattendedRunTest, APortAnotherProcessHoldsIsInUseAndTheProcessIsNamed)
{
    startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
    QProcess holder;
    holder.start(QStringLiteral(QVT_PORT_HOLDER), {dev->portPath()});
    ASSERT_TRUE(holder.waitForStarted(10000));
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
    const qint64 holderPid = holder.processId();
    const QString result = dir.filePath(QStringLiteral("result.json"));
    const QvtRun r = qvt({"/A", "/F", file("fw.hex", intelHex(randomImage(600, 8))), "/C", dev->portPath(), "/B", "57600",
                          "--result-json", result},
                         60000);
    holder.closeWriteChannel();
    holder.waitForFinished(10000);
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Port ") + dev->portPath() + QStringLiteral(" is in use by another application: qvt_port_holder (process ") +
                               QString::number(holderPid) + QStringLiteral(")")))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("permission denied"))) << r.err.toStdString();
    const QString message = readResult(result)[QStringLiteral("message")].toString();
    EXPECT_TRUE(message.contains(QStringLiteral("used by another application"))) << message.toStdString();
    EXPECT_TRUE(dev->receivedBytes().isEmpty());
}

// On a terminal the progress is one line rewritten in place, and the summary begins a line of its
// own after it.
TEST_F(UnattendedRunTest, OnATerminalProgressIsRewrittenInPlace)
{
    startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
    const QByteArray image = randomImage(2600, 44);
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", image}}));
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw); // no LF → CR LF: every CR that arrives is the program's own
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    QProcess p;
    p.setProcessEnvironment(qvtEnvironment());
    p.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    p.start(QStringLiteral(QVT_PROGRAM), {"/A", "/F", pkg, "/C", dev->portPath(), "/N"});
    const bool started = p.waitForStarted(10000);
    ::close(slave);
    // Read while the program writes, so that a full terminal buffer never holds it up; the read
    // ends (EIO) when the last holder of the terminal is gone.
    QByteArray out;
    std::thread reader([master, &out] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
    });
    const bool finished = started && p.waitForFinished(120000);
    if (!finished)
        p.kill();
    p.waitForFinished(5000);
    reader.join();
    ::close(master);
    ASSERT_TRUE(finished) << out.toStdString();
    EXPECT_EQ(p.exitCode(), 1) << out.toStdString();
    EXPECT_EQ(dev->flash(), image);
    EXPECT_TRUE(out.contains("\rqvt: transfer 2600/2600 bytes 100 %\x1b[K")) << out.toStdString();
    EXPECT_FALSE(out.contains("qvt: transfer 0/2600 bytes 0 %\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("\nqvt: summary: fw.tps, TPS serial update: 2600 bytes written in ")) << out.toStdString();
}
