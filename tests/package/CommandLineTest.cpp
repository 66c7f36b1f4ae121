/*
 * Runs command lines through CommandLine::parse and compares the fields of the result, the outcome
 * of its check() and the help text with what is expected. args() turns a readable line into the
 * list of words that parse takes, and the tests loop over tables of such lines, naming the line at
 * hand in a failure. The parse decides whether the switches and their values make sense (ok,
 * parseError); check() then tells whether a run started with /A has the parameters its kind of
 * file needs. Rows share no state, as each line is parsed into an object of its own.
 */
#include "app/CommandLine.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Empty parts are dropped, so the line "" gives an empty list and not a list with one empty word.
// A value with a blank in it cannot be written this way; such a list has to be built by hand.
QStringList args(const char* line) { return QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

// A row brings its own checks because each switch shows in other fields. A field the row does not
// check may hold anything without failing the test.
struct ParseCase {
    const char* line;
    std::function<void(const CommandLine&)> expect;
};

TEST(CommandLine, ParsesSwitchesAndValues)
{
    const ParseCase cases[] = {
        {"/A /F x.hex /C 3 /B 57600",
         [](const CommandLine& c) {
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.autflag, 1);
             EXPECT_EQ(c.autoFileName, QStringLiteral("x.hex"));
             // A bare number is taken as a COM port: 3 gives the name COM3 and the number 3.
             EXPECT_EQ(c.portSelection, QStringLiteral("COM3"));
             EXPECT_EQ(c.portNumber, 3);
             EXPECT_TRUE(c.portFromCommandLine);
             EXPECT_TRUE(c.portExcludedFromSettings);
             EXPECT_EQ(c.autoBaudrate, 57600);
             // The whole list is compared, so a log line added for /C or /B would fail this row as
             // well.
             EXPECT_EQ(c.logLines, QStringList{QStringLiteral("Autofile x.hex!")});
         }},
        // Dashes work like slashes, and a value is never read as a switch: /lib/... is no /L.
        {"-a -f /lib/fw.hex -c /dev/pts/7 -b 57600",
         [](const CommandLine& c) {
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.autflag, 1);
             EXPECT_EQ(c.autoFileName, QStringLiteral("/lib/fw.hex"));
             EXPECT_EQ(c.logLevel, 0);
             EXPECT_EQ(c.portSelection, QStringLiteral("/dev/pts/7"));
             // A device path is kept as given and has no port number, so this is 0 although the
             // path ends in 7.
             EXPECT_EQ(c.portNumber, 0);
             EXPECT_TRUE(c.portFromCommandLine);
         }},
        {"/F /A", [](const CommandLine& c) {
             // /F takes the next word whatever it looks like. /A is therefore the file name, and
             // autflag stays 0.
             EXPECT_EQ(c.autoFileName, QStringLiteral("/A"));
             EXPECT_EQ(c.autflag, 0);
         }},
        {"/L5 /F /Lfirmware.hex", [](const CommandLine& c) {
             // Read as a switch, /Lfirmware.hex would fail the parse like /Lx further down, so ok
             // shows that /F took it as its value. The 5 comes from the digits attached to the
             // first /L.
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.logLevel, 5);
         }},
        {"/L99", [](const CommandLine& c) { EXPECT_EQ(c.logLevel, 99); }},
        {"/L", [](const CommandLine& c) { EXPECT_EQ(c.logLevel, 0); }},
        {"/C offline", [](const CommandLine& c) {
             // The word offline gets no COM prefix and still counts as a port given on the command
             // line.
             EXPECT_EQ(c.portSelection, QStringLiteral("offline"));
             EXPECT_TRUE(c.portFromCommandLine);
         }},
        {"/C", [](const CommandLine& c) {
             // /C without a value names no port, yet it still keeps the port out of the settings.
             // The two flags must therefore be read separately.
             EXPECT_TRUE(c.portExcludedFromSettings);
             EXPECT_FALSE(c.portFromCommandLine);
             EXPECT_TRUE(c.portSelection.isEmpty());
         }},
        {"/P 100 200", [](const CommandLine& c) {
             // Two numbers make a position. It is held twice, as left/top and as xpos/ypos, and it
             // turns doRestorePos off.
             EXPECT_FALSE(c.doRestorePos);
             EXPECT_TRUE(c.hasPosition);
             EXPECT_EQ(c.left, 100);
             EXPECT_EQ(c.top, 200);
             EXPECT_EQ(c.xpos, 100);
             EXPECT_EQ(c.ypos, 200);
         }},
        {"/A /P 100", [](const CommandLine& c) {
             // One number is not enough for a position: hasPosition stays false, xpos is -1 and
             // doRestorePos stays on, as it is for an empty command line.
             EXPECT_TRUE(c.doRestorePos);
             EXPECT_FALSE(c.hasPosition);
             EXPECT_EQ(c.xpos, -1);
         }},
        {"/TITLE-Line3", [](const CommandLine& c) {
             // The title is the text attached to the switch. The suffix gets a blank in front and
             // the log line does not: " -Line3" against "-Line3".
             EXPECT_EQ(c.captionSuffix, QStringLiteral(" -Line3"));
             EXPECT_EQ(c.logLines, QStringList{QStringLiteral("Set senderCaption to -Line3")});
         }},
        {"/boot", [](const CommandLine& c) {
             EXPECT_EQ(c.senderCaption, QStringLiteral("Bootmode download"));
             EXPECT_EQ(c.logLines, QStringList{QStringLiteral("Set senderCaption to Bootmode download")});
         }},
        {"/D /V /R /E /T /J /I 10.0.0.5", [](const CommandLine& c) {
             // Seven switches in one line must not disturb each other. DoVerify and DoRestore are
             // true for the empty line below, so switches turn these two off, while the other
             // flags are expected on.
             EXPECT_TRUE(c.bWarningFlag);
             EXPECT_TRUE(c.KestrovaVersion);
             EXPECT_FALSE(c.DoVerify);
             EXPECT_FALSE(c.DoRestore);
             EXPECT_TRUE(c.SetSaveEN);
             EXPECT_TRUE(c.usedForTest);
             EXPECT_TRUE(c.usedForTestBootJumperSet);
             EXPECT_EQ(c.IP_Adress, QStringLiteral("10.0.0.5"));
         }},
        {"", [](const CommandLine& c) {
             // The starting values: with no words at all the parse succeeds, and a switch has to
             // move a field away from what is listed here.
             EXPECT_TRUE(c.ok);
             EXPECT_TRUE(c.doRestorePos);
             EXPECT_TRUE(c.DoVerify);
             EXPECT_TRUE(c.DoRestore);
             EXPECT_FALSE(c.SetSaveEN);
             EXPECT_FALSE(c.KestrovaVersion);
             EXPECT_FALSE(c.nonInteractive);
             EXPECT_EQ(c.autflag, 0);
         }},
        {"/F", [](const CommandLine& c) { EXPECT_TRUE(c.autoFileName.isEmpty()); }},
        {"--help", [](const CommandLine& c) { EXPECT_TRUE(c.helpRequested); }},
        {"-h", [](const CommandLine& c) { EXPECT_TRUE(c.helpRequested); }},
        {"/?", [](const CommandLine& c) { EXPECT_TRUE(c.helpRequested); }},
        {"--non-interactive", [](const CommandLine& c) { EXPECT_TRUE(c.nonInteractive); }},
        {"-n", [](const CommandLine& c) { EXPECT_TRUE(c.nonInteractive); }},
        // Values that must be numbers and are not make the parse fail.
        {"/A /B fast", [](const CommandLine& c) {
             // The message has to quote the word that is no number, not just say that the parse
             // failed.
             EXPECT_FALSE(c.ok);
             EXPECT_TRUE(c.parseError.contains(QStringLiteral("fast")));
         }},
        {"/C COM3", [](const CommandLine& c) { EXPECT_FALSE(c.ok); }},
        {"/P 1 y", [](const CommandLine& c) { EXPECT_FALSE(c.ok); }},
        {"/Lx", [](const CommandLine& c) { EXPECT_FALSE(c.ok); }},
        // The result file and the exit code form count even behind a value that fails, and the
        // file name is no switch of its own.
        {"/A /B fast --result-json /lib/r.json --posix-exit", [](const CommandLine& c) {
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.resultJson, QStringLiteral("/lib/r.json"));
             EXPECT_TRUE(c.posixExit);
         }},
        {"--result-json /lib/r.json /A", [](const CommandLine& c) {
             // The file name is used up by --result-json, so the /A behind it is read as a switch
             // again.
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.logLevel, 0);
             EXPECT_EQ(c.autflag, 1);
         }},
        {"--result-json=out.json", [](const CommandLine& c) { EXPECT_EQ(c.resultJson, QStringLiteral("out.json")); }},
        {"/A --result-json", [](const CommandLine& c) {
             // A missing value fails the parse here, unlike /F or /C at the end of a line, which
             // simply leave their fields empty.
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.parseError, QStringLiteral("--result-json: a file name is needed"));
         }},
        // Production modes: a value taken by a long option is no switch of its own (/lib/x.dfp is no /L).
        {"--check /lib/x.dfp /C /dev/ttyUSB0 --results-db /l/r.sqlite --station-name /A", [](const CommandLine& c) {
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.mode, CommandLine::Mode::Check);
             EXPECT_EQ(c.checkPackage, QStringLiteral("/lib/x.dfp"));
             EXPECT_EQ(c.resultsDb, QStringLiteral("/l/r.sqlite"));
             EXPECT_EQ(c.stationName, QStringLiteral("/A"));
             EXPECT_EQ(c.autflag, 0);
             EXPECT_EQ(c.logLevel, 0);
         }},
        {"--station /F fw.dfp /C 3 --timing standard", [](const CommandLine& c) {
             // The package comes with /F in this mode, whereas --check takes it as its own value.
             EXPECT_TRUE(c.ok);
             EXPECT_EQ(c.mode, CommandLine::Mode::Station);
             EXPECT_EQ(c.timing, QStringLiteral("standard"));
         }},
        {"--identify /C 3 --timing quick", [](const CommandLine& c) {
             // The mode is set although the parse fails, so a caller must look at ok before it
             // acts on the mode.
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.mode, CommandLine::Mode::Identify);
             EXPECT_EQ(c.parseError, QStringLiteral("--timing: 'quick' is neither fast nor standard"));
         }},
        {"/A /F x.dfp --results-db", [](const CommandLine& c) {
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.parseError, QStringLiteral("--results-db: a value is needed"));
         }},
    };
    for (const ParseCase& t : cases) {
        SCOPED_TRACE(t.line);
        // The parsed object is a temporary. It lives until the call has returned, so the reference
        // handed to expect is valid throughout, but a row must not keep it.
        t.expect(CommandLine::parse(args(t.line)));
    }
}

// The ending of the /F name decides what else is required: .hex needs a port and /B, .ahex and
// .abin a port, .bin needs /I, .zip and .ldz need /D, and .dfp needs nothing more. The port
// "offline" counts as no port.
TEST(CommandLine, UnattendedRunChecks)
{
    const QString hexPorts = QStringLiteral("Missing parameter, at least /C for COM port and /B for baudrate are needed.");
    const QString lpcPort = QStringLiteral("Missing parameter, at least /C for COM port is needed.");
    const struct {
        const char* line;
        QString message; // empty: the checks pass
    } cases[] = {
        {"/A", QStringLiteral("Missing parameter, /F for filename is needed.")},
        {"/A /F x.hex /C 3 /B 57600", {}},
        {"/A /F x.hex /C offline /B 57600", hexPorts},
        {"/A /F X.HEX /C 3", hexPorts},
        {"/A /F x.hex /B 57600", hexPorts},
        {"/A /F x.bin", QStringLiteral("Missing parameter, /I for ip address is needed.")},
        {"/A /F x.bin /I 10.0.0.5", {}},
        {"/A /F x.zip", QStringLiteral("Missing parameter, /D.")},
        {"/A /F x.ldz", QStringLiteral("Missing parameter, /D.")},
        {"/A /F x.LDZ /D", {}},
        {"/A /F x.ahex", lpcPort},
        {"/A /F x.abin /C offline", lpcPort},
        {"/A /F x.abin /C 4", {}},
        {"/A /F pkg.dfp /C 4", {}},
        {"/A /F pkg.dfp", {}},
        {"/F x.hex", {}}, // without /A nothing is checked
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.line);
        const CommandLine::Check check = CommandLine::parse(args(t.line)).check();
        // An empty expected message stands for success, so a check that passes with a message, or
        // fails without one, is caught by this pair of lines.
        EXPECT_EQ(check.passed, t.message.isEmpty());
        EXPECT_EQ(check.message, t.message);
        // The exit code is 0 in refused rows too, so passed is what tells the two outcomes apart.
        EXPECT_EQ(check.exitCode, 0);
    }
    // The name is trimmed before it is judged.
    const auto padded = CommandLine::parse({QStringLiteral("/A"), QStringLiteral("/F"), QStringLiteral(" x.hex "),
                                            QStringLiteral("/C"), QStringLiteral("3"), QStringLiteral("/B"),
                                            QStringLiteral("9600")});
    // The list is built by hand because args() would drop the blanks around x.hex.
    EXPECT_TRUE(padded.check().passed);
}

// The value may follow as the next word or after an equals sign, and case does not matter:
// --TIMING=Standard is stored as "standard". Without the switch the field is empty, which the
// first row expects as "" and not as nullptr, since the parse succeeds.
TEST(CommandLine, TimingProfileSwitch)
{
    const struct {
        QStringList args;
        const char* timing;  // nullptr: the parse fails
    } cases[] = {
        {{"/A", "/F", "x.hex"}, ""},
        {{"--timing", "fast", "/F", "x.hex"}, "fast"},
        {{"--TIMING=Standard"}, "standard"},
        {{"--timing", "quick"}, nullptr},
        {{"--timing="}, nullptr},
        {{"--timing"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine line = CommandLine::parse(c.args);
        // The parser's own message is added to a failure, as the row alone would not show why a
        // line was refused.
        EXPECT_EQ(line.ok, c.timing != nullptr) << line.parseError.toStdString();
        if (c.timing)
            EXPECT_EQ(line.timing, QLatin1String(c.timing));
        else
            EXPECT_TRUE(line.parseError.startsWith(QLatin1String("--timing: "))) << line.parseError.toStdString();
    }
    // The value is taken as the switch's, never as a file or another switch.
    EXPECT_EQ(CommandLine::parse({"--timing", "fast", "/F", "x.hex"}).autoFileName, QStringLiteral("x.hex"));
}

TEST(CommandLine, HelpNamesEverySwitch)
{
    const QString help = CommandLine::helpText();
    // The list is kept by hand, so a new switch has to be added here to be covered. The search
    // minds the case: the help must show /A, although the parser accepts -a too.
    for (const char* sw : {"/A", "/F", "/C", "/B", "/I", "/N", "--non-interactive", "/D", "/V", "/R", "/E", "/BOOT", "/T",
                           "/J", "/P", "/TITLE", "/L", "--help", "--result-json", "--posix-exit", "--timing"})
        EXPECT_TRUE(help.contains(QLatin1String(sw))) << sw;
}

} // namespace
