/*
 * Lists the Ethernet adapters that can reach a device and picks the one whose network holds a
 * given address. paket_activate() takes the names from the capture library, filters them through
 * the kernel's interface flags and hardware type, and fills in addresses and MAC;
 * findAdapterForIp() then works on that list alone. The single queries ask the kernel on each call
 * and keep no state, so their results can differ from a list made earlier.
 */
#include "methods/ethernet/NetAdapters.h"

#include "core/LogSink.h"
#include "methods/ethernet/PcapLibrary.h"
#include "platform/QvtError.h"
#include "platform/UniqueFd.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace NetAdapters {
namespace {

QString dotted(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET)
        return QStringLiteral("0.0.0.0");
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return QHostAddress(ntohl(in->sin_addr.s_addr)).toString();
}

// An interface request for `name`; false when the name does not fit (an interface name never is
// that long, so such a name is no interface).
bool request(const QString& name, ifreq& ifr)
{
    const QByteArray n = name.toLocal8Bit();
    if (n.isEmpty() || n.size() >= IFNAMSIZ || n.contains('/'))
        return false;
    // Clearing the whole request also supplies the zero byte after the name, which the length
    // check above left room for.
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, n.constData(), size_t(n.size()));
    return true;
}

} // namespace

// A failed query gives an empty list, which callers cannot tell from an adapter without IPv4
// addresses.
QList<TAdapterAddress> Pcap_GetIPAddresses(const QString& adapterName)
{
    QList<TAdapterAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    const QByteArray n = adapterName.toLocal8Bit();
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // The list has an entry per interface and address, so one name can appear several times,
        // and an entry may carry no address at all.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || n != a->ifa_name)
            continue;
        TAdapterAddress e;
        e.ip = dotted(a->ifa_addr);
        e.mask = dotted(a->ifa_netmask);
        // The broadcast field shares its storage with the peer address of a point-to-point link,
        // so it is read only when the flag says which one it is.
        e.broadcast = (a->ifa_flags & IFF_BROADCAST) ? dotted(a->ifa_broadaddr) : QStringLiteral("0.0.0.0");
        out << e;
    }
    ::freeifaddrs(list);
    return out;
}

QByteArray currentMac(const QString& adapterName)
{
    ifreq ifr{};
    if (!request(adapterName, ifr))
        return {};
    // The socket only serves as a handle for the ioctl; nothing is sent over it.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return {};
    // The length is given because a MAC may contain zero bytes, which would otherwise end the text
    // early.
    return QByteArray(ifr.ifr_hwaddr.sa_data, 6);
}

bool isUsableEthernet(const QString& adapterName)
{
    ifreq ifr{};
    if (!request(adapterName, ifr))
        return false;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0)
        return false;
    const int flags = ifr.ifr_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK))
        return false;
    // Ethernet hardware type: no loopback, no "any", no monitor (radiotap) or tunnel devices.
    if (!request(adapterName, ifr) || ::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0)
        return false;
    return ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

QList<TNetAdapter> paket_activate(const PcapLibrary& lib)
{
    if (!lib.usable())
        throw EQvtError(QStringLiteral("Cannot load the packet capture library (libpcap): %1").arg(lib.detail()));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devs = nullptr;
    if (lib.findalldevs(&devs, errbuf) != 0)
        throw EQvtError(QStringLiteral("Failed to get adapter names: %1").arg(QString::fromLocal8Bit(errbuf)));
    QList<TNetAdapter> out;
    for (pcap_if_t* d = devs; d; d = d->next) {
        if (!d->name || (d->flags & PCAP_IF_LOOPBACK) || !(d->flags & PCAP_IF_UP))
            continue;
        const QString name = QString::fromLocal8Bit(d->name);
        // "any" is the library's pseudo device for all interfaces and no adapter of its own; the
        // kernel then has the last word on the rest.
        if (name == QLatin1String("any") || !isUsableEthernet(name))
            continue;
        TNetAdapter a;
        a.name = name;
        a.description = name;
        a.addresses = Pcap_GetIPAddresses(name);
        a.mac = currentMac(name);
        for (const TAdapterAddress& e : a.addresses)
            LogSink::only(QStringLiteral("------ subnetmask %1 for ip %2").arg(e.mask, e.ip));
        out << a;
    }
    // The list belongs to the library and goes back to it; the names were copied into QStrings
    // before.
    lib.freealldevs(devs);
    return out;
}

bool isAdapterForIp(const QString& ip, const QString& adapterAddress, const QString& mask)
{
    bool okIp = false, okAdapter = false, okMask = false;
    const QHostAddress a(ip), b(adapterAddress), m(mask);
    const quint32 vIp = a.toIPv4Address(&okIp);
    const quint32 vAdapter = b.toIPv4Address(&okAdapter);
    const quint32 vMask = m.toIPv4Address(&okMask);
    // A zero mask would make both sides of the comparison below 0 and so match every address.
    if (!okIp || !okAdapter || !okMask || vMask == 0)
        return false;
    return (vIp & vMask) == (vAdapter & vMask);
}

// Within one adapter the first matching address counts, across adapters the last: if adapters 0
// and 2 both match, index 2 is returned. Without a match the index stays -1 and the address empty.
TAdapterChoice findAdapterForIp(const QList<TNetAdapter>& adapters, const QString& ip)
{
    TAdapterChoice choice;
    for (int i = 0; i < adapters.size(); ++i) {
        for (const TAdapterAddress& e : adapters[i].addresses) {
            if (e.ip == QLatin1String("0.0.0.0"))
                continue;
            if (isAdapterForIp(ip, e.ip, e.mask)) {
                LogSink::only(QStringLiteral("Found match"));
                choice.index = i;
                choice.adapterip = e.ip;
                break;  // the next adapter may still match: the last one wins
            }
        }
    }
    return choice;
}

QString macText(const QByteArray& mac)
{
    if (mac.size() != 6)
        return {};
    return QString::fromLatin1(mac.toHex(':'));
}

QString macDecimalText(const QByteArray& mac)
{
    QStringList parts;
    // The cast keeps bytes from $80 up positive: $00 $1A $FF becomes "0:26:255", where a signed
    // char could give "-1" for the last. Unlike macText(), the length is not checked here.
    for (const char c : mac)
        parts << QString::number(quint8(c));
    return parts.join(QLatin1Char(':'));
}

} // namespace NetAdapters
