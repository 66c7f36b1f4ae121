#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// One TFTP packet (RFC 1350) with the option extension (RFC 2347): parsed from a datagram, or built
// for sending. Every field is big-endian; strings are NUL-terminated bytes.
//
//   RRQ/WRQ  | 1 or 2 | file name | 0 | mode | 0 | opt1 | 0 | value1 | 0 | ...
//   DATA     | 3 | block | 0..blksize bytes
//   ACK      | 4 | block
//   ERROR    | 5 | code | message | 0
//   OACK     | 6 | opt1 | 0 | value1 | 0 | ...
//
// Datagrams come from the network, so parsing never reads past the given bytes and refuses what
// does not hold together (a missing terminator, an option without its value, an unknown opcode).
class TftpPacket {
public:
    enum Opcode : quint16 {
        Invalid = 0,
        ReadRequest = 1,
        WriteRequest = 2,
        Data = 3,
        Ack = 4,
        Error = 5,
        OptionAck = 6,
    };

    // Error codes of RFC 1350, and 8 from RFC 2347.
    enum ErrorCode : quint16 {
        NotDefined = 0,
        FileNotFound = 1,
        AccessViolation = 2,
        DiskFull = 3,
        IllegalOperation = 4,
        UnknownTransferId = 5,
        FileExists = 6,
        NoSuchUser = 7,
        OptionRefused = 8,
    };

    struct Option {
        QByteArray name;   // as sent; compare without regard to case (RFC 2347)
        QByteArray value;
        bool operator==(const Option&) const = default;
    };
    using Options = QList<Option>;

    // Options the block-size, timeout and size extensions (RFC 2348, 2349) define.
    static constexpr int kDefaultBlockSize = 512;
    static constexpr int kMinBlockSize = 8;
    static constexpr int kMaxBlockSize = 65464;

    Opcode opcode = Invalid;
    QByteArray fileName;   // requests
    QByteArray mode;       // requests, as sent ("octet", "netascii", ...)
    Options options;       // requests and OACK, in the order sent
    quint16 block = 0;     // DATA and ACK
    QByteArray payload;    // DATA
    quint16 errorCode = 0; // ERROR
    QByteArray errorMessage;

    // The value of option `name` (case-insensitive); `found` tells an empty value from a missing one.
    QByteArray option(QByteArrayView name, bool* found = nullptr) const;

    // Parses one datagram. On failure returns a packet with opcode Invalid and, when `why` is
    // given, a short reason.
    static TftpPacket parse(QByteArrayView datagram, QString* why = nullptr);

    // Builders.
    static QByteArray request(Opcode opcode, QByteArrayView fileName, QByteArrayView mode,
                              const Options& options = {});
    static QByteArray readRequest(QByteArrayView fileName, QByteArrayView mode = "octet",
                                  const Options& options = {});
    static QByteArray data(quint16 block, QByteArrayView payload);
    static QByteArray ack(quint16 block);
    static QByteArray error(quint16 code, QByteArrayView message);
    static QByteArray optionAck(const Options& options);
};
