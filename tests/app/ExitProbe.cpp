// Starts the program's windows as qvt does and closes the main window once it is up. The process
// then ends the way qvt ends: "CloseQVT" on the session bus, then the exit code.
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "platform/InstanceBus.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    InstanceBus::instance();
    QvtProgram program;
    TDownloadForm* f = program.DownloadForm();
    std::printf("handle %lld\n", static_cast<long long>(InstanceBus::handleOf(f)));
    std::fflush(stdout);
    f->show();
    QTimer::singleShot(200, f, [f] { f->close(); });
    app.exec();
    return 3; // not reached: closing the main window ends the process
}
