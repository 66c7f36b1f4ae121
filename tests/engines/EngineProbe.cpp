// The engines of every method and the download run are built and run under a plain
// QCoreApplication: a widget anywhere in them would abort here ("Cannot create a QWidget without
// QApplication"), and their link line names no Qt Widgets.
#include "app/DownloadRun.h"
#include "methods/c51/TC51Download.h"
#include "methods/dfu/DfuJob.h"
#include "methods/ethernet/CiShellSession.h"
#include "methods/ethernet/TNimboDownloadEngine.h"
#include "methods/lpc/LpcIspSession.h"
#include "methods/tps/TpsJob.h"
#include "methods/tps/TpsUpdateEngine.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TC51Download c51(nullptr);
    TpsUpdateEngine tps(nullptr);
    TpsJob tpsJob(&tps, nullptr, QString());
    LpcIspSession lpc(nullptr);
    DfuJob dfu(TDownlaodFileInfo{}, nullptr, nullptr);
    TNimboDownloadEngine udp(nullptr);
    CiShellSession shell;
    DownloadRun run;
    const bool ok = c51.errorMessage().isEmpty() && !c51.downloading() && !tps.running() && !lpc.running() &&
                    !dfu.hasEnded() && !udp.running() && !run.running() && run.begin() && !run.begin() &&
                    TC51Variant::rd2().echo && !TC51Variant::re2().echo;
    std::printf("%s\n", ok ? "engines run without widgets" : "engines in an unexpected state");
    return ok ? 0 : 1;
}
