// Tries each privileged step of the Ethernet download once and prints what it says, one line per
// step ("capture: ...", "route: ...", "port: ..."; "ok" when the step worked). The tests run it
// with privileges dropped (capsh) or given by setcap to an ordinary user, inside a network
// namespace of their own.
//
//   qvt-netprobe INTERFACE [capture|route|port]...

#include "methods/ethernet/AnnouncementScan.h"
#include "methods/ethernet/IpGleaning.h"
#include "methods/ethernet/NetAdapters.h"
#include "platform/NetPrivileges.h"
#include "platform/QvtError.h"

#include <QCoreApplication>
#include <QUdpSocket>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: qvt-netprobe INTERFACE [capture|route|port]...\n");
        return 2;
    }
    const QString interface = args[0];
    QStringList steps = args.mid(1);
    if (steps.isEmpty())
        steps = {QStringLiteral("capture"), QStringLiteral("route"), QStringLiteral("port")};
    for (const QString& step : steps) {
        QString result = QStringLiteral("ok");
        if (step == QLatin1String("capture")) {
            TNetAdapter a;
            a.name = a.description = interface;
            AnnouncementScan scan;
            QString error;
            if (scan.start({a}, 0, &error))
                scan.abort();
            else
                result = error;
        } else if (step == QLatin1String("route")) {
            TIpGleaning g;
            try {
                g.addLinkLocalRoute(interface);
            } catch (const EQvtError& e) {
                result = e.text();
            }
        } else if (step == QLatin1String("port")) {
            QUdpSocket s;
            if (!s.bind(QHostAddress::LocalHost, 69))
                result = NetPrivileges::check(NetPrivileges::Need::LowPort,
                                              QStringLiteral("The TFTP server on port 69"));
            if (result.isEmpty())
                result = s.errorString();
        }
        std::printf("%s: %s\n", qPrintable(step), qPrintable(result));
    }
    return 0;
}
