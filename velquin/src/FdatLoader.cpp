/*
 * Turns the text of a firmware file into the bytes to be flashed, or into a fault with its
 * position. The parser splits the content into lines, drops the empty ones at the end, skips the
 * header and decodes each data line in pairs of digits. It works on local buffers and fills the
 * caller's image only at the end, so a partly decoded image is not handed out. The fault is kept
 * as numbers and put into words separately, which lets one fault be shown in two languages.
 */
#include "FdatLoader.h"

#include <QList>

namespace Velquin {

namespace {
// Gives 0 to 15 for a digit in either case and -1 otherwise, so callers must test the sign before
// shifting.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Works on its own copy, so the line in the caller's list stays as it was. Leading blanks are kept
// and later count as characters.
QByteArray stripped(QByteArray line)
{
    qsizetype end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    line.truncate(end);
    return line;
}
} // namespace

QString fdatFaultText(const FdatFault& fault, bool german)
{
    using K = FdatFault::Kind;
    switch (fault.kind) {
    case K::None: return {};
    case K::NoDataLines: return german ? QStringLiteral("keine Datenzeilen") : QStringLiteral("no data lines");
    case K::TooManyLines:
        return (german ? QStringLiteral("%1 Datenzeilen, höchstens %2") : QStringLiteral("%1 data lines, at most %2"))
            .arg(fault.value)
            .arg(FdatImage::MaxLines);
    case K::LineLength:
        return (german ? QStringLiteral("Zeile %1: %2 Zeichen statt 400") : QStringLiteral("line %1: %2 characters instead of 400"))
            .arg(fault.line)
            .arg(fault.value);
    case K::NotHexDigit:
        return (german ? QStringLiteral("Zeile %1, Spalte %2: keine Hexadezimalziffer")
                       : QStringLiteral("line %1, column %2: not a hexadecimal digit"))
            .arg(fault.line)
            .arg(fault.value);
    case K::TooLarge: return german ? QStringLiteral("Datei zu groß") : QStringLiteral("file too large");
    }
    return {};
}

// Both the start and the failure path reset the image, so a caller never keeps an older one after
// false. The fault pointer may be null.
bool parseFdat(const QByteArray& content, FdatImage& image, FdatFault* fault)
{
    image = FdatImage();
    auto fail = [&](FdatFault::Kind kind, qsizetype line = 0, qsizetype value = 0) {
        image = FdatImage();
        if (fault)
            *fault = FdatFault{kind, line, value};
        return false;
    };
    QList<QByteArray> lines = content.split('\n');
    // Content that ends in a newline leaves an empty piece after the split; without this loop it
    // would count as a data line of wrong length.
    while (!lines.isEmpty() && stripped(lines.last()).isEmpty())
        lines.removeLast();
    if (lines.size() <= 3)
        return fail(FdatFault::Kind::NoDataLines);
    const qsizetype dataLines = lines.size() - 3;
    if (dataLines > qsizetype(FdatImage::MaxLines))
        return fail(FdatFault::Kind::TooManyLines, 0, dataLines);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(dataLines) * FdatImage::LineBytes);
    for (qsizetype i = 3; i < lines.size(); ++i) {
        const QByteArray line = stripped(lines[i]);
        // This check also makes the length even, which the access to line[k + 1] below relies on.
        if (line.size() != 2 * qsizetype(FdatImage::LineBytes))
            return fail(FdatFault::Kind::LineLength, i + 1, line.size());
        for (qsizetype k = 0; k < line.size(); k += 2) {
            const int hi = hexValue(line[k]);
            const int lo = hexValue(line[k + 1]);
            // Columns count from 1: with k = 4, a bad high digit is reported at column 5 and a bad
            // low one at column 6.
            if (hi < 0 || lo < 0)
                return fail(FdatFault::Kind::NotHexDigit, i + 1, hi < 0 ? k + 1 : k + 2);
            // The first digit is the high half, so "A7" becomes 0xA7.
            bytes.push_back(std::uint8_t(hi << 4 | lo));
        }
    }
    image.bytes = std::move(bytes);
    image.lines = std::uint32_t(dataLines);
    if (fault)
        *fault = FdatFault();
    return true;
}

} // namespace Velquin
