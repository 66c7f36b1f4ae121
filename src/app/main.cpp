#include "app/CommandLine.h"
#include "app/DisplayChoice.h"
#include "app/ProductionModes.h"
#include "app/ProgramExit.h"
#include "app/QvtProgram.h"
#include "app/RunReport.h"
#include "app/TDownloadForm.h"
#include "app/UnseenWindows.h"
#include "core/MessageBox.h"
#include "package/TransferMethod.h"
#include "platform/InstanceBus.h"
#include "testadapter/TTestAdapter.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QDBusConnection>

#include <cstdio>

namespace {

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    // --help is answered before the application object exists: it needs no display.
    if (CommandLine::parse(argumentsOf(argc, argv)).helpRequested) {
        std::fputs(CommandLine::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // The production modes (--identify, --check, --station) need no window and no display.
    {
        const CommandLine early = CommandLine::parse(argumentsOf(argc, argv));
        if (early.mode != CommandLine::Mode::Window) {
            if (!early.ok) {
                std::fprintf(stderr, "qvt: %s\n", qPrintable(early.parseError));
                return 64;
            }
            QCoreApplication core(argc, argv);
            QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
            QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
            return runProductionMode(early);
        }
    }
    // The platform must be chosen before the application object exists: without a display Qt
    // would end the process with an abort.
    switch (DisplayChoice::choose(argumentsOf(argc, argv), DisplayChoice::currentSurroundings())) {
    case DisplayChoice::Choice::AsConfigured:
        break;
    case DisplayChoice::Choice::Offscreen:
        qputenv("QT_QPA_PLATFORM", "offscreen");
        break;
    case DisplayChoice::Choice::DisplayNeeded: {
        std::fprintf(stderr, "%s\n", qPrintable(DisplayChoice::displayNeededMessage()));
        // A caller that asked for the result file gets it for this ending too.
        const CommandLine switches = CommandLine::parse(argumentsOf(argc, argv));
        RunReport report;
        report.resultFile = switches.resultJson;
        report.posixExit = switches.posixExit;
        report.runStarted(switches.autoFileName, !switches.autoFileName.isEmpty() && isPackageFile(switches.autoFileName));
        report.failed(DisplayChoice::displayNeededMessage());
        ProgramExit::setFinalStep([&report](int exitCode) { return report.finish(exitCode); });
        // A controlling program waiting for "CloseQVT" learns of this end too; without a session
        // bus there is no such program, and the line above stays the only one.
        QCoreApplication core(argc, argv);
        if (QDBusConnection::sessionBus().isConnected())
            ProgramExit::endProcess(nullptr, DisplayChoice::kDisplayNeededExitCode);
        ProgramExit::setFinalStep({});
        return report.finish(DisplayChoice::kDisplayNeededExitCode);
    }
    }

    QApplication app(argc, argv);
    UnseenWindows::installWhereUnseen();
    const CommandLine commandLine = CommandLine::parse(QCoreApplication::arguments().mid(1));
    // Unattended, not even the boxes of the start-up wait for a click.
    if (commandLine.nonInteractive)
        MessageBox::setNonInteractive(true);

    // The link to other instances (the "CloseQVT" and "Broadcast COM" broadcasts) and the test
    // adapter before anything else.
    InstanceBus::instance();
    testAdapter();
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    // Qt's own windows (the file dialog, the buttons of message boxes) speak the user's language
    // as the program's texts do; without Qt's translations they stay English.
    auto* qtTexts = new QTranslator(&app);
    if (qtTexts->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTexts);

    QvtProgram program;
    program.DownloadForm()->setCommandLine(QCoreApplication::arguments().mid(1));
    program.DownloadForm()->show();
    // An unattended run that is told to end leaves the record of its failure.
    if (commandLine.autflag == 1)
        endUnattendedRunOnSignal(program.DownloadForm());
    // The program ends in the main window's close handler (or an automatic exit), which
    // broadcasts "CloseQVT" and ends the process with its exit code.
    return app.exec();
}
