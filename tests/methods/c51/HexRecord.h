#pragma once

#include <QByteArray>

// One Intel HEX record with a correct checksum (upper case unless asked otherwise).
inline QByteArray hexRecord(quint8 type, quint16 address, const QByteArray& data, bool lowerCase = false)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    bytes.append(char(quint8(-sum)));
    const QByteArray text = ':' + bytes.toHex();
    return lowerCase ? text : text.toUpper();
}
