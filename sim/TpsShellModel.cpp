/*
 * Puts a command shell and a serial TFTP receiver in front of a gateway model, which gets the
 * bytes in Firmware mode. received() queues input and feeds it byte by byte to the handler of the
 * current mode; a transfer collects frames, checks them in framed() and appends data blocks to
 * m_image until a short one ends it. Waits go through after(), which sets m_busy so that input
 * stays queued until the time has passed. The flash is written only once the last block has been
 * taken.
 */
#include "TpsShellModel.h"

#include "DevSim.h"
#include "GatewayModel.h"

#include <QTimer>

QVT_DEVSIM_MODEL("tps", "TPS device: gateway firmware with the TPS shell (baud rate, tpsfwupdate over TFTP frames)",
                 [](DevSim* s) -> DeviceModel* { return new TpsShellModel(s); });

namespace {

constexpr int kBlockSize = 512;
// Length, checksum, opcode and block number take 2 bytes each, and a full block 512: 8 + 512 =
// 520.
constexpr int kMaxFrame = 520;

quint16 word(const QByteArray& b, int at)
{
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

QByteArray words(std::initializer_list<quint16> values)
{
    QByteArray out;
    for (quint16 v : values) {
        out.append(char(v >> 8));
        out.append(char(v & 0xFF));
    }
    return out;
}

// Adds big-endian words, an odd last byte counting as the high half of a word, and folds the
// carries back in: FFFF + 0002 = 10001 becomes 0002.
quint16 sum16(const QByteArray& b)
{
    quint32 sum = 0;
    for (int i = 0; i < b.size(); i += 2)
        sum += (quint32(quint8(b[i])) << 8) | (i + 1 < b.size() ? quint8(b[i + 1]) : 0u);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(sum);
}

} // namespace

// The checksum field counts as zero while summing. For ack 0 (00 08 00 00 00 04 00 00) the sum is
// 000C and the checksum FFF3, so the receiver's sum over the finished frame is FFFF.
quint16 TpsShellModel::frameChecksum(const QByteArray& frame)
{
    QByteArray f = frame;
    if (f.size() >= 4)
        f[2] = f[3] = 0;
    const quint16 c = quint16(~sum16(f));
    return c == 0 ? 0xFFFF : c;
}

QByteArray TpsShellModel::frame(const QByteArray& packet)
{
    // The length covers its own field and the checksum as well: a 4-byte ack packet makes a frame
    // of length 8.
    QByteArray f = words({quint16(packet.size() + 4), 0}) + packet;
    const quint16 c = frameChecksum(f);
    f[2] = char(c >> 8);
    f[3] = char(c & 0xFF);
    return f;
}

TpsShellModel::TpsShellModel(DevSim* sim)
    : DeviceModel(sim)
    , m_gateway(new GatewayModel(sim))
    , m_rateTimer(new QTimer(this))
    , m_transferTimer(new QTimer(this))
{
    m_gateway->setParent(this);
    // Polls every millisecond from setBaudrate() on until the transmitter has run empty.
    m_rateTimer->setInterval(1);
    connect(m_rateTimer, &QTimer::timeout, this, [this] {
        // The new rate applies once the "OK" is out on the line.
        if (!this->sim()->txIdle())
            return;
        m_rateTimer->stop();
        after(deviceTime("rateSwitchTime"), [this] {
            this->sim()->setDeviceBaudRate(m_pendingRate);
            prompt();
        });
    });
    m_transferTimer->setSingleShot(true);
    // The host has gone quiet in the middle of a transfer: what was received is not written to the
    // flash, and the shell takes over again.
    connect(m_transferTimer, &QTimer::timeout, this, [this] {
        leaveTransfer();
        prompt();
    });
}

void TpsShellModel::start(const QString& reason)
{
    m_mode = Mode::Firmware;
    sim()->setDeviceBaudRate(config(QStringLiteral("consoleBaud"), QStringLiteral("0")).toInt());
    m_gateway->start(reason);
}

void TpsShellModel::restart()
{
    m_mode = Mode::Firmware;
    m_line.clear();
    // Makes the callback of a wait in progress in after() return without doing its action.
    m_busy = false;
    m_rateTimer->stop();
    m_transferTimer->stop();
    sim()->setDeviceBaudRate(config(QStringLiteral("consoleBaud"), QStringLiteral("0")).toInt());
    m_gateway->restart();
}

void TpsShellModel::received(const QByteArray& bytes)
{
    // Sending from here can hand the model the next bytes at once (the line moves on while it
    // answers); they queue up behind the ones in hand so that the order stays as sent.
    m_input += bytes;
    if (m_inReceived || m_busy)
        return;
    m_inReceived = true;
    // The size is read anew on each round, so bytes that a nested call appends are handled in this
    // same loop.
    for (qsizetype i = 0; i < m_input.size(); ++i) {
        // Byte i has not been handled yet, so only the i bytes before it are removed; after()
        // calls received() again for the rest.
        if (m_busy) {
            // The rest waits in the receive buffer until the device has done what it does.
            m_input.remove(0, i);
            m_inReceived = false;
            return;
        }
        const char c = m_input[i];
        switch (m_mode) {
        case Mode::Transfer:
            transferInput(QByteArray(1, c));
            break;
        case Mode::Shell:
            shellInput(c);
            break;
        case Mode::Firmware:
            // Only a running gateway gives way to the shell; in its other modes the byte is passed
            // on to it like any other.
            if (c == 0x13 && m_gateway->mode() == GatewayModel::Mode::Running) {
                m_mode = Mode::Shell;
                m_line.clear();
                prompt();
                break;
            }
            m_gateway->received(QByteArray(1, c));
            if (sim()->model() != this) {
                m_input.clear();
                m_inReceived = false;
                return; // handed over to a bootloader
            }
            break;
        }
    }
    m_input.clear();
    m_inReceived = false;
}

void TpsShellModel::prompt() { send("\r\nzorvex $ "); }

void TpsShellModel::shellInput(char c)
{
    if (c == 0x13) {
        m_line.clear();
        prompt();
    } else if (c == 0x04) {
        send("\r\nleaving shell\r\n");
        // CR and LF each end a line, so CR LF runs the command and then an empty one, which prints
        // one more prompt.
        m_mode = Mode::Firmware;
    } else if (c == '\r' || c == '\n') {
        send("\r\n");
        // Runs of blanks shrink to one and the ends are trimmed, so the fixed texts in command()
        // match loosely typed input.
        const QByteArray cmd = m_line.simplified();
        m_line.clear();
        command(cmd);
    } else if (c == 0x08 || c == 0x7f) {
        // On an empty line nothing is sent, which keeps the prompt from being rubbed out.
        if (!m_line.isEmpty()) {
            m_line.chop(1);
            send("\b \b");
        }
    } else if (quint8(c) >= 0x20 && quint8(c) < 0x7f) {
        m_line.append(c);
        send(QByteArray(1, c));
    }
}

void TpsShellModel::command(const QByteArray& cmd)
{
    const QByteArray lower = cmd.toLower();
    if (cmd.isEmpty()) {
        send("zorvex $ ");
    } else if (lower.startsWith("set baudrate ")) {
        // 13 is the length of "set baudrate " with its blank. Without an argument that blank has
        // been trimmed away and the line ends up as an unknown command.
        setBaudrate(cmd.mid(13).trimmed());
    } else if (lower == "get baudrate") {
        const QString fixed = config(QStringLiteral("queryAnswer"));
        send((fixed.isEmpty() ? QByteArray::number(listeningRate()) : fixed.toLatin1()) + "\r\n");
        prompt();
    } else if (lower == "tpsfwupdate") {
        if (config(QStringLiteral("refuseUpdate")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            send("update failed");
            prompt();
            return;
        }
        m_mode = Mode::Transfer;
        m_rxFrame.clear();
        m_image.clear();
        // 0 means that no write request has come yet; framed() refuses data blocks until then.
        m_expected = 0;
        m_faultsLeft = config(QStringLiteral("tftpFaultCount"), QStringLiteral("-1")).toInt();
        // Sets the interval that the later start() calls without an argument use again.
        m_transferTimer->start(config(QStringLiteral("transferTimeout"), QStringLiteral("10000")).toInt());
    } else if (lower == "reset") {
        restart();
    } else if (lower == "exit") {
        m_mode = Mode::Firmware;
    } else if (lower == "help") {
        send("set baudrate <n>\r\nget baudrate\r\ntpsfwupdate\r\nreset\r\nexit");
        prompt();
    } else {
        send(cmd + ": unknown command");
        prompt();
    }
}

// A device rate of 0 follows the host's rate, and 9600 stands in when that is not known either.
int TpsShellModel::listeningRate() const
{
    if (sim()->deviceBaudRate() > 0)
        return sim()->deviceBaudRate();
    return sim()->hostBaudRate() > 0 ? sim()->hostBaudRate() : 9600;
}

void TpsShellModel::setBaudrate(const QByteArray& arg)
{
    bool ok = false;
    const int rate = arg.toInt(&ok);
    const QStringList supported =
        config(QStringLiteral("rates"), QStringLiteral("9600,19200,38400,57600,115200")).split(QLatin1Char(','));
    // Compared as text with the list entries, so an entry with a blank around it does not match.
    if (!ok || !supported.contains(QString::number(rate))) {
        send("invalid argument");
        prompt();
        return;
    }
    send("OK\r\n");
    m_pendingRate = rate;
    m_rateTimer->start();
}

// Uses up one of the remaining faults when it returns true, so it must be called once per frame. A
// count of 2 spoils two answers and then stops at 0; a negative count is never used up.
bool TpsShellModel::faultApplies(quint16 block)
{
    if (config(QStringLiteral("tftpFault")).isEmpty())
        return false;
    if (block != config(QStringLiteral("tftpFaultBlock"), QStringLiteral("1")).toInt() || m_faultsLeft == 0)
        return false;
    if (m_faultsLeft > 0)
        --m_faultsLeft;
    return true;
}

void TpsShellModel::transferInput(const QByteArray& bytes)
{
    m_transferTimer->start();
    // A frame whose rest does not follow within the gap has lost bytes on the way: start afresh
    // with what comes now (the host repeats the block).
    if (!m_rxFrame.isEmpty() && m_lastRx.isValid() &&
        m_lastRx.elapsed() > config(QStringLiteral("frameGap"), QStringLiteral("500")).toInt())
        m_rxFrame.clear();
    m_lastRx.start();
    m_rxFrame += bytes;
    while (m_mode == Mode::Transfer && m_rxFrame.size() >= 2) {
        const int length = word(m_rxFrame, 0);
        // Skips one byte at a time to find a frame again. A LF left over from the command line
        // gives a length of at least 0A00 (2560), is dropped, and the frame behind it lines up.
        if (length < 4 || length > kMaxFrame) {
            m_rxFrame.remove(0, 1); // no frame starts here
            continue;
        }
        if (m_rxFrame.size() < length)
            return;
        const QByteArray f = m_rxFrame.left(length);
        m_rxFrame.remove(0, length);
        framed(f);
    }
}

void TpsShellModel::framed(const QByteArray& f)
{
    // An intact frame sums to FFFF with its checksum included; 6 bytes are the least that hold an
    // opcode.
    if (sum16(f) != 0xFFFF || f.size() < 6)
        return; // damaged on the way: no answer, the host repeats it
    // TFTP opcodes: 2 is a write request and 3 data; the answers below use 4 for an ack and 5 for
    // an error.
    const quint16 opcode = word(f, 4);
    if (opcode != 2 && opcode != 3)
        return;
    const quint16 block = opcode == 2 ? 0 : (f.size() >= 8 ? word(f, 6) : 0);

    // A fault takes the place of the normal handling: the block is not stored and m_expected
    // stays, so the host's repeat is still the block expected.
    if (faultApplies(block)) {
        const QString fault = config(QStringLiteral("tftpFault")).toLower();
        if (fault == QLatin1String("checksum")) {
            QByteArray bad = frame(words({4, block}));
            bad[3] = char(bad[3] ^ 0x01);
            send(bad);
        } else if (fault == QLatin1String("shortack")) {
            // A byte of the ack lost on the way: the host waits for the rest in vain.
            send(frame(words({4, block})).remove(5, 1));
        } else if (fault == QLatin1String("wrongack")) {
            send(frame(words({4, quint16(block + 100)})));
        } else if (fault == QLatin1String("error")) {
            const QByteArray text = config(QStringLiteral("tftpErrorText"), QStringLiteral("Disk full")).toLatin1();
            send(frame(words({5, quint16(config(QStringLiteral("tftpErrorCode"), QStringLiteral("3")).toInt())}) + text +
                       QByteArray(1, '\0')));
            leaveTransfer();
        } else if (fault == QLatin1String("prompt")) {
            leaveTransfer();
            prompt();
        }
        // "silence": no answer at all
        return;
    }

    if (opcode == 2) {
        // A write request may be repeated until block 1 has been taken. After that it gets no
        // answer, since starting over would drop the data in m_image.
        if (m_expected <= 1) {
            m_expected = 1;
            m_image.clear();
            after(deviceTime("eraseTime"), [this] { send(frame(words({4, 0}))); });
        }
        return;
    }
    if (m_expected == 0) {
        send(frame(words({5, 4}) + "Illegal TFTP operation" + QByteArray(1, '\0')));
        leaveTransfer();
        return;
    }
    if (block == m_expected) {
        const QByteArray data = f.mid(8);
        m_image += data;
        ++m_expected;
        // A block under 512 bytes ends the image, so 1024 bytes need a third, empty block. The
        // values are captured by copy because the action may run after this call has returned.
        after(deviceTime("blockTime"), [this, block, last = data.size() < kBlockSize] {
            if (last)
                lastBlockTaken(block);
            else
                send(frame(words({4, block})));
        });
    } else {
        // A repeated block (its ack went astray) or one out of order: name the last block taken.
        send(frame(words({4, quint16(m_expected - 1)})));
    }
}

int TpsShellModel::deviceTime(const char* name) const
{
    return qMax(0, config(QString::fromLatin1(name), QStringLiteral("0")).toInt());
}

void TpsShellModel::after(int ms, std::function<void()> action)
{
    // Without a time the action runs at once, inside the caller, and m_busy is not touched.
    if (ms <= 0) {
        action();
        return;
    }
    m_busy = true;
    m_transferTimer->stop();  // its time-out counts from the next input, not while it works
    QTimer::singleShot(ms, this, [this, action = std::move(action)] {
        if (!m_busy)
            return;  // restarted meanwhile
        m_busy = false;
        if (m_mode == Mode::Transfer)
            m_transferTimer->start();
        // The action may begin a wait of its own, as lastBlockTaken() does for writeTime, so
        // m_busy is tested again before the queued input is taken up.
        action();
        if (!m_busy && !m_input.isEmpty())
            received({});
    });
}

void TpsShellModel::lastBlockTaken(quint16 block)
{
    // Comes first so that input after the final ack goes to the shell and the transfer time-out
    // cannot fire during the write.
    leaveTransfer();
    const bool promptNow =
        config(QStringLiteral("promptAfterUpdate"), QStringLiteral("true")).compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
    const int writeTime = deviceTime("writeTime");
    if (writeTime <= 0) {
        // Written before the ack goes out, so a host that has seen the ack finds the new image in
        // the flash.
        sim()->flash() = m_image;
        send(frame(words({4, block})) + (promptNow ? QByteArray("\r\nzorvex $ ") : QByteArray()));
        return;
    }
    send(frame(words({4, block})));
    // A restart during this wait clears m_busy, and the flash then keeps its old contents.
    after(writeTime, [this, promptNow] {
        sim()->flash() = m_image;
        if (promptNow)
            prompt();
    });
}

// Sends no prompt; callers that want one send it themselves. m_image is kept because
// lastBlockTaken() copies it afterwards.
void TpsShellModel::leaveTransfer()
{
    m_mode = Mode::Shell;
    m_rxFrame.clear();
    m_transferTimer->stop();
}
