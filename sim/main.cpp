// qvt-devsim: a simulated device on a pseudo-terminal (or an attached serial device).

#include "DevSim.h"
#include "DeviceModel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Carries a signal into the event loop: onSignal() writes to the second end and a notifier in
// main() watches the first. The handlers are installed only after the pipe exists, so they do not
// write to -1.
int g_signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write() is one, while Qt's calls are
// not, so the handler leaves a byte and the event loop does the rest.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// The words are seen from the device: rx is what it receives from the host. They must be in lower
// case, and dir is left untouched when the word is unknown.
bool parseDirection(const QString& text, DevSim::Direction& dir)
{
    if (text == QLatin1String("rx") || text == QLatin1String("in"))
        dir = DevSim::ToDevice;
    else if (text == QLatin1String("tx") || text == QLatin1String("out"))
        dir = DevSim::ToHost;
    else
        return false;
    return true;
}

// A fault as "DIR:N[:ARG]" (options) or the words of a command. Returns an error text or "".
QString addFault(DevSim& sim, DevSim::FaultKind kind, const QStringList& parts)
{
    DevSim::Direction dir;
    // The size is tested first, so parts[0] and parts[1] exist when they are read. dir has no
    // value until parseDirection() succeeds.
    if (parts.size() < 2 || !parseDirection(parts[0], dir))
        return QStringLiteral("expected rx|tx and a byte number");
    bool ok = false;
    const int n = parts[1].toInt(&ok);
    if (!ok || n < 1)
        return QStringLiteral("byte number must be 1 or more");
    // These values are passed on for every kind, so a kind without a time or mask of its own gets
    // the defaults. Extra words after a drop are ignored.
    int delay = 0;
    quint8 mask = 0x55;
    if (kind == DevSim::Delay) {
        // The comma expression stores the number first and then tests ok, which makes it a single
        // condition. Unlike the kinds in the next branch, a delay must have a time.
        if (parts.size() < 3 || (delay = parts[2].toInt(&ok), !ok) || delay < 0)
            return QStringLiteral("delay needs a time in ms");
    } else if (kind == DevSim::HangUp || kind == DevSim::Silent || kind == DevSim::Garbage) {
        delay = -1; // for good (a hang-up: the port stays away)
        // A negative number is refused, so -1 can come only from leaving the time out.
        if (parts.size() >= 3 && ((delay = parts[2].toInt(&ok)), !ok || delay < 0))
            return QStringLiteral("the time must be a number of ms");
    } else if (kind == DevSim::Corrupt && parts.size() >= 3) {
        // Base 0 accepts decimal as well as hex with 0x, so 128 and 0x80 are the same mask. Zero
        // is refused because XOR with 0 changes nothing.
        const uint m = parts[2].toUInt(&ok, 0);
        if (!ok || m == 0 || m > 0xff)
            return QStringLiteral("mask must be 1..0xff");
        mask = quint8(m);
    }
    // Reached only when all parts were accepted, so a refused fault leaves the simulator as it
    // was.
    sim.addFault(dir, kind, n, delay, mask);
    return {};
}

// Serves both the help command and the description that --help prints. It is kept by hand beside
// the comparisons in runCommand(), so a new command has to be added in both places.
const char* kCommandHelp =
    "commands (one a line on standard input):\n"
    "  status                     model, port, line rate, bytes each way\n"
    "  wire                       characters and their time on the line each way since the start\n"
    "                             and from the first to the last one, pauses of 50 ms or more in it\n"
    "                             (\"wire rx CHARS NS tx CHARS NS span NS pause NS\", for benchmarks)\n"
    "  drop rx|tx N               drop the Nth byte from now (rx: host to device, tx: device to host)\n"
    "  corrupt rx|tx N [MASK]     XOR the Nth byte with MASK (default 0x55)\n"
    "  delay rx|tx N MS           hold the line MS ms before the Nth byte\n"
    "  hangup-at rx|tx N [MS]     the port goes away at the Nth byte from now (back after MS ms)\n"
    "  silent rx|tx N [MS]        from the Nth byte on the device hears and says nothing (for MS ms)\n"
    "  garbage rx|tx N [MS]       from the Nth byte on the device answers with noise (for MS ms)\n"
    "  clear                      forget the faults set and end a silence or noise\n"
    "  stall MS | stall           nothing moves for MS ms (without MS: until resume)\n"
    "  resume                     end a stall\n"
    "  hangup [MS]                the port goes away (and comes back after MS ms)\n"
    "  back                       the port comes back\n"
    "  restart                    reset the device\n"
    "  model NAME                 hand the line to another model\n"
    "  set KEY=VALUE              change a model setting\n"
    "  send TEXT                  the device sends TEXT (\\r \\n \\xHH understood)\n"
    "  dump FILE                  write the flash to FILE\n"
    "  quit\n";

// Works on one byte per character, so only Latin-1 text can be sent. A backslash before a
// character without a special meaning yields that character, so two backslashes give one, and a
// single backslash at the very end is kept.
QByteArray unescape(const QString& text)
{
    const QByteArray in = text.toLatin1();
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out.append(in[i]);
            continue;
        }
        const char c = in[++i];
        if (c == 'r')
            out.append('\r');
        else if (c == 'n')
            out.append('\n');
        else if (c == 'x' && i + 2 < in.size()) {
            // Here i stands on the x, and the size test has made sure that two characters follow:
            // \x0D appends the byte 13 and skips both digits. With fewer than two characters left,
            // the last branch appends the x as plain text.
            bool ok = false;
            const int v = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(v));
                i += 2;
            } else {
                // The two characters are not skipped, so they follow as ordinary text: \xZZ sends
                // xZZ.
                out.append('x');
            }
        } else
            out.append(c);
    }
    return out;
}

// Returns the text to print, or an empty string when there is nothing to say. quit is only ever
// set to true here, so the caller has to start it as false.
QString runCommand(DevSim& sim, const QString& line, bool& quit)
{
    const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (w.isEmpty())
        return {};
    // Only the command word is put in lower case; file names, model names and values keep their
    // case.
    const QString cmd = w[0].toLower();
    const QStringList args = w.mid(1);
    bool ok = false;
    if (cmd == QLatin1String("help") || cmd == QLatin1String("?"))
        return QString::fromLatin1(kCommandHelp);
    // The four texts go in with one arg() call. Each later call fills the lowest marker that is
    // left, so the order of these calls has to match %5 to %9.
    if (cmd == QLatin1String("status"))
        return QStringLiteral("model %1, port %2 (%3), line %4, %5 baud, rx %6 bytes, tx %7 bytes, flash %8 bytes%9\n")
            .arg(sim.modelName(), sim.portPath(), sim.slavePath(), sim.lineUp() ? QStringLiteral("up") : QStringLiteral("down"))
            .arg(sim.lineRate())
            .arg(sim.byteCount(DevSim::ToDevice))
            .arg(sim.byteCount(DevSim::ToHost))
            .arg(sim.flash().size())
            .arg(sim.stalled() ? QStringLiteral(", stalled") : QString());
    // Keep the words and their order in step with kCommandHelp, which gives this line as a format
    // for benchmarks to read.
    if (cmd == QLatin1String("wire"))
        return QStringLiteral("wire rx %1 %2 tx %3 %4 span %5 pause %6\n")
            .arg(sim.byteCount(DevSim::ToDevice))
            .arg(sim.wireNs(DevSim::ToDevice))
            .arg(sim.byteCount(DevSim::ToHost))
            .arg(sim.wireNs(DevSim::ToHost))
            .arg(sim.activeSpanNs())
            .arg(sim.pausedNs());
    if (cmd == QLatin1String("drop"))
        return addFault(sim, DevSim::Drop, args);
    if (cmd == QLatin1String("corrupt"))
        return addFault(sim, DevSim::Corrupt, args);
    if (cmd == QLatin1String("delay"))
        return addFault(sim, DevSim::Delay, args);
    if (cmd == QLatin1String("hangup-at"))
        return addFault(sim, DevSim::HangUp, args);
    // The words after the command match the parts of the option: "silent rx 20 500" and --silent
    // rx:20:500 both reach addFault() as rx, 20 and 500.
    if (cmd == QLatin1String("silent"))
        return addFault(sim, DevSim::Silent, args);
    if (cmd == QLatin1String("garbage"))
        return addFault(sim, DevSim::Garbage, args);
    if (cmd == QLatin1String("clear")) {
        sim.clearFaults();
        return {};
    }
    if (cmd == QLatin1String("stall")) {
        // Without an argument ms is -1, meaning until resume, and ok stays false. That is why the
        // test below looks at ok only when there was an argument.
        const int ms = args.isEmpty() ? -1 : args[0].toInt(&ok);
        if (!args.isEmpty() && (!ok || ms < 0))
            return QStringLiteral("stall needs a time in ms\n");
        sim.stall(ms);
        return {};
    }
    if (cmd == QLatin1String("resume")) {
        sim.resume();
        return {};
    }
    if (cmd == QLatin1String("hangup")) {
        // As in addFault(), -1 means that the port stays away, and it cannot be typed because
        // negative times are refused.
        const int ms = args.isEmpty() ? -1 : args[0].toInt(&ok);
        if (!args.isEmpty() && (!ok || ms < 0))
            return QStringLiteral("hangup takes a time in ms\n");
        sim.hangUp(ms);
        return {};
    }
    if (cmd == QLatin1String("back")) {
        QString error;
        // The condition runs before either result is chosen, so error is already filled in when it
        // is read.
        return sim.comeBack(&error) ? QString() : error + QLatin1Char('\n');
    }
    if (cmd == QLatin1String("restart")) {
        sim.restartDevice();
        return {};
    }
    if (cmd == QLatin1String("model")) {
        // The empty list is tested first, so args[0] is read only when it exists. A missing name
        // and an unknown one both get the list of models as their answer.
        if (args.isEmpty() || !sim.switchModel(args[0], QStringLiteral("command")))
            return QStringLiteral("unknown model; known: %1\n").arg(DeviceModelRegistry::names().join(QStringLiteral(", ")));
        return {};
    }
    if (cmd == QLatin1String("set")) {
        // Joining the words again allows spaces in a value, though several in a row shrink to one.
        // The first = divides, so "set a=b=c" gives the key a and the value b=c; eq <= 0 catches
        // both a missing = and an empty key.
        const QString kv = args.join(QLatin1Char(' '));
        const int eq = kv.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return QStringLiteral("set KEY=VALUE\n");
        sim.setConfigValue(kv.left(eq), kv.mid(eq + 1));
        return {};
    }
    if (cmd == QLatin1String("send")) {
        // Takes the text from the line itself, not from the split words, so double spaces inside
        // it survive. main() has trimmed the line, so a blank at the end has to be written as
        // \x20.
        sim.send(unescape(line.section(QLatin1Char(' '), 1)));
        return {};
    }
    if (cmd == QLatin1String("dump")) {
        if (args.isEmpty())
            return QStringLiteral("dump FILE\n");
        QString error;
        // The words are joined again so that a file name may contain spaces.
        return sim.dumpFlash(args.join(QLatin1Char(' ')), &error) ? QString() : error + QLatin1Char('\n');
    }
    if (cmd == QLatin1String("quit") || cmd == QLatin1String("exit")) {
        quit = true;
        return {};
    }
    return QStringLiteral("unknown command \"%1\" (help lists them)\n").arg(cmd);
}

} // namespace

int main(int argc, char** argv)
{
    // The line wakes this thread once a character (11,520 times a second each way at 115200 baud):
    // Qt's own event loop costs less per wake-up than the GLib one.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Has to come after the environment variable is set, because Qt picks its event dispatcher
    // when the application object is created. A value the user has already set is left alone.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qvt-devsim"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Plays a device on a serial line for qvt. It opens a pseudo-terminal and prints, as its first\n"
        "line on standard output, the port path to give qvt (a link that stays the same when the\n"
        "simulated port is pulled and comes back). Further commands are read from standard input;\n"
        "type \"help\" there for the list.\n\n") + QString::fromLatin1(kCommandHelp));
    p.addHelpOption();
    const QCommandLineOption model({"m", "model"}, "Device model (default gateway).", "name", "gateway");
    const QCommandLineOption listModels("list-models", "List the device models and end.");
    const QCommandLineOption set({"s", "set"}, "Model setting, e.g. deviceType=ZV1A2B, bootloader=rd2 (repeatable).",
                                 "key=value");
    const QCommandLineOption link({"l", "link"}, "Path of the port link (default: in a private temporary folder).", "path");
    const QCommandLineOption device({"d", "device"}, "Attach to this serial device instead of a pseudo-terminal.", "path");
    // Has no default value, unlike bits and host-fifo, so the code below asks isSet() before it
    // parses the number.
    const QCommandLineOption baud({"b", "baud"}, "Line rate (default: the rate the host sets; 9600 on a device).", "rate");
    const QCommandLineOption bits("bits", "Bits per character on the line (default 10).", "n", "10");
    const QCommandLineOption noPace("no-pace", "Carry bytes as fast as they come (no line rate).");
    const QCommandLineOption fifo("host-fifo",
                                  "Hand what the device sends to the host in groups of N characters, or after four quiet "
                                  "character times, as a PC's UART FIFO does (default: each character at once).",
                                  "n", "0");
    const QCommandLineOption flash("flash", "Initial flash contents.", "file");
    const QCommandLineOption dump("dump", "Write the flash to this file when the simulator ends.", "file");
    const QCommandLineOption drop("drop", "Drop the Nth byte (rx: host to device, tx: device to host).", "rx|tx:N");
    const QCommandLineOption corrupt("corrupt", "Corrupt the Nth byte (XOR MASK, default 0x55).", "rx|tx:N[:MASK]");
    const QCommandLineOption delay("delay", "Hold the line MS ms before the Nth byte.", "rx|tx:N:MS");
    const QCommandLineOption hangup("hangup-after", "Pull the port after MS ms (and bring it back after BACK ms).",
                                    "MS[:BACK]");
    const QCommandLineOption hangupAt("hangup-at", "Pull the port at the Nth byte (and bring it back after MS ms).",
                                      "rx|tx:N[:MS]");
    const QCommandLineOption silent("silent", "From the Nth byte on the device hears and says nothing (for MS ms).",
                                    "rx|tx:N[:MS]");
    const QCommandLineOption garbage("garbage", "From the Nth byte on the device answers with noise (for MS ms).",
                                     "rx|tx:N[:MS]");
    const QCommandLineOption trace({"v", "trace"}, "Show every transfer as hex on standard error.");
    p.addOptions({model, listModels, set, link, device, baud, bits, noPace, fifo, flash, dump, drop, corrupt, delay, hangup,
                  hangupAt, silent, garbage, trace});
    // Prints the help or an error for an unknown option and ends the program itself, so the code
    // below sees only options that are known.
    p.process(app);

    QTextStream err(stderr);
    // Handled before a DevSim exists, so listing the models opens no port.
    if (p.isSet(listModels)) {
        QTextStream out(stdout);
        for (const QString& name : DeviceModelRegistry::names())
            out << name << "\t" << DeviceModelRegistry::description(name) << "\n";
        return 0;
    }

    DevSim::Options o;
    o.model = p.value(model);
    // A key given twice keeps its last value. As with the set command, the first = divides, so a
    // value may contain more of them.
    for (const QString& kv : p.values(set)) {
        const int eq = kv.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            err << "qvt-devsim: --set needs key=value, got \"" << kv << "\"\n";
            return 2;
        }
        o.config[kv.left(eq)] = kv.mid(eq + 1);
    }
    o.linkPath = p.value(link);
    o.device = p.value(device);
    bool ok = true;
    // The assignment runs first and the two tests after it. Without the option none of this runs,
    // and baudRate keeps the default from DevSim::Options.
    if (p.isSet(baud) && ((o.baudRate = p.value(baud).toInt(&ok)), !ok || o.baudRate <= 0)) {
        err << "qvt-devsim: bad line rate \"" << p.value(baud) << "\"\n";
        return 2;
    }
    o.bitsPerChar = p.value(bits).toInt(&ok);
    if (!ok || o.bitsPerChar < 5 || o.bitsPerChar > 13) {
        err << "qvt-devsim: bits per character must be 5..13\n";
        return 2;
    }
    o.pace = !p.isSet(noPace);
    o.hostFifo = p.value(fifo).toInt(&ok);
    if (!ok || o.hostFifo < 0 || o.hostFifo > 4096) {
        err << "qvt-devsim: --host-fifo must be 0..4096\n";
        return 2;
    }
    o.flashFile = p.value(flash);
    o.trace = p.isSet(trace);

    // Created after app and therefore destroyed before it. From here on the exit code tells the
    // cases apart: 1 for a start that failed, 2 for options that cannot be used.
    DevSim sim(o);
    QString error;
    if (!sim.start(&error)) {
        err << "qvt-devsim: " << error << "\n";
        return 1;
    }
    // Goes through all values of an option, since it may be repeated, and stops at the first bad
    // one with a message. names().constLast() is the long name where an option also has a short
    // one.
    auto faults = [&](const QCommandLineOption& opt, DevSim::FaultKind kind) {
        for (const QString& spec : p.values(opt)) {
            const QString why = addFault(sim, kind, spec.split(QLatin1Char(':')));
            if (!why.isEmpty()) {
                err << "qvt-devsim: --" << opt.names().constLast() << " " << spec << ": " << why << "\n";
                return false;
            }
        }
        return true;
    };
    // Runs before the event loop starts. The first failure ends the chain, and its message has
    // already been printed, so only the exit code is left to return.
    if (!faults(drop, DevSim::Drop) || !faults(corrupt, DevSim::Corrupt) || !faults(delay, DevSim::Delay) ||
        !faults(hangupAt, DevSim::HangUp) || !faults(silent, DevSim::Silent) || !faults(garbage, DevSim::Garbage))
        return 2;
    if (p.isSet(hangup)) {
        const QStringList parts = p.value(hangup).split(QLatin1Char(':'));
        // ok2 starts as true because the second number is optional: "500:2000" pulls the port
        // after 500 ms and brings it back after 2000 ms, while "500" leaves back at -1, and the
        // port stays away.
        bool ok1 = false, ok2 = true;
        const int after = parts[0].toInt(&ok1);
        const int back = parts.size() > 1 ? parts[1].toInt(&ok2) : -1;
        if (!ok1 || !ok2 || after < 0) {
            err << "qvt-devsim: --hangup-after MS[:BACK]\n";
            return 2;
        }
        // back is captured by value, because this block has ended by the time the timer fires.
        QTimer::singleShot(after, &sim, [&sim, back] { sim.hangUp(back); });
    }

    // Programs read the port path from this line, so nothing may be printed to standard output
    // before it. Output to a pipe is buffered, hence the flush; without it a waiting reader could
    // hang. Remarks for people go to standard error.
    std::printf("%s\n", qPrintable(sim.portPath()));
    std::fflush(stdout);
    err << "qvt-devsim: model " << sim.modelName() << " on " << sim.portPath();
    if (sim.slavePath() != sim.portPath())
        err << " (" << sim.slavePath() << ")";
    err << "; type \"help\" for commands\n";
    // The stream keeps text in a buffer of its own. Without this the message might not appear
    // until the program ends.
    err.flush();

    // Ending by a signal still removes the port link and writes the flash dump.
    if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        // If the pipe cannot be made, the signals keep their default action and end the process on
        // the spot.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGHUP, onSignal);
        // Makes exec() return normally, so the steps after it run as they do for the quit command.
        // The byte is not read from the pipe, since the first one already ends the loop.
        auto* sn = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(sn, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }

    // Holds the start of a line until the rest arrives. The lambda below refers to it, which works
    // because main() stays in exec() as long as the notifier can fire.
    QByteArray pending;
    auto* in = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(in, &QSocketNotifier::activated, &app, [&, in] {
        char buf[1024];
        // Reads the descriptor directly. A stdio call could take in several lines at once and keep
        // some in its buffer, where the notifier would not report them.
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // At the end of the input the descriptor stays readable, so an enabled notifier would
            // fire again and again.
            in->setEnabled(false); // no more commands; run until a signal ends it
            return;
        }
        pending.append(buf, int(n));
        int nl;
        // One read may bring several lines or part of one: "status\nwi" runs status and keeps "wi"
        // until "re\n" arrives.
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromLocal8Bit(pending.left(nl)).trimmed();
            pending.remove(0, nl + 1);
            bool quit = false;
            const QString answer = runCommand(sim, line, quit);
            if (!answer.isEmpty()) {
                std::fputs(qPrintable(answer), stdout);
                std::fflush(stdout);
            }
            // Comes after the answer has been printed. Returning here leaves any lines after quit
            // in pending, so they are not run.
            if (quit) {
                QCoreApplication::quit();
                return;
            }
        }
    });

    const int rc = app.exec();
    // Both the quit command and a signal lead here. The flash is written before stop() is called,
    // and a dump that fails makes the exit code 1 even if the loop ended with 0.
    if (p.isSet(dump) && !sim.dumpFlash(p.value(dump), &error)) {
        err << "qvt-devsim: " << error << "\n";
        return 1;
    }
    sim.stop();
    return rc;
}
