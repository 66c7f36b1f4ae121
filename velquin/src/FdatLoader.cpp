#include "FdatLoader.h"

#include <QList>

namespace Velquin {

namespace {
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

QByteArray stripped(QByteArray line)
{
    qsizetype end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    line.truncate(end);
    return line;
}
} // namespace

bool parseFdat(const QByteArray& content, FdatImage& image, QString* why)
{
    image = FdatImage();
    auto fail = [&](const QString& text) {
        image = FdatImage();
        if (why)
            *why = text;
        return false;
    };
    QList<QByteArray> lines = content.split('\n');
    while (!lines.isEmpty() && stripped(lines.last()).isEmpty())
        lines.removeLast();
    if (lines.size() <= 3)
        return fail(QStringLiteral("no data lines"));
    const qsizetype dataLines = lines.size() - 3;
    if (dataLines > qsizetype(FdatImage::MaxLines))
        return fail(QStringLiteral("%1 data lines, at most %2").arg(dataLines).arg(FdatImage::MaxLines));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(dataLines) * FdatImage::LineBytes);
    for (qsizetype i = 3; i < lines.size(); ++i) {
        const QByteArray line = stripped(lines[i]);
        if (line.size() != 2 * qsizetype(FdatImage::LineBytes))
            return fail(QStringLiteral("line %1: %2 characters instead of 400").arg(i + 1).arg(line.size()));
        for (qsizetype k = 0; k < line.size(); k += 2) {
            const int hi = hexValue(line[k]);
            const int lo = hexValue(line[k + 1]);
            if (hi < 0 || lo < 0)
                return fail(QStringLiteral("line %1, column %2: not a hexadecimal digit").arg(i + 1).arg(hi < 0 ? k + 1 : k + 2));
            bytes.push_back(std::uint8_t(hi << 4 | lo));
        }
    }
    image.bytes = std::move(bytes);
    image.lines = std::uint32_t(dataLines);
    return true;
}

} // namespace Velquin
