// Fuzz target for what the TFTP server reads from the network: any datagram goes through the packet
// parser, and a request's file name through the rule that picks the file it may reach. Nothing may
// read outside the datagram, a parsed packet must build back to the bytes it came from, and no
// served name may leave the folder.

#include "tftp/TftpPacket.h"
#include "tftp/TftpServer.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool onlyNuls(QByteArrayView b)
{
    for (const char c : b)
        if (c != '\0')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray d(reinterpret_cast<const char*>(data), qsizetype(size));
    QString why;
    const TftpPacket p = TftpPacket::parse(d, &why);
    check((p.opcode == TftpPacket::Invalid) == !why.isEmpty());

    switch (p.opcode) {
    case TftpPacket::ReadRequest:
    case TftpPacket::WriteRequest: {
        check(!p.mode.isEmpty() && !p.fileName.contains('\0') && !p.mode.contains('\0'));
        // Built again, the request is the datagram without any NUL padding after it.
        const QByteArray again = TftpPacket::request(p.opcode, p.fileName, p.mode, p.options);
        check(d.startsWith(again) && onlyNuls(QByteArrayView(d).sliced(again.size())));
        const TftpPacket q = TftpPacket::parse(again);
        check(q.fileName == p.fileName && q.mode == p.mode && q.options == p.options);
        break;
    }
    case TftpPacket::OptionAck: {
        const QByteArray again = TftpPacket::optionAck(p.options);
        check(d.startsWith(again) && onlyNuls(QByteArrayView(d).sliced(again.size())));
        break;
    }
    case TftpPacket::Data:
        check(TftpPacket::data(p.block, p.payload) == d);
        break;
    case TftpPacket::Ack:
        check(d.startsWith(TftpPacket::ack(p.block)));
        break;
    case TftpPacket::Error:
        check(!p.errorMessage.contains('\0') && d.size() >= 4 + p.errorMessage.size());
        break;
    case TftpPacket::Invalid:
        break;
    }
    for (const TftpPacket::Option& o : p.options)
        check(!o.name.isEmpty() && !o.name.contains('\0') && !o.value.contains('\0'));

    // The whole input taken as a requested name.
    const QByteArray served = TftpServer::servedName(d);
    if (!served.isEmpty()) {
        check(!served.contains('/') && !served.contains('\\') && served != "." && served != "..");
        check(d.endsWith(served));
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("\0\1\2\3\4\5\6/\\.octetnetasciiblksizetimeouttsize0123456789")
