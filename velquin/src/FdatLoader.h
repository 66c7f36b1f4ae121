#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace Velquin {

// A master firmware file (.fdat): three header lines, then 1 to 1000 data lines of exactly 400
// hexadecimal digits each (200 bytes, high digit first, no address or checksum). The image is the
// data lines in file order. CR and trailing blanks are stripped from every line and empty lines at
// the end are ignored; anything else — a short or long line, a non-hex digit, an empty line in
// between, no data line, more than 1000 lines — makes the whole file unreadable.
struct FdatImage {
    static constexpr std::uint32_t LineBytes = 200;
    static constexpr std::uint32_t MaxLines = 1000;
    std::vector<std::uint8_t> bytes;
    std::uint32_t lines = 0;
};

// true with a fresh image; false with `why` (the line number and the fault).
bool parseFdat(const QByteArray& content, FdatImage& image, QString* why = nullptr);

} // namespace Velquin
