// Fuzz target for the UU text of the LPC ISP: any line is decoded or refused without reading
// outside it; what decodes is at most 45 bytes and encodes back to a line that decodes to the same
// bytes; and the input taken as raw bytes survives encoding in groups and decoding line by line.

#include "methods/lpc/LpcUu.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& line : bytes.split('\n')) {
        QByteArray out;
        if (!LpcUu::decodeLine(line, &out))
            continue;
        if (out.size() > LpcUu::kLineBytes)
            std::abort();
        QByteArray again;
        if (!LpcUu::decodeLine(LpcUu::encodeLine(out), &again) || again != out)
            std::abort();
    }
    const QVector<LpcUu::Group> groups = LpcUu::encodeGroups(bytes.left(8192));
    QByteArray back;
    for (const LpcUu::Group& g : groups) {
        QByteArray raw;
        for (const QByteArray& line : g.lines) {
            QByteArray part;
            if (line.size() > 61 || line.contains(' ') || !LpcUu::decodeLine(line, &part))
                std::abort();
            raw += part;
        }
        if (g.lines.size() > LpcUu::kGroupLines || LpcUu::groupChecksum(raw) != g.checksum || raw.size() != g.bytes)
            std::abort();
        back += raw;
    }
    if (back != bytes.left(8192))
        std::abort();
    return 0;
}

#define QVT_FUZZ_ALPHABET "M`!_ 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^\r\n"
#include "support/FuzzReplayMain.h"
