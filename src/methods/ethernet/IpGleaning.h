#pragma once

#include "core/Pauses.h"
#include "methods/ethernet/PcapLibrary.h"

#include <QObject>
#include <QString>

class RegistryStore;

// Settings of the route and gleaning step (section "NIMBO_CI_SET").
struct TGleaningSettings {
    QString ipCommand = QStringLiteral("/usr/sbin/ip");  // "IpCommand": must be an absolute path
    int pauseMs = pauses::eth::gleaning.ms;            // each of the two pauses before the gleaning frame
    int commandLimitMs = 10000;    // how long the route command may take

    static TGleaningSettings fromRegistry(const RegistryStore& reg);
};

// Gives a device in boot mode its address: the device's link-local address comes from its MAC,
// the route to the link-local network goes over the adapter that heard it, and one raw ICMP echo
// to that address and the device's MAC tells the device to take it ("IP gleaning").
//
// Each step throws EQvtError with a text for the user and ends the session there: an adapter
// without an IPv4 address (the frame needs a source and the device later fetches its files from
// that address), a missing privilege, a route command that fails or cannot run (its error output
// is in the text), an adapter that cannot be opened for sending.
class TIpGleaning : public QObject {
    Q_OBJECT
public:
    explicit TIpGleaning(const PcapLibrary& lib = PcapLibrary::instance(), QObject* parent = nullptr);

    void setSettings(const TGleaningSettings& s) { m_settings = s; }
    const TGleaningSettings& settings() const { return m_settings; }

    // Returns the device's address after the route, the pauses and the gleaning frame.
    QString prepareDeviceIp(const QString& adapterName, const QByteArray& adapterMac, const QByteArray& deviceMac);
    // Sends the gleaning frame once on `adapterName` (no wait for an answer).
    void pingForIpGleaning(const QString& adapterName, const QByteArray& adapterMac, const QByteArray& deviceMac,
                           const QString& deviceIp);
    // Runs "<IpCommand> route replace 169.254.0.0/16 dev <adapter>"; throws on failure.
    void addLinkLocalRoute(const QString& adapterName);

    // The adapter's IPv4 address as it was when prepareDeviceIp() read it (the source of the
    // gleaning frame and the address the device fetches its files from).
    const QString& adapterip() const { return m_adapterip; }

    // The adapter's current first IPv4 address; throws when it has none.
    static QString currentAdapterIp(const QString& adapterName);

signals:
    void logLine(const QString& text, int level);

private:
    const PcapLibrary& m_lib;
    TGleaningSettings m_settings;
    QString m_adapterip;
};
