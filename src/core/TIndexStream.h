#pragma once

#include <QByteArray>
#include <QString>

// A growable byte buffer used as an in-memory stream, with access by byte index, big-endian bit
// fields across the whole buffer (bit 0 is the most significant bit of byte 0) and a checked
// hexadecimal text form of its first UseSize bytes: "0102FF-0102" (bytes, "-", their sum).
class TIndexStream {
public:
    TIndexStream() = default;
    explicit TIndexStream(const QByteArray& bytes) : m_data(bytes) {}

    // Stream surface.
    qint64 size() const { return m_data.size(); }
    void setSize(qint64 n);
    qint64 position() const { return m_pos; }
    void seek(qint64 pos);
    void write(const QByteArray& bytes);
    QByteArray read(qint64 n);
    void clear();
    const QByteArray& data() const { return m_data; }

    quint8 GetByteIDX(quint16 index) const;
    void SetByteIDX(quint16 index, quint8 val);
    void ClearBits(int fromBit, int bitCount);
    quint32 BitsToValue(int fromBit, int bitCount) const;
    void ValueToBits(quint32 val, int fromBit, int bitCount);
    void LoadFromfile(const QString& fileName);

    int UseSize() const { return FUseSize; }
    void setUseSize(int n) { FUseSize = n; }
    QString AsString() const;
    void setAsString(const QString& text);

private:
    QByteArray m_data;
    qint64 m_pos = 0;
    int FUseSize = 0;
};
