/*
 * Runs the system's route command and then injects one raw Ethernet frame, so that a device known
 * only by its MAC address takes an IP address. prepareDeviceIp() fixes the order: derive the
 * device's address, read the adapter's, set the route, pause, send. The adapter's address is kept
 * in m_adapterip, from which pingForIpGleaning() takes the frame's source. A failing step throws,
 * so the steps after it do not run.
 */
#include "methods/ethernet/IpGleaning.h"

#include "core/WaitMs.h"
#include "methods/ethernet/Announcement.h"
#include "methods/ethernet/NetAdapters.h"
#include "platform/NetPrivileges.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QProcess>

// Only the command's path is read from the registry; both times keep their member defaults.
TGleaningSettings TGleaningSettings::fromRegistry(const RegistryStore& reg)
{
    TGleaningSettings s;
    const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBO_CI_SET");
    s.ipCommand = reg.readString(section, QStringLiteral("IpCommand"), s.ipCommand);
    return s;
}

TIpGleaning::TIpGleaning(const PcapLibrary& lib, QObject* parent)
    : QObject(parent)
    , m_lib(lib)
{
}

QString TIpGleaning::currentAdapterIp(const QString& adapterName)
{
    for (const TAdapterAddress& a : NetAdapters::Pcap_GetIPAddresses(adapterName))
        if (a.ip != QLatin1String("0.0.0.0"))
            return a.ip;
    throw EQvtError(QStringLiteral("The network adapter \"%1\" has no IPv4 address, so the device cannot be given one "
                                   "nor fetch its files. Give the adapter an address first, for a direct cable a "
                                   "link-local one (for example \"ip addr add 169.254.1.1/16 dev %1\"), and start again.")
                        .arg(adapterName));
}

// Path and privilege are checked before anything is started, so those failures get a text of their
// own instead of the command's. The event loop keeps running while the command works.
void TIpGleaning::addLinkLocalRoute(const QString& adapterName)
{
    const QString program = m_settings.ipCommand;
    // "replace" also succeeds when the route exists already, where "add" would fail on a second
    // session. The arguments go to the program as a list without a shell, so the adapter name
    // stays one argument.
    const QStringList args = {QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("169.254.0.0/16"),
                              QStringLiteral("dev"), adapterName};
    const QString commandLine = program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    if (program.isEmpty() || !QDir::isAbsolutePath(program))
        throw EQvtError(QStringLiteral("The route command \"%1\" is no absolute path (setting \"IpCommand\" of section "
                                       "\"NIMBO_CI_SET\")").arg(program));
    if (const QString why = NetPrivileges::check(NetPrivileges::Need::Route); !why.isEmpty())
        throw EQvtError(why);
    emit logLine(commandLine, 5);

    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // The modifier runs in the child process between fork and exec, so it affects the command and
    // not this program.
    p.setChildProcessModifier(&NetPrivileges::passRouteCapabilityToChild);
    bool done = false;
    connect(&p, &QProcess::finished, this, [&] {
        done = true;
        waitConditionsChanged();
    });
    // A program that fails to start emits no finished(), so without this handler the wait would
    // last until the time limit. The other errors are left to finished() or to that limit.
    connect(&p, &QProcess::errorOccurred, this, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            done = true;
            waitConditionsChanged();
        }
    });
    p.start();
    if (!waitUntil([&] { return done; }, m_settings.commandLimitMs)) {
        // Killed and waited for, so that the local QProcess is not destroyed while its command
        // still runs.
        p.kill();
        p.waitForFinished(1000);
        throw EQvtError(QStringLiteral("The route command \"%1\" did not end within %2 s")
                            .arg(commandLine)
                            .arg(m_settings.commandLimitMs / 1000));
    }
    // Must come before the exit code is looked at, which says nothing about a program that did not
    // run.
    if (p.error() == QProcess::FailedToStart)
        throw EQvtError(QStringLiteral("The route command \"%1\" could not be started: %2").arg(commandLine, p.errorString()));
    const QString errText = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    // A crash has no usable exit code; -1 lets the one test for non-zero below cover it too.
    const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    emit logLine(QStringLiteral("arp result %1").arg(code), 5);
    if (code != 0)
        throw EQvtError(QStringLiteral("The route command \"%1\" failed (exit code %2)%3")
                            .arg(commandLine)
                            .arg(code)
                            .arg(errText.isEmpty() ? QString() : QStringLiteral(": ") + errText));
}

QString TIpGleaning::prepareDeviceIp(const QString& adapterName, const QByteArray& adapterMac, const QByteArray& deviceMac)
{
    const QString deviceIp = Announcement::linkLocalAddress(deviceMac);
    if (deviceIp.isEmpty())
        throw EQvtError(QStringLiteral("No valid device MAC address"));
    // Read again for each device, replacing the address of an earlier run, and before the route is
    // touched: an adapter without an address ends the step with the routes unchanged.
    m_adapterip = currentAdapterIp(adapterName);
    addLinkLocalRoute(adapterName);
    // The device needs a moment between its announcement and listening for its address.
    Timing::pause(pauses::eth::gleaning, m_settings.pauseMs);
    Timing::pause(pauses::eth::gleaning, m_settings.pauseMs);
    pingForIpGleaning(adapterName, adapterMac, deviceMac, deviceIp);
    return deviceIp;
}

// Called on its own, it uses the address already kept in m_adapterip and asks the adapter only
// when that is empty.
void TIpGleaning::pingForIpGleaning(const QString& adapterName, const QByteArray& adapterMac, const QByteArray& deviceMac,
                                    const QString& deviceIp)
{
    emit logLine(QStringLiteral("Ping for IP Gleaning"), 5);
    if (m_adapterip.isEmpty())
        m_adapterip = currentAdapterIp(adapterName);
    const QByteArray frame = Announcement::gleaningFrame(deviceMac, adapterMac, m_adapterip, deviceIp);
    if (frame.isEmpty())
        throw EQvtError(QStringLiteral("Cannot build the gleaning frame for %1").arg(deviceIp));
    QString why;
    PcapLibrary::Handle h = m_lib.open(adapterName, 1600, false, &why);
    if (!h)
        throw EQvtError(QStringLiteral("Cannot open adapter \"%1\": %2").arg(adapterName, why));
    // inject() must report the full frame length; a smaller count or an error value is a failure.
    // The error text is fetched while the handle is still open.
    if (m_lib.inject(h.get(), frame.constData(), size_t(frame.size())) != frame.size())
        throw EQvtError(QStringLiteral("Cannot send on adapter \"%1\": %2")
                            .arg(adapterName, QString::fromLocal8Bit(m_lib.geterr(h.get()))));
}
