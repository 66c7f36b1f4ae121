/*
 * Plays a network device on a real interface: it reads and sends whole Ethernet frames through a
 * packet socket, while the kernel answers ordinary traffic once the interface has an address.
 * start() opens the socket and the shell, then goes one of two ways. Boot mode broadcasts
 * announcements until handleFrame() accepts a ping and passes its target to takeAddress();
 * configuration mode sets its address straight away. m_address and m_listening decide whether
 * announcing and gleaning may still go on. The shell's reboot callback and reboot() both drop the
 * address and later bring one back.
 */
#include "CiNetDevice.h"

#include "CiShellModel.h"
#include "DevSim.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

QVT_DEVSIM_MODEL("ci-net", "network device in boot or configuration mode on a real interface (announcement, IP gleaning)",
                 [](DevSim* s) -> DeviceModel* { return new CiNetDevice(s); });

namespace {

// Ones' complement sum over big-endian 16-bit words, as IPv4, UDP and ICMP use it; `sum` lets a
// caller add words from elsewhere first, such as a pseudo-header. Run over data whose checksum
// field is already filled in correctly, it gives 0, which is how handleFrame() verifies.
quint16 checksum(const QByteArray& b, int from, int length, quint32 sum = 0)
{
    for (int i = 0; i + 1 < length; i += 2)
        sum += quint32(quint8(b[from + i])) << 8 | quint8(b[from + i + 1]);
    if (length & 1)
        sum += quint32(quint8(b[from + length - 1])) << 8;
    // The carry is folded in until none is left, since one pass may make a new one: 0x1FFFF
    // becomes 0x10000 and only then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

void put16(QByteArray& b, int at, quint16 v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

quint16 get16(const QByteArray& b, int at) { return quint16(quint8(b[at]) << 8 | quint8(b[at + 1])); }

QString macString(const QByteArray& mac) { return QString::fromLatin1(mac.toHex(':')); }

QByteArray macBytes(const QString& text)
{
    const QByteArray hex = text.toLatin1().replace(':', "");
    const QByteArray b = QByteArray::fromHex(hex);
    return b.size() == 6 && hex.size() == 12 ? b : QByteArray();
}

// Ethernet broadcast, IPv4 `src` → 255.255.255.255, UDP `port` → `port`, with correct checksums.
QByteArray udpBroadcast(const QByteArray& mac, quint32 src, quint16 port, const QByteArray& payload)
{
    // Offsets count from the start of the frame: Ethernet header at 0, IPv4 header at 14, UDP
    // header at 34, payload at 42. The buffer starts zeroed, so both checksum fields are 0 while
    // their sums are taken. `mac` must be 6 bytes long, or replace() would shift what follows it.
    const int udpLen = 8 + int(payload.size());
    QByteArray f(14 + 20 + udpLen, '\0');
    f.replace(0, 6, QByteArray(6, char(0xFF)));
    f.replace(6, 6, mac);
    put16(f, 12, 0x0800);
    f[14] = char(0x45);
    put16(f, 16, quint16(20 + udpLen));
    f[22] = char(64);
    f[23] = char(17);
    for (int i = 0; i < 4; ++i) {
        f[26 + i] = char(src >> (24 - 8 * i));
        f[30 + i] = char(0xFF);
    }
    put16(f, 24, checksum(f, 14, 20));
    put16(f, 34, port);
    put16(f, 36, port);
    put16(f, 38, quint16(udpLen));
    f.replace(42, payload.size(), payload);
    // UDP checksum over the pseudo-header (addresses, protocol, length) and the datagram.
    quint32 pseudo = 0;
    for (int i = 26; i < 34; i += 2)
        pseudo += get16(f, i);
    pseudo += 17 + quint32(udpLen);
    quint16 sum = checksum(f, 34, udpLen, pseudo);
    // In UDP over IPv4 a checksum field of 0 means that none was computed, so a computed 0 goes
    // out as 0xFFFF, the same value in ones' complement.
    put16(f, 40, sum == 0 ? 0xFFFF : sum);
    return f;
}

} // namespace

CiNetDevice::CiNetDevice(DevSim* sim)
    : DeviceModel(sim)
    , m_announceTimer(new QTimer(this))
    , m_rebootTimer(new QTimer(this))
    , m_reportTimer(new QTimer(this))
{
    m_reportTimer->setInterval(100);
    connect(m_reportTimer, &QTimer::timeout, this, &CiNetDevice::reportShell);
    connect(m_announceTimer, &QTimer::timeout, this, &CiNetDevice::announce);
    m_rebootTimer->setSingleShot(true);
    // Shared by reboot() and the configuration-mode start. The address is worked out when the
    // timer fires because its default depends on m_mac, which is known only after start() has read
    // it.
    connect(m_rebootTimer, &QTimer::timeout, this, [this] {
        const QString address = configAddress();
        if (takeAddress(address, true))
            note(QStringLiteral("address %1 back").arg(address));
    });
}

CiNetDevice::~CiNetDevice() = default;

QString CiNetDevice::configAddress() const
{
    const QString a = config(QStringLiteral("configAddress"), QString());
    if (!a.isEmpty() || m_mac.size() != 6)
        return a;
    // The last two MAC bytes become the host part: a MAC ending in 0a:14 gives 169.254.10.20.
    return QStringLiteral("169.254.%1.%2").arg(quint8(m_mac[4])).arg(quint8(m_mac[5]));
}

// Compares the shell's growing lists with three counters and notes just the entries added since
// the last call, so both the 100 ms timer and the reboot callback may call it without repeating a
// line.
void CiNetDevice::reportShell()
{
    if (!m_shell)
        return;
    const QStringList commands = m_shell->commands();
    for (; m_commandsReported < commands.size(); ++m_commandsReported)
        note(QStringLiteral("command ") + commands[m_commandsReported]);
    const QStringList order = m_shell->fetchOrder();
    const QMap<QString, QByteArray> files = m_shell->files();
    for (; m_filesReported < order.size(); ++m_filesReported) {
        const QByteArray data = files.value(order[m_filesReported]);
        note(QStringLiteral("file %1 %2 bytes sha256 %3")
                 .arg(order[m_filesReported])
                 .arg(data.size())
                 .arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex())));
    }
    const QStringList errors = m_shell->tftpErrors();
    for (; m_errorsReported < errors.size(); ++m_errorsReported)
        note(QStringLiteral("tftp error ") + errors[m_errorsReported]);
}

QByteArray CiNetDevice::announcementFrame(const QByteArray& mac, const QString& fault)
{
    const QString macText = macString(mac);
    QByteArray text = "<134>Jan  1 00:00:00 nexil-boot: bootloader waiting for an address, MAC=" + macText.toLatin1()
                      + " ver=1.0";
    quint32 src = 0;
    quint16 port = 514;
    if (fault == QLatin1String("port"))
        port = 515;
    else if (fault == QLatin1String("source"))
        src = 0x0A000001;  // 10.0.0.1, never put on the wire: the frame stays on the test's veth pair
    else if (fault == QLatin1String("badmac"))
        text.replace("MAC=" + macText.toLatin1(), "MAC=" + macText.left(16).toLatin1() + "g");
    else if (fault == QLatin1String("nomac"))
        text = "<134>Jan  1 00:00:00 nexil-boot: bootloader waiting for an address";
    else if (fault == QLatin1String("cutmac"))
        text = text.left(text.indexOf("MAC=") + 4 + 11);
    // The 42 bytes are the Ethernet header and a 28-byte ARP body. The sender's IPv4 address at 28
    // stays zero, as the device has none yet.
    if (fault == QLatin1String("other")) {
        // An ARP request: who has 169.254.0.1?
        QByteArray f(42, '\0');
        f.replace(0, 6, QByteArray(6, char(0xFF)));
        f.replace(6, 6, mac);
        put16(f, 12, 0x0806);
        put16(f, 14, 1);
        put16(f, 16, 0x0800);
        f[18] = 6;
        f[19] = 4;
        put16(f, 20, 1);
        f.replace(22, 6, mac);
        f[38] = char(169);
        f[39] = char(254);
        f[41] = 1;
        return f;
    }
    QByteArray frame = udpBroadcast(mac, src, port, text);
    if (fault == QLatin1String("short"))
        frame.truncate(70);  // inside the MAC text; the headers still claim the whole datagram
    return frame;
}

void CiNetDevice::note(const QString& line)
{
    m_report << line;
    std::printf("ci-net: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// Waits up to 10 seconds for `ip` to end and serves no events of this thread meanwhile. A program
// that doesn't start, times out, crashes or exits with a nonzero code counts as failure and leaves
// its text in m_error.
bool CiNetDevice::runIp(const QStringList& args)
{
    QProcess p;
    p.start(config(QStringLiteral("ipCommand"), QStringLiteral("/usr/sbin/ip")), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        std::fprintf(stderr, "qvt-devsim: ci-net: %s\n", qPrintable(m_error));
        return false;
    }
    return true;
}

void CiNetDevice::start(const QString& /*reason*/)
{
    m_interface = config(QStringLiteral("interface"));
    const QByteArray name = m_interface.toLocal8Bit();
    if (name.isEmpty() || name.size() >= IFNAMSIZ) {
        m_error = QStringLiteral("ci-net: setting interface=NAME is needed");
        std::fprintf(stderr, "qvt-devsim: %s\n", qPrintable(m_error));
        return;
    }
    m_ifindex = int(::if_nametoindex(name.constData()));
    m_socket.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (m_ifindex == 0 || !m_socket) {
        m_error = QStringLiteral("ci-net: cannot open %1: %2").arg(m_interface, QString::fromLocal8Bit(std::strerror(errno)));
        std::fprintf(stderr, "qvt-devsim: %s\n", qPrintable(m_error));
        return;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = m_ifindex;
    if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        m_error = QStringLiteral("ci-net: cannot bind to %1: %2").arg(m_interface, QString::fromLocal8Bit(std::strerror(errno)));
        std::fprintf(stderr, "qvt-devsim: %s\n", qPrintable(m_error));
        m_socket.reset();
        return;
    }
    m_mac = macBytes(config(QStringLiteral("mac")));
    if (m_mac.isEmpty()) {
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.constData(), size_t(name.size()));
        if (::ioctl(m_socket.get(), SIOCGIFHWADDR, &ifr) == 0)
            m_mac = QByteArray(ifr.ifr_hwaddr.sa_data, 6);
    }
    m_notifier = new QSocketNotifier(m_socket.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CiNetDevice::onReadable);
    m_badFrames = config(QStringLiteral("badFrames")).split(QLatin1Char(','), Qt::SkipEmptyParts);

    QString shellError;
    // The shell shares the "ci-shell" settings, but address, port and mode are set again here: the
    // listener must accept on whatever address the interface gets later, and the mode defaults to
    // boot where optionsFrom() defaults to config.
    CiShellOptions o = CiShellModel::optionsFrom([this](const QString& k, const QString& d) { return config(k, d); }, &shellError);
    o.listenAddress = QHostAddress(QHostAddress::AnyIPv4);
    o.listenPort = quint16(config(QStringLiteral("shellPort"), QStringLiteral("23")).toUInt());
    o.mode = config(QStringLiteral("mode"), QStringLiteral("boot")) == QLatin1String("config") ? CiShellOptions::Mode::Config
                                                                                            : CiShellOptions::Mode::Boot;
    m_shell = new CiShellDevice(o, this);
    if (!m_shell->start(&shellError)) {
        m_error = QStringLiteral("ci-net: shell: ") + shellError;
        std::fprintf(stderr, "qvt-devsim: %s\n", qPrintable(m_error));
    }
    m_shell->onReboot = [this](bool down) {
        // Reported first, so the lines about the last commands and files come before "address
        // dropped".
        reportShell();
        if (down) {
            QByteArray image;
            // fetchOrder() gives the sequence, which the sorted map of files can't: with b.bin
            // fetched before a.bin, the flash holds b.bin first.
            for (const QString& name : m_shell->fetchOrder())
                image += m_shell->files().value(name);
            sim()->flash() = image;
            m_announceTimer->stop();
            m_listening = false;
            dropAddress();
            note(QStringLiteral("address dropped"));
            return;
        }
        const QString address = configAddress();
        if (takeAddress(address, true))
            note(QStringLiteral("address %1 back").arg(address));
        // The restarted firmware greets on its serial console once its network is up, as the real
        // device does (after `startupDelayMs`).
        QTimer::singleShot(config(QStringLiteral("startupDelayMs"), QStringLiteral("1500")).toInt(), this, [this] {
            sim()->send(config(QStringLiteral("startupText"), QStringLiteral("\r\nNexil (c)Kq\r\n")).toLatin1());
        });
    };
    m_reportTimer->start();

    std::fprintf(stderr, "qvt-devsim: ci-net on %s, MAC %s, %s mode\n", qPrintable(m_interface), qPrintable(macString(m_mac)),
                 qPrintable(config(QStringLiteral("mode"), QStringLiteral("boot"))));
    if (config(QStringLiteral("mode"), QStringLiteral("boot")) == QLatin1String("config")) {
        // A zero wait runs the reboot handler on the next pass of the event loop, so the
        // configuration address is set and noted as "back" by the same code as after a reboot.
        m_rebootTimer->start(0);
        return;
    }
    // Addresses left on the interface must go first, or the kernel would answer pings itself and
    // the device would not look unconfigured.
    dropAddress();
    m_listening = true;
    m_announceTimer->start(config(QStringLiteral("announceMs"), QStringLiteral("500")).toInt());
    QTimer::singleShot(0, this, &CiNetDevice::announce);
}

bool CiNetDevice::sendFrame(const QByteArray& frame)
{
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = m_ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.constData(), 6);
    return ::sendto(m_socket.get(), frame.constData(), size_t(frame.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
           == frame.size();
}

void CiNetDevice::announce()
{
    if (!m_socket || !m_address.isEmpty()) {
        m_announceTimer->stop();
        return;
    }
    if (!m_badFrames.isEmpty()) {
        // One fault is used up per tick, sent or not: with "port,nomac" and 500 ms, `port` leaves
        // at about 0 ms, `nomac` at 500 and the first good announcement at 1000.
        const QString fault = m_badFrames.takeFirst().trimmed();
        if (sendFrame(announcementFrame(m_mac, fault)))
            note(QStringLiteral("sent bad frame %1").arg(fault));
        return;
    }
    if (sendFrame(announcementFrame(m_mac)) && !m_announced) {
        m_announced = true;
        note(QStringLiteral("sent announcement"));
    }
}

void CiNetDevice::onReadable()
{
    // At most 64 frames per call, so that a busy link can't hold up the event loop; the notifier
    // fires again while data waits. A negative result normally means that the non-blocking socket
    // is empty.
    for (int i = 0; i < 64; ++i) {
        char buf[2048];
        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(m_socket.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            return;
        // A packet socket for ETH_P_ALL also sees what this host sends, including our own
        // announcements.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        handleFrame(QByteArray(buf, int(n)));
    }
}

void CiNetDevice::handleFrame(const QByteArray& f)
{
    // An ICMP echo request to our MAC and a link-local address, nothing else.
    if (f.size() < 14 + 20 + 8 || f.left(6) != m_mac || get16(f, 12) != 0x0800)
        return;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Options make the header
    // longer and move the ICMP part, so the size is checked again with the real length.
    const int ihl = (quint8(f[14]) & 0x0F) * 4;
    if ((quint8(f[14]) >> 4) != 4 || ihl < 20 || f.size() < 14 + ihl + 8 || quint8(f[23]) != 1)
        return;
    // Short Ethernet frames are padded, so the IPv4 length and not the frame size bounds the ICMP
    // checksum: a 28-byte packet may come in a 60-byte frame. A frame cut off by the 2048-byte
    // read buffer fails the test below.
    const int totalLength = get16(f, 16);
    if (totalLength < ihl + 8 || 14 + totalLength > f.size())
        return;
    const int icmp = 14 + ihl;
    if (quint8(f[icmp]) != 8 || quint8(f[30]) != 169 || quint8(f[31]) != 254)
        return;
    if (!m_listening || !m_address.isEmpty())
        return;  // only the boot loader takes its address this way; with an address the kernel answers
    const QString dst = QStringLiteral("169.254.%1.%2").arg(quint8(f[32])).arg(quint8(f[33]));
    const QString src = QHostAddress(quint32(get16(f, 26)) << 16 | get16(f, 28)).toString();
    const bool ipOk = checksum(f, 14, ihl) == 0;
    const bool icmpOk = checksum(f, icmp, totalLength - ihl) == 0;
    // Noted before the frame is judged, so a dropped frame still shows in the report with its bad
    // checksum.
    note(QStringLiteral("gleaning frame %1 from %2 %3 length %4 ip-checksum %5 icmp-checksum %6")
             .arg(dst, macString(f.mid(6, 6)), src)
             .arg(f.size())
             .arg(ipOk ? QStringLiteral("ok") : QStringLiteral("bad"), icmpOk ? QStringLiteral("ok") : QStringLiteral("bad")));
    if (!ipOk || !icmpOk)
        return;
    // The echo that brings the address gets no reply from this code; later ones are left to the
    // kernel.
    if (takeAddress(dst, true))
        note(QStringLiteral("address %1 taken").arg(dst));
}

bool CiNetDevice::takeAddress(const QString& address, bool withDefaultRoute)
{
    // RFC 3927: a link-local host reaches every address on its link, so its default route is on-link.
    // The route goes in first: the PC pings at once after the gleaning frame, and an echo that finds
    // the address but no way back is dropped for good, while one that comes before the address is
    // only an unanswered ARP request, which the PC repeats. (Removing the last address takes the
    // route with it.)
    if (withDefaultRoute)
        runIp({QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("default"), QStringLiteral("dev"), m_interface});
    // The result rests on this command alone. The state changes only after it succeeded, so a
    // failed attempt in boot mode leaves the device announcing and listening.
    if (!runIp({QStringLiteral("addr"), QStringLiteral("replace"), address + QStringLiteral("/16"), QStringLiteral("dev"), m_interface}))
        return false;
    m_address = address;
    m_listening = false;
    m_announceTimer->stop();
    return true;
}

void CiNetDevice::dropAddress()
{
    if (m_interface.isEmpty())
        return;
    runIp({QStringLiteral("addr"), QStringLiteral("flush"), QStringLiteral("dev"), m_interface});
    m_address.clear();
}

void CiNetDevice::reboot()
{
    // Unlike the shell's own reboot, this leaves the shell device running and sends no start-up
    // text. A second call during the wait starts the wait anew.
    m_announceTimer->stop();
    m_listening = false;
    dropAddress();
    note(QStringLiteral("address dropped"));
    m_rebootTimer->start(config(QStringLiteral("rebootMs"), QStringLiteral("500")).toInt());
}
