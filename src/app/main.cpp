#include "app/CommandLine.h"
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "core/MessageBox.h"
#include "platform/InstanceBus.h"
#include "testadapter/TTestAdapter.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // --help is answered before any window exists.
    const CommandLine commandLine = CommandLine::parse(QCoreApplication::arguments().mid(1));
    if (commandLine.helpRequested) {
        std::fputs(CommandLine::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // Unattended, not even the boxes of the start-up wait for a click.
    if (commandLine.nonInteractive)
        MessageBox::setNonInteractive(true);

    // The link to other instances (the "CloseQVT" and "Broadcast COM" broadcasts) and the test
    // adapter before anything else.
    InstanceBus::instance();
    testAdapter();
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));

    QvtProgram program;
    program.DownloadForm()->setCommandLine(QCoreApplication::arguments().mid(1));
    program.DownloadForm()->show();
    // The program ends in the main window's close handler (or an automatic exit), which
    // broadcasts "CloseQVT" and ends the process with its exit code.
    return app.exec();
}
