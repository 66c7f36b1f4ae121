/*
 * Runs the modes that work without a window: each handler checks its switches first, does its work
 * and returns the process exit code, or the usage code when a switch is missing or wrong. Identify
 * and check print one line and can also write a JSON result, while station passes on to StationRun
 * the switches for its child downloads. The second half turns SIGTERM and SIGINT into an orderly
 * end of a run: the signal handler only writes a byte to a pipe, and a notifier in the event loop
 * reads it, sets the failure message and ends the process with code 0.
 */
#include "app/ProductionModes.h"

#include "app/CommandLine.h"
#include "app/ProgramExit.h"
#include "app/RunReport.h"
#include "app/TDownloadForm.h"
#include "station/DeviceQuery.h"
#include "station/PackageCheck.h"
#include "station/StationRun.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Differs from the 0, 2, 3 and 4 that identify answers, so a calling script can tell a wrong
// switch from a device result.
constexpr int kUsageExit = 64;

int usage(const QString& why)
{
    std::fprintf(stderr, "qvt: %s\n", qPrintable(why));
    return kUsageExit;
}

// An empty path means no result was asked for. QSaveFile replaces the target only at commit, so a
// failed write leaves an earlier result as it was. The failure is printed but does not change the
// caller's exit code.
void writeJson(const QString& path, const QJsonObject& json)
{
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(json).toJson(QJsonDocument::Indented)) < 0 || !file.commit())
        std::fprintf(stderr, "qvt: the result could not be written to %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
}

int identify(const CommandLine& c)
{
    // A port that did not come from the command line is not accepted, even when portSelection
    // holds one.
    if (!c.portFromCommandLine || c.portSelection == QLatin1String("offline"))
        return usage(QStringLiteral("--identify needs /C with a port"));
    const DeviceIdentity id = DeviceQuery::identify(c.portSelection);
    std::fprintf(stdout, "%s: %s\n", qPrintable(c.portSelection), qPrintable(id.text()));
    std::fflush(stdout);
    // Stays 4 when nothing answered; the switch below sets 0 for firmware, 3 for a loader and 2
    // for NoPort.
    int code = 4;
    switch (id.answer) {
    case DeviceIdentity::Answer::Firmware:
        code = 0;
        break;
    case DeviceIdentity::Answer::Loader:
        code = 3;
        break;
    case DeviceIdentity::Answer::NoPort:
        code = 2;
        break;
    case DeviceIdentity::Answer::Nothing:
        break;
    }
    QJsonObject json = id.toJson();
    json[QStringLiteral("port")] = c.portSelection;
    json[QStringLiteral("exitCode")] = code;
    writeJson(c.resultJson, json);
    return code;
}

int check(const CommandLine& c)
{
    // The package named with --check wins; the /F file is used only when that is empty.
    const QString package = !c.checkPackage.isEmpty() ? c.checkPackage : c.autoFileName;
    if (package.isEmpty())
        return usage(QStringLiteral("--check needs a package"));
    if (!c.portFromCommandLine || c.portSelection == QLatin1String("offline"))
        return usage(QStringLiteral("--check needs /C with a port"));
    const PackageCheckResult r = checkPackage(package, c.portSelection);
    std::fprintf(stdout, "%s\n", qPrintable(r.text()));
    std::fflush(stdout);
    QJsonObject json = r.toJson();
    json[QStringLiteral("package")] = package;
    json[QStringLiteral("port")] = c.portSelection;
    writeJson(c.resultJson, json);
    return r.exitCode();
}

int station(const CommandLine& c)
{
    if (c.autoFileName.isEmpty())
        return usage(QStringLiteral("--station needs /F with the file or package to download"));
    if (!c.portFromCommandLine || c.portSelection == QLatin1String("offline"))
        return usage(QStringLiteral("--station needs /C with a port"));
    if (c.autflag == 1)
        return usage(QStringLiteral("--station runs each download unattended itself; leave out /A"));
    StationRun::Setup setup;
    setup.program = QCoreApplication::applicationFilePath();
    setup.port = c.portSelection;
    setup.portPath = DeviceQuery::devicePath(c.portSelection);
    // Each download gets the station's switches, less the station's own and its result file.
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        // Lower case serves the comparison only. The argument is passed on as typed, since file
        // names on this platform depend on case.
        const QString lower = args.at(i).toLower();
        if (lower == QLatin1String("--station") || lower == QLatin1String("/n") || lower == QLatin1String("-n") ||
            lower == QLatin1String("--non-interactive"))
            continue;
        // The two-word form takes its path along: from "--result-json out.json /F a.bin" the child
        // gets "/F" and "a.bin". Without the extra step "out.json" would reach it as an argument
        // of its own.
        if (lower == QLatin1String("--result-json")) {
            ++i;
            continue;
        }
        if (lower.startsWith(QLatin1String("--result-json=")))
            continue;
        setup.childArgs << args.at(i);
    }
    StationRun run(setup);
    return run.exec();
}

// Read end first, write end second. The -1 also marks that the signal handlers are not installed
// yet.
int g_termPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so no Qt
// and no reporting here. The signal number fits in one byte, and the pipe does not block, so a
// full pipe cannot hang the handler.
void onTerm(int signal)
{
    const char c = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_termPipe[1], &c, 1);
}

} // namespace

int runProductionMode(const CommandLine& c)
{
    switch (c.mode) {
    case CommandLine::Mode::Identify:
        return identify(c);
    case CommandLine::Mode::Check:
        return check(c);
    case CommandLine::Mode::Station:
        return station(c);
    // Window is no mode for this function and ends in the usage error below.
    case CommandLine::Mode::Window:
        break;
    }
    return usage(QStringLiteral("no production mode given"));
}

// Works once per process: a second call finds the pipe open and returns, so the first form stays
// the one that is told. If the pipe cannot be made, the signals keep the action they had.
void endUnattendedRunOnSignal(TDownloadForm* form)
{
    if (g_termPipe[0] >= 0 || ::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, form);
    QObject::connect(notifier, &QSocketNotifier::activated, form, [form] {
        char signal = 0;
        if (::read(g_termPipe[0], &signal, 1) != 1)
            return;
        const QString why = QStringLiteral("ended by %1 during the run").arg(signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
        // The message must be set before endProcess: RunReport::finish gives it to an entry that
        // is still open.
        if (RunReport* report = form->runReport())
            report->failed(why);
        ProgramExit::endProcess(form, 0);
    });
    // The handlers go in last, when the pipe and its notifier exist, so that a signal arriving at
    // once already has a pipe to write to.
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted go on after the signal instead of failing with EINTR in
    // code that does not expect it.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}
