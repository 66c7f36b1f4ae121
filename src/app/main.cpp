#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "platform/InstanceBus.h"
#include "testadapter/TTestAdapter.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The link to other instances (the "CloseQVT" and "Broadcast COM" broadcasts) and the test
    // adapter before anything else.
    InstanceBus::instance();
    testAdapter();
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));

    QvtProgram program;
    program.DownloadForm()->show();
    // The program ends in the main window's close handler (or an automatic exit), which
    // broadcasts "CloseQVT" and ends the process with its exit code.
    return app.exec();
}
