// The real qvt on a real X server (Xvfb) with a window manager (openbox), driven the way a
// technician works: real key presses and mouse clicks (xdotool) against the simulated gateway on a
// pseudo-terminal. The window manager decides focus and activation, which the offscreen tests never
// see (the command line is evaluated at the main window's first activation). A PNG of each step is
// saved (QVT_LIVE_SHOTS names the folder; scripts/screenshots --live), and the simulated flash must
// hold the image at the end.
//
// The pages of the wizard are read as a user reads them: a click into the page's text, Ctrl+A,
// Ctrl+C, and the clipboard's text.
#include "DevSimThread.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace {

const QString kMain = QStringLiteral("Quorvane");

// What the technician reads and types in one language of the program's face.
struct Face {
    const char* name;    // the PNGs' prefix
    const char* locale;  // LANG of the program
    const char* wizard;  // the wizard's caption
    const char* fileDialog;
    const char* selectFile, *baudrate, *warning, *finished, *finishedToo, *verified;
    const char* exitKey;  // the mnemonic of "Exit" in the "File" menu
    const char* fileMenuKey;
    const char* result; // the main window's result line after a verified download
};

const Face kFaces[] = {
    {"en", "C.UTF-8", "Firmware Download", "Load Firmware File", "Select the file to be downloaded", "Please select the baud rate",
     "If you go on with the firmware download", "So far the download was successful.", "The process is finished now.",
     "The image in the device was read back and verified.", "e", "alt+f",
     "Download complete: the image in the device was verified."},
    {"de", "de_DE.UTF-8", "Firmware-Download", "Firmware-Datei laden", "Wählen Sie die Datei aus", "Bitte wählen Sie die Baudrate",
     "Wenn Sie den Firmware-Download fortsetzen", "Der Download war bis hierhin erfolgreich.", "Der Vorgang ist jetzt abgeschlossen.",
     "Das Abbild im Gerät wurde zurückgelesen und geprüft.", "b", "alt+d",
     "Download abgeschlossen: das Abbild im Gerät wurde geprüft."},
};

struct Size {
    int w = 0, h = 0;
};

class LiveWindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString shots;
    QProcessEnvironment x11;
    QProcess xvfb, wm, qvt;
    std::unique_ptr<DevSimThread> dev;
    int shotNumber = 0;
    QString kWizard = QStringLiteral("Firmware Download");
    QString shotPrefix;

    void SetUp() override
    {
#ifdef QVT_SANITIZED_BUILD
        // The waits below are a technician's (a minute for the main window, two for the download);
        // the program built with AddressSanitizer and UBSan on a loaded machine needs longer, and
        // stretching them would no longer test what a technician sees. The offscreen tests and the
        // unattended runs cover the same code under the sanitizers.
        GTEST_SKIP() << "the live window test runs in the normal build only: under the sanitizers the program is too slow "
                        "for a technician's waits";
#endif
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
        ASSERT_TRUE(dir.isValid());

        // Xvfb picks a free display itself and writes its number to standard output.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
        QString display;
        pollUntil([&] {
            display = QString::fromLatin1(xvfb.readAllStandardOutput()).trimmed();
            return !display.isEmpty() || xvfb.state() == QProcess::NotRunning;
        }, 15000);
        if (display.isEmpty())
            GTEST_SKIP() << "Xvfb could not start: " << xvfb.readAllStandardError().toStdString();

        x11 = QProcessEnvironment::systemEnvironment();
        x11.remove(QStringLiteral("QT_QPA_PLATFORM"));
        x11.remove(QStringLiteral("WAYLAND_DISPLAY"));
        x11.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display);
        x11.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
        x11.insert(QStringLiteral("TMPDIR"), dir.path());
        wm.setProcessEnvironment(x11);
        // A window mapped while the window manager is still taking over the screen may stay
        // unmanaged: wait until openbox has announced itself on the root window. On a loaded
        // machine its first connection can fail; it is started again then (three times at most).
        QString wmErrors;
        bool wmReady = false;
        for (int attempt = 0; attempt < 3 && !wmReady; ++attempt) {
            wm.start(QStringLiteral("openbox"), {});
            ASSERT_TRUE(wm.waitForStarted(10000));
            wmReady = pollUntil([&] {
                return wm.state() == QProcess::NotRunning ||
                       run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                           .contains(QLatin1String("window id"));
            }, 20000) && wm.state() == QProcess::Running;
            if (!wmReady) {
                wmErrors += QString::fromLocal8Bit(wm.readAllStandardError());
                wm.kill();
                wm.waitForFinished(5000);
            }
        }
        ASSERT_TRUE(wmReady) << "openbox did not start on :" << display.toStdString() << ": " << wmErrors.toStdString()
                             << lastError.toStdString();

        shots = qEnvironmentVariable("QVT_LIVE_SHOTS");
        if (shots.isEmpty())
            shots = QDir(QStringLiteral(QVT_BUILD_DIR)).filePath(QStringLiteral("screenshots/live"));
        QDir().mkpath(shots);
    }

    void TearDown() override
    {
        for (QProcess* p : {&qvt, &wm, &xvfb}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
    }

    // One X client run to its end, bounded in time; its standard output.
    QString run(const QString& program, const QStringList& args, int ms = 10000)
    {
        QProcess p;
        p.setProcessEnvironment(x11);
        p.start(program, args);
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished(2000);
            ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << " did not end";
        }
        lastError = QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    QString lastError; // of the last client run
    QString xdo(const QStringList& args) { return run(QStringLiteral("xdotool"), args); }

    // The visible top-level window with exactly this title; empty when there is none.
    QString window(const QString& title)
    {
        return xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QLatin1Char('^') + title + QLatin1Char('$')})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .value(0);
    }
    bool waitForWindow(const QString& title, bool visible, int ms)
    {
        return pollUntil([&] { return window(title).isEmpty() != visible; }, ms);
    }
    Size sizeOf(const QString& id)
    {
        Size s;
        for (const QString& line : xdo({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("WIDTH=")))
                s.w = line.mid(6).toInt();
            if (line.startsWith(QLatin1String("HEIGHT=")))
                s.h = line.mid(7).toInt();
        }
        return s;
    }
    void activate(const QString& id) { xdo({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id}); }
    void click(const QString& id, int x, int y)
    {
        xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(x), QString::number(y), QStringLiteral("click"),
             QStringLiteral("1")});
    }
    void keys(const QStringList& names)
    {
        xdo(QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("--delay"), QStringLiteral("60")} + names);
    }

    void shot(const QString& step)
    {
        const QString path =
            QDir(shots).filePath(QStringLiteral("%1%2-%3.png").arg(shotPrefix).arg(++shotNumber, 2, 10, QLatin1Char('0')).arg(step));
        run(QStringLiteral(QVT_SCREEN_GRAB), {QStringLiteral("-platform"), QStringLiteral("xcb"), path});
        EXPECT_TRUE(QFileInfo(path).size() > 0) << path.toStdString();
    }

    void downloadInFace(const Face& face);

    // The main window's result line, as a user copies it: the line is found on the screen by its
    // colour (green after a good end, red otherwise), clicked, Ctrl+A, Ctrl+C. Empty when no
    // result line is shown.
    // The simulated gateway with its RD2 loader, a fresh one for each run.
    bool startGateway()
    {
        DevSim::Options o;
        o.model = QStringLiteral("gateway");
        o.config = {{QStringLiteral("bootloader"), QStringLiteral("rd2")}, {QStringLiteral("bootTime"), QStringLiteral("300")}};
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        const bool started = dev->start(&error);
        if (!started)
            ADD_FAILURE() << "the simulated gateway did not start: " << error.toStdString();
        return started;
    }
    // A picture of the whole screen as it is now (null when it could not be taken).
    QImage grabScreen()
    {
        const QString png = dir.filePath(QStringLiteral("screen.png"));
        QFile::remove(png);
        run(QStringLiteral(QVT_SCREEN_GRAB), {QStringLiteral("-platform"), QStringLiteral("xcb"), png});
        return QImage(png);
    }
    // The top left corner of a window on the screen, as the window manager reports it.
    std::pair<int, int> originOf(const QString& win)
    {
        int x0 = 0, y0 = 0;
        for (const QString& line : xdo({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), win}).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("X=")))
                x0 = line.mid(2).toInt();
            if (line.startsWith(QLatin1String("Y=")))
                y0 = line.mid(2).toInt();
        }
        return {x0, y0};
    }
    QString resultLine(const QString& main)
    {
        const QImage screen = grabScreen();
        if (screen.isNull()) {
            ADD_FAILURE() << "no picture of the screen";
            return {};
        }
        const auto [x0, y0] = originOf(main);
        const Size s = sizeOf(main);
        for (int y = std::max(0, y0); y < std::min(screen.height(), y0 + s.h); ++y)
            for (int x = std::max(0, x0); x < std::min(screen.width(), x0 + s.w); ++x) {
                const QRgb c = screen.pixel(x, y) & 0xffffff;
                if (c == 0x006400 || c == 0xb00000) {
                    xdo({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
                    keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
                    return clipboard();
                }
            }
        return {};
    }
    QString clipboard()
    {
        return run(QStringLiteral(QVT_SCREEN_GRAB), {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--clipboard")});
    }
    // The text of a message box in front, as a user copies it: a click into its text (the first
    // dark pixel right of the box's icon), Ctrl+A, Ctrl+C. Empty when the wizard or the main
    // window is in front.
    QString messageText(const QString& main)
    {
        const QString active = xdo({QStringLiteral("getactivewindow")}).trimmed();
        if (active.isEmpty() || active == main || active == window(kWizard))
            return {};
        const QImage screen = grabScreen();
        const auto [x0, y0] = originOf(active);
        const Size s = sizeOf(active);
        for (int y = y0; y < std::min(screen.height(), y0 + s.h / 2); ++y)
            for (int x = x0 + 56; x < std::min(screen.width(), x0 + s.w); ++x)
                if (qGray(screen.pixel(x, y)) < 60) {
                    xdo({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
                    keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
                    return clipboard();
                }
        return {};
    }
    // What the user is shown next: a message box in front, else the wizard's page.
    bool waitForMessageOrPage(const QString& main, const QString& phrase, int ms, QString* text)
    {
        return pollUntil([&] {
            *text = messageText(main);
            if (text->isEmpty())
                *text = pageText();
            return text->contains(phrase);
        }, ms);
    }

    QString startQvt(const Face& face, const QStringList& args);
    void openWizardWithFile(const Face& face, const QString& main, const QString& file);
    void chooseBaudAndConfirm(const Face& face);
    void connectByKeys() { keys({QStringLiteral("alt+o"), QStringLiteral("Right")}); keys({QStringLiteral("Return")}); }

    // The text of the wizard's page, as a user copies it: a click into the text, select all, copy.
    QString pageText()
    {
        const QString id = window(kWizard);
        if (id.isEmpty())
            return {};
        click(id, 200, 100);
        keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
        return run(QStringLiteral(QVT_SCREEN_GRAB), {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--clipboard")});
    }
    bool waitForPage(const QString& phrase, int ms, QString* text = nullptr)
    {
        QString t;
        const bool ok = pollUntil([&] { return (t = pageText()).contains(phrase); }, ms);
        if (text)
            *text = t;
        return ok;
    }
};

// The same download in each face: every page, the file dialog and the Finish page read back in
// the face's language.
TEST_F(LiveWindowTest, TechnicianDownloadsAHexFileThroughTheWizard)
{
    for (const Face& face : kFaces) {
        SCOPED_TRACE(face.name);
        downloadInFace(face);
        if (HasFatalFailure())
            return;
    }
}

// qvt started in a face with these arguments; the main window activated (empty when it did not appear).
QString LiveWindowTest::startQvt(const Face& face, const QStringList& args)
{
    kWizard = QString::fromUtf8(face.wizard);
    QProcessEnvironment env = x11;
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.insert(QStringLiteral("LANG"), QString::fromLatin1(face.locale));
    qvt.setProcessEnvironment(env);
    qvt.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    qvt.start(QStringLiteral(QVT_PROGRAM), args);
    const bool mainShown = waitForWindow(kMain, true, 60000);
    if (!mainShown) {
        shot(QStringLiteral("main-window-missing"));
        std::fprintf(stderr, "windows on the display:\n%s\n",
                     qPrintable(xdo({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("."), QStringLiteral("getwindowname"),
                                     QStringLiteral("%@")})));
        ADD_FAILURE() << "the main window did not appear on " << x11.value(QStringLiteral("DISPLAY")).toStdString() << ", qvt "
                      << (qvt.state() == QProcess::Running ? "running" : "not running");
        return {};
    }
    const QString main = window(kMain);
    activate(main);
    return main;
}

// The big "Firmware Download" button (it fills the width of the window under the menu bar); the
// file chosen in the file dialog by its name and Enter; the focus moves to "OK", which Space presses.
void LiveWindowTest::openWizardWithFile(const Face& face, const QString& main, const QString& file)
{
    const auto u = [](const char* t) { return QString::fromUtf8(t); };
    activate(main);
    click(main, sizeOf(main).w / 2, 48);
    ASSERT_TRUE(waitForWindow(kWizard, true, 10000)) << "the wizard did not open";
    ASSERT_TRUE(waitForPage(u(face.selectFile), 10000));
    shot(QStringLiteral("select-file"));
    keys({QStringLiteral("alt+l")});
    ASSERT_TRUE(waitForWindow(u(face.fileDialog), true, 10000));
    shot(QStringLiteral("file-dialog"));
    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), file});
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(waitForWindow(u(face.fileDialog), false, 10000));
    shot(QStringLiteral("file-chosen"));
    keys({QStringLiteral("space")});
}

// The baud rate: the list opened by a click, its last entry (57600) by keys, "OK" clicked.
void LiveWindowTest::chooseBaudAndConfirm(const Face& face)
{
    ASSERT_TRUE(waitForPage(QString::fromUtf8(face.baudrate), 10000));
    const QString wizard = window(kWizard);
    const Size ws = sizeOf(wizard);
    click(wizard, 137, ws.h - 16);
    keys({QStringLiteral("End"), QStringLiteral("Return")});
    shot(QStringLiteral("baudrate"));
    click(wizard, ws.w - 46, ws.h - 16);
}

void LiveWindowTest::downloadInFace(const Face& face)
{
    kWizard = QString::fromUtf8(face.wizard);
    shotPrefix = QString::fromLatin1(face.name) + QLatin1Char('-');
    shotNumber = 0;
    for (const QString& old : QDir(shots).entryList({shotPrefix + QStringLiteral("*.png")}))
        QFile::remove(QDir(shots).filePath(old));
    QFile::remove(dir.filePath(QStringLiteral("settings.reg")));
    const auto u = [](const char* t) { return QString::fromUtf8(t); };
    ASSERT_TRUE(startGateway());
    const QByteArray image = randomImage(3000, 31);
    const QString hex = dir.filePath(QStringLiteral("fw.hex"));
    writeFile(hex, intelHex(image));

    const QString main = startQvt(face, {QStringLiteral("/C"), dev->portPath()});
    ASSERT_FALSE(main.isEmpty());
    shot(QStringLiteral("main-window"));

    // "Connection state" -> "Connected", by the keyboard.
    keys({QStringLiteral("alt+o"), QStringLiteral("Right")});
    shot(QStringLiteral("connection-menu"));
    keys({QStringLiteral("Return")});
    shot(QStringLiteral("connected"));

    openWizardWithFile(face, main, hex);
    if (HasFatalFailure())
        return;
    chooseBaudAndConfirm(face);
    if (HasFatalFailure())
        return;
    QString wizard;
    Size ws;

    // The warning: "OK" (left of the default "Stop").
    ASSERT_TRUE(waitForPage(u(face.warning), 20000));
    shot(QStringLiteral("warning"));
    wizard = window(kWizard);
    ws = sizeOf(wizard);
    click(wizard, ws.w - 129, ws.h - 16);

    // The download runs; the finish page says how it went.
    QString text;
    if (waitForPage(QStringLiteral("Manufacturer"), 30000))
        shot(QStringLiteral("download"));
    const bool finished = waitForPage(u(face.finished), 120000, &text);
    shot(QStringLiteral("finish"));
    ASSERT_TRUE(finished) << "last page read: " << text.toStdString();
    EXPECT_TRUE(text.contains(u(face.finishedToo))) << text.toStdString();
    EXPECT_TRUE(text.contains(u(face.verified))) << text.toStdString();

    // "&Finish" closes the wizard; "&File" -> "&Exit" ends the program.
    keys({QStringLiteral("alt+f")});
    EXPECT_TRUE(waitForWindow(kWizard, false, 10000));
    shot(QStringLiteral("done"));

    // The main window says how the run ended, and keeps saying it until the next start.
    activate(main);
    QString result;
    EXPECT_TRUE(pollUntil([&] { return (result = resultLine(main)).contains(u(face.result)); }, 10000))
        << "result line: " << result.toStdString();

    // A second run starts clean: its download page (F3) shows nothing of the first run. Esc ends
    // it on the Select File page.
    activate(main);
    click(main, sizeOf(main).w / 2, 48);
    ASSERT_TRUE(waitForWindow(kWizard, true, 10000)) << "the wizard did not open again";
    ASSERT_TRUE(waitForPage(u(face.selectFile), 10000));
    EXPECT_TRUE(pollUntil([&] { return resultLine(main).isEmpty(); }, 10000)) << "the first run's result stays at the second start";
    keys({QStringLiteral("F3")});
    const QString second = pageText();
    shot(QStringLiteral("second-run"));
    EXPECT_FALSE(second.contains(QLatin1String("Manufacturer"))) << second.toStdString();
    keys({QStringLiteral("Escape")});
    EXPECT_TRUE(waitForWindow(kWizard, false, 10000));
    activate(main);
    result = resultLine(main);
    EXPECT_FALSE(result.contains(u(face.result))) << "after the second run: " << result.toStdString();
    shot(QStringLiteral("second-run-ended"));
    keys({QString::fromLatin1(face.fileMenuKey), QString::fromLatin1(face.exitKey)});
    EXPECT_TRUE(qvt.waitForFinished(20000));
    EXPECT_EQ(qvt.exitCode(), 0);

    EXPECT_EQ(dev->flash().left(image.size()), image);
    dev.reset();
}

// A run that cannot reach the device, or must not: what the technician is told, and that nothing
// went to the device. A port that does not exist is said when "Connected" is chosen and again when
// the download needs it (no OK that does nothing); choosing the right port in Settings recovers
// without a restart. A corrupt file is said before the device is switched into its loader.
struct FaultCase {
    const char* name;
    bool missingPort;   // qvt starts on a port that does not exist
    bool corruptFile;   // a checksum of the file's fifth line is wrong
    const char* phrase; // in what the user is shown
};

const FaultCase kFaults[] = {
    {"missing-port", true, false, "Port /dev/ttyUSB9 not found"},
    {"corrupt-hex", false, true, "Hex File Checksum Error in Line 5"},
};

TEST_F(LiveWindowTest, FaultsAreSaidAndNothingReachesTheDevice)
{
    const Face& face = kFaces[0];
    const auto u = [](const char* t) { return QString::fromUtf8(t); };
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        shotPrefix = QString::fromLatin1(c.name) + QLatin1Char('-');
        shotNumber = 0;
        QFile::remove(dir.filePath(QStringLiteral("settings.reg")));
        ASSERT_TRUE(startGateway());
        const QByteArray image = randomImage(3000, 37);
        QByteArray hexText = intelHex(image);
        const QString hex = dir.filePath(QStringLiteral("%1.hex").arg(QString::fromLatin1(c.name)));
        if (c.corruptFile) {
            QList<QByteArray> lines = hexText.split('\n');
            QByteArray& line = lines[4];
            const int at = line.endsWith('\r') ? line.size() - 2 : line.size() - 1;
            line[at] = line[at] == '0' ? '1' : '0';
            hexText = lines.join('\n');
        }
        writeFile(hex, hexText);
        const QString badPort = QStringLiteral("/dev/ttyUSB9");
        ASSERT_FALSE(QFileInfo::exists(badPort));

        const QString main = startQvt(face, {QStringLiteral("/C"), c.missingPort ? badPort : dev->portPath()});
        ASSERT_FALSE(main.isEmpty());
        connectByKeys();
        QString text;
        if (c.missingPort) {
            // "Connected" is refused with the reason, and stays unticked.
            EXPECT_TRUE(pollUntil([&] { return (text = messageText(main)).contains(u(c.phrase)); }, 20000))
                << "copied: " << text.toStdString() << ", in front: " << xdo({QStringLiteral("getactivewindow")}).toStdString()
                << ", main window: " << main.toStdString();
            shot(QStringLiteral("connect-refused"));
            keys({QStringLiteral("Return")});
            EXPECT_TRUE(pollUntil([&] { return xdo({QStringLiteral("getactivewindow")}).trimmed() == main; }, 10000));
        }
        const QByteArray before = dev->receivedBytes();

        openWizardWithFile(face, main, hex);
        ASSERT_FALSE(HasFatalFailure());
        // The reason comes when the file is chosen, or at the latest after the baud rate's OK (which
        // is never dead), well before a technician gives up.
        if (!waitForMessageOrPage(main, u(c.phrase), 10000, &text) && text.contains(u(face.baudrate))) {
            chooseBaudAndConfirm(face);
            ASSERT_FALSE(HasFatalFailure());
            waitForMessageOrPage(main, u(c.phrase), 30000, &text);
        }
        EXPECT_TRUE(text.contains(u(c.phrase))) << "shown: " << text.toStdString();
        shot(QStringLiteral("said"));
        // The message box (if any) confirmed, the wizard left: the main window says the run failed.
        for (int i = 0; i < 6; ++i) {
            const QString active = xdo({QStringLiteral("getactivewindow")}).trimmed();
            if (active == main)
                break;
            keys({active == window(kWizard) ? QStringLiteral("Escape") : QStringLiteral("Return")});
            pollUntil([&] { return xdo({QStringLiteral("getactivewindow")}).trimmed() != active; }, 5000);
        }
        EXPECT_TRUE(window(kWizard).isEmpty()) << "the wizard stays open";
        activate(main);
        QString result;
        EXPECT_TRUE(pollUntil([&] { return !(result = resultLine(main)).isEmpty(); }, 10000));
        EXPECT_FALSE(result.contains(QLatin1String("complete"))) << result.toStdString();
        shot(QStringLiteral("result"));
        EXPECT_EQ(dev->receivedBytes(), before) << "the device received bytes of the failed run";

        if (c.missingPort) {
            // The right port chosen in Settings: its port field, the simulator's path, OK.
            activate(main);
            keys({QStringLiteral("alt+o"), QStringLiteral("s")});
            ASSERT_TRUE(waitForWindow(QStringLiteral("Settings"), true, 10000)) << "Settings did not open";
            const QString settings = window(QStringLiteral("Settings"));
            shot(QStringLiteral("settings"));
            const Size ss = sizeOf(settings);
            // The port field sits in the middle of its sheet, right of its label "Port".
            click(settings, ss.w / 2 - 60, ss.h / 2 + 10);
            keys({QStringLiteral("ctrl+a")});
            xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), dev->portPath()});
            shot(QStringLiteral("settings-port"));
            keys({QStringLiteral("Return")});
            ASSERT_TRUE(waitForWindow(QStringLiteral("Settings"), false, 10000)) << "Settings did not close";
            if (!messageText(main).isEmpty()) {
                shot(QStringLiteral("settings-message"));
                ADD_FAILURE() << "after Settings: " << messageText(main).toStdString();
                keys({QStringLiteral("Return")});
            }
            connectByKeys();
            const QString good = dir.filePath(QStringLiteral("good.hex"));
            writeFile(good, intelHex(image));
            openWizardWithFile(face, main, good);
            ASSERT_FALSE(HasFatalFailure());
            chooseBaudAndConfirm(face);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(waitForPage(u(face.warning), 20000));
            const QString wizard = window(kWizard);
            const Size ws = sizeOf(wizard);
            click(wizard, ws.w - 129, ws.h - 16);
            const bool finished = waitForPage(u(face.finished), 120000, &text);
            shot(QStringLiteral("recovered"));
            ASSERT_TRUE(finished) << "last page read: " << text.toStdString();
            keys({QStringLiteral("alt+f")});
            EXPECT_TRUE(waitForWindow(kWizard, false, 10000));
            EXPECT_EQ(dev->flash().left(image.size()), image);
        }
        activate(main);
        keys({QString::fromLatin1(face.fileMenuKey), QString::fromLatin1(face.exitKey)});
        EXPECT_TRUE(qvt.waitForFinished(20000));
        dev.reset();
    }
}

// The LPC window at log level 5 (it is shown then): a download of an .abin file from the full face
// fills the flash; afterwards "Init communication" synchronises with the loader and writes nothing:
// no write or copy command reaches the device, and its flash stays as it was.
TEST_F(LiveWindowTest, LpcWindowInitWritesNoFlash)
{
    const Face& face = kFaces[0];
    shotPrefix = QStringLiteral("lpc-");
    shotNumber = 0;
    DevSim::Options o;
    o.model = QStringLiteral("gateway");
    o.config = {{QStringLiteral("bootloader"), QStringLiteral("lpc-isp")}, {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                {QStringLiteral("bootTime"), QStringLiteral("300")}};
    dev = std::make_unique<DevSimThread>(o);
    QString error;
    ASSERT_TRUE(dev->start(&error)) << error.toStdString();
    const QByteArray image = randomImage(9000, 41);
    const QString abin = dir.filePath(QStringLiteral("fw.abin"));
    writeFile(abin, image);

    const QString main = startQvt(face, {QStringLiteral("/D"), QStringLiteral("/L5"), QStringLiteral("/C"), dev->portPath()});
    ASSERT_FALSE(main.isEmpty());
    // At this log level the state window opens beside the main window, not under it.
    const QString stateTitle = QStringLiteral("State Window");
    EXPECT_TRUE(waitForWindow(stateTitle, true, 10000)) << "no state window at log level 5";
    if (const QString state = window(stateTitle); !state.isEmpty()) {
        const auto [mx, my] = originOf(main);
        const auto [sx, sy] = originOf(state);
        const Size m = sizeOf(main);
        const Size st = sizeOf(state);
        const QRect mainRect(mx, my, m.w, m.h);
        const QRect stateRect(sx, sy, st.w, st.h);
        EXPECT_FALSE(mainRect.intersects(stateRect)) << "main " << mx << "," << my << " " << m.w << "x" << m.h << ", state " << sx
                                                     << "," << sy << " " << st.w << "x" << st.h;
    }
    shot(QStringLiteral("main-window"));
    // "&Load File": the file dialog ("Open"), the name typed, Enter; then "&Firmware Download".
    const QString open = QStringLiteral("Open");
    activate(main);
    keys({QStringLiteral("alt+l")});
    ASSERT_TRUE(waitForWindow(open, true, 10000));
    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), abin});
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(waitForWindow(open, false, 10000));
    shot(QStringLiteral("file-loaded"));
    activate(main);
    const Size ms = sizeOf(main);
    // "&Firmware Download" is the middle one of the three buttons under the menu bar.
    click(main, ms.w / 2, 48);
    const QString arm = QStringLiteral("ARM Download");
    ASSERT_TRUE(waitForWindow(arm, true, 30000)) << "the LPC window did not appear at log level 5";
    shot(QStringLiteral("lpc-window"));
    ASSERT_TRUE(pollUntil([&] { return dev->flash().left(image.size()) == image; }, 120000)) << "the download did not fill the flash";
    QString result;
    EXPECT_TRUE(pollUntil([&] {
        for (int i = 0; i < 3; ++i) {
            const QString active = xdo({QStringLiteral("getactivewindow")}).trimmed();
            if (active == main || active == window(arm))
                break;
            keys({QStringLiteral("Return")}); // the success box
            pollUntil([&] { return xdo({QStringLiteral("getactivewindow")}).trimmed() != active; }, 3000);
        }
        return (result = resultLine(main)).contains(QStringLiteral("Download complete"));
    }, 30000)) << "result line: " << result.toStdString();
    shot(QStringLiteral("downloaded"));

    // "Init communication": the first button after the window's log (a click into the log, Tab, Space).
    const QByteArray flashBefore = dev->flash();
    const int receivedBefore = dev->receivedBytes().size();
    ASSERT_TRUE(waitForWindow(arm, true, 10000)) << "the LPC window is gone after the download";
    const QString armId = window(arm);
    activate(armId);
    shot(QStringLiteral("before-init"));
    const Size as = sizeOf(armId);
    click(armId, as.w / 2, 40);
    keys({QStringLiteral("Tab"), QStringLiteral("space")});
    // The session asks the loader; wait until the device has heard something, then until it is quiet.
    EXPECT_TRUE(pollUntil([&] { return dev->receivedBytes().size() > receivedBefore; }, 20000)) << "Init sent nothing";
    int seen = -1;
    pollUntil([&] {
        const int now = dev->receivedBytes().size();
        const bool quiet = now == seen;
        seen = now;
        return quiet;
    }, 30000);
    shot(QStringLiteral("after-init"));
    const QByteArray afterInit = dev->receivedBytes().mid(receivedBefore);
    EXPECT_FALSE(afterInit.contains("\nW ") || afterInit.startsWith("W ")) << "a write to RAM after Init";
    EXPECT_FALSE(afterInit.contains("\nC ") || afterInit.startsWith("C ")) << "a copy to flash after Init";
    EXPECT_EQ(dev->flash(), flashBefore) << "Init changed the flash";
    for (int i = 0; i < 3; ++i) {
        const QString active = xdo({QStringLiteral("getactivewindow")}).trimmed();
        if (active == main || active == armId)
            break;
        keys({QStringLiteral("Return")});
        pollUntil([&] { return xdo({QStringLiteral("getactivewindow")}).trimmed() != active; }, 3000);
    }
    dev.reset();
}

} // namespace
