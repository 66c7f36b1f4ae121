#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of ISO-HDLC and ZIP (reflected polynomial 0xEDB88320).
uint32_t crc32Update(const uint8_t* data, size_t length, uint32_t crc);
uint32_t crc32(const uint8_t* data, size_t length);
