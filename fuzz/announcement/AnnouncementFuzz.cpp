// Fuzz target for captured frames, the scan's outside input: the parser may read only the captured
// bytes, and what it accepts must keep its rules — a 17-character MAC text of hex pairs that reads
// as the six bytes it returns, at most 105 bytes of text, and a link-local address and gleaning
// frame with correct checksums built from them.

#include "methods/ethernet/Announcement.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy on the heap, so that a read past the captured length is caught.
    std::unique_ptr<unsigned char[]> frame(new unsigned char[size ? size : 1]);
    if (size)
        std::memcpy(frame.get(), data, size);
    const auto a = Announcement::parse(size ? frame.get() : nullptr, int(size));
    if (!a)
        return 0;
    if (size < 14 + 20 + 8 || a->deviceMacText.size() != 17 || a->text.size() > Announcement::kTextLength)
        std::abort();
    if (a->deviceMac.size() != 6 || Announcement::parseMacText(a->deviceMacText) != a->deviceMac)
        std::abort();
    if (QByteArray::fromHex(a->deviceMacText.toLatin1()) != a->deviceMac || a->sourceMac.size() != 6)
        std::abort();
    if (!a->text.contains(QLatin1String("MAC")) || frame[12] != 0x08 || frame[13] != 0x00)
        std::abort();
    const QString ip = Announcement::linkLocalAddress(a->deviceMac);
    if (!ip.startsWith(QLatin1String("169.254.")))
        std::abort();
    const QByteArray g = Announcement::gleaningFrame(a->deviceMac, a->sourceMac, QStringLiteral("198.51.100.1"), ip);
    const auto* u = reinterpret_cast<const unsigned char*>(g.constData());
    if (g.size() != Announcement::kGleaningFrameSize || Announcement::internetChecksum(u + 14, 20) != 0
        || Announcement::internetChecksum(u + 34, 40) != 0)
        std::abort();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("MAC=:0123456789abcdefABCDEF<>\x00\x02\x08\x11\x45\xff")
