#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class PcapLibrary;

// One IPv4 address of an adapter, dotted decimal.
struct TAdapterAddress {
    QString ip;
    QString mask;
    QString broadcast;
};

// A network adapter that can reach a device: up, Ethernet, not loopback. The interface name is
// also its description (Linux gives capture devices no descriptions of their own).
struct TNetAdapter {
    QString name;
    QString description;
    QList<TAdapterAddress> addresses;  // IPv4 only, in the kernel's order
    QByteArray mac;                    // 6 bytes, from the kernel
};

namespace NetAdapters {

// The adapters the capture library lists, filtered as above, with their IPv4 addresses and MAC.
// Listing needs no privileges. Throws EQvtError when the library is not usable or cannot list.
// Writes "------ subnetmask <mask> for ip <address>" for each address to the status log.
QList<TNetAdapter> paket_activate(const PcapLibrary& lib);

// The adapter's IPv4 addresses as they are now (DHCP or the user may have changed them since the
// list was made); the Pcap_GetIPAddresses of the adapter list.
QList<TAdapterAddress> Pcap_GetIPAddresses(const QString& adapterName);
// The adapter's current MAC address from the kernel (6 bytes), empty when unknown.
QByteArray currentMac(const QString& adapterName);
// Whether the kernel reports the interface as an Ethernet one that is up and no loopback.
bool isUsableEthernet(const QString& adapterName);

// Whether `ip` lies in the network of `adapterAddress`/`mask` (all dotted decimal). A mask of
// 0.0.0.0 matches nothing, and neither does a text that is no IPv4 address.
bool isAdapterForIp(const QString& ip, const QString& adapterAddress, const QString& mask);

struct TAdapterChoice {
    int index = -1;       // in the list given; -1: no adapter reaches the address
    QString adapterip;    // the adapter's address on that network
};
// The adapter for a device address typed by the user: every adapter and each of its addresses
// other than 0.0.0.0 in list order; the last match wins. Logs "Found match" for each match.
TAdapterChoice findAdapterForIp(const QList<TNetAdapter>& adapters, const QString& ip);

// "aa:bb:cc:dd:ee:ff" of 6 bytes (lower case hex); "" for any other length.
QString macText(const QByteArray& mac);
// The six bytes as decimal numbers joined by ":" (the stored form of an adapter's MAC).
QString macDecimalText(const QByteArray& mac);

} // namespace NetAdapters
