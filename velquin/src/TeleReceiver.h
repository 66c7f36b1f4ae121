#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace Velquin {

// The receive side of the host telegram framing. On the wire (both directions):
//
//   0x55  identifier  index  length-1  data...  checksum
//
// checksum = 0xFF XOR (sum of identifier, index, length byte and data, modulo 256). From the
// master, identifier 0 and every odd identifier carry length-1+1 data bytes; an even non-zero
// identifier is the acknowledgement of a write and carries none. A bad checksum drops the telegram
// and the receiver looks for the next 0x55. The state persists between feeds, so a telegram may
// arrive split at any byte.
class TeleReceiver {
public:
    static constexpr std::uint8_t StartByte = 0x55;
    static constexpr std::uint32_t BufferSize = 1024;

    // Called with identifier, index, length byte and the data of each good telegram.
    using Handler = std::function<void(std::span<const std::uint8_t> telegram)>;
    explicit TeleReceiver(Handler handler) : m_handler(std::move(handler)) {}

    void reset()
    {
        cTeleEmpfStep = 0;
        m_lastLength = 0;
    }
    void feed(std::uint8_t byte);
    void feed(std::span<const std::uint8_t> bytes)
    {
        for (std::uint8_t b : bytes)
            feed(b);
    }
    std::uint8_t step() const { return cTeleEmpfStep; }
    // The least number of bytes the telegram begun still needs (0 when none has begun): the
    // header's rest, then the data and the checksum.
    std::uint32_t bytesToCome() const
    {
        switch (cTeleEmpfStep) {
        case 0: return 0;
        case 4: return iTeleEmpfLaenge + 1;
        case 5: return 1;
        default: return 5u - cTeleEmpfStep;   // steps 1-3: identifier, index, length, checksum
        }
    }
    std::uint32_t badChecksums() const { return m_badChecksums; }
    // The last good telegram, while no new one has begun (empty otherwise).
    std::span<const std::uint8_t> lastTelegram() const { return {cTeleEmpfDaten, m_lastLength}; }

    static bool carriesData(std::uint8_t identifier) { return identifier == 0 || (identifier & 1) != 0; }

private:
    Handler m_handler;
    std::uint8_t cTeleEmpfDaten[BufferSize] = {};
    std::uint8_t cTeleEmpfStep = 0;
    std::uint8_t cTeleEmpfSumme = 0;
    std::uint32_t iTeleEmpfZeig = 0;
    std::uint32_t iTeleEmpfLaenge = 0;
    std::uint32_t m_badChecksums = 0;
    std::size_t m_lastLength = 0;
};

} // namespace Velquin
