/*
 * Finds the language files, loads their texts and looks keys up in them. Two pairs of parallel
 * lists hold the texts, one for the default language and one for the current one; a key and its
 * text share an index. initLangs has to run first, since readDefaultLang and readFile take a
 * language's locale from the lists it fills. A lookup by key tries the current pair, then the
 * default pair, and ends at the key itself.
 */
#include "core/LanguageSelect.h"

#include "core/DataDir.h"
#include "core/IniFile.h"
#include "core/LogSink.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDir>

#include <map>

namespace {

// The files write a line break as these characters because an INI value cannot span lines:
// "a#13#10b" is shown as two lines.
const QString kCrLfMarker = QStringLiteral("#13#10");

QString expandLineBreaks(QString s) { return s.replace(kCrLfMarker, QStringLiteral("\r\n")); }

// Fills both lists in step, so that index i is one key and its text. They are cleared first, so a
// file that cannot be read leaves them empty instead of holding the texts of the language before.
// hasSection tells a missing file or section from one without entries.
void loadTranslations(const QString& file, QStringList& keys, QStringList& values, bool* hasSection)
{
    keys.clear();
    values.clear();
    *hasSection = false;
    const auto ini = IniFile::load(file);
    if (!ini || !ini->hasSection(QStringLiteral("translations")))
        return;
    *hasSection = true;
    for (const auto& [k, v] : ini->section(QStringLiteral("translations"))) {
        keys << k;
        values << v;
    }
}

} // namespace

LanguageSelect::LanguageSelect(RegistryStore* reg, const QString& path) : registry(reg), registryPath(path) {}

QString LanguageSelect::baseDir() const
{
    return m_baseDir.isEmpty() ? qvtDataDir() : m_baseDir;
}

QString LanguageSelect::langFile(const QString& lang, const QString& locale) const
{
    return baseDir() + QStringLiteral("/lang/") + lang + QLatin1Char('_') + locale + QStringLiteral(".ini");
}

bool LanguageSelect::initLangs()
{
    Flanguages.clear();
    Flocales.clear();
    // The pattern asks for two underscores, which leaves out userlang2applang.ini in the same
    // folder. A name is split at its first underscore: "english_en_gb.ini" has 17 characters and
    // the underscore at 7, so the language is "english" and the locale the next 17 - 7 - 1 - 4 = 5
    // characters, "en_gb". langFile puts the same parts together again.
    const QStringList files = QDir(baseDir() + QStringLiteral("/lang")).entryList({QStringLiteral("*_*_*.ini")}, QDir::Files, QDir::Name);
    for (const QString& f : files) {
        const qsizetype us = f.indexOf(QLatin1Char('_'));
        Flanguages << f.left(us);
        Flocales << f.mid(us + 1, f.size() - us - 1 - 4);
    }
    return !files.isEmpty();
}

// Looks up the user's locale number in the map file, so a German locale with the number 1031 gets
// the language on the line "1031=...". The result is empty when the file or its section is
// missing, or when a key that is not a number comes before the match. A map without the number
// gives "english".
QString LanguageSelect::mapUserDefaultLang() const
{
    const auto ini = IniFile::load(baseDir() + QStringLiteral("/lang/userlang2applang.ini"));
    if (!ini || !ini->hasSection(QStringLiteral("userLangs")))
        return {};
    const int id = userDefaultLocaleId();
    for (const auto& [k, v] : ini->section(QStringLiteral("userLangs"))) {
        bool ok = false;
        const int n = k.trimmed().toInt(&ok, 10);
        if (!ok)
            return {};
        if (n == id)
            return v.trimmed();
    }
    return QStringLiteral("english");
}

bool LanguageSelect::readDefaultLang()
{
    const QString mapped = mapUserDefaultLang();
    // A mapped language counts only if initLangs found a file for it; otherwise the fixed pair
    // english and en_gb is used. defaultLangStr is set on both paths, so it names the language
    // whose file is tried.
    const qsizetype i = Flanguages.indexOf(mapped);
    QString file;
    if (!mapped.isEmpty() && i >= 0) {
        defaultLangStr = mapped;
        file = langFile(mapped, Flocales[i]);
    } else {
        defaultLangStr = QStringLiteral("english");
        file = langFile(QStringLiteral("english"), QStringLiteral("en_gb"));
    }
    bool hasSection = false;
    loadTranslations(file, defaultKeys, defaultLang, &hasSection);
    return hasSection;
}

bool LanguageSelect::readFile(const QString& lang)
{
    // An empty name returns before anything is cleared and keeps the current texts. An unknown
    // name clears them first, so lookups then fall back to the default language.
    if (lang.isEmpty())
        return false;
    currentLang.clear();
    currentKeys.clear();
    const qsizetype i = Flanguages.indexOf(lang);
    if (i < 0)
        return false;
    bool hasSection = false;
    loadTranslations(langFile(lang, Flocales[i]), currentKeys, currentLang, &hasSection);
    // Without a registry the language is still loaded, but the choice is not stored.
    if (registry) {
        try {
            registry->writeString(registryPath, QStringLiteral("UserLang"), lang);
        } catch (const EQvtError& e) {
            // The loaded texts stay in use; only the choice is not remembered.
            LogSink::withTime(QStringLiteral("UserLang not stored: ") + e.text());
        }
    }
    return true;
}

// Scans from the front, so the first of several equal keys wins, as it does in IniFile.
static qsizetype indexOfNoCase(const QStringList& keys, const QString& key)
{
    for (qsizetype i = 0; i < keys.size(); ++i)
        if (keys[i].compare(key, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString LanguageSelect::translate(const QString& key) const
{
    qsizetype i = indexOfNoCase(currentKeys, key);
    if (i >= 0)
        return expandLineBreaks(currentLang[i]);
    i = indexOfNoCase(defaultKeys, key);
    if (i >= 0)
        return expandLineBreaks(defaultLang[i]);
    return expandLineBreaks(key);
}

// The key's text in the language, or `fallback` when there is no language or the key is missing
// (no window needed: the port and the engines use it too).
QString LanguageSelect::textOr(const LanguageSelect* lang, const QString& key, const QString& fallback)
{
    if (!lang)
        return fallback;
    // translate hands back the key itself when nothing is found, and that is how a missing text is
    // recognised here. A text that equals its key apart from case therefore also gives the
    // fallback.
    const QString text = lang->translate(key);
    return text.compare(key, Qt::CaseInsensitive) == 0 ? fallback : text;
}

// The pieces are joined without a separator, so line breaks come only from markers inside the
// texts. Expanding after the join also catches a marker that two pieces share.
QString LanguageSelect::translateBlock(const QString& startKey) const
{
    return expandLineBreaks(translateToList(startKey).join(QString()));
}

QStringList LanguageSelect::translateToList(const QString& startKey) const
{
    // One language serves the whole list: once any current texts are loaded, the default ones are
    // not consulted, so a block never mixes languages. The prefix is compared with case, unlike
    // the key in translate, and the markers stay unexpanded for translateBlock to handle.
    const bool useCurrent = !currentKeys.isEmpty();
    const QStringList& keys = useCurrent ? currentKeys : defaultKeys;
    const QStringList& values = useCurrent ? currentLang : defaultLang;
    QStringList out;
    for (qsizetype i = 0; i < keys.size(); ++i)
        if (keys[i].startsWith(startKey, Qt::CaseSensitive))
            out << values[i];
    return out;
}

int LanguageSelect::localeIdFor(const QString& posixLocale)
{
    // POSIX locale names (language_TERRITORY) and the Windows locale identifiers the language map
    // is keyed by. A territory we do not know falls back to the language's primary identifier.
    static const std::map<QString, int> full{
        {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_IE", 6153}, {"en_NZ", 5129},
        {"de_DE", 1031}, {"de_CH", 2055}, {"de_AT", 3079}, {"de_LU", 4103}, {"fr_FR", 1036}, {"fr_BE", 2060},
        {"fr_CA", 3084}, {"fr_CH", 4108}, {"it_IT", 1040}, {"it_CH", 2064}, {"es_ES", 3082}, {"es_MX", 2058},
        {"nl_NL", 1043}, {"nl_BE", 2067}, {"pt_BR", 1046}, {"pt_PT", 2070}, {"pl_PL", 1045}, {"cs_CZ", 1029},
        {"sk_SK", 1051}, {"hu_HU", 1038}, {"ru_RU", 1049}, {"sv_SE", 1053}, {"da_DK", 1030}, {"fi_FI", 1035},
        {"nb_NO", 1044}, {"tr_TR", 1055}, {"zh_CN", 2052}, {"zh_TW", 1028}, {"ja_JP", 1041}, {"ko_KR", 1042},
    };
    static const std::map<QString, int> language{
        {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"it", 1040}, {"es", 3082}, {"nl", 1043}, {"pt", 2070},
        {"pl", 1045}, {"cs", 1029}, {"sk", 1051}, {"hu", 1038}, {"ru", 1049}, {"sv", 1053}, {"da", 1030},
        {"fi", 1035}, {"nb", 1044}, {"no", 1044}, {"tr", 1055}, {"zh", 2052}, {"ja", 1041}, {"ko", 1042},
    };
    // The character set and the modifier are cut off first: "de_AT.UTF-8" becomes "de_AT" and
    // gives 3079. "de_LI" is not in the full table, so its language part "de" gives 1031.
    QString name = posixLocale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    if (auto it = full.find(name); it != full.end())
        return it->second;
    if (auto it = language.find(name.section(QLatin1Char('_'), 0, 0).toLower()); it != language.end())
        return it->second;
    return 1033; // "C", "POSIX", unset and unknown locales
}

int LanguageSelect::userDefaultLocaleId()
{
    // An empty variable counts as unset, and the first one with a value decides alone: LC_ALL=C
    // gives 1033 even when LANG names a German locale.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray v = qgetenv(var);
        if (!v.isEmpty())
            return localeIdFor(QString::fromLocal8Bit(v));
    }
    return 1033;
}
