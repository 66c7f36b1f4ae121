#pragma once

#include <QByteArray>
#include <QString>

// TFTP packets (RFC 1350) travel over the serial line wrapped in a small frame:
//
//   offset 0  2 bytes  frame length, the four header bytes included (big-endian)
//   offset 2  2 bytes  checksum
//   offset 4  ...      the TFTP packet
//
// The checksum is the ones' complement of the ones' complement sum (RFC 1071) of the frame taken
// with a zero checksum field; a result of 0 goes out as $FFFF. A frame is valid when the sum over
// its first `length` bytes, checksum included, is $FFFF.
namespace TftpFrame {

constexpr int kBlockSize = 512;                  // data bytes of a full block
constexpr int kHeaderSize = 8;                   // frame header plus opcode and block number
constexpr int kMaxFrame = kHeaderSize + kBlockSize;  // 520: the size of the send buffer

enum Opcode : quint16 { opRead = 1, opWrite = 2, opData = 3, opAck = 4, opError = 5 };

// Ones' complement sum of `len` bytes taken as big-endian 16-bit words; an odd last byte is the
// high byte of a word whose low byte is 0. Carries are folded back until the sum fits 16 bits.
quint16 onesComplementSum(const char* data, qsizetype len);

// The checksum to put into `frame` (whose checksum field is ignored and counted as 0).
quint16 checksum(const QByteArray& frame);

// Writes the length and checksum fields of a frame whose packet starts at offset 4.
void seal(QByteArray& frame);

// Whether the first `length` bytes of `frame` form a frame with a correct checksum.
bool isValid(const QByteArray& frame, int length);

// The write request: file name "TPS", mode "ASCII" (always the same 16 bytes).
QByteArray writeRequest();

// A data packet for block `block` carrying `data` (at most 512 bytes).
QByteArray dataBlock(quint16 block, const QByteArray& data);

// Acknowledgement and error packets as the device sends them (the simulator and tests use these).
QByteArray ack(quint16 block);
QByteArray error(quint16 code, const QByteArray& message);

// A file goes out as size div 512 + 1 blocks: all full but the last, which holds the rest and is
// empty when the size is a multiple of 512 (so the receiver sees where the file ends).
int blockCount(qint64 fileSize);

// What an answer buffer holds so far.
struct Answer {
    enum Kind {
        NeedLength,   // not even the length field is there
        NeedMore,     // the length is known, bytes are missing
        BadChecksum,  // the frame is complete but its checksum is wrong
        TooShort,     // a valid frame too short for a TFTP header
        Ack,          // acknowledgement of `block`
        Error,        // error packet with `code` and `message`
        Ignored,      // read, write or data request: nothing to do
        UnknownType,  // any other request type
    };
    Kind kind = NeedLength;
    int length = 0;     // the frame length field (0 while unknown)
    int requestType = 0;
    quint16 block = 0;
    quint16 code = 0;
    QByteArray message;  // error packet: every byte after the code, up to the frame's end
};

// Judges the bytes gathered so far as the answer to the last frame sent. Bytes beyond the frame
// length are ignored.
Answer parseAnswer(const QByteArray& buffer);

}  // namespace TftpFrame
