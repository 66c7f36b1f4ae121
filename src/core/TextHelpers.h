#pragma once

#include <QByteArray>
#include <QString>

#include <limits>

// Text helpers shared by the device protocols: hexadecimal, binary and separated-field text.
// Failures raise EQvtError with the texts the protocols log.

QString removeSpaces(const QString& s);
// The value of one hex digit, -1 for any other character.
int hexNibble(QChar c);
int hexDigitValue(QChar c);
qint64 hexToInt(const QString& s);
qint64 binToInt(const QString& s);
quint8 hexPairToByte(QChar hi, QChar lo);
quint8 hexTextToByte(const QString& s);
QString byteToHexChars(quint8 b);
QString byteToHex(quint8 b);
QString intToBinStr(quint32 value, int bits);
int countChar(const QString& s, QChar c);
QString getField(const QString& s, QChar sep, int n);
void replaceChar(QString& s, QChar from, QChar to);
qint64 textToInt64(const QString& s);
bool containsText(const QString& s, const QString& sub);
QString macToText(const QByteArray& bytes);
QString boolToText(bool b);
bool isTrueText(const QString& s);

constexpr qint64 kNoNumber = std::numeric_limits<qint64>::min();
