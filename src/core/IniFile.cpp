/*
 * Turns INI text into sections, each a list of key and value pairs in file order. load reads and
 * decodes the file, then hands the text to fromText, the one place where lines are parsed. The
 * lookups scan those lists from the front, and value goes through section, so a missing section
 * and a missing key both end in the caller's default.
 */
#include "core/IniFile.h"

#include <QFile>

std::optional<IniFile> IniFile::load(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return fromText(QString::fromUtf8(f.readAll()));
}

IniFile IniFile::fromText(const QString& text)
{
    IniFile ini;
    Entries* current = nullptr;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Trimming does not remove a byte order mark, and one left here would hide the bracket of
        // a first-line section header.
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
            continue;
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            const QString name = t.mid(1, t.size() - 2).trimmed();
            current = nullptr;
            // A repeated header, in whatever case, goes on filling the earlier section under its
            // first spelling. The pointer is looked up anew at each header because emplace_back
            // may move the sections.
            for (auto& [n, e] : ini.m_sections)
                if (n.compare(name, Qt::CaseInsensitive) == 0)
                    current = &e;
            if (!current) {
                ini.m_sections.emplace_back(name, Entries{});
                current = &ini.m_sections.back().second;
            }
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines before the first header and lines without "=" are dropped.
        if (!current || eq < 0)
            continue;
        // Only the key is trimmed: "a = b=c" gives the key "a" and the value " b=c".
        current->emplace_back(line.left(eq).trimmed(), line.mid(eq + 1));
    }
    return ini;
}

bool IniFile::hasSection(const QString& name) const
{
    for (const auto& [n, e] : m_sections)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

const IniFile::Entries& IniFile::section(const QString& name) const
{
    // Static, so that the returned reference outlives the call.
    static const Entries empty;
    for (const auto& [n, e] : m_sections)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return e;
    return empty;
}

QString IniFile::value(const QString& sectionName, const QString& key, const QString& def) const
{
    for (const auto& [k, v] : section(sectionName))
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return v;
    return def;
}

QStringList IniFile::sectionNames() const
{
    QStringList out;
    for (const auto& s : m_sections)
        out << s.first;
    return out;
}
