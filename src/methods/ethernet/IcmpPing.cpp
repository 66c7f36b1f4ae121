/*
 * Sends one ICMP echo request and turns the first datagram that concerns it into a text.
 * icmpPing() opens the socket, has echoRequest() build the packet, then reads without blocking and
 * waits in the event loop between reads. Each datagram goes through replyText(), where an empty
 * result means "keep waiting" and a text ends the ping. Whether the socket is raw decides where
 * the ICMP header starts and whether the identifier can be compared, so that flag travels from the
 * socket's creation into the parsing.
 */
#include "methods/ethernet/IcmpPing.h"

#include "core/WaitMs.h"
#include "methods/ethernet/Announcement.h"
#include "platform/QvtError.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <array>
#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 kIdentifier = 52719;
constexpr int kEchoSize = 40;  // 8 header bytes, 32 data bytes

QString systemMessage(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Closes the descriptor at the end of the scope, also when an exception leaves icmpPing(). Copying
// is deleted because two owners would close the same descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

quint16 be16(const unsigned char* p) { return quint16(p[0] << 8 | p[1]); }

std::array<unsigned char, kEchoSize> echoRequest(quint16 sequence)
{
    std::array<unsigned char, kEchoSize> request{};
    request[0] = 8;  // echo request
    request[4] = kIdentifier >> 8;
    request[5] = kIdentifier & 0xFF;
    request[6] = sequence >> 8;
    request[7] = sequence & 0xFF;
    std::memset(request.data() + 8, 0x05, kEchoSize - 8);
    // The sum covers the whole message while its own two bytes are still zero, so it has to come
    // after every other write to the packet.
    const quint16 sum = Announcement::internetChecksum(request.data(), kEchoSize);
    request[2] = sum >> 8;
    request[3] = sum & 0xFF;
    return request;
}

// What a received datagram says about our echo request: nothing (not ours: wait on), or the text
// of the answer. `raw`: the datagram carries the IP header.
std::optional<QString> replyText(const unsigned char* buf, ssize_t n, bool raw, bool fromTarget, quint16 sequence,
                                 qint64 elapsedMs, const TPingErrorTexts& texts)
{
    int header = 0;
    if (raw) {
        if (n < 1 || (buf[0] >> 4) != 4)
            return QStringLiteral("Kann IPv6 nicht lesen.");
        // The low four bits count 32-bit words: a first byte of $45 gives 5 * 4 = 20 header bytes.
        header = (buf[0] & 0x0F) * 4;
    }
    const unsigned char* icmp = buf + header;
    // -1 stands for a datagram that ends before its ICMP header; from the target it ends as "too
    // short", from another sender it is skipped.
    const int type = n > header ? icmp[0] : -1;
    if (type == 8)
        return std::nullopt;  // our own request, seen on loopback
    if (type == 3 || type == 11) {
        // An error report quotes the IP header and the first 8 bytes of the request.
        const int inner = header + 8;
        // The quoted header's length byte must be present before it is read. With plain 20-byte
        // headers on a raw socket the quoted request starts at 20 + 8 + 20 = 48, so 56 bytes are
        // needed.
        if (n >= inner + 1) {
            const int innerHeader = (buf[inner] & 0x0F) * 4;
            const unsigned char* quoted = buf + inner + innerHeader;
            if (n >= inner + innerHeader + 8 && quoted[0] == 8 && be16(quoted + 6) == sequence &&
                (!raw || be16(quoted + 4) == kIdentifier))
                return type == 3 ? QStringLiteral("Ziel nicht erreichbar") : QStringLiteral("Zeitlimit (TTL) überschritten");
        }
        return std::nullopt;
    }
    // Checked only after the error reports, because those may come from a router on the way
    // instead of the target.
    if (!fromTarget)
        return std::nullopt;
    if (n < header + kEchoSize)
        throw EQvtError(texts.tooShort);
    if (be16(icmp + 6) != sequence || (raw && be16(icmp + 4) != kIdentifier))
        return QStringLiteral("Falsche Antwort-ID oder -Sequencenummer");
    if (type == 0)
        return QStringLiteral("Antwort in %1 ms erhalten").arg(elapsedMs);
    return QStringLiteral("Unbekannte Antwort: Typ %1").arg(type);
}

} // namespace

QString icmpPing(const QString& address, quint16 sequence, int timeoutMs, const TPingErrorTexts& texts)
{
    bool ok = false;
    const quint32 target = QHostAddress(address).toIPv4Address(&ok);
    if (!ok)
        throw EQvtError(texts.sendto + QStringLiteral("no IPv4 address: ") + address);

    // A ping socket hands over the ICMP message alone and chooses the identifier itself; a raw
    // socket hands over the whole IP packet.
    bool raw = false;
    // The loop below reads first and waits only when nothing is there; a blocking socket would
    // hold up the event loop in recvfrom().
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0)
        throw EQvtError(texts.socket + systemMessage(errno));
    // Declared before the notifier, so the notifier is destroyed first and does not outlive the
    // open descriptor.
    Fd socket(fd);

    const auto request = echoRequest(sequence);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);
    QElapsedTimer clock;
    clock.start();
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        throw EQvtError(texts.sendto + systemMessage(errno));

    bool readable = false;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        readable = true;
        waitConditionsChanged();
    });
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Cleared before each read; a value left over from the previous round would end the next
        // wait at once.
        readable = false;
        unsigned char buf[1024];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw EQvtError(texts.recv + systemMessage(errno));
            // The wait gets only the time left, so skipped datagrams do not extend the limit: one
            // arriving after 500 of 2000 ms leaves at most 1500.
            if (deadline.hasExpired() || !waitUntil([&] { return readable; }, int(deadline.remainingTime())))
                return QStringLiteral("TimeOut");
            continue;
        }
        if (auto text = replyText(buf, n, raw, ntohl(from.sin_addr.s_addr) == target, sequence, clock.elapsed(), texts))
            return *text;
    }
}
