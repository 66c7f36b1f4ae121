#pragma once

#include "methods/ethernet/AnnouncementScan.h"
#include "methods/ethernet/IpGleaning.h"
#include "methods/ethernet/NetAdapters.h"

class RegistryStore;

#include <QObject>

#include <functional>

// Everything the Ethernet window needs of the network side, without widgets: the packet library
// check and the adapter list at its first activation, the adapter for a typed address
// (configuration mode), and in boot mode the scan, the route and the gleaning frame, or the device
// stored in production mode. The window connects logLine/progressMark to its view and answers
// deviceFound/scanEnded; each started scan ends with exactly one of the two.
class DeviceScanControl : public QObject {
    Q_OBJECT
public:
    explicit DeviceScanControl(const PcapLibrary& lib = PcapLibrary::instance(), QObject* parent = nullptr);
    ~DeviceScanControl() override;

    // The stored defaults of production mode (settings "DefaultMacId", "DefaultAdapterMacId",
    // "DefaultNetworkAdapter", "DefaultAdapterIp" of the download options): the window gives access.
    std::function<bool()> productionMode;
    std::function<QString(const QString& name)> getSetting;
    std::function<void(const QString& name, const QString& value)> setSetting;
    std::function<void()> storeSettings;
    // The program's settings ("ScanLimit", "IpCommand" of section "NIMBO_CI_SET"); null: the defaults.
    void setSettings(const RegistryStore* reg);
    const RegistryStore* settings = nullptr;
    // Only adapters whose name passes (all when unset); tests keep the scan to their own pair.
    std::function<bool(const QString& adapterName)> adapterFilter;

    // The library check: "" when usable, else the translation key ("ts_missing_pcap",
    // "ts_outdated"); libraryDetail() says more. Lists the adapters when the library is usable.
    QString checkLibrary();
    QString libraryDetail() const { return m_lib.detail(); }
    const QList<TNetAdapter>& adapters() const { return m_adapters; }
    // Reads the adapter list anew; false with the reason logged when it cannot.
    bool listAdapters();

    // Configuration mode: the IPv4 address of the adapter that reaches `address` (the last match),
    // or "" (then "No network found for IP adress." is the window's message).
    QString chooseAdapterFor(const QString& address);

    // Boot mode: starts the scan on every adapter (a time limit from "ScanLimit" when `automatic`).
    // False with the reason logged when it cannot start; otherwise deviceFound or scanEnded follows.
    bool startScan(bool automatic);
    void abort();
    bool scanning() const { return m_scan.running() || m_preparing; }

    // Production mode: gleans the stored device over the stored adapter. True with the device's and
    // the adapter's address; false when a value is missing (a scan follows) or a step failed.
    bool reuseStoredDevice(QString& address, QString& adapterIp);

    AnnouncementScan& scan() { return m_scan; }
    TIpGleaning& gleaning() { return m_gleaning; }

signals:
    void logLine(const QString& text, int level);
    void progressMark();
    void deviceFound(const QString& address, const QString& adapterIp);
    void scanEnded(const QString& text);

private:
    void onFound(int index, const QString& deviceMacText, const QByteArray& deviceMac, const QByteArray& adapterMac);
    QString setting(const QString& name) const { return getSetting ? getSetting(name) : QString(); }

    const PcapLibrary& m_lib;
    AnnouncementScan m_scan;
    TIpGleaning m_gleaning;
    QList<TNetAdapter> m_adapters;
    bool m_preparing = false;
};
