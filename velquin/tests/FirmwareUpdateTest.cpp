// The master's firmware update end to end: through a scripted USB device wired to the simulated
// master (in-process, every fault switch), and through the pseudo-terminal with the dialog. The
// checks look at what the master flashed.
#include "HostFunctionsImpl.h"
#include "VelquinTestSupport.h"

#include "DevSimThread.h"

#include <velquin/FirmwareUpdate.h>
#include <velquin/HostFunctions.h>

#include <QApplication>
#include <QLabel>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <tuple>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;

namespace {

// Joins a host, a simulated master and a clock under the test's control. The host talks to the
// master through the scripted USB device, the engine's signals are collected in messages and
// progress, and time passes only when a test calls run.
struct UpdateFixture {
    QTemporaryDir dir;
    HOSTfunctions host;
    AsiMasterCore master;
    std::shared_ptr<ScriptedUsb::Log> log = std::make_shared<ScriptedUsb::Log>();
    QString messages;
    std::vector<int> progress;

    explicit UpdateFixture(const AsiMasterCore::Settings& settings = {})
        : master(settings)
    {
        // Points the scripted device at this fixture's own master, so a test can read from it
        // afterwards what arrived and what was flashed.
        useScriptedUsb(host, [this](ScriptedUsb& u) { u.master = &master; }, log);
        // The update's time-outs are times: this clock moves 10 ms per exchange, as a program's
        // 10 ms timer would, however fast the test runs.
        HostFunctionsAccess::setClock(host, [this] { return now; });
        host.SetComPort(QStringLiteral("USB"));
        FirmwareUpdateEngine& e = host.UpdateEngine();
        e.setLanguage(FirmwareUpdateEngine::Language::German);   // the texts below are the German ones
        // Appends the texts in the order they are emitted, so a check can look for a passage that
        // spans several signals.
        QObject::connect(&e, &FirmwareUpdateEngine::message, [this](const QString& m) { messages += m; });
        QObject::connect(&e, &FirmwareUpdateEngine::progress, [this](int p) { progress.push_back(p); });
    }
    // Returns the path of a file that is already closed, ready for the engine to read. A second
    // call with the same name replaces the content, because WriteOnly truncates.
    QString file(const QByteArray& text, const char* name = "fw.fdat")
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }
    // Each tick first moves the clock 10 ms, then exchanges once, then asks done. So at least one
    // exchange happens even if the condition already holds, and 50 ticks stand for 500 ms. False
    // means the ticks ran out.
    bool run(const std::function<bool()>& done, int maxTicks)
    {
        for (int i = 0; i < maxTicks; ++i) {
            now += 10;
            host.DataExchange(K::DATA_MODE_NORMAL);
            if (done())
                return true;
        }
        return false;
    }
    std::int64_t now = 0;
    // The automatic run without a window, driven tick by tick.
    std::int32_t runAutomatic(const QString& path, int maxTicks = 100000)
    {
        FirmwareUpdateEngine& e = host.UpdateEngine();
        e.SetFirmwareMenueMode(1);
        e.SetFirmwareDateiName(path);
        e.begin();
        // The result is dropped on purpose: if the ticks run out, the engine's return code is what
        // the test sees.
        run([&] { return e.closeRequested(); }, maxTicks);
        e.end();
        return e.GetFirmwareReturnCode();
    }
    int flashWrites() const
    {
        int n = 0;
        // The size is tested first, so the indexed bytes exist. The casts matter because a plain
        // char may be signed: 206 would then compare as -50 and never match.
        for (const QByteArray& t : master.telegramsSeen())
            n += (t.size() == 212 && t[1] == 2 && std::uint8_t(t[3]) == 206 && std::uint8_t(t[6]) == 0xF2);
        return n;
    }
};

} // namespace

TEST(FirmwareUpdate, FullUpdateOverUsbFlashesTheFile)
{
    UpdateFixture f;
    const QByteArray image = randomImage(250, 42);
    EXPECT_EQ(f.runAutomatic(f.file(fdatText(image))), K::FIRM_UPDATE_OK) << f.messages.toStdString();
    EXPECT_EQ(f.master.linesWritten(), 250);
    // The flash is cut to the length of the image before comparing, and the hexadecimal form makes
    // a difference readable in the test output.
    EXPECT_EQ(f.master.flash().left(image.size()).toHex(), image.toHex());
    EXPECT_EQ(f.flashWrites(), 250) << "250 flash-write telegrams of 212 bytes";
    ASSERT_EQ(f.progress.size(), 251u);   // 0 when shown, then one per line
    // Entry 0 is the value from when the engine was shown, so this one belongs to the first line:
    // one of 250 is 0.4 percent, still reported as 0.
    EXPECT_EQ(f.progress[1], 0);
    EXPECT_EQ(f.progress.back(), 100);
    EXPECT_TRUE(f.messages.contains(QStringLiteral("Firmware-Update erfolgreich beendet.\r\n")));
    EXPECT_TRUE(f.messages.startsWith(QStringLiteral("Datei wird gelesen .... OK\r\nAktiviere Update-Funktion ...")))
        << f.messages.toStdString();
}

// Every case must end in the same return code, so it is the message that tells the faults apart.
TEST(FirmwareUpdate, MasterFaultsEndWithComErrorAndAClearMessage)
{
    struct Case {
        const char* name;
        std::function<void(AsiMasterCore::Settings&)> set;
        const char* message;
    };
    const Case cases[] = {
        {"refuses", [](auto& s) { s.refuseUpdate = true; }, "Morlendax verweigert die Update-Funktion!"},
        {"silent", [](auto& s) { s.silentUpdate = true; }, " Timeout\r\nMorlendax reagiert nicht!"},
        {"busy", [](auto& s) { s.busy = true; }, "Morlendax meldet Status 1"},
        {"status 3 on line 7", [](auto& s) { s.status3OnLine = 7; }, "Morlendax meldet Status 3 bei Zeile 7"},
        {"silent reboot", [](auto& s) { s.silentReboot = true; }, "Restart Morlendax .... Fehler\r\nMorlendax reagiert nicht!"},
        {"no final acknowledgement", [](auto& s) { s.noFinalAck = true; }, "Initialize Firmware ...... Fehler\r\n"},
        {"stray QUIT, no final acknowledgement",
         [](auto& s) {
             // Both switches together: the stray QUIT must not be taken for the final
             // acknowledgement that never comes. StrayQuitAloneStillSucceeds checks the other
             // half, that it does no harm when the real one arrives.
             s.noFinalAck = true;
             s.strayQuit = true;
         },
         "Initialize Firmware ...... Fehler\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings are made afresh for each case, so no switch carries over, and they are changed
        // before the fixture is built because the master takes them in its constructor.
        AsiMasterCore::Settings s;
        c.set(s);
        UpdateFixture f(s);
        EXPECT_EQ(f.runAutomatic(f.file(fdatText(randomImage(12, 3)))), K::FIRM_UPDATE_ERROR_COM);
        EXPECT_TRUE(f.messages.contains(QString::fromLatin1(c.message))) << f.messages.toStdString();
        EXPECT_FALSE(f.messages.contains(QStringLiteral("erfolgreich")));
    }
}

TEST(FirmwareUpdate, StrayQuitAloneStillSucceeds)
{
    AsiMasterCore::Settings s;
    s.strayQuit = true;
    UpdateFixture f(s);
    const QByteArray image = randomImage(3, 9);
    EXPECT_EQ(f.runAutomatic(f.file(fdatText(image))), K::FIRM_UPDATE_OK) << f.messages.toStdString();
    EXPECT_EQ(f.master.flash().left(image.size()), image);
}

TEST(FirmwareUpdate, SilentMasterGetsTheFirstCommandElevenTimes)
{
    AsiMasterCore::Settings s;
    s.silentUpdate = true;
    UpdateFixture f(s);
    EXPECT_EQ(f.runAutomatic(f.file(fdatText(randomImage(1, 1)))), K::FIRM_UPDATE_ERROR_COM);
    // The first attempt and ten repetitions.
    EXPECT_EQ(f.master.commandsSeen(), 11);
    // Four dots come from \"Datei wird gelesen ....\", three from \"Aktiviere Update-Funktion
    // ...\" and ten from the repetitions, 17 in all. The time-out text itself adds none.
    EXPECT_EQ(f.messages.count(QLatin1Char('.')), 4 + 3 + 10) << "those of the two first messages, then one per repetition";
}

// Both runs share one fixture, so the second also shows that a failed load does not block the
// next. Five ticks are enough, as no answer from the master is awaited.
TEST(FirmwareUpdate, LoadFailuresInAutomaticMode)
{
    UpdateFixture f;
    EXPECT_EQ(f.runAutomatic(f.dir.filePath(QStringLiteral("missing.fdat")), 5), K::FIRM_UPDATE_ERROR_PFAD);
    // Three header lines and an empty one hold no data lines, so the file is found but its content
    // is refused, which is a different code from the missing file.
    EXPECT_EQ(f.runAutomatic(f.file("a\r\nb\r\nc\r\n\r\n"), 5), K::FIRM_UPDATE_ERROR_DATEN);
    EXPECT_EQ(f.master.commandsSeen(), 0) << "nothing was sent";
}

TEST(FirmwareUpdate, CancelInStep9ThenStartAgainFromTheFirstLine)
{
    UpdateFixture f;
    FirmwareUpdateEngine& e = f.host.UpdateEngine();
    const QByteArray image = randomImage(20, 5);
    // Mode 0 leaves loading and starting to the caller, which lets the test cancel and start at
    // moments of its own choice.
    e.SetFirmwareMenueMode(0);
    e.begin();
    ASSERT_EQ(e.LoadFirmwareDatei(f.file(fdatText(image))), K::FIRM_UPDATE_OK);
    e.start();
    // At least 5 of the 20 lines are written by now, so the cancel falls in the middle of the
    // image.
    ASSERT_TRUE(f.run([&] { return e.step() == 9 && f.master.linesWritten() >= 5; }, 10000));
    e.cancel();
    EXPECT_EQ(e.GetFirmwareReturnCode(), K::FIRM_UPDATE_ERROR_COM);
    EXPECT_TRUE(f.messages.contains(QStringLiteral("\r\nUpdate-Funktion abgebrochen!\r\n")));
    const int written = f.master.linesWritten();
    // The condition never holds, so this simply lets 500 ms pass with exchanges still running.
    f.run([] { return false; }, 50);
    // One more line is allowed, since it may already have been on its way when the cancel came.
    EXPECT_LE(f.master.linesWritten(), written + 1) << "no more lines after the cancel";
    // No new load is needed: the image survives a cancel. The flash comparison below covers it
    // from its first byte, so the second run has to succeed from the beginning.
    e.start();
    ASSERT_TRUE(f.run([&] { return e.step() == 17; }, 20000)) << f.messages.toStdString();
    // The successful run has replaced the error code that the cancel left.
    EXPECT_EQ(e.GetFirmwareReturnCode(), K::FIRM_UPDATE_OK);
    EXPECT_EQ(f.master.flash().left(image.size()), image);
    e.end();
}

TEST(FirmwareUpdate, DialogOverThePtyAndClosedMidRun)
{
    DevSim::Options o;
    o.model = QStringLiteral("asi-master");
    o.pace = false;
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    QTemporaryDir dir;
    const QByteArray image = randomImage(15, 77);
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        // The inner block closes the file, so its content is written out before the dialog reads
        // it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fdatText(image));
    }
    HOSTfunctions host;
    host.SetComPort(dev.portPath());
    QTimer tick;
    // UpdateFirmware blocks in the dialog, so the exchanges have to come from a timer that its
    // event loop serves.
    QObject::connect(&tick, &QTimer::timeout, [&] { host.DataExchange(K::DATA_MODE_NORMAL); });
    tick.start(10);   // the step time-outs count these ticks: 60 of them are 600 ms for a line
    // A safety net: the modal dialog must not outlive a broken run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto* w = QApplication::activeModalWidget())
            w->close();
    });
    guard.start(60000);
    // Nobody presses a button here: with a path given, the dialog loads, runs and closes by
    // itself, and the call returns the result.
    EXPECT_EQ(host.UpdateFirmware(0, path), K::FIRM_UPDATE_OK);
    EXPECT_FALSE(host.UpdateFirmwareActive());
    EXPECT_EQ(dev.flash().left(image.size()).toHex(), image.toHex());

    // The same dialog again, closed while it sends the image.
    QMetaObject::Connection c = QObject::connect(&tick, &QTimer::timeout, [&] {
        if (host.UpdateEngine().step() == 9)
            if (auto* w = QApplication::activeModalWidget())
                w->close();
    });
    EXPECT_EQ(host.UpdateFirmware(0, path), K::FIRM_UPDATE_ERROR_COM);
    QObject::disconnect(c);
    // Closing the dialog in step 9 has to stop the engine too, not just hide the window, so it is
    // back in step 0.
    EXPECT_EQ(host.UpdateEngine().step(), 0);
}

TEST(FirmwareUpdate, AutomaticRunWithoutDataExchangeGivesUp)
{
    // An application that stops calling DataExchange: the dialog closes by itself with a failure.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.fdat"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fdatText(randomImage(2, 4)));
    }
    HOSTfunctions host;
    // No timer drives the host here, so the call can return only because the dialog gives up
    // without any exchange.
    EXPECT_EQ(host.UpdateFirmware(0, path), K::FIRM_UPDATE_ERROR_COM);
    EXPECT_FALSE(host.UpdateFirmwareActive());
}

TEST(FirmwareUpdate, ALineThatFindsTheQueueFullIsSentLater)
{
    UpdateFixture f;
    FirmwareUpdateEngine& e = f.host.UpdateEngine();
    const QByteArray image = randomImage(10, 8);
    e.SetFirmwareMenueMode(0);
    e.begin();
    ASSERT_EQ(e.LoadFirmwareDatei(f.file(fdatText(image))), K::FIRM_UPDATE_OK);
    e.start();
    // Stops at the point where a line is about to be queued, with 3 of the 10 lines written, so
    // the queue can be filled just before the next one.
    ASSERT_TRUE(f.run([&] { return e.step() == 8 && f.master.linesWritten() == 3; }, 10000));
    // The send queue fills (ticks without an exchange in between): the line cannot be queued.
    const std::vector<std::uint8_t> filler(1000, 0);
    ASSERT_TRUE(f.host.SendRawData(filler, 1000));
    // Ticks the engine directly. DataExchange would also send, which would empty the queue and let
    // the line through.
    for (int i = 0; i < 5; ++i)
        e.UpdateTimerTick();
    EXPECT_EQ(e.step(), 8) << "still the same line";
    // With exchanges running again the queue drains and the waiting line gets its turn.
    ASSERT_TRUE(f.run([&] { return e.step() == 17; }, 20000)) << f.messages.toStdString();
    // Exactly 10 writes for 10 lines: the delayed line was neither lost nor sent twice.
    EXPECT_EQ(f.flashWrites(), 10);
    EXPECT_EQ(f.master.flash().left(image.size()).toHex(), image.toHex());
    e.end();
}

TEST(FirmwareUpdate, ManualDialogLoadStartClose)
{
    UpdateFixture f;
    const QByteArray image = randomImage(6, 21);
    const QString path = f.file(fdatText(image));
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // The timer fires about every millisecond but moves the clock by 10, so the update's time
        // passes faster than real time while its time-outs keep their proportions.
        f.now += 10;
        f.host.DataExchange(K::DATA_MODE_NORMAL);
    });
    tick.start(1);
    bool startWasDisabled = false, startEnabledAfterLoad = false, buttonsShown = false;
    QString percent;
    // Queued before the blocking call below, so it runs once the dialog's event loop is up and the
    // dialog is the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<FirmwareUpdate*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        startWasDisabled = !dialog->startButton()->isEnabled();
        buttonsShown = dialog->loadButton()->isVisible() && dialog->closeButton()->isVisible();
        dialog->engine().LoadFirmwareDatei(path);   // what "Datei laden" does after the file dialog
        startEnabledAfterLoad = dialog->startButton()->isEnabled();
        dialog->startButton()->click();
        // The dialog is the context object, so the connection ends with it. Its pointer is
        // captured by value because the local variable is gone when this outer function returns,
        // long before the ticks arrive.
        QObject::connect(&tick, &QTimer::timeout, dialog, [&, dialog] {
            // The visibility check keeps later ticks from pressing the close button again, and the
            // percentage is read while the dialog is still there.
            if (dialog->engine().step() == 17 && dialog->isVisible()) {
                percent = dialog->percentText();
                dialog->closeButton()->click();
            }
        });
    });
    // Without a path the dialog waits for its buttons. The call returns after the close, so the
    // values noted by the timer functions are checked only then.
    EXPECT_EQ(f.host.UpdateFirmware(0), K::FIRM_UPDATE_OK);
    EXPECT_TRUE(startWasDisabled);
    EXPECT_TRUE(buttonsShown);
    EXPECT_TRUE(startEnabledAfterLoad);
    EXPECT_EQ(percent, QStringLiteral("100%"));
    EXPECT_EQ(f.master.flash().left(image.size()), image);
}

// The messages follow the user's locale (German for German, English for any other) unless the
// program chooses; the error text for the program stays English.
TEST(FirmwareUpdate, MessagesInEnglishOrGerman)
{
    using L = FirmwareUpdateEngine::Language;
    struct Case {
        L language;
        const char* missing;   // a file that is not there
        const char* silent;    // a master that never answers
    };
    const Case cases[] = {
        {L::English, "Cannot open the file", " Timeout\r\nMorlendax does not answer!\r\n"},
        {L::German, "kann nicht geöffnet werden", " Timeout\r\nMorlendax reagiert nicht!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.language));
        AsiMasterCore::Settings s;
        s.silentUpdate = true;
        UpdateFixture f(s);
        // Overrides the German that the fixture sets for itself.
        f.host.UpdateEngine().setLanguage(c.language);
        EXPECT_EQ(f.runAutomatic(f.dir.filePath(QStringLiteral("missing.fdat")), 5), K::FIRM_UPDATE_ERROR_PFAD);
        // Read as UTF-8 because the German text contains an umlaut.
        EXPECT_TRUE(f.messages.contains(QString::fromUtf8(c.missing))) << f.messages.toStdString();
        EXPECT_TRUE(f.host.UpdateEngine().lastErrorText().startsWith(QStringLiteral("cannot open")));
        // The same engine runs a second time, so the texts of the failed load are removed first.
        f.messages.clear();
        EXPECT_EQ(f.runAutomatic(f.file(fdatText(randomImage(1, 1)))), K::FIRM_UPDATE_ERROR_COM);
        EXPECT_TRUE(f.messages.endsWith(QString::fromUtf8(c.silent))) << f.messages.toStdString();
        // The same English text is expected for both languages, so a program can rely on it
        // whatever the user reads.
        EXPECT_EQ(f.host.UpdateEngine().lastErrorText(), QStringLiteral("Timeout: Morlendax does not answer!"));
    }

    // The locale of messages: LC_ALL, then LC_MESSAGES, then LANG.
    struct Env {
        const char* all;
        const char* messages;
        const char* lang;
        L expected;
    };
    // The entry with C.UTF-8 in LC_ML_ALL shows the order: it wins over two German values and
    // gives English. Territory, encoding and a suffix such as @euro make no difference to German.
    const Env envs[] = {
        {"", "", "de_DE.UTF-8", L::German},   {"", "", "fr_FR.UTF-8", L::English}, {"", "", "C", L::English},
        {"", "de_AT", "en_US.UTF-8", L::German}, {"C.UTF-8", "de_DE", "de_DE", L::English},
        {"", "", "de_CH.UTF-8@euro", L::German},
    };
    const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const Env& e : envs) {
        SCOPED_TRACE(std::string(e.all) + "/" + e.messages + "/" + e.lang);
        const char* values[] = {e.all, e.messages, e.lang};
        // A text that begins with its terminating zero removes the variable instead of setting it
        // to an empty value.
        for (int i = 0; i < 3; ++i)
            *values[i] ? qputenv(names[i], values[i]) : qunsetenv(names[i]);
        EXPECT_EQ(FirmwareUpdateEngine::systemLanguage(), e.expected);
        // A new host for each entry, because its language is expected to come from the environment
        // in force when it is built.
        HOSTfunctions host;
        EXPECT_EQ(host.UpdateEngine().language(), e.expected);
    }
    // A null array means the variable was not set at all, so it is removed again rather than left
    // empty. The loop above uses only EXPECT checks, which do not return early, so this restore is
    // reached even after a failure.
    for (int i = 0; i < 3; ++i)
        saved[i].isNull() ? qunsetenv(names[i]) : qputenv(names[i], saved[i]);

    // The dialog's texts follow the same choice each time it is shown.
    HOSTfunctions host;
    // One dialog serves both languages, so its texts have to be renewed when it is shown and not
    // just when it is built. Hiding it at the end of each round makes the next show a real one.
    FirmwareUpdate dialog(host);
    for (const auto& [language, caption, cancel] : {std::tuple{L::English, "Firmware file name:", "Cancel"},
                                                    std::tuple{L::German, "Firmware Dateiname:", "Abbruch"}}) {
        host.UpdateEngine().setLanguage(language);
        dialog.show();
        EXPECT_EQ(dialog.fileNameLabel()->text(), QString::fromUtf8(caption));
        EXPECT_EQ(dialog.cancelButton()->text(), QString::fromUtf8(cancel));
        dialog.hide();
    }
}
