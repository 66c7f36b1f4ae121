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

// Why a file is no firmware file: the kind of fault, the line (counted from 1) and a number
// that goes with the kind (the data lines, the characters of the line, the column).
struct FdatFault {
    enum class Kind { None, NoDataLines, TooManyLines, LineLength, NotHexDigit, TooLarge };
    Kind kind = Kind::None;
    qsizetype line = 0;
    qsizetype value = 0;
};

// The fault as the user reads it, in English or German.
QString fdatFaultText(const FdatFault& fault, bool german = false);

// true with a fresh image; false with the fault.
bool parseFdat(const QByteArray& content, FdatImage& image, FdatFault* fault = nullptr);

} // namespace Velquin
