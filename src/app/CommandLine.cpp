/*
 * Turns the argument list into a CommandLine and then judges whether an unattended run has the
 * parameters it needs. CommandLine::parse first scans the whole list for the switches that must
 * hold even if parsing fails; a Parser then walks it once, trying the long options before the
 * slash table and writing into the same object. The first error clears ok, stores parseError and
 * ends the walk, so later arguments count only as far as the first scan saw them.
 * CommandLine::check works on the parsed fields alone and so depends on parse having filled them.
 */
#include "app/CommandLine.h"

#include "core/DataDir.h"
#include "core/Timing.h"
#include "package/TransferMethod.h"

namespace {

// "-A" is read as "/A". Long options ("--help") keep their two dashes.
QString switchForm(const QString& argument)
{
    // The size test leaves a lone "-" as it is and guards at(1). "-a" becomes "/a", while
    // "--check" comes back unchanged, so no slash row can match a long option.
    if (argument.size() >= 2 && argument.at(0) == QLatin1Char('-') && argument.at(1) != QLatin1Char('-'))
        return QLatin1Char('/') + argument.mid(1);
    return argument;
}

// Reads a decimal number and ignores blanks around it: " 9600 " gives 9600, while "0x10" and an
// empty text give false. `value` is written only on success, so a caller can pass a field directly
// and keep its former content on failure.
bool readInt(const QString& text, int* value)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (ok)
        *value = v;
    return ok;
}

// Both texts go in through one arg() call, so a place marker typed inside the value is not
// substituted again.
QString notANumber(const QString& sw, const QString& value)
{
    return QStringLiteral("%1: '%2' is not a valid number").arg(sw, value);
}

// The switches written with a slash (or one dash), one row each. Every row is tried against every
// argument, in this order, as independent tests (one argument may match more than one). A row
// with `values` takes that many following arguments; without them it is skipped, unless
// `valuesOptional`, when it applies with none. `apply` answers the parse error, or nothing.
struct SlashSwitch {
    // Upper case and with its slash, since the argument is upper-cased before the comparison; a
    // lower-case letter here would never match.
    const char* name;
    // When false, the whole argument must equal the name, which keeps /T apart from /TITLE and /B
    // apart from /BOOT.
    bool prefix;          // the argument begins with the name (/TITLE<text>, /L<level>)
    int values;
    bool valuesOptional;
    // `arg` is in slash form but in the case as typed. `values` holds exactly the number of values
    // the row asks for, or is empty for a row whose values are optional.
    QString (*apply)(CommandLine& c, const QString& arg, const QStringList& values);
};

// Both numbers are read before a field changes, so "/P 10 x" reports x and leaves the position
// untouched. v[0] and v[1] exist because the row asks for two values and is not applied without
// them.
QString applyPosition(CommandLine& c, const QString&, const QStringList& v)
{
    int x = 0, y = 0;
    if (!readInt(v[0], &x))
        return notANumber(QStringLiteral("/P"), v[0]);
    if (!readInt(v[1], &y))
        return notANumber(QStringLiteral("/P"), v[1]);
    c.doRestorePos = false;
    c.xpos = c.left = x;
    c.ypos = c.top = y;
    c.hasPosition = true;
    return {};
}

QString applyPort(CommandLine& c, const QString&, const QStringList& v)
{
    // Set before the early return, so a bare /C at the end of the list still counts here.
    // portFromCommandLine then stays false, and check() refuses the methods that need a port.
    c.portExcludedFromSettings = true;
    if (v.isEmpty())
        return {};
    const QString& value = v[0];
    const QString trimmed = value.trimmed();
    // Compared as typed, with the same lower-case word that isOffline() looks for; "Offline" goes
    // on to the number test and is refused.
    if (value == QLatin1String("offline")) {
        c.portSelection = value;
        c.portNumber = 0;
    } else if (trimmed.contains(QLatin1Char('/'))) {
        // A device path (/dev/ttyUSB0, /dev/pts/7) names the port directly.
        c.portSelection = trimmed;
        c.portNumber = 0;
    } else {
        int number = 0;
        if (!readInt(value, &number))
            return notANumber(QStringLiteral("/C"), value);
        // "/C 3" gives portNumber 3 and portSelection "COM3"; blanks around the number reach
        // neither of them.
        c.portNumber = number;
        c.portSelection = QStringLiteral("COM") + trimmed;
    }
    // Set last, once one of the three forms has filled the selection and the number, so a value
    // that is no number does not set it.
    c.portFromCommandLine = true;
    return {};
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// `apply`; a row that needs more state has to reach it through the CommandLine. An empty string
// returned means success.
const SlashSwitch kSlashSwitches[] = {
    {"/D", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.bWarningFlag = true; return QString(); }},
    {"/V", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.DoVerify = false; return QString(); }},
    {"/F", false, 1, false,
     [](CommandLine& c, const QString&, const QStringList& v) {
         c.autoFileName = v[0];
         c.logLines << QStringLiteral("Autofile ") + c.autoFileName + QStringLiteral("!");
         return QString();
     }},
    {"/I", false, 1, false, [](CommandLine& c, const QString&, const QStringList& v) { c.IP_Adress = v[0]; return QString(); }},
    {"/T", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.usedForTest = true; return QString(); }},
    {"/P", false, 2, false, applyPosition},
    {"/C", false, 1, true, applyPort},
    {"/B", false, 1, false,
     [](CommandLine& c, const QString&, const QStringList& v) {
         // A failed read leaves autoBaudrate at its earlier value. "/B 0" parses, but check()
         // takes 0 as no baud rate given.
         return readInt(v[0], &c.autoBaudrate) ? QString() : notANumber(QStringLiteral("/B"), v[0]);
     }},
    {"/A", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.autflag = 1; return QString(); }},
    {"/R", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.DoRestore = false; return QString(); }},
    {"/E", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.SetSaveEN = true; return QString(); }},
    {"/J", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.usedForTestBootJumperSet = true; return QString(); }},
    {"/N", false, 0, false, [](CommandLine& c, const QString&, const QStringList&) { c.nonInteractive = true; return QString(); }},
    {"/BOOT", false, 0, false,
     [](CommandLine& c, const QString&, const QStringList&) {
         c.senderCaption = QStringLiteral("Bootmode download");
         c.logLines << QStringLiteral("Set senderCaption to ") + c.senderCaption;
         return QString();
     }},
    {"/TITLE", true, 0, false,
     [](CommandLine& c, const QString& arg, const QStringList&) {
         // mid(6) drops "/TITLE", so "/TITLE-Line3" appends " -Line3". The text is added, not
         // replaced: two such switches give both texts in order.
         c.captionSuffix += QLatin1Char(' ') + arg.mid(6);
         // What the switch set: the captions' suffix (the sender caption is /BOOT's).
         c.logLines << QStringLiteral("Set senderCaption to ") + c.captionSuffix.trimmed();
         return QString();
     }},
    {"/L", true, 0, false,
     [](CommandLine& c, const QString& arg, const QStringList&) {
         // A bare /L therefore means level 0. "/L5" has size 3, and mid(2) leaves "5" to be read.
         c.logLevel = 0;
         if (arg.size() >= 3 && !readInt(arg.mid(2), &c.logLevel))
             return notANumber(QStringLiteral("/L"), arg.mid(2));
         return QString();
     }},
};

// The long options that take a value or choose a mode (production).
struct LongOption {
    // Lower case, because longOption() compares it with the lower-cased argument.
    const char* name;
    QString CommandLine::*value;  // null: no value
    CommandLine::Mode mode;       // Window: leaves the mode as it is
};
const LongOption kLongOptions[] = {
    {"--identify", nullptr, CommandLine::Mode::Identify},
    {"--check", &CommandLine::checkPackage, CommandLine::Mode::Check},
    {"--station", nullptr, CommandLine::Mode::Station},
    {"--station-name", &CommandLine::stationName, CommandLine::Mode::Window},
    {"--results-db", &CommandLine::resultsDb, CommandLine::Mode::Window},
};

// Walks the arguments once; each switch takes its values, which are then no switches themselves.
class Parser {
public:
    // Keeps references to both objects, so they must outlive the parser; parse() uses it as a
    // temporary within one statement. Each argument starts with its consumed flag false.
    Parser(CommandLine& c, const QStringList& arguments)
        : c(c), args(arguments), n(int(arguments.size())), consumed(static_cast<size_t>(n), false)
    {
    }

    void run()
    {
        // Ends at the first error, because fail() clears c.ok. The index moves by one each time;
        // values are passed over through their consumed flag, not by advancing i.
        for (int i = 0; i < n && c.ok; ++i) {
            if (consumed[static_cast<size_t>(i)])
                continue;
            // longOption() reports whether it claimed the argument, and only an unclaimed one
            // reaches the slash table. An argument that neither knows is passed over without an
            // error.
            if (!longOption(i))
                slashSwitches(i);
        }
    }

private:
    // Tells whether `count` arguments follow argument i. With n = 3 and i = 1, one value fits (2 <
    // 3) and two do not (3 < 3); a count of 0 fits for every valid i.
    bool hasValue(int i, int count) const { return i + count < n; }
    // To be called only after hasValue() has confirmed the index, since QStringList::at needs one
    // in range. The mark set here is what keeps run() from reading a value as a switch.
    QString take(int i) { consumed[static_cast<size_t>(i)] = true; return args.at(i); }
    // Each caller returns right after this and run() then stops, so parseError keeps the first
    // error and is not overwritten by a later one.
    void fail(const QString& error)
    {
        c.ok = false;
        c.parseError = error;
    }

    // An option with two dashes (and the help forms); true when argument i was one.
    bool longOption(int i)
    {
        // Names are matched in lower case, but values are cut from the text as typed, so a file
        // name keeps its case.
        const QString& raw = args.at(i);
        const QString lower = raw.toLower();
        if (lower == QLatin1String("--help") || lower == QLatin1String("-h") || raw == QLatin1String("/?")) {
            // The walk goes on after a help request, so a bad value later in the list still sets
            // parseError.
            c.helpRequested = true;
            return true;
        }
        if (lower == QLatin1String("--non-interactive") || lower == QLatin1String("--posix-exit"))
            return true;  // taken before the walk
        if (lower == QLatin1String("--result-json") || lower.startsWith(QLatin1String("--result-json="))) {
            // Taken before the walk; here only its value is passed over or missed.
            const bool separate = lower == QLatin1String("--result-json");
            // The value must be marked as taken although it is already stored: in "--result-json
            // /lib/out.json" the path would otherwise match the /L row and fail as the number
            // "ib/out.json". In the joined form, a size of 14 means that nothing follows the "=".
            if (separate && hasValue(i, 1))
                take(i + 1);
            else if (separate || raw.size() == 14)
                fail(QStringLiteral("--result-json: a file name is needed"));
            return true;
        }
        if (lower == QLatin1String("--timing") || lower.startsWith(QLatin1String("--timing="))) {
            const bool separate = lower == QLatin1String("--timing");
            // mid(9) cuts off "--timing=". If the separate form is the last argument, the value is
            // empty and goes to parseProfile like any other text.
            const QString value = !separate ? raw.mid(9) : hasValue(i, 1) ? take(i + 1) : QString();
            // Stores the name the profile itself gives, not the text as typed.
            if (const auto profile = Timing::parseProfile(value))
                c.timing = Timing::profileName(*profile);
            else
                fail(QStringLiteral("--timing: '%1' is neither fast nor standard").arg(value));
            return true;
        }
        for (const LongOption& o : kLongOptions) {
            if (lower != QLatin1String(o.name))
                continue;
            // The last option with a mode of its own wins, while a Window row such as
            // --station-name leaves an earlier --station in force.
            if (o.mode != CommandLine::Mode::Window)
                c.mode = o.mode;
            if (o.value) {
                // The next argument is taken whatever it looks like, even another option; only the
                // end of the list counts as a missing value.
                if (hasValue(i, 1))
                    c.*o.value = take(i + 1);
                else
                    fail(QStringLiteral("%1: a value is needed").arg(QLatin1String(o.name)));
            }
            return true;
        }
        return false;
    }

    void slashSwitches(int i)
    {
        // `arg` keeps the typed case for the handlers and `sw` serves the matching, so
        // "-title-Line3" matches /TITLE and still hands on "-Line3".
        const QString arg = switchForm(args.at(i));
        const QString sw = arg.toUpper();
        for (const SlashSwitch& s : kSlashSwitches) {
            const bool matches = s.prefix ? sw.startsWith(QLatin1String(s.name)) : sw == QLatin1String(s.name);
            if (!matches)
                continue;
            QStringList values;
            // With "/P 10" at the end of the list, i + 2 equals n, so the row is skipped and
            // nothing is taken; "10" is then walked as an argument of its own. A bare /C in last
            // place is applied with an empty list instead.
            if (hasValue(i, s.values)) {
                for (int k = 1; k <= s.values; ++k)
                    values << take(i + k);
            } else if (!s.valuesOptional) {
                continue;
            }
            // Any text a handler returns is an error, and the remaining rows are then not tried.
            if (const QString error = s.apply(c, arg, values); !error.isEmpty()) {
                fail(error);
                return;
            }
        }
    }

    CommandLine& c;
    const QStringList& args;
    // Must stay declared before `consumed`, whose size is taken from it: members are initialised
    // in the order of declaration, so swapping the two would size the vector from an unset n.
    const int n;
    std::vector<bool> consumed;
};

} // namespace

// The object comes back even when parsing failed, holding whatever was set up to the bad argument,
// so a caller has to look at ok before using the other fields.
CommandLine CommandLine::parse(const QStringList& arguments)
{
    CommandLine c;
    // Unattended mode holds even when the parse stops at a bad value before reaching its switch:
    // the message about that value must not wait for a click.
    for (const QString& a : arguments)
        if (a.compare(QLatin1String("--non-interactive"), Qt::CaseInsensitive) == 0 ||
            a.compare(QLatin1String("/N"), Qt::CaseInsensitive) == 0 || a.compare(QLatin1String("-N"), Qt::CaseInsensitive) == 0)
            c.nonInteractive = true;
    // So do the result file and the exit code form: a bad switch is an outcome they report.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // Lower case is for matching only; the file name comes from the original text.
        // "--result-json=out.json" gives "out.json", since the prefix is 14 characters long. A
        // later occurrence replaces an earlier one.
        const QString lower = arguments.at(i).toLower();
        if (lower == QLatin1String("--posix-exit"))
            c.posixExit = true;
        else if (lower == QLatin1String("--result-json") && i + 1 < arguments.size())
            c.resultJson = arguments.at(i + 1);
        else if (lower.startsWith(QLatin1String("--result-json=")))
            c.resultJson = arguments.at(i).mid(14);
    }
    // Works on the same object, so it adds to what the two scans found and resets none of it.
    Parser(c, arguments).run();
    // Has to follow the walk, because that is where /D sets bWarningFlag.
    c.KestrovaVersion = c.bWarningFlag;
    return c;
}

// Passes at once without /A. Otherwise the transfer method is derived from the name given with /F,
// and only the parameters which that method depends on are tested. It changes no field, so it can
// be called more than once.
CommandLine::Check CommandLine::check() const
{
    Check result;
    if (autflag != 1)
        return result;
    const QString name = autoFileName.trimmed().toUpper();
    // Fills the shared result and returns a copy, so each case can end in a single return
    // statement.
    auto failed = [&](const char* message) {
        result.passed = false;
        result.message = QString::fromLatin1(message);
        result.exitCode = 0;
        return result;
    };
    // Tested before the method is looked up; as the name is trimmed, one made of blanks alone
    // counts as missing too.
    if (name.isEmpty())
        return failed("Missing parameter, /F for filename is needed.");
    switch (legacyMethodForFile(name)) {
    case TransferMethod::C51Serial:
        // isOffline() is needed besides portFromCommandLine, because "/C offline" sets that flag
        // as well. A baud rate of 0 stands for none given.
        if (!portFromCommandLine || isOffline() || autoBaudrate == 0)
            return failed("Missing parameter, at least /C for COM port and /B for baudrate are needed.");
        break;
    case TransferMethod::LegacyEthernet:
        if (IP_Adress.isEmpty())
            return failed("Missing parameter, /I for ip address is needed.");
        break;
    case TransferMethod::EthernetShell:
        if (!bWarningFlag)
            return failed("Missing parameter, /D.");
        break;
    case TransferMethod::Lpc:
        if (!portFromCommandLine || isOffline())
            return failed("Missing parameter, at least /C for COM port is needed.");
        break;
    // The remaining methods have no parameter tested here, so for them a file name is enough to
    // pass.
    default:
        break;
    }
    return result;
}

// The switches are described by hand, apart from the tables that parse them, so a new row in
// kSlashSwitches or kLongOptions needs its lines here as well. Only the last literal goes through
// arg(), because the member call binds before the +; the long text is thus never searched for
// place markers.
QString CommandLine::helpText()
{
    return QStringLiteral(
        "Usage: qvt [switches]\n"
        "\n"
        "Puts firmware into a device. Without switches the main window opens for a technician.\n"
        "Switches may be written with / or - and in any case (/A, -a). A value is the next argument.\n"
        "\n"
        "Unattended download:\n"
        "  /A                 download the file of /F unattended and exit with a code (see below)\n"
        "  /F <file>          firmware file or package (.hex, .bin, .abin, .ahex, .dfu, .zip, .ldz, .dfp)\n"
        "  /C <port>          serial port: a number n (COMn), a device path (/dev/ttyUSB0, /dev/pts/7)\n"
        "                     or \"offline\"; fixes the port so stored settings cannot override it\n"
        "  /B <baud>          baud rate of the 8051-family bootloader download (.hex)\n"
        "  /I <address>       IP address of the device (.bin, Ethernet download)\n"
        "  /N, --non-interactive\n"
        "                     show no message box: each is written to standard error with its text\n"
        "                     and answered with its default button, so the run always ends\n"
        "\n"
        "Download options:\n"
        "  /D                 full main window (file list, production baud rates); Ethernet archives\n"
        "                     (.zip, .ldz) need it\n"
        "  /V                 do not verify after programming\n"
        "  /R                 do not restore the device's configuration area and EN number\n"
        "  /E                 always keep the device's EN number\n"
        "  /BOOT              start LPC downloads in boot mode\n"
        "\n"
        "Production test adapter:\n"
        "  /T                 driven by a test program: power and reset the device through the adapter\n"
        "  /J                 ask the operator to set and later remove the boot jumper\n"
        "\n"
        "Window and log:\n"
        "  /P <x> <y>         place the main window at x, y (do not restore stored positions)\n"
        "  /TITLE<text>       append \" <text>\" to the window captions (one argument, e.g. /TITLE-Line3)\n"
        "  /L<level>          log level (one argument, e.g. /L5); 15 and above trace protocols,\n"
        "                     99 offers to save the log at exit\n"
        "  --help, -h, /?     this text\n"
        "\n"
        "Progress and result of an unattended run:\n"
        "  Standard error shows the phase of each transfer, the bytes done and the percentage (one line\n"
        "  rewritten in place on a terminal, at most two plain lines a second otherwise, always the\n"
        "  100 % line), then a summary per file (\"qvt: summary: ...\": bytes written, time, bytes/s and\n"
        "  their share of the serial line rate at 10 bits a character, \"verified\" or \"not verified\")\n"
        "  and the exit code with its meaning (\"qvt: exit code ...\").\n"
        "  --result-json <file>\n"
        "                     write the outcome as one JSON object, replaced whole, on every ending\n"
        "                     (also a refused package or a bad switch). Fields:\n"
        "                       exitCode         the exit code below (1 = completed)\n"
        "                       posixExitCode    0 completed, 1 failed, 64 usage error\n"
        "                       processExitCode  the code the process ended with\n"
        "                       outcome          \"completed\", \"failed\", \"refused\" or \"usage-error\"\n"
        "                       message          why it did not complete (empty when it did)\n"
        "                       file, package    the file of /F; true for a package (.dfp)\n"
        "                       device           null, or {match: \"match\"|\"bootmode\"|\"no-match\",\n"
        "                                        type: device type of the package, revision: the\n"
        "                                        hardware revision the device reported}\n"
        "                       timing           the timing profile: \"standard\" or \"fast\"\n"
        "                       durationMs       the whole run\n"
        "                       entries          one object per file transferred: file, method, ok,\n"
        "                                        bytes (written), durationMs, lineRate (bit/s, 0 without\n"
        "                                        a serial line), verified, error (empty when ok)\n"
        "  --timing fast|standard\n"
        "                     the timing profile (default: the setting Timing\\Profile, else standard).\n"
        "                     standard waits every fixed pause of the protocols in full; fast ends a\n"
        "                     pause that waits for the device's answer when the answer arrives, leaves\n"
        "                     out pauses nothing on the device needs, and keeps the device's own times\n"
        "                     (settings under Timing, named after the pause; see the README's tables).\n"
        "                     The result file (field timing) and the summary name the profile used.\n"
        "  --posix-exit       end with 0 = completed, 1 = failed, 64 = usage error instead of the codes\n"
        "                     below (the JSON holds both; the CloseQVT signal keeps the codes below)\n"
        "\n"
        "\n"
        "Production (no window; see qvt(1) for the exit codes):\n"
        "  --identify /C <port>\n"
        "                     ask the device what it is (device type, revision, loader or firmware);\n"
        "                     with --result-json the answer as JSON. Exit 0 firmware answered, 3 only\n"
        "                     a loader answered, 4 nothing answered, 2 the port cannot be\n"
        "                     opened, 64 usage error\n"
        "  --check <package> /C <port>\n"
        "                     say whether the package fits the device and which entries would run;\n"
        "                     writes nothing to the device. Exit 0 it fits, 5 it does not, 4 no answer\n"
        "                     and the package does not allow boot mode, 1 the package is unreadable\n"
        "  --station /F <file> /C <port> [--timing standard]\n"
        "                     flash every device that is connected to the port, one after another:\n"
        "                     wait for it, download, record, wait until it is gone; a line per device\n"
        "                     and a tally on standard error; Ctrl+C or SIGTERM ends after the device\n"
        "                     under way. Exit 0 when no device failed, 1 otherwise\n"
        "  --station-name <name>\n"
        "                     the station in the records (default: the host name)\n"
        "  --results-db <file|postgresql://user@host:port/db>\n"
        "                     where the record of every entry goes (default: results.sqlite in\n"
        "                     ~/.local/share/Kestrova/Quorvane); records a server cannot take wait\n"
        "                     there and are sent by the next run. Read them with qvt-results(1)\n"
        "\n"
        "Missing parameters of an unattended run are reported and end the program with exit code 0:\n"
        "  /F is always needed; .hex needs /C (not offline) and /B; .bin needs /I;\n"
        "  .zip and .ldz need /D; .abin and .ahex need /C (not offline).\n"
        "\n"
        "Exit codes of an unattended run:\n"
        "  1  the download completed\n"
        "  0  it failed, a parameter was missing, the file was not found, or the program was closed\n"
        "  2  no display: a start without /A or /N found neither DISPLAY nor WAYLAND_DISPLAY set\n"
        "     (an unattended run needs no display: it draws its windows offscreen)\n"
        "Each exit is also announced on the D-Bus session bus as signal CloseQVT(handle, exit code)\n"
        "of interface org.kestrova.Quorvane at /org/kestrova/Quorvane.\n")
           + QStringLiteral("\nLanguage and help files: %1\n").arg(qvtDataDir());
}
