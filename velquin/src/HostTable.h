#pragma once

#include <velquin/HostConst.h>

#include <array>
#include <cstdint>
#include <span>

namespace Velquin {

// The host table: one entry per telegram identifier 0-41 pointing into HostDaten, the local copy
// of the master's data blocks (kept in this order, zero at start). Identifiers 17/18 and 21/22
// share one block each: the odd one requests it, the even one writes it back. One table per
// connection object.
class HostTable {
public:
    enum class Handler : std::uint8_t { None, AxxxP, ASCCP, AAODI, AAIDI };

    struct stHostTabelle {
        std::uint8_t* pucDaten = nullptr;
        std::uint32_t uiElementLaenge = 0;
        std::uint32_t uiGroesse = 0;
        Handler pfAuswertung = Handler::None;
    };

    static constexpr std::uint32_t SizeSer = 35 * 71;
    static constexpr std::uint32_t SizeVers = 32 * 16;

    HostTable();
    HostTable(const HostTable&) = delete;
    HostTable& operator=(const HostTable&) = delete;

    const stHostTabelle& entry(std::uint8_t id) const { return HostTabelle[id]; }
    static bool valid(std::uint8_t id) { return id < HOSTconst::ANZ_KENNER; }
    // The block of `id` from byte `start` for `count` bytes, or an empty span when it is not inside.
    std::span<std::uint8_t> range(std::uint8_t id, std::uint32_t start, std::uint32_t count);
    std::span<const std::uint8_t> range(std::uint8_t id, std::uint32_t start, std::uint32_t count) const;

    std::uint8_t get(std::uint8_t id, std::uint32_t pos) const;
    bool set(std::uint8_t id, std::uint32_t pos, std::uint8_t value);

    // Up to 8 bytes as one value: lowest byte first (Long) or highest byte first (LongAsi). They
    // stop at the end of the block.
    std::uint64_t GetDataLong(std::uint8_t id, std::uint32_t pos, std::uint32_t len) const;
    std::uint64_t GetDataLongAsi(std::uint8_t id, std::uint32_t pos, std::uint32_t len) const;
    void SetDataLong(std::uint8_t id, std::uint32_t pos, std::uint32_t len, std::uint64_t value);
    void SetDataLongAsi(std::uint8_t id, std::uint32_t pos, std::uint32_t len, std::uint64_t value);

    // Evaluates one received telegram (identifier, index, length byte, data) and sets its flag.
    void TeleAuswerten(std::span<const std::uint8_t> telegram);
    std::uint8_t takeTeleStatus(std::uint8_t id);

private:
    void ReadTeleASCCP(std::span<const std::uint8_t> data);
    void ReadTeleAAIDI(std::span<const std::uint8_t> data);

    struct stHostDaten {
        std::uint8_t quit[HOSTconst::SIZE_QUIT];
        std::uint8_t stat[HOSTconst::SIZE_STAT];
        std::uint8_t comm[HOSTconst::SIZE_COMM];
        std::uint8_t idi[HOSTconst::SIZE_IDI];
        std::uint8_t odi[HOSTconst::SIZE_ODI];
        std::uint8_t sst[HOSTconst::SIZE_SST];
        std::uint8_t aidi[HOSTconst::SIZE_AIDI];
        std::uint8_t aodi[HOSTconst::SIZE_AODI];
        std::uint8_t caxd[HOSTconst::SIZE_CAXD];
        std::uint8_t pii[HOSTconst::SIZE_PII];
        std::uint8_t poi[HOSTconst::SIZE_POI];
        std::uint8_t ppi[HOSTconst::SIZE_PPI];
        std::uint8_t cdi[HOSTconst::SIZE_CDI];
        std::uint8_t pcd[HOSTconst::SIZE_PCD];
        std::uint8_t serh[SizeSer];
        std::uint8_t serm[SizeSer];
        std::uint8_t vers[SizeVers];
    };

    stHostDaten HostDaten{};
    std::array<stHostTabelle, HOSTconst::ANZ_KENNER> HostTabelle{};
    std::array<std::uint32_t, HOSTconst::ANZ_KENNER> uiTeleStatus{};
};

} // namespace Velquin
