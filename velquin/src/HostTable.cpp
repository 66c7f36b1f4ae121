/*
 * Keeps the local data blocks as plain byte arrays and reaches them through a table indexed by
 * telegram identifier, which the constructor fills. Access by exact size goes through range(),
 * which refuses what does not fit; the multi-byte accessors use clip(), which shortens instead.
 * TeleAuswerten takes in a received telegram, copies its data into the identifier's block or hands
 * it to a record decoder, then sets a flag that takeTeleStatus reads and clears. Nothing here
 * locks, so threads sharing a table must serialise their calls.
 */
#include "HostTable.h"

#include <cstring>

namespace Velquin {

using K = HOSTconst;

HostTable::HostTable()
{
    // Replaces the whole entry and resets its handler to None, so the handlers are assigned after
    // these calls. The stored pointers lead into this object's own HostDaten; a copied table would
    // still point at the source's blocks.
    auto block = [this](std::uint8_t id, std::uint8_t* data, std::uint32_t element, std::uint32_t size) {
        HostTabelle[id] = {data, element, size, Handler::None};
    };
    block(K::KENNER_QUIT, HostDaten.quit, 1, sizeof HostDaten.quit);
    block(K::KENNER_STAT, HostDaten.stat, 1, sizeof HostDaten.stat);
    block(K::KENNER_COMM, HostDaten.comm, 1, sizeof HostDaten.comm);
    block(K::KENNER_IDI, HostDaten.idi, 1, sizeof HostDaten.idi);
    block(K::KENNER_ODI, HostDaten.odi, 1, sizeof HostDaten.odi);
    block(K::KENNER_SST, HostDaten.sst, 1, sizeof HostDaten.sst);
    block(K::KENNER_AIDI, HostDaten.aidi, 1, sizeof HostDaten.aidi);
    block(K::KENNER_AODI, HostDaten.aodi, 1, sizeof HostDaten.aodi);
    block(K::KENNER_CAXD, HostDaten.caxd, 1, sizeof HostDaten.caxd);
    block(K::KENNER_PII, HostDaten.pii, 1, sizeof HostDaten.pii);
    block(K::KENNER_POI, HostDaten.poi, 1, sizeof HostDaten.poi);
    // Both identifiers point at the same array, so bytes stored through one are seen through the
    // other; their status flags stay separate.
    block(K::KENNER_PPIH, HostDaten.ppi, 1, sizeof HostDaten.ppi);
    block(K::KENNER_PPIM, HostDaten.ppi, 1, sizeof HostDaten.ppi);
    block(K::KENNER_CDI, HostDaten.cdi, 1, sizeof HostDaten.cdi);
    block(K::KENNER_PCDH, HostDaten.pcd, 1, sizeof HostDaten.pcd);
    block(K::KENNER_PCDM, HostDaten.pcd, 1, sizeof HostDaten.pcd);
    // The element length scales a telegram's index: with 35, index 2 starts at byte 70.
    block(K::KENNER_SERH, HostDaten.serh, 35, sizeof HostDaten.serh);
    block(K::KENNER_SERM, HostDaten.serm, 35, sizeof HostDaten.serm);
    block(K::KENNER_VERS, HostDaten.vers, 32, sizeof HostDaten.vers);
    HostTabelle[K::KENNER_AxxxP].pfAuswertung = Handler::AxxxP;
    HostTabelle[K::KENNER_ASCCP].pfAuswertung = Handler::ASCCP;
    HostTabelle[K::KENNER_AAODI].pfAuswertung = Handler::AAODI;
    HostTabelle[K::KENNER_AAIDI].pfAuswertung = Handler::AAIDI;
}

std::span<std::uint8_t> HostTable::range(std::uint8_t id, std::uint32_t start, std::uint32_t count)
{
    if (!valid(id))
        return {};
    const stHostTabelle& e = HostTabelle[id];
    // Compares count with the remainder because start + count could wrap. In a block of 2485
    // bytes, start 2480 leaves 5, so a count of 10 is refused.
    if (!e.pucDaten || start > e.uiGroesse || count > e.uiGroesse - start)
        return {};
    return {e.pucDaten + start, count};
}

std::span<const std::uint8_t> HostTable::range(std::uint8_t id, std::uint32_t start, std::uint32_t count) const
{
    // The cast selects the non-const overload, which changes nothing itself; without it this
    // function would call itself forever.
    return const_cast<HostTable*>(this)->range(id, start, count);
}

std::uint8_t HostTable::get(std::uint8_t id, std::uint32_t pos) const
{
    auto r = range(id, pos, 1);
    // A 0 may be a stored byte or a position outside the block.
    return r.empty() ? 0 : r[0];
}

bool HostTable::set(std::uint8_t id, std::uint32_t pos, std::uint8_t value)
{
    auto r = range(id, pos, 1);
    if (r.empty())
        return false;
    r[0] = value;
    return true;
}

namespace {
// The part of [pos, pos+len) (len cut to 8) that lies in the block.
std::uint32_t clip(const HostTable& t, std::uint8_t id, std::uint32_t pos, std::uint32_t len)
{
    // Must come before entry(), which indexes without a check. A result of 0 keeps the callers'
    // loops from touching a null pucDaten.
    if (!HostTable::valid(id))
        return 0;
    const auto& e = t.entry(id);
    if (!e.pucDaten || pos >= e.uiGroesse)
        return 0;
    if (len > 8)
        len = 8;
    return len < e.uiGroesse - pos ? len : e.uiGroesse - pos;
}
} // namespace

std::uint64_t HostTable::GetDataLong(std::uint8_t id, std::uint32_t pos, std::uint32_t len) const
{
    len = clip(*this, id, pos, len);
    std::uint64_t v = 0;
    // Bytes 34 12 give 0x1234. The widening comes before the shift, since shifting a 32-bit int by
    // 32 or more is undefined.
    for (std::uint32_t i = 0; i < len; ++i)
        v |= std::uint64_t(HostTabelle[id].pucDaten[pos + i]) << (8 * i);
    return v;
}

std::uint64_t HostTable::GetDataLongAsi(std::uint8_t id, std::uint32_t pos, std::uint32_t len) const
{
    len = clip(*this, id, pos, len);
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < len; ++i)
        v = (v << 8) | HostTabelle[id].pucDaten[pos + i];
    return v;
}

void HostTable::SetDataLong(std::uint8_t id, std::uint32_t pos, std::uint32_t len, std::uint64_t value)
{
    len = clip(*this, id, pos, len);
    for (std::uint32_t i = 0; i < len; ++i)
        HostTabelle[id].pucDaten[pos + i] = std::uint8_t(value >> (8 * i));
}

void HostTable::SetDataLongAsi(std::uint8_t id, std::uint32_t pos, std::uint32_t len, std::uint64_t value)
{
    // Taken before clipping so that each byte keeps its place in the requested width. With len 4,
    // value 0x11223344 and two bytes left in the block, 11 22 is stored; the clipped length would
    // give 33 44.
    const std::uint32_t full = len > 8 ? 8 : len;
    len = clip(*this, id, pos, len);
    for (std::uint32_t i = 0; i < len; ++i)
        HostTabelle[id].pucDaten[pos + i] = std::uint8_t(value >> (8 * (full - 1 - i)));
}

void HostTable::TeleAuswerten(std::span<const std::uint8_t> telegram)
{
    if (telegram.size() < 3)
        return;
    const std::uint8_t id = telegram[0];
    if (!valid(id))
        return;
    const std::uint32_t index = telegram[1];
    // The length byte holds the count minus one: 0 means 1 byte, 255 means 256.
    const std::uint32_t count = std::uint32_t(telegram[2]) + 1;
    const auto data = telegram.subspan(3);
    const stHostTabelle& e = HostTabelle[id];
    switch (e.pfAuswertung) {
    case Handler::ASCCP:
        ReadTeleASCCP(data);
        break;
    case Handler::AAIDI:
        ReadTeleAAIDI(data);
        break;
    // The payload is not stored for these; the telegram just sets the flag below.
    case Handler::AxxxP:
    case Handler::AAODI:
        break;
    case Handler::None:
        if (id != 0 && (id & 1) == 0)
            break;   // acknowledgement of a write
        if (data.size() >= count) {
            auto target = range(id, index * e.uiElementLaenge, count);
            if (!target.empty())
                std::memcpy(target.data(), data.data(), count);
        }
        break;
    }
    // Marks arrival, not a changed block: it is also set for acknowledgements and for data that
    // was not stored.
    uiTeleStatus[id] |= K::TELE_EMPFANGEN;
}

std::uint8_t HostTable::takeTeleStatus(std::uint8_t id)
{
    if (!valid(id))
        return 0;
    // Read before clearing, so a second call returns 0 until another telegram arrives.
    const std::uint8_t s = std::uint8_t(uiTeleStatus[id]);
    uiTeleStatus[id] = 0;
    return s;
}

// Records: a code byte (slave index in bits 0-5, kind in bits 6-7) and the bytes of its kind. A
// record cut off by the end of the data stores nothing; one whose target lies outside its block
// (the analogue configuration and block PII are smaller than 64 slaves need) is skipped.
void HostTable::ReadTeleASCCP(std::span<const std::uint8_t> data)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t code = data[pos++];
        const std::uint32_t idx = code & 0x3F;
        const std::uint32_t kind = code & 0xC0;
        const std::size_t n = (kind == 0x40 || kind == 0x80) ? 2 : 1;
        // Compares with what is left after the code byte; pos never exceeds the size here, so the
        // subtraction cannot wrap.
        if (data.size() - pos < n)
            return;
        const std::uint8_t* v = data.data() + pos;
        // Advances before the target is checked, so a skipped record still leaves pos on the next
        // code byte.
        pos += n;
        std::span<std::uint8_t> target;
        switch (kind) {
        case 0x00: target = range(K::KENNER_SST, idx, 1); break;
        // Code 0x45 is slave 5 of kind 0x40: two bytes go to offsets 10 and 11.
        case 0x40: target = range(K::KENNER_CDI, 2 * idx, 2); break;
        case 0x80: target = range(K::KENNER_CAXD, 2 * idx, 2); break;
        default: target = range(K::KENNER_PII, idx, 1); break;
        }
        if (!target.empty())
            std::memcpy(target.data(), v, n);
    }
}

void HostTable::ReadTeleAAIDI(std::span<const std::uint8_t> data)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t code = data[pos++];
        // Each slave has four bytes. Code 0x83 is slave 3, base 12, kind 0x80: two bytes go to
        // offsets 14 and 15, the upper half.
        const std::uint32_t base = 4 * std::uint32_t(code & 0x3F);
        const std::uint32_t kind = code & 0xC0;
        std::size_t n = 1;
        std::uint32_t at = base;
        switch (kind) {
        case 0x00: n = 1; break;
        case 0x40: n = 2; break;
        case 0x80: n = 2; at = base + 2; break;
        default: n = 4; break;
        }
        if (data.size() - pos < n)
            return;
        auto target = range(K::KENNER_AIDI, at, std::uint32_t(n));
        if (!target.empty())
            std::memcpy(target.data(), data.data() + pos, n);
        pos += n;
    }
}

} // namespace Velquin
