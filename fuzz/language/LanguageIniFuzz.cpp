// Fuzz target for the language files: any bytes as a language file and as the map of user
// languages, read the way the program reads them at start (from files in a lang/ folder). Reading
// must never crash; every text looked up comes back with its line-break markers expanded, and a
// lookup finds the first line of a key.

#include "core/IniFile.h"
#include "core/LanguageSelect.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

void fail(const char* why, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", why, qPrintable(detail));
    std::abort();
}

struct Folder {
    QString base = QDir::tempPath() + QStringLiteral("/qvt-fuzz-lang-%1").arg(::getpid());
    Folder() { QDir().mkpath(base + QStringLiteral("/lang")); }
    ~Folder() { QDir(base).removeRecursively(); }
    void write(const QString& name, const QByteArray& d) const
    {
        QFile f(base + QStringLiteral("/lang/") + name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(d) != d.size())
            fail("cannot write", f.fileName());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Folder folder;
    const QByteArray d(reinterpret_cast<const char*>(data), qsizetype(size));
    folder.write(QStringLiteral("english_en_gb.ini"), d);
    folder.write(QStringLiteral("userlang2applang.ini"), d);

    LanguageSelect lang(nullptr, QString());
    lang.setBaseDir(folder.base);
    if (!lang.initLangs())
        fail("language file not found", folder.base);
    lang.readDefaultLang();
    lang.readFile(QStringLiteral("english"));
    if (lang.currentKeys.size() != lang.currentLang.size() || lang.defaultKeys.size() != lang.defaultLang.size())
        fail("keys and texts differ in number", QString());

    const IniFile ini = IniFile::fromText(QString::fromUtf8(d));
    for (const auto& [key, text] : ini.section(QStringLiteral("translations"))) {
        const QString shown = lang.translate(key);
        if (shown.contains(QLatin1String("#13#10")))
            fail("line-break marker left in", key);
    }
    // A lookup gives the first line of its key.
    const IniFile::Entries& lines = ini.section(QStringLiteral("translations"));
    if (!lines.empty()) {
        const QString key = lines.back().first;
        for (const auto& [k, text] : lines)
            if (k.compare(key, Qt::CaseInsensitive) == 0) {
                if (ini.value(QStringLiteral("translations"), key) != text)
                    fail("a lookup did not give the first line of its key", key);
                break;
            }
    }
    for (const QString& name : ini.sectionNames())
        if (!ini.hasSection(name))
            fail("a section is not found by its own name", name);
    lang.translateToList(QStringLiteral("tftp.error"));
    lang.translateBlock(QStringLiteral("help."));
    lang.mapUserDefaultLang();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("[]=;#\r\n translationsuserLangs1033#13#10.abc\xef\xbb\xbf")
