/*
 * Wraps TFTP packets into length-and-checksum frames and takes received frames apart. The packet
 * builders all go through frameFor(), which reserves the four header bytes and lets seal() fill
 * them. parseAnswer() keeps no state, so it can be called again on a growing buffer; it reads the
 * packet's fields only after the length and checksum have passed.
 */
#include "methods/tps/TftpFrame.h"

#include "tftp/TftpPacket.h"

namespace TftpFrame {

namespace {

void putWord(QByteArray& b, int at, quint16 v)
{
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v & 0xFF);
}

quint16 word(const QByteArray& b, int at)
{
    // The casts to quint8 come first because char may be signed, and a byte from 0x80 up would
    // then spread its sign over the high byte.
    return static_cast<quint16>((static_cast<quint8>(b[at]) << 8) | static_cast<quint8>(b[at + 1]));
}

QByteArray frameFor(const QByteArray& packet)
{
    QByteArray frame(4, '\0');
    frame += packet;
    seal(frame);
    return frame;
}

}  // namespace

quint16 onesComplementSum(const char* data, qsizetype len)
{
    const auto* p = reinterpret_cast<const quint8*>(data);
    quint32 sum = 0;
    qsizetype i = 0;
    for (; i + 1 < len; i += 2)
        sum += (quint32(p[i]) << 8) | p[i + 1];
    if (i < len)
        sum += quint32(p[i]) << 8;
    // One fold may not be enough: 0x1FFFF gives 0x10000, and only the second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(sum);
}

quint16 checksum(const QByteArray& frame)
{
    QByteArray zeroed = frame;
    if (zeroed.size() >= 4)
        putWord(zeroed, 2, 0);
    const quint16 result = static_cast<quint16>(~onesComplementSum(zeroed.constData(), zeroed.size()));
    // The substitute still validates: it is needed when the words sum to 0xFFFF, and 0xFFFF +
    // 0xFFFF = 0x1FFFE folds back to 0xFFFF.
    return result == 0 ? 0xFFFF : result;
}

void seal(QByteArray& frame)
{
    // The length goes in first because the checksum covers it.
    putWord(frame, 0, static_cast<quint16>(frame.size()));
    putWord(frame, 2, checksum(frame));
}

bool isValid(const QByteArray& frame, int length)
{
    if (length < 4 || length > frame.size())
        return false;
    return onesComplementSum(frame.constData(), length) == 0xFFFF;
}

QByteArray writeRequest()
{
    // The explicit size keeps the embedded zero bytes, and the split literal stops the A of ASCII
    // from being read as part of the hex escape.
    return frameFor(QByteArray("\x00\x02TPS\x00" "ASCII\x00", 12));
}

QByteArray dataBlock(quint16 block, const QByteArray& data)
{
    return frameFor(TftpPacket::data(block, QByteArrayView(data).first(qMin(data.size(), qsizetype(kBlockSize)))));
}

QByteArray ack(quint16 block)
{
    return frameFor(TftpPacket::ack(block));
}

QByteArray error(quint16 code, const QByteArray& message)
{
    return frameFor(TftpPacket::error(code, message));
}

int blockCount(qint64 fileSize)
{
    // For example, 1000 bytes give 2 blocks, 1024 give 3 and an empty file gives 1.
    return static_cast<int>(fileSize / kBlockSize + 1);
}

Answer parseAnswer(const QByteArray& buffer)
{
    Answer a;
    if (buffer.size() < 2)
        return a;
    a.length = word(buffer, 0);
    if (buffer.size() < a.length) {
        a.kind = Answer::NeedMore;
        return a;
    }
    // A length field of 0 to 3 also fails here and is reported as BadChecksum; TooShort is left
    // for valid frames of 4 to 7 bytes.
    if (!isValid(buffer, a.length)) {
        a.kind = Answer::BadChecksum;
        return a;
    }
    if (a.length < kHeaderSize) {
        a.kind = Answer::TooShort;
        return a;
    }
    // The request type is the low byte of the opcode.
    a.requestType = static_cast<quint8>(buffer[5]);
    switch (a.requestType) {
    case opAck:
        a.kind = Answer::Ack;
        a.block = word(buffer, 6);
        break;
    case opError:
        a.kind = Answer::Error;
        a.code = word(buffer, 6);
        a.message = buffer.mid(kHeaderSize, a.length - kHeaderSize);
        break;
    case opRead:
    case opWrite:
    case opData:
        a.kind = Answer::Ignored;
        break;
    default:
        a.kind = Answer::UnknownType;
        break;
    }
    return a;
}

}  // namespace TftpFrame
