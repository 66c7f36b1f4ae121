/*
 * Builds repeatable pseudo-random images from a size and a seed, and renders an image as
 * upper-case text in which every record ends with a checksum that brings its byte sum to zero
 * modulo 256.
 */
#pragma once

// Intel HEX text of test images for the benchmarks: 32-byte data records, an 04 record at every
// 64 KiB bank, the end record.
#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

inline QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(size, Qt::Uninitialized);
    for (char& c : b)
        c = char(rng.bounded(256));
    return b;
}

inline QByteArray hexTextOf(const QByteArray& image)
{
    QByteArray text;
    for (int a = 0; a < image.size(); a += 32) {
        if (a % 0x10000 == 0) {
            // For bank 1 the sum 2 + 4 + 1 is 7, whose negation is F9, giving :020000040001F9.
            const quint8 upper = quint8(a >> 16);
            text += QStringLiteral(":02000004%1%2\r\n")
                        .arg(upper, 4, 16, QLatin1Char('0'))
                        .arg(quint8(-(2 + 4 + upper)), 2, 16, QLatin1Char('0'))
                        .toUpper()
                        .toLatin1();
        }
        const QByteArray data = image.mid(a, 32);
        QByteArray rec;
        // Only the low 16 bits of the offset fit here; the preceding bank record supplies the
        // rest.
        rec.append(char(data.size())).append(char(a >> 8)).append(char(a)).append(char(0)).append(data);
        quint8 sum = 0;
        for (char c : rec)
            sum = quint8(sum + quint8(c));
        rec.append(char(quint8(-sum)));
        text += ':' + rec.toHex().toUpper() + "\r\n";
    }
    return text + ":00000001FF\r\n";
}
