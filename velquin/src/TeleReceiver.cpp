/*
 * Rebuilds telegrams from single bytes, with the step telling which part the next byte belongs to.
 * Bytes before a start byte are skipped, while 0x55 inside a telegram counts as content.
 */
#include "TeleReceiver.h"

namespace Velquin {

void TeleReceiver::feed(std::uint8_t byte)
{
    switch (cTeleEmpfStep) {
    case 0:
        if (byte == StartByte) {
            m_lastLength = 0;
            iTeleEmpfZeig = 0;
            cTeleEmpfSumme = 0;
            cTeleEmpfStep = 1;
        }
        break;
    case 1:
    case 2:
        cTeleEmpfDaten[iTeleEmpfZeig++] = byte;
        cTeleEmpfSumme = std::uint8_t(cTeleEmpfSumme + byte);
        ++cTeleEmpfStep;
        break;
    case 3:
        cTeleEmpfDaten[iTeleEmpfZeig++] = byte;
        cTeleEmpfSumme = std::uint8_t(cTeleEmpfSumme + byte);
        if (carriesData(cTeleEmpfDaten[0])) {
            // The wire carries the length less one: 0 announces 1 data byte, 255 announces 256.
            iTeleEmpfLaenge = std::uint32_t(byte) + 1;
            cTeleEmpfStep = 4;
        } else {
            cTeleEmpfStep = 5;
        }
        break;
    case 4:
        cTeleEmpfDaten[iTeleEmpfZeig++] = byte;   // at most 3 + 256 bytes: always inside
        cTeleEmpfSumme = std::uint8_t(cTeleEmpfSumme + byte);
        if (--iTeleEmpfLaenge == 0)
            cTeleEmpfStep = 5;
        break;
    default:
        cTeleEmpfStep = 0;
        // For example, 01 00 00 07 sums to 0x08, so the checksum must be 0xF7.
        if (byte == std::uint8_t(0xFF ^ cTeleEmpfSumme)) {
            m_lastLength = iTeleEmpfZeig;
            if (m_handler)
                m_handler(std::span<const std::uint8_t>(cTeleEmpfDaten, iTeleEmpfZeig));
        } else {
            ++m_badChecksums;
        }
        break;
    }
}

} // namespace Velquin
