/*
 * Turns datagrams into TftpPacket values and builds the bytes of outgoing ones, keeping no state
 * between calls. Parsing reads the opcode, then lets the helpers below walk the strings, and the
 * first thing that does not fit ends it with an Invalid packet and a reason. The builders append
 * their fields in wire order through the two append helpers. Names, values and payload are copied
 * out of the datagram, so a parsed packet outlives the receive buffer it came from.
 */
#include "tftp/TftpPacket.h"

namespace {

// The caller must have checked that at + 1 lies inside `b`. The bytes 0x01 0xF4 give 500; the
// casts to quint8 stop a byte of 0x80 or more from being sign-extended where char is signed.
quint16 wordAt(QByteArrayView b, qsizetype at)
{
    return static_cast<quint16>((static_cast<quint8>(b[at]) << 8) | static_cast<quint8>(b[at + 1]));
}

void appendWord(QByteArray& b, quint16 v)
{
    b.append(static_cast<char>(v >> 8));
    b.append(static_cast<char>(v & 0xFF));
}

// `s` must hold no NUL of its own, or the reader would take the rest as the next string.
void appendString(QByteArray& b, QByteArrayView s)
{
    b.append(s);
    b.append('\0');
}

// Reads the NUL-terminated string starting at `pos`; false when there is no terminator.
bool takeString(QByteArrayView b, qsizetype& pos, QByteArray& out)
{
    // On success `pos` lands behind the terminator, ready for the next string; on failure it stays
    // where it was. From the bytes a, NUL, b, NUL and pos 0 come "a" and pos 2.
    const qsizetype end = b.indexOf('\0', pos);
    if (end < 0)
        return false;
    out = b.sliced(pos, end - pos).toByteArray();
    pos = end + 1;
    return true;
}

bool onlyNuls(QByteArrayView b, qsizetype from)
{
    for (qsizetype i = from; i < b.size(); ++i)
        if (b[i] != '\0')
            return false;
    return true;
}

// Name/value pairs up to the end of the datagram. Some clients pad a request with NULs, which is
// accepted; a name without its value is not.
bool takeOptions(QByteArrayView b, qsizetype pos, TftpPacket::Options& out, QString* why)
{
    while (pos < b.size()) {
        // Tested before every name, since padding would otherwise be read as an empty name and
        // refused below.
        if (onlyNuls(b, pos))
            return true;
        TftpPacket::Option o;
        if (!takeString(b, pos, o.name)) {
            if (why)
                *why = QStringLiteral("option name not terminated");
            return false;
        }
        if (o.name.isEmpty()) {
            if (why)
                *why = QStringLiteral("empty option name");
            return false;
        }
        if (!takeString(b, pos, o.value)) {
            if (why)
                *why = QStringLiteral("option %1 has no value").arg(QString::fromLatin1(o.name));
            return false;
        }
        out.append(o);
    }
    return true;
}

TftpPacket invalid(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return {};
}

}  // namespace

QByteArray TftpPacket::option(QByteArrayView name, bool* found) const
{
    // When a client sends an option twice, the first one wins.
    for (const Option& o : options) {
        if (QByteArrayView(o.name).compare(name, Qt::CaseInsensitive) == 0) {
            if (found)
                *found = true;
            return o.value;
        }
    }
    if (found)
        *found = false;
    return {};
}

TftpPacket TftpPacket::parse(QByteArrayView d, QString* why)
{
    if (d.size() < 2)
        return invalid(why, QStringLiteral("packet shorter than its opcode"));
    TftpPacket p;
    const quint16 op = wordAt(d, 0);
    switch (op) {
    case ReadRequest:
    case WriteRequest: {
        qsizetype pos = 2;
        if (!takeString(d, pos, p.fileName))
            return invalid(why, QStringLiteral("file name not terminated"));
        if (!takeString(d, pos, p.mode))
            return invalid(why, QStringLiteral("mode missing or not terminated"));
        // An empty file name gets through here, so whoever opens the file has to refuse it.
        if (p.mode.isEmpty())
            return invalid(why, QStringLiteral("empty mode"));
        if (!takeOptions(d, pos, p.options, why))
            return {};
        break;
    }
    case Data:
        if (d.size() < 4)
            return invalid(why, QStringLiteral("data packet without block number"));
        p.block = wordAt(d, 2);
        // The payload may be empty: a four-byte DATA packet is how a file whose size is a multiple
        // of the block size ends.
        p.payload = d.sliced(4).toByteArray();
        break;
    case Ack:
        if (d.size() < 4)
            return invalid(why, QStringLiteral("acknowledgement without block number"));
        p.block = wordAt(d, 2);
        break;
    case Error: {
        if (d.size() < 4)
            return invalid(why, QStringLiteral("error packet without code"));
        p.errorCode = wordAt(d, 2);
        // A sender that leaves out the terminator still gets its message read, up to the end.
        const QByteArrayView rest = d.sliced(4);
        const qsizetype nul = rest.indexOf('\0');
        p.errorMessage = (nul < 0 ? rest : rest.first(nul)).toByteArray();
        break;
    }
    case OptionAck:
        if (!takeOptions(d, 2, p.options, why))
            return {};
        break;
    default:
        return invalid(why, QStringLiteral("unknown opcode %1").arg(op));
    }
    // Set last, when the body has been accepted; the switch has let through only values that
    // Opcode names, so the cast is exact.
    p.opcode = static_cast<Opcode>(op);
    return p;
}

// The opcode is written unchecked, and the options keep the order of the list.
QByteArray TftpPacket::request(Opcode opcode, QByteArrayView fileName, QByteArrayView mode,
                               const Options& options)
{
    QByteArray b;
    appendWord(b, opcode);
    appendString(b, fileName);
    appendString(b, mode);
    for (const Option& o : options) {
        appendString(b, o.name);
        appendString(b, o.value);
    }
    return b;
}

QByteArray TftpPacket::readRequest(QByteArrayView fileName, QByteArrayView mode, const Options& options)
{
    return request(ReadRequest, fileName, mode, options);
}

QByteArray TftpPacket::data(quint16 block, QByteArrayView payload)
{
    QByteArray b;
    b.reserve(4 + payload.size());
    appendWord(b, Data);
    appendWord(b, block);
    b.append(payload);
    return b;
}

QByteArray TftpPacket::ack(quint16 block)
{
    QByteArray b;
    appendWord(b, Ack);
    appendWord(b, block);
    return b;
}

QByteArray TftpPacket::error(quint16 code, QByteArrayView message)
{
    QByteArray b;
    appendWord(b, Error);
    appendWord(b, code);
    appendString(b, message);
    return b;
}

QByteArray TftpPacket::optionAck(const Options& options)
{
    QByteArray b;
    appendWord(b, OptionAck);
    for (const Option& o : options) {
        appendString(b, o.name);
        appendString(b, o.value);
    }
    return b;
}
