#pragma once

#include <QString>
#include <QStringList>

class QObject;
class RegistryStore;

// Turns translation keys into the texts the user sees. The texts live in language files beside the
// program ("lang/<language>_<locale>.ini", section "translations"); an unknown key translates to
// itself, so a missing text degrades to its key instead of failing.
class LanguageSelect {
public:
    // `registryPath` is the key under which the chosen language is stored as "UserLang".
    LanguageSelect(RegistryStore* registry, const QString& registryPath);

    // The folder holding "lang/"; the program's own folder unless set (tests set their own).
    void setBaseDir(const QString& dir) { m_baseDir = dir; }
    QString baseDir() const;

    bool initLangs();
    QString mapUserDefaultLang() const;
    bool readDefaultLang();
    bool readFile(const QString& lang);

    QString translate(const QString& key) const;
    QString translateBlock(const QString& startKey) const;
    QStringList translateToList(const QString& startKey) const;
    void initCaptions(QObject* component, const QString& lang);

    // A part whose caption comes from the language files by a key of its own (not its name): the
    // key stays on the part, and applyCaptionKeys sets the caption again in the language loaded.
    static void setCaptionKey(QObject* part, const char* key);
    template <class Part>
    static Part* keyed(Part* part, const char* key)
    {
        setCaptionKey(part, key);
        return part;
    }
    // Sets the caption of `root` and of every part below it that carries a key. A key that no
    // language file holds leaves the caption as it was built.
    void applyCaptionKeys(QObject* root) const;
    // The text for `key`; `fallback` when there is no language service or no file holds the key
    // (windows built before the language is known, tests without language files).
    static QString textOr(const LanguageSelect* lang, const QString& key, const QString& fallback);

    const QStringList& languages() const { return Flanguages; }
    const QStringList& locales() const { return Flocales; }

    // The user's default locale identifier (a Windows LCID number), from the environment's locale:
    // LC_ALL, then LC_MESSAGES, then LANG. Tests may set it.
    static int userDefaultLocaleId();
    static int localeIdFor(const QString& posixLocale);

    QString defaultLangStr = QStringLiteral("english");
    QStringList defaultLang, defaultKeys;
    QStringList currentLang, currentKeys;

private:
    QString langFile(const QString& lang, const QString& locale) const;

    QStringList Flanguages, Flocales;
    RegistryStore* registry;
    QString registryPath;
    QString m_baseDir;
};
