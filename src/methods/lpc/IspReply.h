#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The replies of the LPC ISP loader as they arrive, in pieces at line rate. Lines end with CR LF
// (a lone LF is taken as well); a reply is complete when the lines its command calls for are
// there, which the session decides per state.
//
// answer() is the reply in the normalised form the session compares with its accepted answers:
// trimmed, line ends and blanks removed, so "19200\r\nOK\r\n" reads "19200OK" and
// "0\r\n1192836935\r\n" reads "01192836935".
class IspReply {
public:
    void append(const QByteArray& bytes);
    void clear();

    const QList<QByteArray>& lines() const { return m_lines; }   // complete lines, without line ends
    int lineCount() const { return int(m_lines.size()); }
    const QByteArray& partial() const { return m_partial; }     // the unfinished last line
    const QByteArray& raw() const { return m_raw; }             // everything since clear()
    // Raw bytes after the first complete line (a binary read's data).
    QByteArray afterFirstLine() const;
    QString answer() const;

    // A return code line: digits only, fewer than 5 of them (a code, not a number the command
    // asked for). false otherwise.
    static bool returnCode(const QByteArray& line, int* code);
    // A decimal unsigned 32-bit number (a part id, a CRC, an address).
    static bool number(const QByteArray& line, quint32* value);
    // The normalised form of any text.
    static QString normalise(const QByteArray& text);

private:
    QList<QByteArray> m_lines;
    QByteArray m_partial;
    QByteArray m_raw;
};
