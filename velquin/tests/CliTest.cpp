// velquin-cli as a process against qvt-devsim playing the master as a process.
#include "VelquinTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VelquinTest;

namespace {

// A code of -1 stands for a run that timed out, did not start or crashed; it matches none of the
// exit codes the tests expect.
struct CliRun {
    int code = -1;
    QString out, err;
};

// The update speaks the user's language: the runs below name the one their texts are in.
QProcessEnvironment inLanguage(const char* lang)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the caller's
    // shell would override the language asked for.
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.insert(QStringLiteral("LANG"), QString::fromLatin1(lang));
    return env;
}

CliRun cli(const QStringList& args, int timeoutMs = 60000, const char* lang = "C.UTF-8")
{
    QProcess p;
    p.setProcessEnvironment(inLanguage(lang));
    p.start(QStringLiteral(VELQUIN_CLI), args);
    CliRun r;
    // This also fails when the program could not be started. After kill() the second wait collects
    // the ended process before p is destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    // After a crash exitCode() means nothing, so it is used only for a normal exit.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Each test gets its own simulator process. startSim() must come first because it sets the port
// and the log and dump paths; cli() runs then talk to that port while arrived() shows what reached
// the master. stopAndDump() ends the simulator to get its flash, so nothing after it can reach a
// master.
class CliTest : public ::testing::Test {
protected:
    // The options in extra follow the standard ones, as in "--set silentUpdate=true". With paced
    // the line runs at 38400 baud, which makes an update last long enough to be watched or
    // interrupted.
    void startSim(const QStringList& extra, bool paced = false)
    {
        ASSERT_TRUE(dir.isValid());
        dumpPath = dir.filePath(QStringLiteral("flash.bin"));
        logPath = dir.filePath(QStringLiteral("telegrams.log"));
        sim.start(QStringLiteral(QVT_DEVSIM_PROGRAM),
                  QStringList{QStringLiteral("--model"), QStringLiteral("asi-master"),
                              paced ? QStringLiteral("--baud=38400") : QStringLiteral("--no-pace"), QStringLiteral("--dump"),
                              dumpPath, QStringLiteral("--set"), QStringLiteral("telegramLog=") + logPath}
                      + extra);
        ASSERT_TRUE(sim.waitForStarted(10000));
        // One wake-up may bring only part of a line, so this waits until a whole one is there. The
        // first line printed is the port name. If the simulator ends or stays silent for 10
        // seconds the loop stops, and an empty name fails the check below.
        while (!sim.canReadLine() && sim.waitForReadyRead(10000)) {
        }
        port = QString::fromLocal8Bit(sim.readLine()).trimmed();
        ASSERT_FALSE(port.isEmpty());
    }
    void TearDown() override
    {
        // A test that called stopAndDump() has already ended the process. Otherwise it is asked to
        // quit, and killed only if it does not do so within 10 seconds.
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
        // The dump is read only after the process has ended, so that it is complete. If the file
        // cannot be opened the result is empty and the comparison with an image fails.
        EXPECT_TRUE(sim.waitForFinished(10000));
        QFile f(dumpPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The telegrams that arrived in the master since the last call, one hex line each.
    QStringList arrived()
    {
        // The whole log is read on each call and m_seen skips what was handed out before: after a
        // call that saw 3 lines, a log of 5 gives the last 2. Tests therefore also call this just
        // to discard earlier telegrams.
        QFile f(logPath);
        QStringList all;
        if (f.open(QIODevice::ReadOnly | QIODevice::Text))
            all = QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList fresh = all.mid(m_seen);
        m_seen = int(all.size());
        return fresh;
    }
    QString writeFdat(const QByteArray& image)
    {
        // The counter gives each image a file of its own, fw1.fdat, fw2.fdat and so on, so one
        // test can prepare several before it runs any.
        const QString path = dir.filePath(QStringLiteral("fw%1.fdat").arg(++m_files));
        QFile f(path);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fdatText(image));
        return path;
    }

    // Members are destroyed in reverse order, so being declared before sim keeps the directory
    // with its log and dump until the process object is gone.
    QTemporaryDir dir;
    QString dumpPath, logPath;
    int m_seen = 0, m_files = 0;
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

    // Reads 3 bytes from 4 on with identifier 3. The count goes out less one, hence 55 03 04 02 in
    // the trace. In the simulated block byte n holds n times 0x11, so bytes 4 to 6 read 44 55 66.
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
    // The raw row carries its own checksum: 03 + 00 + 1f = 22, whose complement is dd. Code 64 is
    // for arguments that are refused: an odd identifier cannot be written, 64 is no slave address,
    // and a command needs more than one value.
    const Case cases[] = {
        {{QStringLiteral("text"), QStringLiteral("41"), QStringLiteral("1")}, 0, "Firmware V2.14"},
        {{QStringLiteral("write"), QStringLiteral("4"), QStringLiteral("2"), QStringLiteral("a5"), QStringLiteral("0x5a")}, 0, ""},
        {{QStringLiteral("out"), QStringLiteral("37"), QStringLiteral("12"), QStringLiteral("3")}, 0, ""},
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
    // A port that cannot be opened is a failure at run time, so the code is 1 and not the 64 of a
    // wrong command line.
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
    // Every step's message in the user's language (the dots vary with the master's answers).
    const QStringList german = {QStringLiteral("Datei wird gelesen .... OK"), QStringLiteral("Aktiviere Update-Funktion ..."),
                                QStringLiteral("Starte Update ..."), QStringLiteral("Restart Morlendax ...."),
                                QStringLiteral("Initialize Firmware ...."), QStringLiteral("Firmware-Update erfolgreich beendet.")};
    const QStringList english = {QStringLiteral("Reading the file .... OK"), QStringLiteral("Activating the update function ..."),
                                 QStringLiteral("Starting the update ..."), QStringLiteral("Restarting Morlendax ...."),
                                 QStringLiteral("Initialising the firmware ...."),
                                 QStringLiteral("Firmware update finished successfully.")};
    CliRun r;
    // Both runs flash the same simulator, which shows that the master accepts a further update
    // after finishing one.
    for (const auto& [lang, steps] : {std::pair{"de_DE.UTF-8", german}, std::pair{"en_US.UTF-8", english}}) {
        SCOPED_TRACE(lang);
        r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path}, 60000, lang);
        EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // This must stop the test, because the loop indexes steps with the line numbers of the
        // output.
        ASSERT_EQ(lines.size(), steps.size()) << r.out.toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].startsWith(steps[i])) << lines[i].toStdString();
            // Every line but the last has to end in " OK". With six lines that is required for i =
            // 0 to 4 and forbidden for i = 5, the closing message.
            EXPECT_EQ(lines[i].endsWith(QStringLiteral(" OK")), i + 1 < lines.size()) << lines[i].toStdString();
        }
    }
    // The same with the dialog (offscreen).
    r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path, QStringLiteral("--gui")});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(stopAndDump().left(image.size()).toHex(), image.toHex());

    // The simulator has ended by now, so this run has neither a file nor a master; only a failing
    // exit code is asked for.
    r = cli({QStringLiteral("--port"), port, QStringLiteral("--timeout"), QStringLiteral("300"), QStringLiteral("update"),
             dir.filePath(QStringLiteral("missing.fdat"))});
    EXPECT_NE(r.code, 0);
}

// A master that does not answer the update: the first command eleven times, nothing else, then
// the time-out in the user's language.
TEST_F(CliTest, UpdateAgainstASilentMasterFails)
{
    startSim({QStringLiteral("--set"), QStringLiteral("silentUpdate=true")});
    const QString path = writeFdat(randomImage(2, 1));
    // Written out in full so that it can be compared with a whole log line. The 09 announces ten
    // data bytes, and 02 + 00 + 09 + f0 = fb gives the checksum 04.
    const QString activate = QStringLiteral("55 02 00 09 00 00 f0 00 00 00 00 00 00 00 04");
    for (const auto& [lang, said] : {std::pair{"de_DE.UTF-8", " Timeout\nMorlendax reagiert nicht!\n"},
                                     std::pair{"en_GB.UTF-8", " Timeout\nMorlendax does not answer!\n"}}) {
        SCOPED_TRACE(lang);
        // Discards what is already in the log, so that the telegrams counted below belong to this
        // run alone.
        arrived();
        const CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), path}, 60000, lang);
        EXPECT_EQ(r.code, 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(said))) << r.out.toStdString();
        const QStringList sent = arrived();
        // The two checks go together: eleven copies of the command, and a total of eleven, which
        // leaves no place for another telegram.
        EXPECT_EQ(sent.count(activate), 11) << sent.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(sent.size(), 11) << "nothing but the first command";
    }
}

// What the update says before it reaches the master, in the user's language (German for a German
// locale, English for any other), with its exit code; nothing reaches the master.
TEST_F(CliTest, UpdateFileFaultsInTheUsersLanguage)
{
    startSim({});
    const QString missing = dir.filePath(QStringLiteral("missing.fdat"));
    const QString shortLine = dir.filePath(QStringLiteral("short.fdat"));
    {
        QFile f(shortLine);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("h\r\nh\r\nh\r\n" + QByteArray(400, 'A') + "\r\n" + QByteArray(396, '0') + "\r\n");
    }
    struct Case {
        const char* lang;
        QString file;
        // 2 when the file cannot be opened, 3 when its content is wrong.
        int code;
        QString said;   // in standard output
    };
    const Case cases[] = {
        {"de_DE.UTF-8", missing, 2, QStringLiteral("Datei %1 kann nicht geöffnet werden: ").arg(missing)},
        {"en_GB.UTF-8", missing, 2, QStringLiteral("Cannot open the file %1: ").arg(missing)},
        {"fr_FR.UTF-8", missing, 2, QStringLiteral("Cannot open the file %1: ").arg(missing)},
        {"de_DE.UTF-8", shortLine, 3,
         QStringLiteral("Datei wird gelesen ....\nLesefehler in der Datei\nZeile 5: 396 Zeichen statt 400\n")},
        {"C.UTF-8", shortLine, 3,
         QStringLiteral("Reading the file ....\nRead error in the file\nline 5: 396 characters instead of 400\n")},
    };
    // Sets the starting point for the check at the end of each round that nothing new has arrived.
    arrived();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.file.toStdString());
        const CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("update"), c.file}, 60000, c.lang);
        EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
        // The start of the output is compared, not just some part of it. A missing file is
        // reported before the reading step is announced, whereas a short line is found after that
        // announcement.
        EXPECT_TRUE(r.out.startsWith(c.said)) << r.out.toStdString();
        EXPECT_EQ(arrived(), QStringList{});
    }
}

// The faults an integrator met, one row each: what arrived in the master, the exit code, the text.
TEST_F(CliTest, RefusesWhatWouldHurtThePlant)
{
    startSim({});
    struct Case {
        QStringList args;
        int code;
        const char* err;           // in standard error
        // Compared as a whole list, so a surplus telegram fails as well as a missing one.
        QStringList telegrams;     // what arrives in the master (hex)
        // The default equals the time cli() allows. Rows that have to fail at once set 2500
        // instead, which includes starting the process.
        int maxMs = 60000;
    };
    const QString missingFile = dir.filePath(QStringLiteral("missing.fdat"));
    // In the telegram for text 41, 29 is the identifier in hex, 01 the start and 1f a count of 32
    // less one. For out 37 with 3 and 5, slave 5B takes the high half and 5A the low one, giving
    // 35 and the checksum c1. The read of 5 bytes from 30 would end at 35, so the sum of start and
    // count has to be checked, not the start alone.
    const Case cases[] = {
        // A read never writes: an even identifier (SERM is written by 24) is refused before any port.
        {{QStringLiteral("text"), QStringLiteral("24"), QStringLiteral("1")}, 64, "even identifiers write", {}},
        {{QStringLiteral("read"), QStringLiteral("2")}, 64, "even ones write", {}},
        {{QStringLiteral("text"), QStringLiteral("41"), QStringLiteral("1")}, 0, "", {QStringLiteral("55 29 01 1f b6")}},
        // One half of an output byte must not clear the other one.
        {{QStringLiteral("out"), QStringLiteral("37"), QStringLiteral("3")}, 64, "shares its output byte with slave 5A", {}},
        {{QStringLiteral("out"), QStringLiteral("37"), QStringLiteral("3"), QStringLiteral("5")}, 0, "",
         {QStringLiteral("55 04 05 00 35 c1")}},
        {{QStringLiteral("out"), QStringLiteral("5"), QStringLiteral("16"), QStringLiteral("0")}, 64, "value 0-15", {}},
        // Out of range: refused, nothing sent.
        {{QStringLiteral("read"), QStringLiteral("3"), QStringLiteral("200")}, 64, "past the block", {}},
        {{QStringLiteral("read"), QStringLiteral("3"), QStringLiteral("30"), QStringLiteral("5")}, 64, "past the block", {}},
        // Arguments are checked before the port, a missing port fails at once with the reason.
        {{QStringLiteral("--port"), QStringLiteral("/dev/nonexistent-velquin"), QStringLiteral("read"), QStringLiteral("2")},
         64, "even ones write", {}},
        {{QStringLiteral("--port"), QStringLiteral("/dev/nonexistent-velquin"), QStringLiteral("status")}, 1,
         "No such file or directory", {}, 2500},
        {{QStringLiteral("update"), missingFile}, 2, "cannot open", {}, 2500},
    };
    arrived();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QStringList args = c.args;
        // A row that names its own port keeps it; the others get the simulator's.
        if (!args.contains(QStringLiteral("--port")))
            args = QStringList{QStringLiteral("--port"), port} + args;
        QElapsedTimer t;
        t.start();
        const CliRun r = cli(args);
        EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
        EXPECT_LT(t.elapsed(), c.maxMs);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.err))) << r.err.toStdString();
        EXPECT_EQ(arrived(), c.telegrams);
    }
}

// The update counts its time-outs in time: any tick, and a tick of 0 (a tight loop), updates.
TEST_F(CliTest, UpdateAtAnyTick)
{
    // Paced, so that the transfer takes real time and the tick decides how often the update gets
    // to run during it.
    startSim({}, true);
    struct Case {
        const char* tick;
        int lines;
    };
    const Case cases[] = {{"1", 60}, {"0", 30}, {"50", 12}};
    QByteArray last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        // Declared outside the loop because the final comparison needs the image of the last run.
        // The sizes go down from 60 to 12 lines, so that comparison covers the 12-line image,
        // while the earlier runs are judged by exit code and message.
        last = randomImage(c.lines, quint32(c.lines));
        const CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("--tick"), QString::fromLatin1(c.tick),
                              QStringLiteral("update"), writeFdat(last)},
                             180000);
        EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("Firmware update finished successfully."))) << r.out.toStdString();
    }
    EXPECT_EQ(stopAndDump().left(last.size()).toHex(), last.toHex());
}

// A program that works from a std::thread of its own (with a QCoreApplication in its main thread,
// and without any): everything reaches the master, and Qt has nothing to warn about - no socket
// notifier or timer that belongs to another thread.
TEST_F(CliTest, AProgramsStdThreadGetsNoQtWarning)
{
    startSim({});
    QByteArray image;
    // The image left after the loop is that of the second round, so the flash comparison at the
    // end proves the update without an application object. The first round is judged by its output
    // and telegrams.
    for (const bool application : {true, false}) {
        SCOPED_TRACE(application ? "with a QCoreApplication" : "without an application object");
        image = randomImage(4, application ? 21 : 22);
        QStringList args = {port, writeFdat(image)};
        if (!application)
            args += QStringLiteral("--no-application");
        arrived();
        QProcess p;
        QProcessEnvironment env = inLanguage("C.UTF-8");
        // Rules inherited from the caller could switch Qt's warnings off, and the check for an
        // empty error output would then prove nothing.
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELQUIN_STD_THREAD_PROGRAM), args);
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QString errText = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << errText.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("slave 7: inputs 7\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("version: Firmware V2.14\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("update: done\n"))) << out.toStdString();
        EXPECT_FALSE(errText.contains(QStringLiteral("QSocketNotifier"))) << errText.toStdString();
        // This covers the notifier check above as well; that one only names the likeliest cause
        // when it fails.
        EXPECT_EQ(errText, QString()) << "Qt warned about something";
        // Searched for single telegrams and not compared as a list, because the update adds many
        // of its own.
        const QString telegrams = arrived().join(QLatin1Char('\n'));
        EXPECT_TRUE(telegrams.contains(QStringLiteral("55 04 03 00 19 df"))) << "outputs 3A = 9, 3B = 1";
        EXPECT_TRUE(telegrams.contains(QStringLiteral("55 29 01 1f b6"))) << "the text request of the cyclic calls";
    }
    EXPECT_EQ(stopAndDump().left(image.size()).toHex(), image.toHex());
}

// The line goes away in the middle of an update: the text says so, at once, not "Timeout", in the
// user's language.
class CliLostLineTest : public CliTest, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(CliLostLineTest, UpdateReportsALostLine)
{
    const auto [lang, lost] = GetParam();
    // Pacing and 60 lines keep the update running long enough for the line to be cut in the middle
    // of it.
    startSim({}, true);
    const QString path = writeFdat(randomImage(60, 5));
    // Started directly, since cli() returns only after the program has ended and this test has to
    // act while it runs.
    QProcess p;
    p.setProcessEnvironment(inLanguage(lang));
    p.start(QStringLiteral(VELQUIN_CLI), {QStringLiteral("--port"), port, QStringLiteral("update"), path});
    ASSERT_TRUE(p.waitForStarted());
    // Hang up once the flash writes have begun.
    QStringList seen;
    // Polls for at most 400 times 25 ms, about 10 seconds. The telegrams are collected in seen
    // because arrived() hands each one out only once. The activation starts with 55 02 00 09, so
    // the count ce, for 207 data bytes, tells a flash write from it.
    for (int i = 0; i < 400 && !seen.join(QLatin1Char(' ')).contains(QStringLiteral("55 02 00 ce")); ++i) {
        QTest::qWait(25);
        seen += arrived();
    }
    ASSERT_TRUE(seen.join(QLatin1Char(' ')).contains(QStringLiteral("55 02 00 ce")));
    sim.write("hangup\n");
    // QProcess only buffers a write. Waiting here makes sure the command has left before the clock
    // starts.
    ASSERT_TRUE(sim.waitForBytesWritten(5000));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(p.waitForFinished(20000));
    // The end of the program is measured from the hang-up, so the time spent on flashing before it
    // does not count.
    EXPECT_LT(t.elapsed(), 3000) << "a lost line is no time-out";
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString errText = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(out.contains(QString::fromUtf8(lost))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("Timeout"))) << out.toStdString();
    EXPECT_TRUE(errText.contains(QStringLiteral("connection to the master was lost"))) << errText.toStdString();
}

// The generator names each instance after the first two letters of its locale: de, en and fr.
// GoogleTest needs these names to be unique, so a second locale of the same language, such as
// en_US beside en_GB, would need a longer name.
INSTANTIATE_TEST_SUITE_P(Languages, CliLostLineTest,
                         ::testing::Values(std::tuple{"de_DE.UTF-8", " Fehler\nVerbindung zum Morlendax verloren"},
                                           std::tuple{"en_GB.UTF-8", " Error\nConnection to Morlendax lost"},
                                           std::tuple{"fr_FR.UTF-8", " Error\nConnection to Morlendax lost"}),
                         [](const auto& info) { return std::string(std::get<0>(info.param), 2); });

// The console tool loads no GUI library (neither linked nor opened); "update --gui" opens the
// widgets library and with it Qt's GUI, and draws the dialog offscreen without a display instead
// of aborting.
TEST_F(CliTest, GuiLibrariesOnlyForTheDialog)
{
    startSim({});
    // Both updates write this same image, so the dump at the end fits whichever ran last.
    const QByteArray image = randomImage(3, 2);
    const QStringList gui = {QStringLiteral("libvelquin-widgets.so"), QStringLiteral("libQt6Widgets.so"),
                             QStringLiteral("libQt6Gui.so")};
    struct Case {
        QStringList args;
        bool windows;
    };
    const Case cases[] = {
        {{QStringLiteral("status")}, false},
        {{QStringLiteral("update"), writeFdat(image)}, false},
        {{QStringLiteral("update"), writeFdat(image), QStringLiteral("--gui")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QProcess p;
        QProcessEnvironment env = inLanguage("C.UTF-8");
        // With no platform and no display in the environment, the program has to choose offscreen
        // drawing by itself.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));   // every library the loader opens
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELQUIN_CLI), QStringList{QStringLiteral("--port"), port} + c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        // The loader writes its LD_DEBUG report to standard error, so this text is the list of
        // libraries. It is long, which is why a failure shows only its last 2000 characters.
        const QString loaded = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << loaded.right(2000).toStdString();
        // Comparing with c.windows checks both directions: the libraries must be absent in the
        // first two rows and present in the dialog row. The name is looked for both as a request,
        // "file=", and as the end of a path.
        for (const QString& library : gui)
            EXPECT_EQ(loaded.contains(QStringLiteral("file=") + library) || loaded.contains(QStringLiteral("/") + library),
                      c.windows)
                << library.toStdString();
        // Without a display the dialog is drawn by the offscreen platform.
        EXPECT_EQ(loaded.contains(QStringLiteral("/libqoffscreen.so")), c.windows);
    }
    EXPECT_EQ(stopAndDump().left(image.size()).toHex(), image.toHex());
}

// A port the user may not open is not "in use": the message names the permission and the group,
// and nothing reaches the master.
TEST_F(CliTest, PortNotAllowedIsToldFromPortInUse)
{
    startSim({});
    // Links are resolved, so the owner and mode are changed on the device itself and the message
    // can be compared with the same path.
    const QString device = QFileInfo(port).canonicalFilePath();
    ASSERT_FALSE(device.isEmpty());
    QStringList prefix;   // how the CLI is started: as an unprivileged user
    // Mode bits do not stop root from opening a device. As root the program therefore has to run
    // as another user, while a normal user can simply take the rights away from the device.
    const bool root = ::geteuid() == 0;
    if (root) {
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            GTEST_SKIP() << "setpriv is missing: cannot switch to an unprivileged user";
        // The device as a USB adapter's: owned by root, group dialout, mode 660; the user is
        // nobody, in no group.
        ASSERT_EQ(::chown(QFile::encodeName(device).constData(), 0, ::getgrnam("dialout") ? ::getgrnam("dialout")->gr_gid : 0), 0);
        // 0660 leaves nothing to others, and user 65534 is neither the owner nor a member of the
        // group, whether that is dialout or, where dialout does not exist, group 0.
        ASSERT_EQ(::chmod(QFile::encodeName(device).constData(), 0660), 0);
        // Without --clear-groups the process would keep root's supplementary groups and might
        // still get in through the group.
        prefix = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                  QStringLiteral(VELQUIN_CLI)};
    } else {
        // Mode 0 shuts out the owner too, so no change of user is needed.
        ASSERT_EQ(::chmod(QFile::encodeName(device).constData(), 0), 0);
    }
    arrived();
    QProcess p;
    p.start(root ? QStringLiteral("setpriv") : QStringLiteral(VELQUIN_CLI),
            prefix + QStringList{QStringLiteral("--port"), device, QStringLiteral("status")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString errText = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << errText.toStdString();
    EXPECT_TRUE(errText.contains(QStringLiteral("not allowed to open ") + device)) << errText.toStdString();
    EXPECT_FALSE(errText.contains(QStringLiteral("in use"))) << errText.toStdString();
    // Only then does the device belong to dialout; in the other cases the group is a different one
    // and the hint cannot be foretold.
    if (root && ::getgrnam("dialout")) {
        EXPECT_TRUE(errText.contains(QStringLiteral("group dialout"))) << errText.toStdString();
        EXPECT_TRUE(errText.contains(QStringLiteral("sudo usermod -aG dialout $USER, then log in again"))) << errText.toStdString();
    }
    EXPECT_EQ(arrived(), QStringList{});
    ::chmod(QFile::encodeName(device).constData(), 0600);

    // Another process holds the port (its lock file): "in use", with that process named.
    QProcess holder;
    // monitor keeps running and so keeps the port until it is terminated below.
    holder.start(QStringLiteral(VELQUIN_CLI), {QStringLiteral("--port"), port, QStringLiteral("monitor")});
    ASSERT_TRUE(holder.waitForStarted());
    bool holding = false;
    // A started process need not have opened the port yet. Its first telegram in the log proves
    // that it has, and the wait for it is limited to 200 times 25 ms, about 5 seconds. The log was
    // read to its end just before, so older telegrams cannot end the wait.
    for (int i = 0; i < 200 && !holding; ++i) {
        QTest::qWait(25);
        holding = !arrived().isEmpty();
    }
    ASSERT_TRUE(holding);
    const CliRun r = cli({QStringLiteral("--port"), port, QStringLiteral("status")});
    EXPECT_EQ(r.code, 1);
    // The process number has to be that of holder, so naming just some process is not enough.
    EXPECT_TRUE(r.err.contains(QStringLiteral("is in use by another process (process %1").arg(holder.processId())))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("not allowed"))) << r.err.toStdString();
    holder.terminate();
    EXPECT_TRUE(holder.waitForFinished(10000));
}
