/*
 * Starts the monitor's window and event loop, connecting at once when a port was given on the
 * command line.
 */
#include "MonitorWindow.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velquin-monitor"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Shows the slaves of an AS-Interface master through libvelquin."));
    p.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Connect to this port at start."), QStringLiteral("name"));
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Serial baud rate."), QStringLiteral("rate"), QStringLiteral("38400"));
    p.addOptions({port, baud});
    p.process(app);
    MonitorWindow w;
    w.show();
    // The window is already shown by now; a rate that is not a number reaches connectTo as 0,
    // since toInt yields 0 on failure.
    if (p.isSet(port))
        w.connectTo(p.value(port), p.value(baud).toInt());
    return app.exec();
}
