/*
 * Plays the receiving end of a UDP image loader, with faults that settings switch on.
 * onReadyRead() logs a datagram unless the device is silent, then holds it during a stall or
 * passes it to handle(), which takes announcements itself and counts data datagrams against the
 * fault settings before handleData() stores them. The state runs from Idle through Receiving to
 * Programming and back, and the flash changes only when the programming timer fires. One timer
 * serves the timed faults, so starting it again replaces the earlier end time.
 */
#include "NimboUdpModel.h"

#include "DevSim.h"

#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

QVT_DEVSIM_MODEL("nimbo", "older network device: binary image over UDP port 4000 (udpPort, udpAddress)",
                 [](DevSim* s) -> DeviceModel* { return new NimboUdpModel(s); });

namespace {
// Most significant byte first: 00 02 00 00 gives 0x00020000. The caller must know that the data
// reaches to at + bytes.
quint32 big(const QByteArray& d, int at, int bytes)
{
    quint32 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(d[at + i]);
    return v;
}
// `to` is exclusive, and the sum wraps at 65536: a total of 0x10005 comes back as 0x0005.
quint16 sum16(const QByteArray& d, int from, int to)
{
    quint32 s = 0;
    for (int i = from; i < to; ++i)
        s += quint8(d[i]);
    return quint16(s);
}
} // namespace

NimboUdpModel::NimboUdpModel(DevSim* sim) : DeviceModel(sim), m_programTimer(new QTimer(this)), m_faultTimer(new QTimer(this))
{
    m_programTimer->setSingleShot(true);
    connect(m_programTimer, &QTimer::timeout, this, &NimboUdpModel::finishProgramming);
    // The end of a stall, silence or noise, or the port open again.
    m_faultTimer->setSingleShot(true);
    connect(m_faultTimer, &QTimer::timeout, this, [this] {
        m_silent = m_garbage = false;
        if (!m_socket)
            openSocket();
        if (m_stalled) {
            m_stalled = false;
            takeHeld();
        }
    });
}

std::pair<int, int> NimboUdpModel::faultAt(const char* key) const
{
    // "5:200" gives {5, 200} and "5" gives {5, -1}. Empty text gives {0, -1}, which matches no
    // datagram because counting starts at 1.
    const QStringList parts = config(QString::fromLatin1(key)).split(QLatin1Char(':'));
    const int n = parts.value(0).toInt();
    bool ok = false;
    const int ms = parts.size() > 1 ? parts[1].toInt(&ok) : -1;
    return {n, ok ? ms : -1};
}

void NimboUdpModel::takeHeld()
{
    // A replayed datagram is counted a second time in handle(): with stallAt=3:100 it is number 3
    // when held and number 4 when taken, so it does not stall again.
    while (!m_held.isEmpty() && !m_stalled) {
        const Held h = m_held.takeFirst();
        handle(h.d, h.from, h.port);
    }
}

NimboUdpModel::~NimboUdpModel() = default;

quint16 NimboUdpModel::udpPort() const { return m_socket ? m_socket->localPort() : m_boundPort; }

void NimboUdpModel::start(const QString& /*reason*/)
{
    // The data and acknowledgement counts are kept across a restart, so dropData=2 hits once in
    // the life of the model and not once per transfer.
    m_state = Idle;
    m_startsSeen = 0;
    m_programTimer->stop();
    m_faultTimer->stop();
    m_stalled = m_silent = m_garbage = false;
    m_held.clear();
    if (!m_socket)
        openSocket();
}

bool NimboUdpModel::openSocket()
{
    m_socket = new QUdpSocket(this);
    const QHostAddress address(config(QStringLiteral("udpAddress"), QStringLiteral("127.0.0.1")));
    // A port that closed (goneFrom) opens again at the same number.
    const quint16 port = m_boundPort ? m_boundPort : quint16(config(QStringLiteral("udpPort"), QStringLiteral("4000")).toUInt());
    if (!m_socket->bind(address, port)) {
        m_error = QStringLiteral("nimbo: cannot bind %1:%2: %3").arg(address.toString()).arg(port).arg(m_socket->errorString());
        std::fprintf(stderr, "%s\n", qPrintable(m_error));
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &NimboUdpModel::onReadyRead);
    // With udpPort 0 the system picks the port; keeping it here lets a reopened socket ask for the
    // same one.
    m_boundPort = m_socket->localPort();
    std::fprintf(stderr, "qvt-devsim: nimbo loader on UDP %s:%u\n", qPrintable(address.toString()), unsigned(m_socket->localPort()));
    return true;
}

void NimboUdpModel::restart() { start(QStringLiteral("restart")); }

void NimboUdpModel::onReadyRead()
{
    // m_socket is tested on each round because goneFrom clears it inside handle().
    while (m_socket && m_socket->hasPendingDatagrams()) {
        QByteArray d(2048, Qt::Uninitialized);
        QHostAddress from;
        quint16 port = 0;
        const qint64 n = m_socket->readDatagram(d.data(), d.size(), &from, &port);
        if (n < 0)
            break;
        d.truncate(n);
        // Dropped before the log, so datagrams() does not show what came during silence. A held
        // datagram is logged once, on arrival.
        if (m_silent)
            continue;
        m_datagrams << d;
        if (m_stalled)
            m_held << Held{d, from, port};
        else
            handle(d, from, port);
    }
}

void NimboUdpModel::handle(const QByteArray& d, const QHostAddress& from, quint16 port)
{
    const bool announcement = d.size() == 13 && quint8(d[0]) == 0x04;
    if (announcement) {
        if (m_state == Programming)
            return;
        // Until the first block is stored a repeated announcement is taken again, as its "." may
        // have been lost. Later it would reset m_image and the blocks already in it.
        if (m_state == Receiving && m_expected != 0)
            return;
        // With ignoreStarts=2 the third announcement is the first to be checked.
        if (++m_startsSeen <= setting("ignoreStarts"))
            return;
        if (big(d, 7, 4) != 0x00020000 || big(d, 11, 2) != sum16(d, 0, 11))
            return;
        m_host = from;
        m_hostPort = port;
        m_size = big(d, 1, 4);
        m_sum = quint16(big(d, 5, 2));
        m_image = QByteArray(int(m_size), char(0xFF));
        m_expected = 0;
        // No offset equals -1, so the first block at offset 0 is not mistaken for a repeat.
        m_lastOffset = -1;
        m_lastLength = 0;
        m_state = Receiving;
        reply(".");
        return;
    }
    // Programming is let through so that a last block whose "." was lost is still answered by
    // handleData().
    if (m_state == Idle || d.size() < 4 || from != m_host || port != m_hostPort)
        return;
    ++m_dataCount;
    const auto stall = faultAt("stallAt");
    if (m_dataCount == stall.first && stall.second > 0) {
        m_stalled = true;
        m_held << Held{d, from, port};
        m_faultTimer->start(stall.second);
        return;
    }
    const auto lasting = [this](int ms) {
        if (ms >= 0)
            m_faultTimer->start(ms);
    };
    const auto silent = faultAt("silentFrom");
    if (m_dataCount == silent.first) {
        m_silent = true;
        lasting(silent.second);
        return;
    }
    const auto garbage = faultAt("garbageFrom");
    if (m_dataCount == garbage.first) {
        m_garbage = true;
        lasting(garbage.second);
    }
    const auto gone = faultAt("goneFrom");
    if (m_dataCount == gone.first) {
        // Closed later: this is called from the socket's own read handler.
        m_socket->deleteLater();
        m_socket = nullptr;
        lasting(gone.second);
        return;
    }
    // The block does not reach handleData(), so m_expected stays put and the host must send it
    // again, under a new count.
    if (m_dataCount == setting("dropData"))
        return;
    if (m_dataCount == setting("strangerDot")) {
        if (!m_stranger) {
            m_stranger = new QUdpSocket(this);
            QHostAddress other(config(QStringLiteral("strangerAddress"), QStringLiteral("127.0.0.2")));
            m_stranger->bind(other, 0);
        }
        m_stranger->writeDatagram(".", 1, m_host, m_hostPort);
        return;
    }
    handleData(d);
}

void NimboUdpModel::handleData(const QByteArray& d)
{
    const quint32 offset = big(d, 0, 4);
    const int length = int(d.size() - 4);
    // A repeat of the block last stored (its dot got lost): answered again, not written again.
    if (qint64(offset) == m_lastOffset && length == m_lastLength) {
        ++m_repeats;
        acknowledge();
        return;
    }
    // m_expected is at most m_size, so the subtraction cannot wrap, and length is known to be
    // positive before the cast.
    if (m_state != Receiving || offset != m_expected || length <= 0 || quint32(length) > m_size - m_expected || length > 1024)
        return;
    // Only the final block may be shorter: 2500 bytes come as 1024, 1024 and 452, and 452 bytes at
    // offset 0 are refused.
    if (length != 1024 && m_expected + quint32(length) != m_size)
        return;
    m_image.replace(int(offset), length, d.mid(4));
    ++m_blockWrites;
    m_expected += quint32(length);
    m_lastOffset = offset;
    m_lastLength = length;
    // The last block gets its "." first, then "O" or "E".
    acknowledge();
    if (m_expected < m_size)
        return;
    // The whole image: check it, then program.
    const bool good = sum16(m_image, 0, m_image.size()) == m_sum && !setting("forceE");
    if (!good) {
        reply("E");
        m_state = Idle;
        return;
    }
    if (!setting("noO"))
        reply("O");
    m_state = Programming;
    // Rounded up to started KiB: 2500 bytes count as 3, which at 22 ms each makes 66 ms.
    const int kib = int((m_size + 1023) / 1024);
    m_programTimer->start(kib * config(QStringLiteral("programMsPerKiB"), QStringLiteral("22")).toInt());
}

void NimboUdpModel::acknowledge()
{
    // Repeats count too: with dropAck=2 the second answer is lost, and the answer to the repeated
    // block is number 3 and goes out.
    ++m_ackCount;
    if (m_ackCount == setting("dropAck"))
        return;
    if (m_ackCount == setting("doubleDot")) {
        reply("..");
        return;
    }
    reply(".");
    if (m_ackCount == setting("duplicateDot"))
        reply(".");
}

void NimboUdpModel::reply(const QByteArray& text)
{
    if (!m_socket || m_silent)
        return;
    QByteArray out = text;
    // Noise, but none of the loader's own answers: a lone "F" is a valid answer to the protocol.
    if (m_garbage)
        for (char& c : out) {
            // Each noise byte follows from the one before, so runs are repeatable. From 0xA7 the
            // first is 0xC8 (167 * 73 + 41 = 12232, low byte 200).
            do
                m_noise = quint8(m_noise * 73 + 41);
            while (QByteArrayView(".OEF").contains(char(m_noise)));
            c = char(m_noise);
        }
    m_socket->writeDatagram(out, m_host, m_hostPort);
}

void NimboUdpModel::finishProgramming()
{
    // A restart stops the timer before it gets here, which leaves the old flash contents in place.
    sim()->flash() = m_image;
    m_programmed = true;
    m_state = Idle;
    m_lastOffset = -1;
    if (!setting("noF"))
        reply("F");
}
