/*
 * Finds keywords in the shell's byte stream and writes the commands that answer them. feed()
 * searches each new piece together with a short tail of the earlier bytes and learns the shell's
 * kind from the hits. That kind then selects the wording in fileCommand() and finishCommand().
 * File names go into the command text unchecked there, so safeFileName() has to be asked
 * beforehand, as unpackLoadFile() does.
 */
#include "methods/ethernet/CiShellMatcher.h"

#include <algorithm>
#include <array>

namespace {
// feed() looks only for what is listed here, so a new keyword needs an entry here as well as in
// text().
constexpr std::array kKeywords = {CiShellMatcher::Keyword::Welcome,     CiShellMatcher::Keyword::NoValidConfiguration,
                                  CiShellMatcher::Keyword::ErrorLower,  CiShellMatcher::Keyword::ErrorUpper,
                                  CiShellMatcher::Keyword::Timeout,     CiShellMatcher::Keyword::OutOfMemory,
                                  CiShellMatcher::Keyword::Successful,  CiShellMatcher::Keyword::AddedToScript,
                                  CiShellMatcher::Keyword::Nexil,       CiShellMatcher::Keyword::MicroShell};
} // namespace

QByteArray CiShellMatcher::text(Keyword k)
{
    switch (k) {
    case Keyword::Welcome: return QByteArrayLiteral("Welcome ");
    case Keyword::NoValidConfiguration: return QByteArrayLiteral("No valid configuration");
    case Keyword::ErrorLower: return QByteArrayLiteral("error");
    case Keyword::ErrorUpper: return QByteArrayLiteral("Error");
    case Keyword::Timeout: return QByteArrayLiteral("timeout");
    case Keyword::OutOfMemory: return QByteArrayLiteral("out of memory");
    // The leading blank keeps "unsuccessful" from matching.
    case Keyword::Successful: return QByteArrayLiteral(" successful");
    case Keyword::AddedToScript: return QByteArrayLiteral("added to script");
    case Keyword::Nexil: return QByteArrayLiteral("Nexil");
    case Keyword::MicroShell: return QByteArrayLiteral("micro shell");
    }
    return {};
}

bool CiShellMatcher::isNextTrigger(Keyword k)
{
    return k == Keyword::Welcome || k == Keyword::NoValidConfiguration || k == Keyword::Successful || k == Keyword::AddedToScript;
}

// Timeout is in neither group, so a caller has to handle it by itself.
bool CiShellMatcher::isDeviceError(Keyword k) { return k == Keyword::ErrorLower || k == Keyword::ErrorUpper || k == Keyword::OutOfMemory; }

// Forgets the shell's kind too; until feed() learns it again, fileCommand() returns nothing for
// kind().
void CiShellMatcher::reset()
{
    m_tail.clear();
    m_position = 0;
    m_kind = ShellKind::Unknown;
}

QList<CiShellMatcher::Hit> CiShellMatcher::feed(const QByteArray& bytes)
{
    QList<Hit> hits;
    if (bytes.isEmpty())
        return hits;
    // The window searched: the kept tail (too short to hold a whole keyword by itself) and the new
    // bytes. A match must end inside the new bytes, so nothing is reported twice.
    const QByteArray window = m_tail + bytes;
    // Example: after "Welc" the position is 4 and the tail holds 4 bytes, so the window starts at
    // 0. "ome " completes "Welcome " with end 8, which lies beyond firstNewByte 4 and is reported.
    const qint64 windowStart = m_position - m_tail.size();
    const int firstNewByte = int(m_tail.size());
    int longest = 0;
    for (Keyword k : kKeywords) {
        const QByteArray word = text(k);
        longest = std::max(longest, int(word.size()));
        for (qsizetype at = window.indexOf(word); at >= 0; at = window.indexOf(word, at + 1)) {
            const qsizetype end = at + word.size();
            // A short word such as "error" can lie wholly in the tail; it was reported when it
            // arrived and is skipped here.
            if (end > firstNewByte)
                hits.append(Hit{k, windowStart + end});
        }
    }
    // The hits were collected keyword by keyword; sorting by end puts them in stream order.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.end < b.end; });
    for (const Hit& h : std::as_const(hits)) {
        // The micro shell replaces a kind learnt earlier, while "Nexil" only fills in an unknown
        // one, so their order in the stream does not matter.
        if (h.keyword == Keyword::MicroShell || h.keyword == Keyword::AddedToScript)
            m_kind = ShellKind::MicroShell;
        else if (h.keyword == Keyword::Nexil && m_kind == ShellKind::Unknown)
            m_kind = ShellKind::Nexil;
    }
    m_position += bytes.size();
    // The longest keyword has 22 bytes, so 21 are kept: enough for the start of any keyword still
    // lacking its last byte.
    m_tail = window.right(std::min<qsizetype>(window.size(), longest - 1));
    return hits;
}

QByteArray CiShellMatcher::fileCommand(ShellKind kind, const QString& adapterIp, const QString& name)
{
    switch (kind) {
    case ShellKind::Nexil: return "load " + adapterIp.toLatin1() + ' ' + name.toLatin1() + "\r\n";
    case ShellKind::MicroShell: return "blsc-add " + adapterIp.toLatin1() + " \"" + name.toLatin1() + "\"\r\n";
    case ShellKind::Unknown: break;
    }
    return {};
}

QByteArray CiShellMatcher::finishCommand(ShellKind kind, const QString& adapterIp)
{
    if (kind == ShellKind::MicroShell)
        return "blsc-exec " + adapterIp.toLatin1() + " \r\n";
    // Unlike fileCommand(), an unknown kind also gets a command here.
    return QByteArrayLiteral("exit\r\n");
}

bool CiShellMatcher::safeFileName(const QString& name, QString* why)
{
    const auto refuse = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    if (name.isEmpty())
        return refuse(QStringLiteral("empty name"));
    for (QChar c : name) {
        const char16_t u = c.unicode();
        // toLatin1() cannot represent such a character, so the command would name a different
        // file.
        if (u > 0xff)
            return refuse(QStringLiteral("character outside Latin-1"));
        // A CR or LF would end the command line early, and the device would read the rest as
        // another command.
        if (u < 0x20 || u == 0x7f)
            return refuse(QStringLiteral("control character (CR, LF, ...)"));
        if (u == ' ')
            return refuse(QStringLiteral("blank"));
        if (u == '"' || u == '\'')
            return refuse(QStringLiteral("quote"));
        if (u == '/' || u == '\\')
            return refuse(QStringLiteral("path separator"));
    }
    return true;
}
