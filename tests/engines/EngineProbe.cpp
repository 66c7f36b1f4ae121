// The engines of the 8051 and TPS methods are built and run under a plain QCoreApplication: a
// widget anywhere in them would abort here ("Cannot create a QWidget without QApplication").
#include "methods/c51/TC51Download.h"
#include "methods/tps/TpsUpdateEngine.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TC51Download c51(nullptr);
    TpsUpdateEngine tps(nullptr);
    const bool ok = c51.errorMessage().isEmpty() && !c51.downloading() && !tps.running() &&
                    TC51Variant::rd2().echo && !TC51Variant::re2().echo;
    std::printf("%s\n", ok ? "engines run without widgets" : "engines in an unexpected state");
    return ok ? 0 : 1;
}
