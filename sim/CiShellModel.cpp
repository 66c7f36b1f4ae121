/*
 * Plays the device's command shell on a TCP port and the TFTP client that its commands start, with
 * faults that settings switch on. Shell bytes go from onShellData() to command(), which counts the
 * lines, and on to perform(), which answers through reply() or queues fetches. fetchNext() runs
 * one fetch at a time; each ends in fetchDone(), which moves on to the next one or to a pending
 * reboot. A reboot closes the server, tells the owner through onReboot and listens again later.
 * The model at the end ties this to the simulator's settings, serial line and flash.
 */
#include "CiShellModel.h"

#include "DevSim.h"
#include "tftp/TftpPacket.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

QVT_DEVSIM_MODEL("ci-shell", "network device with the common interface: shell on TCP (listen), files by TFTP (tftpPort)",
                 [](DevSim* s) -> DeviceModel* { return new CiShellModel(s); });

namespace {

// A size of 0 sends no option, and the transfer then keeps TFTP's usual 512-byte blocks.
QByteArray readRequest(const QString& name, int blksize)
{
    TftpPacket::Options options;
    if (blksize > 0)
        options.append({QByteArrayLiteral("blksize"), QByteArray::number(blksize)});
    return TftpPacket::readRequest(name.toLatin1(), "octet", options);
}

} // namespace

CiShellDevice::CiShellDevice(const CiShellOptions& options, QObject* parent)
    : QObject(parent), m_options(options), m_server(new QTcpServer(this)), m_splitTimer(new QTimer(this)),
      m_tftpTimer(new QTimer(this)), m_rebootTimer(new QTimer(this))
{
    m_splitTimer->setSingleShot(true);
    m_tftpTimer->setSingleShot(true);
    m_rebootTimer->setSingleShot(true);
    connect(m_server, &QTcpServer::newConnection, this, &CiShellDevice::onNewConnection);
    connect(m_splitTimer, &QTimer::timeout, this, [this] {
        // The hold is lifted and m_pending emptied before reply() runs, because the rest may reach
        // another cut and be held again.
        m_holding = false;
        const QByteArray rest = m_pending;
        m_pending.clear();
        if (!rest.isEmpty())
            reply(rest);
    });
    connect(m_tftpTimer, &QTimer::timeout, this, &CiShellDevice::onTftpTimeout);
    connect(m_rebootTimer, &QTimer::timeout, this, [this] {
        m_rebooting = false;
        // m_port and not the configured port: when that was 0 the system chose one, and the host
        // must find the shell there again.
        if (!m_server->isListening())
            m_server->listen(m_options.listenAddress, m_port);
        if (onReboot)
            onReboot(false);
    });
}

CiShellDevice::~CiShellDevice() = default;

bool CiShellDevice::start(QString* error)
{
    if (!m_server->listen(m_options.listenAddress, m_options.listenPort)) {
        if (error)
            *error = QStringLiteral("ci-shell: cannot listen on %1:%2: %3")
                         .arg(m_options.listenAddress.toString())
                         .arg(m_options.listenPort)
                         .arg(m_server->errorString());
        return false;
    }
    m_port = m_server->serverPort();
    return true;
}

quint16 CiShellDevice::shellPort() const { return m_port; }

QByteArray CiShellDevice::banner() const
{
    return m_options.mode == CiShellOptions::Mode::Boot ? QByteArray("Welcome to the micro shell\r\n") : QByteArray("Welcome to Nexil\r\n");
}

QByteArray CiShellDevice::promptText() const
{
    return m_options.mode == CiShellOptions::Mode::Boot ? QByteArray("micro shell> ") : QByteArray("Nexil> ");
}

void CiShellDevice::onNewConnection()
{
    while (QTcpSocket* s = m_server->nextPendingConnection()) {
        // A surplus connection never has its signals connected, so its end doesn't reach
        // onShellGone() and disturb the running session.
        if (m_shell || m_rebooting) {
            // One shell session at a time.
            s->abort();
            s->deleteLater();
            continue;
        }
        ++m_connections;
        m_shell = s;
        m_lineBuffer.clear();
        m_pending.clear();
        m_holding = false;
        m_silent = false;
        // Command numbers in the fault settings count from 1 within each connection. m_sentTotal
        // is not reset here, so the split positions go on counting bytes across connections.
        m_commandCount = 0;
        connect(s, &QTcpSocket::readyRead, this, &CiShellDevice::onShellData);
        connect(s, &QTcpSocket::disconnected, this, &CiShellDevice::onShellGone);
        reply(banner());
        // A shell that hangs after its banner: no prompt, and nothing is answered.
        if (m_options.noPrompt)
            m_silent = true;
        else
            prompt();
    }
}

void CiShellDevice::onShellGone()
{
    // May run twice for one session, by the `disconnected` signal and by perform(). The socket is
    // released with deleteLater() since this can be called from its own signal.
    if (m_shell) {
        m_shell->deleteLater();
        m_shell = nullptr;
    }
    m_splitTimer->stop();
    m_pending.clear();
    m_holding = false;
}

void CiShellDevice::prompt() { reply(promptText()); }

// Every reply goes through here: the split faults cut the stream at the given byte counts, the rest
// following later, so the host reads the pieces separately.
void CiShellDevice::reply(const QByteArray& text)
{
    if (!m_shell || m_silent)
        return;
    // Text that follows a cut waits behind the held part, so the order of the stream is kept.
    if (m_holding) {
        m_pending += text;
        return;
    }
    // From this command on, each reply is replaced by as many pseudo-random bytes. The shifts are
    // an xorshift step, for which a state of 0 would stay 0, so m_noise has to start from another
    // value.
    if (m_options.noiseFrom > 0 && m_commandCount >= m_options.noiseFrom) {
        QByteArray noise(text.size(), Qt::Uninitialized);
        for (char& c : noise) {
            m_noise ^= m_noise << 13;
            m_noise ^= m_noise >> 17;
            m_noise ^= m_noise << 5;
            c = char(m_noise & 0xFF);
        }
        m_shell->write(noise);
        m_shell->flush();
        m_sentTotal += noise.size();
        return;
    }
    for (int cut : m_options.splitAt) {
        // Only a cut strictly inside this text splits it. With 5 given and nothing sent yet, the
        // banner "Welcome to Nexil" goes out as "Welco", and the rest, with the prompt behind it,
        // follows after 50 ms. The first cut in range wins, so the list should ascend: for this
        // banner "9,5" would cut at 9 and then pass over 5.
        if (cut > m_sentTotal && cut < m_sentTotal + text.size()) {
            const int first = int(cut - m_sentTotal);
            m_shell->write(text.left(first));
            m_shell->flush();
            m_sentTotal += first;
            m_pending = text.mid(first);
            m_holding = true;
            m_splitTimer->start(50);
            return;
        }
    }
    m_shell->write(text);
    m_shell->flush();
    m_sentTotal += text.size();
}

void CiShellDevice::onShellData()
{
    if (!m_shell)
        return;
    m_lineBuffer += m_shell->readAll();
    for (;;) {
        // A line ends at the first CR or LF, whichever comes earlier; what has no ending yet stays
        // in m_lineBuffer for the next read.
        const int lf = m_lineBuffer.indexOf('\n');
        const int cr = m_lineBuffer.indexOf('\r');
        int end = lf;
        if (end < 0 || (cr >= 0 && cr < end))
            end = cr;
        if (end < 0)
            return;
        QByteArray line = m_lineBuffer.left(end);
        int skip = end + 1;
        // CR and LF together are one ending; otherwise "load ...\r\n" would leave an empty line
        // behind, which draws a prompt of its own.
        if (m_lineBuffer[end] == '\r' && skip < m_lineBuffer.size() && m_lineBuffer[skip] == '\n')
            ++skip;
        m_lineBuffer.remove(0, skip);
        command(line);
        if (!m_shell)
            return;
    }
}

void CiShellDevice::closeShell()
{
    if (!m_shell)
        return;
    m_shell->flush();
    m_shell->disconnectFromHost();
}

void CiShellDevice::command(const QByteArray& raw)
{
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) {
        prompt();
        return;
    }
    m_commands << QString::fromLatin1(line);
    std::fprintf(stderr, "ci-shell: command \"%s\"\n", line.constData());
    if (m_silent)
        return;
    const int k = ++m_commandCount;
    // Other commands don't wait for a stalled one: a line that arrives meanwhile is performed
    // first.
    if (k == m_options.stallOn && m_options.stallMs > 0) {
        // The device stalls: the command is taken in late, and only if its shell is still there.
        const QPointer<QTcpSocket> shell = m_shell;
        QTimer::singleShot(m_options.stallMs, this, [this, shell, line, k] {
            if (!shell || shell != m_shell)
                return;
            perform(line, k);
        });
        return;
    }
    perform(line, k);
}

void CiShellDevice::perform(const QByteArray& line, int k)
{
    // The faults come before the command itself, so command number k isn't carried out: with
    // errorOn 2 the first command works and the second only gets the error. k starts at 1, so a
    // setting of 0 matches nothing.
    if (k == m_options.silentAfter) {
        m_silent = true;
        return;
    }
    if (k == m_options.closeAfter) {
        m_shell->abort();
        onShellGone();
        return;
    }
    if (k == m_options.errorOn) {
        reply("Error: flash write failed\r\n");
        prompt();
        return;
    }
    const QList<QByteArray> words = line.split(' ');
    const QByteArray verb = words.value(0);
    const bool boot = m_options.mode == CiShellOptions::Mode::Boot;
    const QString hostile = k == m_options.hostileOn ? m_options.hostileName : QString();

    if (!boot && verb == "load" && words.size() == 3) {
        const QHostAddress server(QString::fromLatin1(words[1]));
        if (server.isNull()) {
            reply("load: error: bad address\r\n");
            prompt();
            return;
        }
        const QString name = hostile.isEmpty() ? QString::fromLatin1(words[2]) : hostile;
        // No answer yet: the third value makes fetchDone() report the result and prompt when the
        // transfer is over.
        m_queue << Fetch{name, server, true};
        fetchNext();
        return;
    }
    if (!boot && verb == "exit" && words.size() == 1) {
        reply("Bye\r\n");
        closeShell();
        reboot();
        return;
    }
    if (boot && verb == "blsc-add" && words.size() >= 3) {
        // The name stands in double quotes and may not hold any.
        const QByteArray rest = line.mid(line.indexOf(words[1]) + words[1].size()).trimmed();
        // `rest` comes from the raw line and not from `words`, so a quoted name with spaces, such
        // as "a b.bin", stays whole. Fewer than three characters can't hold two quotes and a name.
        if (rest.size() < 3 || !rest.startsWith('"') || !rest.endsWith('"') || rest.count('"') != 2) {
            reply("blsc-add: Error: name must be quoted\r\n");
            prompt();
            return;
        }
        const QString name = QString::fromLatin1(rest.mid(1, rest.size() - 2));
        m_script << (hostile.isEmpty() ? name : hostile);
        // The reply names what the host typed, even if another name went into the script.
        reply(rest.mid(1, rest.size() - 2) + " added to script\r\n");
        prompt();
        return;
    }
    if (boot && verb == "blsc-exec" && words.size() == 2) {
        const QHostAddress server(QString::fromLatin1(words[1]));
        if (server.isNull()) {
            reply("blsc-exec: Error: bad address\r\n");
            prompt();
            return;
        }
        reply("Executing script\r\n");
        // The shell is closed first, so these fetches have no one to report to and are queued with
        // `false`.
        closeShell();
        for (const QString& name : std::as_const(m_script))
            m_queue << Fetch{name, server, false};
        m_script.clear();
        // Set before fetchNext(), which reboots at once if the script was empty. A failed fetch
        // stops neither the rest of the script nor the reboot.
        m_rebootAfterFetches = true;
        fetchNext();
        return;
    }
    reply("Error: unknown command '" + line + "'\r\n");
    prompt();
}

void CiShellDevice::reboot()
{
    ++m_reboots;
    std::fprintf(stderr, "ci-shell: reboot\n");
    m_rebooting = true;
    m_server->close();
    if (m_shell)
        m_shell->disconnectFromHost();
    // The owner acts while this call runs, so the down time of rebootMs starts only when it has
    // finished, for example after the address was dropped.
    if (onReboot)
        onReboot(true);
    m_rebootTimer->start(m_options.rebootMs);
}

// --- TFTP client -----------------------------------------------------------------------------------

void CiShellDevice::fetchNext()
{
    if (m_fetching)
        return;
    if (m_queue.isEmpty()) {
        if (m_rebootAfterFetches) {
            m_rebootAfterFetches = false;
            reboot();
        }
        return;
    }
    startFetch(m_queue.takeFirst());
}

void CiShellDevice::startFetch(const Fetch& f)
{
    m_fetch = f;
    m_fetching = true;
    m_received.clear();
    m_expectedBlock = 1;
    // 0 means that the server's transfer port isn't known yet; the first answer sets it.
    m_serverPort = 0;
    m_blockSize = 512;
    m_tries = 0;
    delete m_udp;
    m_udp = new QUdpSocket(this);
    // The device sends from its own address (the namespace's, or the shell's loopback address).
    const QHostAddress local = m_options.listenAddress == QHostAddress::Any ? QHostAddress(QHostAddress::AnyIPv4) : m_options.listenAddress;
    if (!m_udp->bind(local, 0)) {
        fetchDone(false, QStringLiteral("socket: ") + m_udp->errorString());
        return;
    }
    connect(m_udp, &QUdpSocket::readyRead, this, &CiShellDevice::onTftpData);
    m_lastSent = readRequest(f.name, m_options.blksize);
    m_udp->writeDatagram(m_lastSent, f.server, m_options.tftpPort);
    std::fprintf(stderr, "ci-shell: tftp read request \"%s\" to %s:%u\n", qPrintable(f.name), qPrintable(f.server.toString()),
                 unsigned(m_options.tftpPort));
    m_tftpTimer->start(m_options.tftpTimeoutMs);
}

void CiShellDevice::sendAck(quint16 block)
{
    // Counts over all transfers, with the ACK of an accepted option and repeated ACKs included;
    // the ACK fault settings refer to this count.
    ++m_acksSent;
    m_lastSent = TftpPacket::ack(block);
    if (m_acksSent == m_options.dropAck)
        return;
    // The changed ACK differs in the bits 0x0104, so block 1 is acknowledged as 261, while
    // m_lastSent keeps 1.
    const int copies = m_acksSent == m_options.duplicateAck ? 2 : 1;
    // A changed ACK leaves once; a time-out sends the right one again.
    const QByteArray out = m_acksSent == m_options.corruptAck ? TftpPacket::ack(quint16(block ^ 0x0104)) : m_lastSent;
    const auto send = [this, copies, ack = out, udp = QPointer<QUdpSocket>(m_udp)] {
        for (int i = 0; i < copies && udp; ++i)
            udp->writeDatagram(ack, m_fetch.server, m_serverPort);
    };
    if (m_options.ackDelayMs > 0)
        QTimer::singleShot(m_options.ackDelayMs, this, send);
    else
        send();
}

void CiShellDevice::onTftpData()
{
    // fetchDone() clears m_udp and may start the next transfer, so each branch that calls it
    // returns at once rather than read on from another transfer's socket.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        QByteArray d(70000, Qt::Uninitialized);
        QHostAddress from;
        quint16 port = 0;
        const qint64 n = m_udp->readDatagram(d.data(), d.size(), &from, &port);
        if (n < 0)
            return;
        d.truncate(int(n));
        if (!m_fetching || d.size() < 4)
            continue;
        // Only the server we asked, and once its transfer port is known, only that port.
        if (from.toIPv4Address() != m_fetch.server.toIPv4Address() || (m_serverPort && port != m_serverPort)) {
            // The sender gets an error but the transfer goes on, as one stray datagram must not
            // end it.
            m_udp->writeDatagram(TftpPacket::error(TftpPacket::UnknownTransferId, "Unknown transfer ID"), from, port);
            continue;
        }
        m_serverPort = port;
        const TftpPacket p = TftpPacket::parse(d);
        if (p.opcode == TftpPacket::Error) {
            fetchDone(false, QStringLiteral("%1 %2").arg(p.errorCode).arg(QString::fromLatin1(p.errorMessage)));
            return;
        }
        if (p.opcode == TftpPacket::OptionAck) {
            // Options the server accepted: the block size, if it is ours.
            bool found = false;
            const QByteArray size = p.option("blksize", &found);
            if (found)
                m_blockSize = size.toInt();
            // The server may lower the size but not raise it: after a request for 1428, 1024 is
            // accepted and 2048 is refused, and so is a size that was never asked for.
            if (m_blockSize < TftpPacket::kMinBlockSize || m_blockSize > TftpPacket::kMaxBlockSize ||
                (found && (!m_options.blksize || m_blockSize > m_options.blksize))) {
                m_udp->writeDatagram(TftpPacket::error(TftpPacket::OptionRefused, "Bad block size"), from, port);
                fetchDone(false, QStringLiteral("8 bad block size"));
                return;
            }
            m_tries = 0;
            sendAck(0);
            m_tftpTimer->start(m_options.tftpTimeoutMs);
            continue;
        }
        if (p.opcode != TftpPacket::Data)
            continue;
        ++m_dataPackets;
        // Treated as lost: no ACK and no new wait, so a time-out on either side has to bring the
        // block again.
        if (m_dataPackets == m_options.dropData)
            continue;
        const int copies = m_dataPackets == m_options.duplicateData ? 2 : 1;
        // The second pass finds the block already received and only repeats its ACK.
        for (int c = 0; c < copies && m_fetching; ++c) {
            const quint16 block = p.block;
            const QByteArray& payload = p.payload;
            if (block == m_expectedBlock) {
                if (payload.size() > m_blockSize) {
                    fetchDone(false, QStringLiteral("block too long"));
                    return;
                }
                m_received += payload;
                sendAck(block);
                ++m_expectedBlock;
                m_tries = 0;
                // A block below full size ends the file, even an empty one: 1024 bytes at block
                // size 512 come as 512, 512 and 0.
                if (payload.size() < m_blockSize) {
                    fetchDone(true, QString());
                    return;
                }
                m_tftpTimer->start(m_options.tftpTimeoutMs);
            } else if (quint16(block + 1) == m_expectedBlock) {
                // Our ACK got lost: the server sent that block again.
                sendAck(block);
            }
        }
    }
}

void CiShellDevice::onTftpTimeout()
{
    if (!m_fetching)
        return;
    // With 5 retries and 1000 ms the last packet is sent again after 1, 2, 3, 4 and 5 seconds, and
    // the fetch fails at 6. A new block sets the count back.
    if (++m_tries > m_options.tftpRetries) {
        fetchDone(false, QStringLiteral("timeout"));
        return;
    }
    // Before the server's first answer this repeats the read request to tftpPort, later the last
    // ACK to the transfer port.
    m_udp->writeDatagram(m_lastSent, m_fetch.server, m_serverPort ? m_serverPort : m_options.tftpPort);
    m_tftpTimer->start(m_options.tftpTimeoutMs);
}

void CiShellDevice::fetchDone(bool ok, const QString& error)
{
    m_tftpTimer->stop();
    m_fetching = false;
    if (m_udp) {
        // Deleted later, since this can run inside the socket's own readyRead signal.
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    const QByteArray name = m_fetch.name.toLatin1();
    if (ok) {
        // Only a complete file is stored. Fetched twice, a name has one entry with the newer data
        // but stands twice in m_fetchOrder.
        m_files[m_fetch.name] = m_received;
        m_fetchOrder << m_fetch.name;
        std::fprintf(stderr, "ci-shell: fetched \"%s\" (%d bytes)\n", name.constData(), int(m_received.size()));
        if (m_fetch.reply) {
            reply(name + " download successful\r\n");
            prompt();
        }
    } else {
        m_tftpErrors << m_fetch.name + QStringLiteral(": ") + error;
        std::fprintf(stderr, "ci-shell: fetch of \"%s\" failed: %s\n", name.constData(), qPrintable(error));
        if (m_fetch.reply) {
            reply("load: error loading " + name + " (" + error.toLatin1() + ")\r\n");
            prompt();
        }
    }
    // Comes last because it may overwrite m_fetch with the next transfer, or reboot.
    fetchNext();
}

// --- The simulator model ---------------------------------------------------------------------------

CiShellOptions CiShellModel::optionsFrom(const std::function<QString(const QString&, const QString&)>& setting, QString* error)
{
    CiShellOptions o;
    const auto num = [&](const char* key, int def) { return setting(QString::fromLatin1(key), QString::number(def)).toInt(); };
    const QString listen = setting(QStringLiteral("listen"), QStringLiteral("127.0.0.1:2323"));
    // The port follows the last colon; without one the whole text is the address and the port is
    // 23.
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    o.listenAddress = QHostAddress(colon < 0 ? listen : listen.left(colon));
    o.listenPort = quint16(colon < 0 ? 23 : listen.mid(colon + 1).toUInt());
    if (o.listenAddress.isNull() && error)
        *error = QStringLiteral("ci-shell: listen needs address:port, got \"%1\"").arg(listen);
    o.mode = setting(QStringLiteral("mode"), QStringLiteral("config")).toLower() == QLatin1String("boot") ? CiShellOptions::Mode::Boot
                                                                                                     : CiShellOptions::Mode::Config;
    o.tftpPort = quint16(num("tftpPort", 69));
    // Every plain number the model takes, with the value it has when the setting is absent.
    static constexpr struct {
        const char* key;
        int CiShellOptions::*member;
        int def;
    } numbers[] = {
        {"blksize", &CiShellOptions::blksize, 0},
        {"tftpTimeoutMs", &CiShellOptions::tftpTimeoutMs, 1000},
        {"tftpRetries", &CiShellOptions::tftpRetries, 5},
        {"rebootMs", &CiShellOptions::rebootMs, 500},
        {"silentAfter", &CiShellOptions::silentAfter, 0},
        {"closeAfter", &CiShellOptions::closeAfter, 0},
        {"errorOn", &CiShellOptions::errorOn, 0},
        {"dropData", &CiShellOptions::dropData, 0},
        {"dropAck", &CiShellOptions::dropAck, 0},
        {"duplicateAck", &CiShellOptions::duplicateAck, 0},
        {"duplicateData", &CiShellOptions::duplicateData, 0},
        {"ackDelayMs", &CiShellOptions::ackDelayMs, 0},
        {"corruptAck", &CiShellOptions::corruptAck, 0},
        {"stallOn", &CiShellOptions::stallOn, 0},
        {"stallMs", &CiShellOptions::stallMs, 0},
        {"noiseFrom", &CiShellOptions::noiseFrom, 0},
    };
    // Pointers to members let one loop fill all these fields. For the settings that pick a command
    // or packet by number, 0 means off, since those counts start at 1.
    for (const auto& n : numbers)
        o.*n.member = num(n.key, n.def);
    for (const QString& cut : setting(QStringLiteral("splitAt"), QString()).split(QLatin1Char(','), Qt::SkipEmptyParts))
        o.splitAt << cut.trimmed().toInt();
    o.noPrompt = setting(QStringLiteral("noPrompt"), QStringLiteral("0")) == QLatin1String("1") ||
                 setting(QStringLiteral("noPrompt"), QString()).toLower() == QLatin1String("true");
    o.hostileName = setting(QStringLiteral("hostileName"), QString());
    // A hostile name without a number applies to the first command.
    o.hostileOn = num("hostileOn", o.hostileName.isEmpty() ? 0 : 1);
    return o;
}

CiShellModel::CiShellModel(DevSim* sim) : DeviceModel(sim) {}

CiShellModel::~CiShellModel() = default;

void CiShellModel::start(const QString& /*reason*/)
{
    // A later start keeps the existing device and its session.
    if (m_device)
        return;
    QString error;
    const CiShellOptions o = optionsFrom([this](const QString& k, const QString& d) { return config(k, d); }, &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return;
    }
    m_device = new CiShellDevice(o, this);
    if (!m_device->start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return;
    }
    // The fetched files, one after another, are the device's flash (--dump writes them).
    m_device->onReboot = [this](bool down) {
        if (!down) {
            // The restarted firmware greets on its serial console, as the real device does.
            sim()->send(config(QStringLiteral("startupText"), QStringLiteral("\r\nNexil (c)Kq\r\n")).toLatin1());
            return;
        }
        // The flash is rebuilt from all files fetched so far, in fetch order, as the device goes
        // down, so it is filled before the greeting is sent.
        QByteArray image;
        for (const QString& name : m_device->fetchOrder())
            image += m_device->files().value(name);
        sim()->flash() = image;
    };
    std::fprintf(stderr, "qvt-devsim: ci-shell (%s) on TCP %s:%u, files from TFTP port %u\n",
                 o.mode == CiShellOptions::Mode::Boot ? "boot" : "config", qPrintable(o.listenAddress.toString()),
                 unsigned(m_device->shellPort()), unsigned(o.tftpPort));
}
