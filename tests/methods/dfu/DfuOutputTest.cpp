/*
 * Feeds recorded and hand-written dfu-util output to TDfuOutput, without starting a program, and
 * checks what it concludes: the lines to show, the completion, the number of devices and the final
 * error. The tests on recorded runs share one path: cut() turns a scenario into pieces, read()
 * feeds them to a new reader, flushes it and asks for the outcome, and the result is a Reading
 * that can be compared as a whole. The remaining tests call parse() and feed() directly, where the
 * order of the lines matters because the reader remembers what it has seen.
 */
#include "methods/dfu/DfuMessages.h"
#include "methods/dfu/TDfuOutput.h"

#include "fakedfu/DfuTranscripts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Everything a reader of dfu-util's output decides, in a form that compares.
struct Reading {
    QStringList shown;   // display text | size | error code of every line
    bool ok = false;
    int code = 0;
    QString text;
    int devices = 0;
    bool accessDenied = false;
    // The defaulted comparison covers each member, the list of shown lines included, so a field
    // added here takes part in the comparisons without further work.
    bool operator==(const Reading&) const = default;
};

// GoogleTest finds this function through the namespace of Reading, so the two must stay together;
// without it a failed comparison would print raw bytes. Only the number of lines is printed, so
// two readings can look the same here and still differ in a line's text.
void PrintTo(const Reading& r, std::ostream* os)
{
    *os << (r.ok ? "ok" : "failed") << " code " << r.code << " \"" << r.text.toStdString() << "\" devices " << r.devices
        << " lines " << r.shown.size();
}

// The order is fixed: all pieces, then flush(), then outcome(). A run may stop without a final
// line end, and text still held back at that point would otherwise be missing from the shown lines
// and from the verdict.
Reading read(const std::vector<QByteArray>& chunks, bool autoRestart, bool crashed, int exitCode)
{
    TDfuOutput out(autoRestart);
    Reading r;
    // Lines come from both feed() and flush(), and both go through here so that they are written
    // alike. The transfer size line, for example, has no display text and becomes "|2048|0".
    const auto take = [&](const QList<TDfuOutput::Line>& lines) {
        for (const TDfuOutput::Line& l : lines)
            r.shown << QStringLiteral("%1|%2|%3").arg(l.commandlineString).arg(l.size).arg(l.errorCode);
    };
    for (const QByteArray& c : chunks)
        take(out.feed(c));
    take(out.flush());
    const TDfuOutput::Outcome o = out.outcome(crashed, exitCode);
    r.ok = o.ok;
    r.code = o.errorCode;
    r.text = o.errorText;
    r.devices = out.deviceCount();
    r.accessDenied = out.accessDenied();
    return r;
}

// The file name has to be the same as the one given to merged() in the test below, since dfu-util
// repeats it in its "Could not open file" message and the readings are compared in full. The space
// in it is kept on purpose as part of that text.
std::vector<QByteArray> cut(const fakedfu::Scenario& s, fakedfu::Cut how)
{
    std::vector<QByteArray> chunks;
    for (const fakedfu::Write& w : fakedfu::render(s, "/tmp/fw one.dfu", how))
        chunks.push_back(QByteArray::fromStdString(w.bytes));
    return chunks;
}

} // namespace

// Every recorded run, read in one piece, one byte at a time and a whole line at a time, judges the
// same, and each judges as the run ended.
TEST(DfuOutput, RecordedRunsJudgeAlikeHoweverTheOutputIsCut)
{
    // For a run that ends well the text must be empty, and for the others only its start is
    // compared. The ok runs appear with and without a restart because different lines complete the
    // download in the two modes.
    struct Case {
        const char* scenario;
        bool autoRestart;
        bool ok;
        int code;
        const char* textStart;
    } cases[] = {
        {"ok-011", true, true, 0, ""},
        {"ok-011", false, true, 0, ""},
        {"ok-09", true, true, 0, ""},
        {"ok-09", false, true, 0, ""},
        {"recovered-011", false, true, 0, ""},
        {"no-device", true, false, dfuErrorNoDevice, "No DFU capable USB device available\n\r\n\r Restart the device"},
        {"several", true, false, dfuErrorSeveralDevices, "More than one DFU capable USB device found\n\r\n\r Please make sure"},
        {"no-file-011", true, false, dfuErrorNoFile, "dfu-util: Could not open file /tmp/fw one.dfu for reading: No such file"},
        {"no-file-09", true, false, dfuErrorNoFile, "dfu-util: Could not open file"},
        {"pipe-error", false, false, dfuErrorOther, "dfu-util: Error during download get_status (LIBUSB_ERROR_PIPE)\n\r\n\r"},
        {"dfu-error", false, false, dfuErrorOther, "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory"},
        {"reset-error", true, false, dfuErrorOther, "dfu-util: error resetting after download: LIBUSB_ERROR_IO"},
        {"lost-device", true, false, dfuErrorEnded, "dfu-util ended with code 74: dfu-util: Lost device after RESET?"},
        {"killed", true, false, dfuErrorEnded, "dfu-util ended abnormally"},
        {"list-access", false, false, dfuErrorAccess, "The DFU device 1fc9:001e is connected, but this user may not open it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.autoRestart ? " with restart" : " without restart"));
        const fakedfu::Scenario* s = fakedfu::find(c.scenario);
        // Stops at a scenario name that is not in the table, before the pointer is used.
        ASSERT_NE(s, nullptr);
        // A scenario that ends by a signal counts as crashed. That decides the verdict for
        // "killed", whose text speaks of an abnormal end and names no exit code.
        const bool crashed = s->signal != 0;
        // The reading of the whole output in one piece is the reference for the three cut ones.
        // The expected values are then checked on it alone, which is enough because the others
        // have to equal it.
        const Reading whole = read({QByteArray::fromStdString(fakedfu::merged(*s, "/tmp/fw one.dfu"))}, c.autoRestart, crashed,
                                   s->exitCode);
        EXPECT_EQ(read(cut(*s, fakedfu::Cut::Bytes), c.autoRestart, crashed, s->exitCode), whole);
        EXPECT_EQ(read(cut(*s, fakedfu::Cut::Lines), c.autoRestart, crashed, s->exitCode), whole);
        EXPECT_EQ(read(cut(*s, fakedfu::Cut::Real), c.autoRestart, crashed, s->exitCode), whole);
        EXPECT_EQ(whole.ok, c.ok) << whole.text.toStdString();
        EXPECT_EQ(whole.code, c.code);
        if (c.ok)
            EXPECT_TRUE(whole.text.isEmpty());
        else
            EXPECT_TRUE(whole.text.startsWith(QLatin1String(c.textStart))) << whole.text.toStdString();
    }
}

TEST(DfuOutput, DevicesAreCountedByPairsOfFoundLines)
{
    // A device that is connected but may not be opened counts as 0, just like an empty bus; only
    // accessDenied tells "list-access" from "list-none".
    const struct {
        const char* scenario;
        int devices;
        bool accessDenied;
    } cases[] = {{"list-none", 0, false}, {"list-one-alt", 0, false}, {"list-one", 1, false},
                 {"list-two", 2, false},  {"list-four", 4, false},    {"list-access", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Single bytes are the hardest cut, as no line arrives complete. The exit code given here
        // does not matter, since only the count and the access flag are checked.
        const Reading r = read(cut(*fakedfu::find(c.scenario), fakedfu::Cut::Bytes), false, false, 0);
        EXPECT_EQ(r.devices, c.devices);
        EXPECT_EQ(r.accessDenied, c.accessDenied);
    }
}

// The 0.11 order: the idle status line comes before the data and must not complete the download;
// without a restart the status after the data completes it, with one only the reset does.
TEST(DfuOutput, CompletionOnlyAfterTheData)
{
    // One reader goes through the whole sequence in each mode, so each check depends on the lines
    // parsed before it.
    for (const bool autoRestart : {false, true}) {
        SCOPED_TRACE(autoRestart ? "with restart" : "without restart");
        TDfuOutput out(autoRestart);
        EXPECT_FALSE(out.parse(QStringLiteral("DFU state(2) = dfuIDLE, status(0) = No error condition is present")).completion);
        EXPECT_FALSE(out.parse(QStringLiteral("Resetting USB...")).completion);
        // Neither the idle status nor the early USB reset has counted, although both resemble
        // lines that complete a download once the data has been sent.
        EXPECT_FALSE(out.completionSeen());
        const TDfuOutput::Line copying = out.parse(QStringLiteral("Copying data from PC to DFU device"));
        EXPECT_TRUE(copying.copying);
        EXPECT_EQ(copying.commandlineString, QStringLiteral("Copying data from PC to DFU device"));
        const TDfuOutput::Line status = out.parse(QStringLiteral("DFU state(7) = dfuMANIFEST, status(0) = No error condition is present"));
        EXPECT_EQ(status.errorCode, 0) << "\"No error condition\" is no error";
        // Without a restart this line is the completion. With one it is not, and the reader goes
        // on waiting for the reset line that follows.
        EXPECT_EQ(status.completion, !autoRestart);
        EXPECT_EQ(out.parse(QStringLiteral("RESETTING USB to switch back to Run-Time mode")).completion, autoRestart);
        // An exit 0 alone is no success, the completion line alone neither.
        EXPECT_TRUE(out.outcome(false, 0).ok);
        EXPECT_FALSE(out.outcome(false, 74).ok);
        EXPECT_FALSE(out.outcome(true, 0).ok);
        // A new reader that has seen no line at all does not take exit code 0 as success.
        EXPECT_FALSE(TDfuOutput(autoRestart).outcome(false, 0).ok);
    }
}

TEST(DfuOutput, ProgressAndTransferSize)
{
    TDfuOutput out;
    const TDfuOutput::Line size = out.parse(QStringLiteral("Device returned transfer size 2048"));
    // The size travels as a number and the display text stays empty. Lines without a usable
    // number, such as the two below, give 0.
    EXPECT_EQ(size.size, 2048);
    EXPECT_TRUE(size.commandlineString.isEmpty());
    EXPECT_EQ(out.parse(QStringLiteral("Warning: Transfer size can not be detected")).size, 0);
    EXPECT_EQ(out.parse(QStringLiteral("Claiming USB DFU Interface...")).size, 0);

    // The first CR ends an empty piece, and the second ends the bar, whose text after "40%" (the
    // byte count) is dropped. The last bar has no line end yet, so it is held back until flush()
    // returns it.
    const QList<TDfuOutput::Line> lines =
        out.feed(QByteArrayLiteral("\rDownload\t[==========               ]  40%         4915 bytes\rDownload\t[====="));
    ASSERT_EQ(lines.size(), 2);  // the empty piece before the first CR, then the bar up to its "%"
    EXPECT_EQ(lines[1].commandlineString, QStringLiteral("Download\t[==========               ]  40%"));
    const QList<TDfuOutput::Line> rest = out.flush();
    ASSERT_EQ(rest.size(), 1);
    EXPECT_EQ(rest[0].commandlineString, QStringLiteral("Download\t[====="));
    // A CR LF pair ends one line, also when it is cut between two pieces.
    EXPECT_EQ(out.feed("Done!\r").size(), 1);
    // The LF at the start belongs to the CR of the piece before and ends nothing, so only "x"
    // comes out. Counted separately, the two would give an empty line as well, and the size would
    // be 2.
    EXPECT_EQ(out.feed("\nx\n").size(), 1);
}
