/*
 * Splits the loader's byte stream into lines and judges what a line means. append() takes the
 * pieces as they come and feeds two views: the split lines, and the raw bytes that
 * afterFirstLine() needs. clear() has to run before a new reply, or old lines would be read as
 * part of it.
 */
#include "methods/lpc/IspReply.h"

namespace {
constexpr qsizetype kMaxRaw = 1 << 20;  // a reply never comes near this; a runaway line stops here
}

void IspReply::append(const QByteArray& bytes)
{
    if (m_raw.size() < kMaxRaw)
        m_raw += bytes.left(kMaxRaw - m_raw.size());
    for (char c : bytes) {
        if (c == '\n') {
            QByteArray line = m_partial;
            // Strips repeated CRs too, so "OK\r\r\n" gives "OK". A CR that came with an earlier
            // piece is already in m_partial.
            while (line.endsWith('\r'))
                line.chop(1);
            m_partial.clear();
            // Once a first line is stored, empty lines are kept and count in lineCount().
            if (line.isEmpty() && m_lines.isEmpty())
                continue;  // a stray line end before the reply
            m_lines << line;
        } else if (m_partial.size() < kMaxRaw) {
            m_partial += c;
        }
    }
}

void IspReply::clear()
{
    m_lines.clear();
    m_partial.clear();
    m_raw.clear();
}

QByteArray IspReply::afterFirstLine() const
{
    if (m_lines.isEmpty())
        return {};
    qsizetype from = 0;
    // Skip stray line ends before the first line, then the first line itself.
    while (from < m_raw.size() && (m_raw[from] == '\r' || m_raw[from] == '\n'))
        ++from;
    // Without a line end yet there is no data part, so the result is empty.
    const qsizetype end = m_raw.indexOf('\n', from);
    return end < 0 ? QByteArray() : m_raw.mid(end + 1);
}

QString IspReply::answer() const
{
    QByteArray all;
    for (const QByteArray& l : m_lines)
        all += l;
    return normalise(all + m_partial);
}

QString IspReply::normalise(const QByteArray& text)
{
    QString s = QString::fromLatin1(text).trimmed();
    s.remove(QLatin1Char('\r'));
    s.remove(QLatin1Char('\n'));
    s.remove(QLatin1Char(' '));
    return s;
}

bool IspReply::returnCode(const QByteArray& line, int* code)
{
    const QByteArray t = line.trimmed();
    // The length test keeps "1192836935" from passing as a code; "0" and "11" pass.
    if (t.isEmpty() || t.size() >= 5)
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    *code = t.toInt();
    return true;
}

bool IspReply::number(const QByteArray& line, quint32* value)
{
    const QByteArray t = line.trimmed();
    // Ten digits are the longest 32-bit value: 4294967295 passes, 4294967296 fails the range test
    // below.
    if (t.isEmpty() || t.size() > 10)
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    const qulonglong v = t.toULongLong();
    if (v > 0xFFFFFFFFull)
        return false;
    *value = quint32(v);
    return true;
}
