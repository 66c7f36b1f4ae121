#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

// A small reader of INI files in UTF-8: sections in brackets, lines "key=value" split at the first
// "=", comments starting with ";" or "#". Order is kept; duplicate keys are kept in order, so a
// lookup finds the first. Section names compare without case.
class IniFile {
public:
    using Entries = std::vector<std::pair<QString, QString>>;

    static std::optional<IniFile> load(const QString& path);
    static IniFile fromText(const QString& text);

    bool hasSection(const QString& name) const;
    // The section's lines in file order; empty when it is missing.
    const Entries& section(const QString& name) const;
    QString value(const QString& section, const QString& key, const QString& def = {}) const;
    QStringList sectionNames() const;

private:
    std::vector<std::pair<QString, Entries>> m_sections;
};
