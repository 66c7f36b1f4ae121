#include "methods/dfu/TDFUutil.h"
#include "core/WaitMs.h"
#include "platform/RegistryStore.h"

#include "DfuTestSupport.h"
#include "fakedfu/DfuTranscripts.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// What one write run reported: the progress texts in order, then its one outcome.
struct WriteRun {
    // Each entry is the text and the transfer size joined by "|": a line of text ends in "|0", and
    // the size line, which has no text, reads "|2048".
    QStringList progress;
    int finals = 0;        // outcome messages (must be 1, and the last)
    bool lastIsFinal = false;
    bool ok = false;
    int code = 0;
    QString text;
};

// Starts one write, waits up to 30 seconds for its outcome and sums up all messages. The outcome
// is either SX_DFU_UPDATE_DONE or an SX_DFU_UPDATE_STATE with a negative l; a state message with
// any other l is progress.
WriteRun write(TDFUutil& dfu, const QString& file, bool autoRestart)
{
    MessageLog caller;
    dfu.callerHandle = &caller;
    WriteRun run;
    // The return value is not needed: a program that cannot be started also reports its outcome as
    // a message, so the wait below covers that case too.
    dfu.dfuWriteToDevice(file, autoRestart);
    EXPECT_TRUE(pollUntil([&] { return caller.count(SX_DFU_UPDATE_DONE) + int(std::count_if(caller.msgs.begin(), caller.msgs.end(), [](const auto& m) {
                                           return m.msg == SX_DFU_UPDATE_STATE && m.l < 0;
                                       })) > 0; },
                          30000));
    EXPECT_TRUE(dfu.ended());
    for (const MessageLog::Msg& m : caller.msgs) {
        const bool final = m.msg == SX_DFU_UPDATE_DONE || m.l < 0;
        // Adds 1 for each outcome message, so a second report shows up as 2 and is not hidden by
        // the first.
        run.finals += final;
        if (!final)
            run.progress << QStringLiteral("%1|%2").arg(m.text).arg(m.w);
        // These fields are overwritten by each message, so after the loop they describe the last
        // one. A progress message that came after the outcome would therefore leave lastIsFinal
        // false.
        run.ok = m.msg == SX_DFU_UPDATE_DONE;
        run.code = final && !run.ok ? int(m.l) : 0;
        run.text = m.text;
        run.lastIsFinal = final;
    }
    // The message and the runner's own outcome() must agree, since callers may use either.
    EXPECT_EQ(run.ok, dfu.outcome().ok);
    return run;
}

} // namespace

class DfuRunnerTest : public ::testing::Test {
protected:
    FakeDfu fake;
    // Uses fake, which therefore has to be declared first: members are initialized in the order of
    // their declaration.
    QString file = fake.path(QStringLiteral("fw.dfu"));

    void SetUp() override { writeFile(file, randomImage(300, 7)); }
};

// Each recorded run through the real child, written as dfu-util writes, byte by byte and line by
// line: the same progress texts, one outcome after them, the outcome the output says.
TEST_F(DfuRunnerTest, RecordedRunsReportAlikeHoweverTheChildWrites)
{
    const struct {
        const char* scenario;
        bool autoRestart;
        bool ok;
        int code;
        const char* textStart;
    } cases[] = {
        {"ok-011", true, true, 0, ""},
        {"ok-09", false, true, 0, ""},
        {"recovered-011", true, true, 0, ""},
        {"no-device", true, false, dfuErrorNoDevice, "No DFU capable USB device available"},
        {"several", true, false, dfuErrorSeveralDevices, "More than one DFU capable USB device found"},
        {"no-file-011", true, false, dfuErrorNoFile, "dfu-util: Could not open file "},
        {"no-file-09", false, false, dfuErrorNoFile, "dfu-util: Could not open file "},
        {"pipe-error", false, false, dfuErrorOther, "dfu-util: Error during download get_status (LIBUSB_ERROR_PIPE)"},
        {"dfu-error", true, false, dfuErrorOther, "DFU state(10) = dfuERROR"},
        {"reset-error", true, false, dfuErrorOther, "dfu-util: error resetting after download"},
        {"lost-device", true, false, dfuErrorEnded, "dfu-util ended with code 74: dfu-util: Lost device after RESET?"},
        {"killed", true, false, dfuErrorEnded, "dfu-util ended abnormally"},
    };
    for (const auto& c : cases) {
        WriteRun reference;
        // "real" has to come first because its run becomes the reference for the other two.
        for (const char* cut : {"real", "bytes", "lines"}) {
            SCOPED_TRACE(std::string(c.scenario) + ", written as " + cut);
            // The child inherits its environment when it is started, so the way of writing must be
            // set before the runner starts it. The setting stays after the loop, which is why it
            // is put back to "real" below.
            qputenv("QVT_FAKEDFU_CUT", cut);
            fake.script({QString::fromLatin1(c.scenario)});
            TDFUutil dfu(fake.dir.path(), FakeDfu::program());
            const WriteRun run = write(dfu, file, c.autoRestart);
            EXPECT_EQ(run.finals, 1);
            EXPECT_TRUE(run.lastIsFinal);
            EXPECT_EQ(run.ok, c.ok) << run.text.toStdString();
            EXPECT_EQ(run.code, c.code);
            EXPECT_TRUE(c.ok ? run.text.isEmpty() : run.text.startsWith(QLatin1String(c.textStart))) << run.text.toStdString();
            // The text stays available from the runner after the run and must be the one that was
            // sent.
            EXPECT_EQ(dfu.getErrorText(), run.text);
            if (std::string(cut) == "real") {
                reference = run;
            } else {
                // The whole list is compared, so the number and order of the progress texts may
                // not depend on how the output reached the pipe.
                EXPECT_EQ(run.progress, reference.progress);
                EXPECT_EQ(run.text, reference.text);
            }
        }
    }
    // The progress of a complete run shows the bar up to its percentage and the transfer size.
    qputenv("QVT_FAKEDFU_CUT", "real");
    fake.script({QStringLiteral("ok-011")});
    TDFUutil dfu(fake.dir.path(), FakeDfu::program());
    const WriteRun run = write(dfu, file, true);
    EXPECT_TRUE(run.progress.contains(QStringLiteral("|2048")));
    EXPECT_TRUE(run.progress.contains(QStringLiteral("Download\t[==========               ]  40%|0")));
    EXPECT_TRUE(run.progress.contains(QStringLiteral("Copying data from PC to DFU device|0")));
}

// The child gets its arguments as a list (no shell sees the file name) and runs in the folder given.
TEST_F(DfuRunnerTest, ArgumentListAndWorkingDirectory)
{
    // The name holds quotes, blanks, a command substitution, a semicolon and something that looks
    // like an option. A shell would run "touch x" and split the rest; handed over as one argument,
    // it arrives unchanged.
    const QString odd = fake.path(QStringLiteral("fw \"new\" $(touch x); -R.dfu"));
    writeFile(odd, randomImage(64, 1));
    fake.script({QStringLiteral("list-one"), QStringLiteral("ok-011")});
    TDFUutil dfu(fake.dir.path(), FakeDfu::program());
    // The count uses up the first scenario and the write gets the second, so the calls must stay
    // in this order.
    EXPECT_EQ(dfu.dfuCountDevices(), 1);
    EXPECT_TRUE(write(dfu, odd, false).ok);
    const QList<QStringList> calls = fake.calls();
    ASSERT_EQ(calls.size(), 2);
    // The first entry of a recorded call is the working directory, and the arguments follow.
    EXPECT_EQ(calls[0], (QStringList{fake.dir.path(), QStringLiteral("-l")}));
    // The -R is expected although this write asked for no automatic restart: the flag changes how
    // the output is judged, not the arguments.
    EXPECT_EQ(calls[1], (QStringList{fake.dir.path(), QStringLiteral("-d"), QStringLiteral("1fc9:001e"), QStringLiteral("-a"),
                                     QStringLiteral("0"), QStringLiteral("-D"), odd, QStringLiteral("-R")}));
    // The command in the file name would have left its file in this folder, the child's working
    // directory.
    EXPECT_FALSE(QFile::exists(fake.path(QStringLiteral("x"))));
}

TEST_F(DfuRunnerTest, CountsDevicesAndNamesWhatStandsInTheWay)
{
    // Several devices are counted in full and also give an error text. A count of 0 leaves the
    // text empty unless a device is there that the user may not open.
    const struct {
        const char* scenario;
        int devices;
        bool accessDenied;
        const char* text;
    } cases[] = {{"list-none", 0, false, ""},
                 {"list-one-alt", 0, false, ""},
                 {"list-one", 1, false, ""},
                 {"list-two", 2, false, "More than one DFU capable USB device found"},
                 {"list-four", 4, false, "More than one DFU capable USB device found"},
                 {"list-access", 0, true, "The DFU device 1fc9:001e is connected, but this user may not open it"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        fake.script({QString::fromLatin1(c.scenario)});
        TDFUutil dfu(fake.dir.path(), FakeDfu::program());
        EXPECT_EQ(dfu.dfuCountDevices(), c.devices);
        EXPECT_EQ(dfu.accessDenied(), c.accessDenied);
        EXPECT_FALSE(dfu.programMissing());
        // An empty expected text is a check of its own: the runner must then have no error at all,
        // whereas every text would pass a comparison with an empty start.
        if (*c.text)
            EXPECT_TRUE(dfu.getErrorText().startsWith(QLatin1String(c.text))) << dfu.getErrorText().toStdString();
        else
            EXPECT_TRUE(dfu.getErrorText().isEmpty()) << dfu.getErrorText().toStdString();
        if (c.accessDenied) {
            EXPECT_TRUE(dfu.getErrorText().contains(QLatin1String("udev rule for 1fc9:001e")));
        }
    }
}

// The rule the access message sends the user to is shipped, and it names the loader.
TEST(DfuUdevRule, ShippedRuleOpensTheLoaderToTheSeat)
{
    const QString rule = QString::fromUtf8(readAll(sourceDir() + QStringLiteral("/packaging/udev/70-qvt-dfu.rules")));
    EXPECT_TRUE(TDfuOutput::accessDeniedText().contains(QLatin1String("70-qvt-dfu.rules")));
    // The pattern needs a first character other than "#", so comments and empty lines both drop
    // out and exactly one rule has to remain.
    const QStringList active = rule.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^[^#].*")));
    ASSERT_EQ(active.size(), 1) << rule.toStdString();
    // The first three parts select the device, with the same vendor and product numbers that the
    // download passes to dfu-util. The uaccess tag lets the login manager give the user at the
    // seat access to it.
    for (const char* part : {"SUBSYSTEM==\"usb\"", "ATTR{idVendor}==\"1fc9\"", "ATTR{idProduct}==\"001e\"", "TAG+=\"uaccess\""})
        EXPECT_TRUE(active[0].contains(QLatin1String(part))) << part;
}

// A missing dfu-util is its own error, not "no device"; a -l that never ends is killed in time.
TEST_F(DfuRunnerTest, MissingProgramAndHangingList)
{
    TDFUutil missing(fake.dir.path(), QStringLiteral("/nonexistent/dfu-util"));
    // The count is 0 here as with an empty bus, so a caller has to ask programMissing() to tell
    // the two apart.
    EXPECT_EQ(missing.dfuCountDevices(), 0);
    EXPECT_TRUE(missing.programMissing());
    EXPECT_EQ(missing.getErrorText(), QStringLiteral("dfu-util not found: /nonexistent/dfu-util"));
    // The same runner is then used for a write, which has to report the missing program through a
    // message, once and with its own code.
    const WriteRun run = write(missing, file, true);
    EXPECT_EQ(run.finals, 1);
    EXPECT_EQ(run.code, dfuErrorNotStarted);
    EXPECT_EQ(run.text, QStringLiteral("dfu-util not found: /nonexistent/dfu-util"));

    fake.script({QStringLiteral("hang")});
    TDFUutil dfu(fake.dir.path(), FakeDfu::program());
    // The limit is shortened for the test. The bound of 8000 ms below is ten times as long, which
    // leaves room for a slow machine and still fails if the limit is ignored.
    dfu.countTimeoutMs = 800;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(dfu.dfuCountDevices(), 0);
    EXPECT_LT(t.elapsed(), 8000);
    EXPECT_TRUE(dfu.getErrorText().contains(QLatin1String("did not end"))) << dfu.getErrorText().toStdString();
}

// A child that hangs is ended on request with one report, and never outlives its runner.
TEST_F(DfuRunnerTest, HangingChildIsKilledAndReaped)
{
    fake.script({QStringLiteral("hang")});
    {
        TDFUutil dfu(fake.dir.path(), FakeDfu::program());
        MessageLog caller;
        dfu.callerHandle = &caller;
        ASSERT_TRUE(dfu.dfuWriteToDevice(file, true));
        ASSERT_TRUE(pollUntil([&] { return !caller.msgs.empty(); }, 10000));  // it has started to talk
        dfu.kill();
        // Progress may already have been logged, so waiting for just any state message is not
        // enough; the last one has to carry a negative l.
        ASSERT_TRUE(pollUntil([&] { return caller.count(SX_DFU_UPDATE_STATE) > 0 && caller.msgs.back().l < 0; }, 10000));
        EXPECT_EQ(caller.msgs.back().l, dfuErrorEnded);
        EXPECT_EQ(caller.msgs.back().text, QStringLiteral("dfu-util ended abnormally (killed or crashed)"));
        // Gives a second report time to arrive before the outcomes are counted; without the pause
        // a late duplicate would go unnoticed.
        waitMs(100);
        EXPECT_EQ(std::count_if(caller.msgs.begin(), caller.msgs.end(), [](const auto& m) { return m.l < 0; }), 1);
    }
    qint64 pid = 0;
    {
        // This runner is destroyed at the end of the block with its child still hanging, and no
        // kill() is called. The check after the block sends signal 0, which only asks whether the
        // process exists. A child that was killed but not reaped would still be found, so the
        // check covers both.
        TDFUutil dfu(fake.dir.path(), FakeDfu::program());
        ASSERT_TRUE(dfu.dfuWriteToDevice(file, true));
        pid = dfu.processId();
        ASSERT_GT(pid, 0);
    }
    // Killed and reaped: the process id is gone.
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
}

TEST_F(DfuRunnerTest, ProgramPathIsASettingWithThePathAsDefault)
{
    // The store is shared within the process, so the test deletes the value at its start, to see
    // the default, and again at its end, to leave nothing behind for other tests.
    RegistryStore& reg = RegistryStore::shared();
    // The search gives an empty string when the path holds no dfu-util; the setting's default is
    // then the bare program name.
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("dfu-util"));
    reg.deleteValue(TDFUutil::settingsKey(), QString::fromLatin1(TDFUutil::kSettingName));
    EXPECT_EQ(TDFUutil::configuredProgram(RegistryStore::shared()), onPath.isEmpty() ? QStringLiteral("dfu-util") : onPath);
    reg.writeString(TDFUutil::settingsKey(), QString::fromLatin1(TDFUutil::kSettingName), FakeDfu::program());
    EXPECT_EQ(TDFUutil::configuredProgram(RegistryStore::shared()), FakeDfu::program());
    // The download is handed the program of the settings; a runner made without one runs the
    // dfu-util of the path.
    fake.script({QStringLiteral("list-one")});
    // A count of 1 shows that the configured program was really run, as the answer comes from the
    // scripted scenario.
    TDFUutil dfu(fake.dir.path(), TDFUutil::configuredProgram(RegistryStore::shared()));
    EXPECT_EQ(dfu.dfuCountDevices(), 1);
    reg.deleteValue(TDFUutil::settingsKey(), QString::fromLatin1(TDFUutil::kSettingName));
}

// Debian's own dfu-util with no DFU device on the bus.
TEST_F(DfuRunnerTest, RealDfuUtilWithoutDevice)
{
    const QString real = QStringLiteral("/usr/bin/dfu-util");
    if (!QFile::exists(real))
        GTEST_SKIP() << "dfu-util is not installed (scripts/setup installs it)";
    TDFUutil dfu(fake.dir.path(), real);
    // The same program is asked twice. An empty list is no failure for the count, but the write
    // that follows has to end with the "no device" error.
    EXPECT_EQ(dfu.dfuCountDevices(), 0);
    // Makes sure that the 0 comes from a program that ran and not from one that could not be
    // started.
    EXPECT_FALSE(dfu.programMissing());
    const WriteRun run = write(dfu, file, true);
    EXPECT_EQ(run.finals, 1);
    EXPECT_EQ(run.code, dfuErrorNoDevice);
    EXPECT_EQ(run.text, QStringLiteral("No DFU capable USB device available\n\r\n\r Restart the device and try again"));
}
