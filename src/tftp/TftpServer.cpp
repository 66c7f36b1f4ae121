/*
 * Serves files read-only over TFTP from one listening thread plus one thread and socket for each
 * transfer. A datagram goes from serveRequests() through the peer check, the file check and the
 * option negotiation into a Transfer, whose thread then sends block after block as
 * acknowledgements come in. An eventfd written by stop() wakes the threads, and the listening
 * thread joins the transfers before it ends. Folder, file list and permitted peer may change while
 * the server runs and are guarded by one mutex; the options are fixed at start. Signals are
 * emitted on the server's threads, so a directly connected receiver runs there.
 */
#include "tftp/TftpServer.h"

#include "tftp/TftpPacket.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// More transfers at once than any device download needs; beyond it a request gets error 0 instead
// of another socket and file handle.
constexpr int kMaxTransfers = 64;
// Set on the server's own threads, where stop() must not wait for itself.
thread_local bool tOnServerThread = false;

// Requests taken in one round before finished transfers are cleared away.
constexpr int kPacketsPerRound = 16;
// The watchdog only needs to know that the device is alive, not every packet.
constexpr auto kActivityInterval = std::chrono::milliseconds(250);

// Sole owner of a file descriptor, closed on destruction or replacement. Empty is -1 and not 0,
// because 0 is a valid descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        // release() empties the source before reset() runs, so moving an object onto itself keeps
        // its descriptor instead of closing it.
        reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Room for an IPv4 or an IPv6 address. `len` starts at 0 and must be set before a system call uses
// it: to the structure's size for sending or binding, to the size of the storage for receiving.
struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
    int family() const { return ss.ss_family; }
};

// QHostAddress::Any becomes the IPv6 wildcard, which start() opens to IPv4 as well; AnyIPv4 and
// plain IPv4 addresses take the second branch. Port 0 lets the system choose a port at bind.
SockAddr toSockAddr(const QHostAddress& address, quint16 port)
{
    SockAddr a;
    if (address == QHostAddress::Any || address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (address != QHostAddress::Any) {
            const Q_IPV6ADDR raw = address.toIPv6Address();
            std::memcpy(&v6->sin6_addr, raw.c, sizeof raw.c);
            v6->sin6_scope_id = address.scopeId().toUInt();
        } else {
            v6->sin6_addr = in6addr_any;
        }
        a.len = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        // toIPv4Address() returns host byte order, hence htonl; the IPv6 bytes above are in
        // network order already and are copied as they are.
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

quint16 portOf(const SockAddr& a)
{
    if (a.family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port);
}

// An IPv4 client of a dual-stack socket arrives as ::ffff:a.b.c.d and is shown as plain
// a.b.c.d:port. Real IPv6 addresses get brackets, so that the port stands apart from the address.
QString peerText(const SockAddr& a)
{
    QHostAddress h(a.sa());
    if (a.family() == AF_INET6) {
        bool ok = false;
        const quint32 v4 = h.toIPv4Address(&ok);
        if (ok)
            h = QHostAddress(v4);
        return h.protocol() == QAbstractSocket::IPv6Protocol
                   ? QStringLiteral("[%1]:%2").arg(h.toString()).arg(portOf(a))
                   : QStringLiteral("%1:%2").arg(h.toString()).arg(portOf(a));
    }
    return QStringLiteral("%1:%2").arg(h.toString()).arg(portOf(a));
}

// Address and port must both match, as the port is the client's transfer identifier in TFTP. The
// fields are compared one by one because the structures also hold bytes that say nothing about the
// peer.
bool samePeer(const SockAddr& a, const SockAddr& b)
{
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.ss);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.ss);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.ss);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

QString systemText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The host of a socket address, an IPv4 client of a dual-stack socket as IPv4.
QHostAddress hostOf(const SockAddr& a)
{
    QHostAddress h(a.sa());
    bool ok = false;
    const quint32 v4 = h.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : h;
}

// Hosts reported as refused until the peer changes; beyond this many a flood of forged senders
// is refused in silence.
constexpr int kMaxRefusedReports = 256;

}  // namespace

// The threads and their shared state. The public methods are called from outside while run() and
// the transfer threads work. m_options, m_listen and m_wake are written before the threads start
// and released after they are joined, so the threads read them without a lock; what can change in
// between is under m_folderMutex or atomic.
class TftpServer::Engine {
public:
    explicit Engine(TftpServer* q) : q(q) {}

    bool start(const Options& options, QString* error);
    void stop();
    // True from start() until stop() has joined the thread, so also while a thread whose loop has
    // ended still waits to be joined.
    bool running() const { return m_thread.joinable(); }
    quint16 port() const { return m_port; }
    QHostAddress address() const { return running() ? m_options.address : QHostAddress(); }

    // Takes effect with the next request. Transfers under way keep the file they have open.
    void setFolder(const QString& dir, const QStringList& files)
    {
        QMutexLocker lock(&m_folderMutex);
        m_folder = dir;
        m_files = files;
    }

    void setPeer(const QHostAddress& peer, bool anyPeer)
    {
        QMutexLocker lock(&m_folderMutex);
        bool ok = false;
        const quint32 v4 = peer.toIPv4Address(&ok);
        // Stored as IPv4 when the address is IPv4-mapped, the same form hostOf() yields; otherwise
        // the comparison in peerAllowed() would fail for one and the same host.
        m_peer = ok ? QHostAddress(v4) : peer;
        m_anyPeer = anyPeer;
        // The report limit counts per peer setting, so a host refused earlier is reported again
        // after a change.
        m_refusedReported.clear();
    }

private:
    // One transfer, served by a thread of its own from its own socket.
    struct Transfer {
        // A socket of its own gives the transfer its own port and keeps its acknowledgements apart
        // from new requests.
        UniqueFd sock;
        UniqueFd file;
        SockAddr peer;
        QString peerText;
        QString name;
        // The size when the file was opened; it answers the tsize option and is the byte count
        // reported on success.
        qint64 size = 0;
        int blockSize = TftpPacket::kDefaultBlockSize;
        int timeoutMs = 1000;
        int retriesLeft = 0;
        // Counted in 64 bits although the wire carries 16, so the file offset stays right after
        // the number on the wire has wrapped.
        quint64 block = 0;  // the block last sent; 0 while the option acknowledgement is out
        bool last = false;  // the block last sent is the final one
        QByteArray packet;  // what was sent last, for sending again
        QByteArray rx;
        Clock::time_point deadline;
        // Set by finish() and read only on the transfer's own thread, so it needs no atomic,
        // unlike `ended`, which the listening thread reads.
        bool done = false;
        std::atomic<bool> ended{false};  // the thread has finished (set last)
        std::thread thread;
    };

    void run();
    void serveRequests();
    // One request that arrived on the listening socket at `localV4` (0 when unknown).
    void serveRequest(const SockAddr& from, in_addr localV4, const TftpPacket& p, const QString& why);
    // Whether `from` has a transfer under way already; `active` counts the transfers under way.
    bool servingAlready(const SockAddr& from, int* active) const;
    // The options of the request (RFC 2347) that are taken, into `t`; those confirmed go into its OACK.
    void takeOptions(const TftpPacket& p, Transfer& t) const;
    // Joins and removes finished transfers, or with `all` waits for the running ones too.
    // Listening thread only.
    void reap(bool all);
    void runTransfer(Transfer& t);
    void serveTransfer(Transfer& t);
    void expire(Transfer& t);
    void refuse(const SockAddr& to, quint16 code, const QByteArray& text, const QString& name);
    void sendBlock(Transfer& t, quint64 block);
    void send(Transfer& t);
    void finish(Transfer& t, bool ok, const QString& error);
    void noteActivity();
    // On false `code` and `text` hold the error for the client; t.name is set in either case,
    // though it may be empty.
    bool openFile(const QByteArray& requested, Transfer& t, quint16* code, QByteArray* text);
    // False when `from` is not the host served; the host is then reported (once).
    bool peerAllowed(const SockAddr& from, const QByteArray& requested);
    void sendTo(int fd, const SockAddr& to, const QByteArray& packet);

    TftpServer* q;
    Options m_options;
    UniqueFd m_listen;
    UniqueFd m_wake;  // written once by stop(); every thread polls it
    std::thread m_thread;
    quint16 m_port = 0;
    // Guards m_folder, m_files, m_peer, m_anyPeer and m_refusedReported. It is not recursive, so
    // no signal may be emitted while it is held: a direct receiver may call setFolder() or
    // setPeer().
    QMutex m_folderMutex;
    QString m_folder;
    // An empty list puts no limit on the names; any regular file directly in the folder is then
    // served.
    QStringList m_files;
    QHostAddress m_peer;
    bool m_anyPeer = false;
    QSet<QString> m_refusedReported;
    std::vector<std::unique_ptr<Transfer>> m_transfers;  // the listening thread's
    QByteArray m_rx;
    // The minimum value means that no activity has been reported yet.
    std::atomic<qint64> m_lastActivityNs{std::numeric_limits<qint64>::min()};
};

// Sockets and wake-up descriptor are built in locals and moved into the members only when nothing
// can fail on them any more. A failed start therefore closes what it opened and leaves the engine
// as it was.
bool TftpServer::Engine::start(const Options& options, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (running())
        return fail(QStringLiteral("The TFTP server is already running."));
    if (options.retries < 0 || options.timeoutMs <= 0)
        return fail(QStringLiteral("The TFTP server needs a positive time-out and a retry count of 0 or more."));

    const SockAddr local = toSockAddr(options.address, options.port);
    UniqueFd sock(::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        return fail(QStringLiteral("Cannot create the TFTP server's socket: %1").arg(systemText(errno)));
    const int on = 1, off = 0;
    if (local.family() == AF_INET6) {
        // QHostAddress::Any serves IPv4 clients as well.
        ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, options.address == QHostAddress::Any ? &off : &on,
                     sizeof on);
    } else {
        // The address a request came to is the one its transfer answers from.
        ::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (::bind(sock.get(), local.sa(), local.len) != 0) {
        // Kept at once, because the calls that build the message could change errno.
        const int err = errno;
        const QString where = QStringLiteral("%1 port %2").arg(options.address.toString()).arg(options.port);
        if (err == EACCES && options.port < 1024)
            return fail(privilegeHint(options.port));
        if (err == EADDRINUSE)
            return fail(QStringLiteral("The TFTP server cannot use UDP %1: another program (another TFTP server?) "
                                       "already uses it. Stop that program or choose another port with the "
                                       "setting \"TftpPort\" of section \"NIMBO_CI_SET\".")
                            .arg(where));
        return fail(QStringLiteral("The TFTP server cannot bind UDP %1: %2").arg(where, systemText(err)));
    }
    // Asks for the port really bound, which differs from options.port when that is 0.
    SockAddr bound;
    bound.len = sizeof bound.ss;
    ::getsockname(sock.get(), bound.sa(), &bound.len);

    // The count is never read back, so after the one write in stop() the descriptor stays
    // readable, and every thread polling it sees the wake-up, however late it polls.
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake)
        return fail(QStringLiteral("The TFTP server cannot start: %1").arg(systemText(errno)));

    m_options = options;
    setPeer(options.peer, options.anyPeer);
    m_port = portOf(bound);
    m_listen = std::move(sock);
    m_wake = std::move(wake);
    // Larger than the biggest block, so a request with long names and options fits. Only the
    // listening thread uses this buffer.
    m_rx.resize(TftpPacket::kMaxBlockSize + 64);
    m_lastActivityNs = std::numeric_limits<qint64>::min();
    // Must come last, since run() uses the members set above as soon as it starts.
    m_thread = std::thread([this] { run(); });
    return true;
}

void TftpServer::Engine::stop()
{
    if (!running())
        return;
    const quint64 one = 1;
    if (::write(m_wake.get(), &one, sizeof one) < 0) {
        // An eventfd only refuses at its maximum count, and then it is readable anyway.
    }
    // Called from a receiver connected directly to a signal, that is on one of the server's own
    // threads: the threads end when the receiver returns, and the next stop() from outside joins.
    if (tOnServerThread)
        return;
    // run() joins the transfers before it returns, so after this join no thread uses the
    // descriptors closed below.
    m_thread.join();
    m_listen.reset();
    m_wake.reset();
    m_port = 0;
}

// Waits without a time limit for a request or the wake-up. The wake-up is looked at first, so no
// new transfer starts once stop() has been called and seen.
void TftpServer::Engine::run()
{
    tOnServerThread = true;
    for (;;) {
        pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            emit q->exception(QStringLiteral("TFTP server: poll failed: %1").arg(systemText(errno)));
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents)
            serveRequests();
        // Runs only after a datagram has woken the loop. An ended transfer may thus stay in the
        // list for a while, which is why runTransfer() closes its descriptors itself.
        reap(false);
    }
    // The transfer threads see the same wake-up and end their transfers.
    reap(true);
}

void TftpServer::Engine::reap(bool all)
{
    std::erase_if(m_transfers, [all](const std::unique_ptr<Transfer>& t) {
        if (!all && !t->ended.load())
            return false;
        // The join has to come before the element is erased: destroying a std::thread that is
        // still joinable terminates the program. For an ended transfer it returns almost at once.
        t->thread.join();
        return true;
    });
}

// Emits activity() at most once per interval, whichever thread gets here. With 250 ms, packets at
// 0, 100 and 260 ms give signals at 0 and 260.
void TftpServer::Engine::noteActivity()
{
    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    qint64 last = m_lastActivityNs.load();
    // Tests for the minimum first because subtracting it from `now` would overflow.
    if (last != std::numeric_limits<qint64>::min() &&
        now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kActivityInterval).count())
        return;
    // When several threads arrive together, one exchange succeeds and emits; the others find the
    // value changed and leave it at that.
    if (m_lastActivityNs.compare_exchange_strong(last, now))
        emit q->activity();
}

void TftpServer::Engine::sendTo(int fd, const SockAddr& to, const QByteArray& packet)
{
    ::sendto(fd, packet.constData(), packet.size(), 0, to.sa(), to.len);
}

// Answers from the listening socket, as no transfer socket is in use yet, and reports the request
// as a failed transfer of 0 bytes, so a receiver hears of it in the same way as of a broken
// transfer.
void TftpServer::Engine::refuse(const SockAddr& to, quint16 code, const QByteArray& text, const QString& name)
{
    sendTo(m_listen.get(), to, TftpPacket::error(code, text));
    emit q->transferComplete(name, false, 0, QString::fromLatin1(text));
}

// Takes up to kPacketsPerRound datagrams and returns earlier when the queue is empty. What is left
// makes the next poll() return at once, so nothing is lost by stopping, and a steady stream of
// requests cannot hold off the wake-up check.
void TftpServer::Engine::serveRequests()
{
    for (int i = 0; i < kPacketsPerRound; ++i) {
        SockAddr from;
        iovec iov{m_rx.data(), static_cast<size_t>(m_rx.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        // Filled anew for each datagram, because recvmsg() overwrites the name and control lengths
        // with what it received.
        msghdr msg{};
        msg.msg_name = &from.ss;
        msg.msg_namelen = sizeof from.ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_listen.get(), &msg, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                emit q->exception(QStringLiteral("TFTP server: receive failed: %1").arg(systemText(errno)));
            return;
        }
        from.len = msg.msg_namelen;
        // Stays 0 when no packet information comes along, as on an IPv6 socket, where start() does
        // not ask for it.
        in_addr localV4{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                localV4 = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_spec_dst;

        QString why;
        // Only the first n bytes belong to this datagram; the rest of the buffer may hold an
        // earlier one.
        const TftpPacket p = TftpPacket::parse(QByteArrayView(m_rx.constData(), n), &why);
        serveRequest(from, localV4, p, why);
    }
}

// The order of the checks matters. The peer comes first, so that a foreign host neither counts as
// activity nor costs a file handle or a thread; then the kind of packet, a transfer already
// running, the limit, and last the file and the socket.
void TftpServer::Engine::serveRequest(const SockAddr& from, in_addr localV4, const TftpPacket& p, const QString& why)
{
    if (!peerAllowed(from, p.fileName)) {
        sendTo(m_listen.get(), from,
               TftpPacket::error(TftpPacket::AccessViolation, "Access violation: only the device being loaded is served"));
        return;
    }
    noteActivity();
    const QString peer = peerText(from);
    if (p.opcode == TftpPacket::WriteRequest) {
        emit q->writeRefused(peer, QString::fromUtf8(p.fileName));
        sendTo(m_listen.get(), from, TftpPacket::error(TftpPacket::AccessViolation, "Writing is not allowed"));
        return;
    }
    if (p.opcode != TftpPacket::ReadRequest) {
        // A packet that could not be parsed carries the parser's reason to the client; a
        // well-formed one of the wrong kind gets the general text.
        const QByteArray text = p.opcode == TftpPacket::Invalid ? "Malformed request: " + why.toLatin1()
                                                                : QByteArray("Only read requests are served");
        sendTo(m_listen.get(), from, TftpPacket::error(TftpPacket::IllegalOperation, text));
        return;
    }
    const QString requested = QString::fromUtf8(p.fileName);
    emit q->readRequest(peer, requested, QString::fromLatin1(p.mode));

    // A client that repeats its request before our first answer reached it already has its
    // transfer; that transfer's own repetition answers it.
    int active = 0;
    // Silent on purpose: a second transfer to the same port would mix its blocks with those of the
    // first.
    if (servingAlready(from, &active))
        return;
    if (active >= kMaxTransfers) {
        refuse(from, TftpPacket::NotDefined, "Too many transfers at once, try again later", requested);
        return;
    }

    auto t = std::make_unique<Transfer>();
    t->peer = from;
    t->peerText = peer;
    quint16 code = 0;
    QByteArray text;
    if (!openFile(p.fileName, *t, &code, &text)) {
        refuse(from, code, text, t->name.isEmpty() ? requested : t->name);
        return;
    }

    // Port 0 gives the transfer a fresh port, the server's transfer identifier for this client. On
    // a wildcard IPv4 bind the address the request was sent to is used, since a client may drop
    // answers from another one.
    SockAddr local = toSockAddr(m_options.address, 0);
    if (local.family() == AF_INET && localV4.s_addr != 0)
        reinterpret_cast<sockaddr_in*>(&local.ss)->sin_addr = localV4;
    t->sock.reset(::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!t->sock || ::bind(t->sock.get(), local.sa(), local.len) != 0) {
        const QString err = systemText(errno);
        emit q->exception(QStringLiteral("TFTP server: no socket for a transfer: %1").arg(err));
        refuse(from, TftpPacket::NotDefined, "Server out of sockets", t->name);
        return;
    }
    // Needs the open file, because tsize is answered with t.size.
    takeOptions(p, *t);

    // The reference stays valid when the vector grows, because the vector holds pointers and the
    // Transfer itself does not move. It lives until reap() has joined the thread.
    Transfer& tr = *t;
    m_transfers.push_back(std::move(t));
    tr.thread = std::thread([this, &tr] { runTransfer(tr); });
}

// Adds to `active`, which the caller sets to 0. Ended transfers that wait for reap() do not count,
// so a client may ask again from the same port as soon as its transfer has ended.
bool TftpServer::Engine::servingAlready(const SockAddr& from, int* active) const
{
    bool known = false;
    for (const auto& t : m_transfers) {
        if (t->ended.load())
            continue;
        ++*active;
        known = known || samePeer(t->peer, from);
    }
    return known;
}

void TftpServer::Engine::takeOptions(const TftpPacket& p, Transfer& t) const
{
    // Those we know and accept are confirmed in an OACK, the rest ignored.
    t.timeoutMs = m_options.timeoutMs;
    TftpPacket::Options accepted;
    bool found = false;
    const QByteArray blk = p.option("blksize", &found);
    bool ok = false;
    if (found) {
        const long long v = blk.toLongLong(&ok);
        if (ok && v >= TftpPacket::kMinBlockSize) {
            // A size above the limit is lowered and confirmed at the lower value: 100000 becomes
            // 65464. One below 8 or not a number is left unconfirmed, and the default of 512 stays
            // in force.
            t.blockSize = static_cast<int>(std::min<long long>(v, TftpPacket::kMaxBlockSize));
            accepted.append({"blksize", QByteArray::number(t.blockSize)});
        }
    }
    const QByteArray timeout = p.option("timeout", &found);
    if (found) {
        const int v = timeout.toInt(&ok);
        // The option is in whole seconds, 1 to 255, and replaces the configured time-out for this
        // transfer: 5 gives 5000 ms.
        if (ok && v >= 1 && v <= 255) {
            t.timeoutMs = v * 1000;
            accepted.append({"timeout", QByteArray::number(v)});
        }
    }
    // The value sent is not looked at; a read request only asks for the size.
    p.option("tsize", &found);
    if (found)
        accepted.append({"tsize", QByteArray::number(t.size)});
    // A filled packet tells runTransfer() to open with the OACK. It counts as block 0, so the
    // client's ACK 0 brings out block 1. Without accepted options the packet stays empty and block
    // 1 goes out directly.
    if (!accepted.isEmpty()) {
        t.block = 0;
        t.packet = TftpPacket::optionAck(accepted);
    }
}

// The life of one transfer on its own thread: send the first packet, then wait for an
// acknowledgement, the wake-up or the deadline until finish() has set t.done. Only this thread
// touches the transfer's state meanwhile, apart from `ended` and the unchanging peer, which the
// listening thread reads.
void TftpServer::Engine::runTransfer(Transfer& t)
{
    tOnServerThread = true;
    t.rx.resize(2048);  // acknowledgements and errors; anything longer is cut, which is harmless
    if (t.packet.isEmpty()) {
        sendBlock(t, 1);
    } else {
        t.retriesLeft = m_options.retries;
        send(t);
    }
    while (!t.done) {
        // Rounded up, because with 0.4 ms left rounding down would give poll() a time of 0 and the
        // loop would spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
        pollfd fds[2] = {{t.sock.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        // A deadline already past must become 0, as a negative time makes poll() wait for ever.
        // The upper bound keeps the value within int; waking early there does no harm, since the
        // time left is worked out again.
        const int n = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 300000)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            finish(t, false, QStringLiteral("Waiting for the client failed: %1").arg(systemText(errno)));
            break;
        }
        if (fds[1].revents) {
            sendTo(t.sock.get(), t.peer, TftpPacket::error(TftpPacket::NotDefined, "Server shutting down"));
            finish(t, false, QStringLiteral("The TFTP server was stopped."));
            break;
        }
        if (fds[0].revents)
            serveTransfer(t);
        // Checked after the packets have been read, so an acknowledgement that came in just in
        // time has already moved the deadline.
        if (!t.done && t.deadline <= Clock::now())
            expire(t);
    }
    // Closed here and not left to reap(), which may run much later.
    t.sock.reset();
    t.file.reset();
    // Nothing may touch `t` after this line: reap() may now join the thread and destroy the
    // transfer.
    t.ended = true;
}

// With no peer set and m_anyPeer false every host is refused. Only the host counts, not its port,
// since a client may use a new port for each request.
bool TftpServer::Engine::peerAllowed(const SockAddr& from, const QByteArray& requested)
{
    const QHostAddress host = hostOf(from);
    {
        // The block ends before the signal below is emitted, so the mutex is free when a receiver
        // calls back into the server.
        QMutexLocker lock(&m_folderMutex);
        if (m_anyPeer || (!m_peer.isNull() && host == m_peer))
            return true;
        // One report per host: a host that keeps asking must not flood the log.
        const QString key = host.toString();
        if (m_refusedReported.contains(key) || m_refusedReported.size() >= kMaxRefusedReports)
            return false;
        m_refusedReported.insert(key);
    }
    emit q->peerRefused(peerText(from), QString::fromUtf8(requested));
    return false;
}

// Checks in the order name, folder, list, file, and leaves the open descriptor in t.file. The
// client gets a short text without the server's path.
bool TftpServer::Engine::openFile(const QByteArray& requested, Transfer& t, quint16* code, QByteArray* text)
{
    const QByteArray name = servedName(requested);
    t.name = QString::fromUtf8(name);
    if (name.isEmpty()) {
        *code = TftpPacket::AccessViolation;
        *text = "Illegal file name";
        return false;
    }
    // Copied under the lock, so that opening the file, which may be slow, does not hold up
    // setFolder() or setPeer().
    QString folder;
    QStringList files;
    {
        QMutexLocker lock(&m_folderMutex);
        folder = m_folder;
        files = m_files;
    }
    if (folder.isEmpty()) {
        *code = TftpPacket::AccessViolation;
        *text = "No files are being served";
        return false;
    }
    // The comparison is exact, upper and lower case included.
    if (!files.isEmpty() && !files.contains(t.name)) {
        *code = TftpPacket::FileNotFound;
        *text = "File not found";
        return false;
    }
    // O_NOFOLLOW: a link in the folder could point anywhere. O_NONBLOCK: a FIFO must not stall the
    // server; it is refused below as not being a regular file.
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    t.file.reset(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!t.file) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            *code = TftpPacket::FileNotFound;
            *text = "File not found";
        } else if (err == ELOOP) {
            *code = TftpPacket::AccessViolation;
            *text = "Links are not served";
        } else if (err == EACCES || err == EPERM) {
            *code = TftpPacket::AccessViolation;
            *text = "Access denied";
        } else {
            *code = TftpPacket::NotDefined;
            *text = std::strerror(err);
        }
        return false;
    }
    struct stat st{};
    // Asks about the open descriptor and not the path, so the file checked is the file served even
    // if the name is replaced meanwhile.
    if (::fstat(t.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *code = TftpPacket::AccessViolation;
        *text = "Not a regular file";
        return false;
    }
    t.size = st.st_size;
    return true;
}

// Reads one block from the file, sends it and keeps it in t.packet for repetition. `block` counts
// from 1: block 3 at 512 bytes starts at offset 1024. A read error ends the transfer.
void TftpServer::Engine::sendBlock(Transfer& t, quint64 block)
{
    const qint64 offset = qint64(block - 1) * t.blockSize;
    t.packet.resize(4 + t.blockSize);
    qsizetype got = 0;
    // pread() may return less than asked for before the end of the file, so only 0 counts as the
    // end. A block sent short too early would tell the client that the file is complete.
    while (got < t.blockSize) {
        const ssize_t r = ::pread(t.file.get(), t.packet.data() + 4 + got, t.blockSize - got, offset + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            const QString err = systemText(errno);
            sendTo(t.sock.get(), t.peer, TftpPacket::error(TftpPacket::NotDefined, "Read error"));
            finish(t, false, QStringLiteral("Cannot read %1: %2").arg(t.name, err));
            return;
        }
        if (r == 0)
            break;
        got += r;
    }
    t.packet.resize(4 + got);
    t.packet[0] = 0;
    t.packet[1] = char(TftpPacket::Data);
    t.packet[2] = char((block >> 8) & 0xFF);
    // The low 16 bits only: block 65536 goes out as 0 and 65537 as 1.
    t.packet[3] = char(block & 0xFF);
    t.block = block;
    // A short block ends the transfer. A file of 1024 bytes at 512 needs three blocks, the third
    // one empty, because the second is still full.
    t.last = got < t.blockSize;
    // Every new block gets the full number of repetitions again.
    t.retriesLeft = m_options.retries;
    send(t);
}

void TftpServer::Engine::send(Transfer& t)
{
    // A full send buffer loses the packet like the network would; the time-out sends it again.
    sendTo(t.sock.get(), t.peer, t.packet);
    // Only a send moves the deadline, so stray or repeated packets cannot keep a stalled transfer
    // alive.
    t.deadline = Clock::now() + std::chrono::milliseconds(t.timeoutMs);
}

// Reads everything waiting on the transfer's socket. One call may handle several acknowledgements,
// each of which sends the next block, until the socket is empty or the transfer is done.
void TftpServer::Engine::serveTransfer(Transfer& t)
{
    while (!t.done) {
        SockAddr from;
        // Reset in each round, as recvfrom() replaces it with the sender's length.
        from.len = sizeof from.ss;
        const ssize_t n = ::recvfrom(t.sock.get(), t.rx.data(), t.rx.size(), 0, from.sa(), &from.len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                emit q->exception(QStringLiteral("TFTP server: receive failed: %1").arg(systemText(errno)));
            return;
        }
        if (!samePeer(from, t.peer)) {
            // Someone else's packet: tell them, and go on with our own peer (RFC 1350 section 4).
            sendTo(t.sock.get(), from, TftpPacket::error(TftpPacket::UnknownTransferId, "Unknown transfer ID"));
            continue;
        }
        noteActivity();
        const TftpPacket p = TftpPacket::parse(QByteArrayView(t.rx.constData(), n));
        // Compared on 16 bits, as the client only knows those: with block 65537 in flight, ACK 1
        // is the right one.
        if (p.opcode == TftpPacket::Ack) {
            // Only the acknowledgement of the block in flight moves on; a repeated or old one is
            // dropped, so a duplicate never makes the whole rest of the file go out twice.
            if (p.block != quint16(t.block))
                continue;
            // False while the OACK is out, so ACK 0 leads to block 1.
            if (t.last)
                finish(t, true, {});
            else
                sendBlock(t, t.block + 1);
        } else if (p.opcode == TftpPacket::Error) {
            finish(t, false, QStringLiteral("The client ended the transfer (error %1: %2)")
                                  .arg(p.errorCode)
                                  .arg(QString::fromLatin1(p.errorMessage)));
        } else {
            // A packet that cannot be parsed has opcode Invalid and ends up here too.
            sendTo(t.sock.get(), t.peer,
                   TftpPacket::error(TftpPacket::IllegalOperation, "Only acknowledgements are expected"));
            finish(t, false, QStringLiteral("The client sent something other than an acknowledgement."));
        }
    }
}

// Repeats the last packet until the repetitions are used up. With 3 retries and 1000 ms it goes
// out four times, and the transfer fails about 4 s after the first sending.
void TftpServer::Engine::expire(Transfer& t)
{
    if (t.retriesLeft <= 0) {
        sendTo(t.sock.get(), t.peer, TftpPacket::error(TftpPacket::NotDefined, "Timed out"));
        finish(t, false, QStringLiteral("No acknowledgement from %1 after %2 repetitions.")
                             .arg(t.peerText)
                             .arg(m_options.retries));
        return;
    }
    --t.retriesLeft;
    send(t);
}

// The single exit of a transfer. The guard makes transferComplete() go out once, however many
// paths lead here.
void TftpServer::Engine::finish(Transfer& t, bool ok, const QString& error)
{
    if (t.done)
        return;
    t.done = true;
    qint64 bytes = t.size;
    // On failure only acknowledged blocks count, not the one in flight: with block 5 out at 512
    // bytes, 2048 are reported. At block 0 or 1 nothing has been acknowledged yet.
    if (!ok)
        bytes = t.block <= 1 ? 0 : std::min<qint64>(t.size, qint64(t.block - 1) * t.blockSize);
    emit q->transferComplete(t.name, ok, bytes, error);
}

// ---------------------------------------------------------------------------------------------

TftpServer::TftpServer(QObject* parent) : QObject(parent), m_engine(std::make_unique<Engine>(this)) {}

// The threads emit through this object and use the engine, so they must be joined before either
// goes. Destroy the server from outside its own threads, where stop() does join.
TftpServer::~TftpServer() { stop(); }

bool TftpServer::start(const Options& options, QString* error) { return m_engine->start(options, error); }

void TftpServer::stop() { m_engine->stop(); }

bool TftpServer::isRunning() const { return m_engine->running(); }

quint16 TftpServer::port() const { return m_engine->port(); }

QHostAddress TftpServer::address() const { return m_engine->address(); }

void TftpServer::setPeer(const QHostAddress& peer, bool anyPeer) { m_engine->setPeer(peer, anyPeer); }

// Keeps a running server when address and port fit, with port 0 fitting whatever port it holds, so
// that transfers under way are not cut off. Only the peer settings are then taken over; retries
// and time-out stay as they were at the start.
bool TftpServer::serve(const Options& options, QString* error)
{
    if (isRunning() && options.address == address() && (options.port == 0 || options.port == port())) {
        setPeer(options.peer, options.anyPeer);
        return true;
    }
    // Does nothing when the server is not running; otherwise the old port is released before it
    // may be bound again.
    stop();
    return start(options, error);
}

// An adapter given by the caller always wins. Otherwise the address is taken from the route to an
// IPv4 device, and whatever fails on the way falls back to all IPv4 addresses.
QHostAddress TftpServer::listenAddressToward(const QHostAddress& device, const QHostAddress& adapter)
{
    if (!adapter.isNull())
        return adapter;
    if (device.isNull() || device.protocol() != QAbstractSocket::IPv4Protocol)
        return QHostAddress(QHostAddress::AnyIPv4);
    // Connecting a UDP socket sends nothing: it only asks the routes which address traffic to the
    // device would leave from.
    const SockAddr to = toSockAddr(device, 9);
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SockAddr local;
    local.len = sizeof local.ss;
    if (!probe || ::connect(probe.get(), to.sa(), to.len) != 0 || ::getsockname(probe.get(), local.sa(), &local.len) != 0)
        return QHostAddress(QHostAddress::AnyIPv4);
    const QHostAddress h = hostOf(local);
    // A result that names no real local address is treated like a failed lookup.
    return h.isNull() || h == QHostAddress(QHostAddress::AnyIPv4) ? QHostAddress(QHostAddress::AnyIPv4) : h;
}

void TftpServer::setFolder(const QString& dir, const QStringList& files) { m_engine->setFolder(dir, files); }

QByteArray TftpServer::servedName(QByteArrayView requested)
{
    // Devices name their files with either separator, and no request may reach outside the folder.
    const qsizetype cut = qMax(requested.lastIndexOf('/'), requested.lastIndexOf('\\'));
    // lastIndexOf() gives -1 when there is no separator, so the whole name is kept.
    // "a/../b\app.bin" becomes "app.bin"; "dir/" leaves nothing and is refused.
    const QByteArrayView name = requested.sliced(cut + 1);
    if (name.isEmpty() || name == "." || name == "..")
        return {};
    return name.toByteArray();
}

// Builds the text only; start() decides when it applies, on EACCES for a port below 1024.
QString TftpServer::privilegeHint(quint16 port)
{
    return QStringLiteral("The TFTP server may not use port %1: ports below 1024 need the privilege "
                          "CAP_NET_BIND_SERVICE. Run the program as root, give it the privilege with "
                          "\"setcap cap_net_bind_service+ep\" on the program file, or choose a port of 1024 "
                          "or above with the setting \"TftpPort\" of section \"NIMBO_CI_SET\".")
        .arg(port);
}
