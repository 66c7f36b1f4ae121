/*
 * Checks how texts are found by key in the ini files of a lang folder, how the locale picks the
 * default language, and how widgets get their captions by object name. The fixture's tests write
 * small files into a temporary directory; the LanguageFile tests read those of the source tree and
 * fail when the two languages, or the keys in the code, drift apart. Lookups need setBaseDir,
 * initLangs and readDefaultLang first, in that order; readFile then lays a chosen language over
 * the default. The locale comes from environment variables, which outlive a test, so it is set
 * before it matters.
 */
#include "core/IniFile.h"
#include "core/LanguageSelect.h"
#include "platform/RegistryStore.h"

#include "support/TestSupport.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

const QString kKey = QStringLiteral("\\SOFTWARE\\Kestrova\\Quorvane");

class LanguageSelectTest : public ::testing::Test {
protected:
    // The order of these three members matters: reg takes its path from dir, and lang holds a
    // pointer to reg. They are destroyed in reverse, so the directory goes last.
    QTemporaryDir dir;
    RegistryStore reg{dir.filePath("reg/Quorvane.reg")};
    LanguageSelect lang{&reg, kKey};

    // LC_ALL is set anew for each test because LocaleMap changes it and leaves it changed. It
    // outranks LC_MESSAGES and LANG, so those need no reset here.
    void SetUp() override
    {
        lang.setBaseDir(dir.path());
        qputenv("LC_ALL", "en_GB.UTF-8");
    }
    // Writing a name a second time replaces the file, which LocaleMap uses to try several maps.
    void file(const QString& name, const QByteArray& text) { writeFile(dir.filePath("lang/" + name), text); }
};

// A missing key comes back as its own text, while a missing block or list is empty. Later tests
// rely on this: a result that differs from the key means the key was found.
TEST_F(LanguageSelectTest, WithoutFilesEveryKeyIsItsOwnText)
{
    EXPECT_FALSE(lang.initLangs());
    EXPECT_FALSE(lang.readDefaultLang());
    EXPECT_EQ(lang.translate("download.lpc.success"), QStringLiteral("download.lpc.success"));
    EXPECT_EQ(lang.translateBlock("x"), QString());
    EXPECT_TRUE(lang.translateToList("x").isEmpty());
    EXPECT_FALSE(lang.readFile(QString()));
    EXPECT_FALSE(lang.readFile("german"));
}

TEST_F(LanguageSelectTest, DefaultAndCurrentLanguage)
{
    // Each odd entry serves a check below: "only" lies outside [translations], #13#10 stands for a
    // line break, "dup" comes twice, and the value of "withEquals" has an equals sign of its own.
    file("english_en_gb.ini",
         "[other]\nonly=elsewhere\n[translations]\n"
         "download.lpc.success=Done#13#10now\n"
         "twoBreaks=#13#10#13#10x\n"
         "baudrate_1=9600\n"
         "baudrate_2=19200\n"
         "onlyDefault=from default\n"
         "dup=first\ndup=second\n"
         "withEquals=a=b\n");
    file("german_de_de.ini", "[translations]\ndownload.lpc.success=Fertig\nbaudrate_1=4800\n");
    // A file name gives the language up to the first underscore and the locale after it:
    // german_de_de is german with de_de. This name has too few parts, so it is left out without
    // making initLangs fail.
    file("broken_name.ini", "[translations]\nx=y\n");
    ASSERT_TRUE(lang.initLangs());
    // The two lists run in parallel: the same index gives a language and its locale.
    EXPECT_EQ(lang.languages(), (QStringList{"english", "german"}));
    EXPECT_EQ(lang.locales(), (QStringList{"en_gb", "de_de"}));
    ASSERT_TRUE(lang.readDefaultLang());
    // translate ignores the case of the key.
    EXPECT_EQ(lang.translate("Download.LPC.Success"), QStringLiteral("Done\r\nnow"));
    EXPECT_EQ(lang.translate("twoBreaks"), QStringLiteral("\r\n\r\nx"));
    EXPECT_EQ(lang.translate("dup"), QStringLiteral("first"));
    EXPECT_EQ(lang.translate("withEquals"), QStringLiteral("a=b"));
    EXPECT_EQ(lang.translate("only"), QStringLiteral("only"));
    // A list is asked for by the part before the underscore and number, and collects baudrate_1,
    // baudrate_2 in order. Unlike translate, it does heed case. translateBlock joins the same
    // entries with nothing between them: 9600 and 19200 become 960019200.
    EXPECT_EQ(lang.translateToList("baudrate"), (QStringList{"9600", "19200"}));
    EXPECT_TRUE(lang.translateToList("Baudrate").isEmpty());
    EXPECT_EQ(lang.translateBlock("baudrate"), QStringLiteral("960019200"));

    // Reading a language successfully also stores it as UserLang.
    ASSERT_TRUE(lang.readFile("german"));
    EXPECT_EQ(reg.readString(kKey, "UserLang"), QStringLiteral("german"));
    EXPECT_EQ(lang.translate("download.lpc.success"), QStringLiteral("Fertig"));
    EXPECT_EQ(lang.translate("onlyDefault"), QStringLiteral("from default"));
    // Single texts fall back to the default key by key, but a list is not topped up: German has
    // only baudrate_1, so 19200 from English does not appear.
    EXPECT_EQ(lang.translateToList("baudrate"), QStringList{"4800"});

    // A language that is not installed leaves the current lists empty: the default is used again.
    EXPECT_FALSE(lang.readFile("french"));
    EXPECT_EQ(lang.translate("download.lpc.success"), QStringLiteral("Done\r\nnow"));
}

TEST_F(LanguageSelectTest, LocaleMap)
{
    EXPECT_EQ(lang.mapUserDefaultLang(), QString()); // no map file
    // The keys are Windows locale ids: 1024 times the sublanguage plus the language. German is 7,
    // so de_DE is 1024 + 7 = 1031; en_GB is 2 * 1024 + 9 = 2057.
    file("userlang2applang.ini", "[userLangs]\n1031=german\n2057=english\n");
    qputenv("LC_ALL", "de_DE.UTF-8");
    // The answer comes from the map alone: no german file has been written yet.
    EXPECT_EQ(lang.mapUserDefaultLang(), QStringLiteral("german"));
    qputenv("LC_ALL", "ja_JP.UTF-8");
    // ja_JP is 1041, which this map lacks, so the answer is english.
    EXPECT_EQ(lang.mapUserDefaultLang(), QStringLiteral("english"));
    // Now 1041 has a line, yet the result is empty: a key that is not a number stands before it.
    file("userlang2applang.ini", "[userLangs]\nabc=german\n1041=japanese\n");
    EXPECT_EQ(lang.mapUserDefaultLang(), QString());
    file("userlang2applang.ini", "[other]\n1041=japanese\n");
    EXPECT_EQ(lang.mapUserDefaultLang(), QString());

    // LC_ALL has to go first, or it would hide LC_MESSAGES, which in turn hides LANG. fr_CA gives
    // 3 * 1024 + 12 = 3084.
    qunsetenv("LC_ALL");
    qputenv("LC_MESSAGES", "fr_CA");
    EXPECT_EQ(LanguageSelect::userDefaultLocaleId(), 3084);
    qunsetenv("LC_MESSAGES");
    qputenv("LANG", "C");
    EXPECT_EQ(LanguageSelect::userDefaultLocaleId(), 1033);
    // Encoding and modifier are ignored, and de_LI gets the same id as de_DE.
    EXPECT_EQ(LanguageSelect::localeIdFor("de_LI.UTF-8@euro"), 1031);

    // A mapped language that is installed becomes the default.
    file("userlang2applang.ini", "[userLangs]\n1031=german\n");
    file("german_de_de.ini", "[translations]\nk=deutsch\n");
    file("english_en_gb.ini", "[translations]\nk=english\n");
    qputenv("LC_ALL", "de_AT");
    lang.initLangs();
    ASSERT_TRUE(lang.readDefaultLang());
    EXPECT_EQ(lang.translate("k"), QStringLiteral("english")); // de_AT is 3079, not mapped
    qputenv("LC_ALL", "de_DE");
    // No second initLangs is needed: the installed files are the same, and readDefaultLang asks
    // for the locale again.
    ASSERT_TRUE(lang.readDefaultLang());
    EXPECT_EQ(lang.defaultLangStr, QStringLiteral("german"));
    EXPECT_EQ(lang.translate("k"), QStringLiteral("deutsch"));
}

TEST_F(LanguageSelectTest, CaptionsByObjectName)
{
    file("english_en_gb.ini",
         "[translations]\nForm1=Window\nLabel1=Label text\nButton1=Press\nCheck1=Tick\nPanel1=Group\n"
         "Sheet1=Page\nMenuFile=&File\nItemExit=&Exit\nNLabel=never\nEmptyLabel=filled\nEdit1=no edits\n");
    lang.initLangs();
    lang.readDefaultLang();

    QWidget form;
    form.setObjectName("Form1");
    form.setWindowTitle("x");
    auto* layout = new QVBoxLayout(&form);
    // Adding to the layout makes form the parent, which then deletes the widget. The lambda
    // returns a plain QWidget pointer, hence the casts below.
    auto add = [&](QWidget* w, const char* name) { w->setObjectName(name); layout->addWidget(w); return w; };
    auto* label = static_cast<QLabel*>(add(new QLabel("Label1"), "Label1"));
    auto* nlabel = static_cast<QLabel*>(add(new QLabel("keep"), "NLabel"));
    auto* empty = static_cast<QLabel*>(add(new QLabel, "EmptyLabel"));
    auto* button = static_cast<QPushButton*>(add(new QPushButton("b"), "Button1"));
    auto* check = static_cast<QCheckBox*>(add(new QCheckBox("c"), "Check1"));
    auto* group = static_cast<QGroupBox*>(add(new QGroupBox("g"), "Panel1"));
    auto* edit = static_cast<QLabel*>(add(new QLabel, "Unknown"));
    auto* tabs = new QTabWidget;
    layout->addWidget(tabs);
    // The tab's caption belongs to the tab widget, but its key is the object name of the page.
    auto* sheet = new QWidget;
    sheet->setObjectName("Sheet1");
    tabs->addTab(sheet, "s");
    auto* bar = new QMenuBar(&form);
    QMenu* menu = bar->addMenu("f");
    menu->setObjectName("MenuFile");
    QAction* exit = menu->addAction("e");
    exit->setObjectName("ItemExit");

    lang.initCaptions(&form, QString());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Window"));
    EXPECT_EQ(label->text(), QStringLiteral("Label text"));
    // NLabel keeps its text and EmptyLabel stays empty, although the file has an entry for both.
    EXPECT_EQ(nlabel->text(), QStringLiteral("keep"));
    EXPECT_EQ(empty->text(), QString());
    EXPECT_EQ(button->text(), QStringLiteral("Press"));
    EXPECT_EQ(check->text(), QStringLiteral("Tick"));
    EXPECT_EQ(group->title(), QStringLiteral("Group"));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Page"));
    EXPECT_EQ(menu->title(), QStringLiteral("&File"));
    EXPECT_EQ(exit->text(), QStringLiteral("&Exit"));
    EXPECT_EQ(edit->text(), QString());
    // No language was chosen by name in this test, yet the default ends up stored as UserLang.
    EXPECT_EQ(reg.readString(kKey, "UserLang"), QStringLiteral("english"));
}

TEST(LanguageFile, ShippedEnglishFileHoldsTheListsAndCaptions)
{
    QTemporaryDir dir;
    RegistryStore reg(dir.filePath("Quorvane.reg"));
    LanguageSelect lang(&reg, kKey);
    // Only the language files come from the source tree; the store stays in the temporary
    // directory.
    lang.setBaseDir(sourceDir());
    qputenv("LC_ALL", "en_GB.UTF-8");
    lang.initLangs();
    ASSERT_TRUE(lang.readDefaultLang());
    EXPECT_EQ(lang.defaultLangStr, QStringLiteral("english"));
    EXPECT_FALSE(lang.translateToList("baudrate8081").isEmpty());
    EXPECT_FALSE(lang.translateToList("baudrateLPC").isEmpty());
    EXPECT_FALSE(lang.translateToList("baudrateTPS").isEmpty());
    EXPECT_FALSE(lang.translateToList("syncstring").isEmpty());
    EXPECT_NE(lang.translate("tftp.error.sending.block.failed.for.times.aborting"),
              QStringLiteral("tftp.error.sending.block.failed.for.times.aborting"));
    EXPECT_NE(lang.translate("zvSerialOptionCaption"), QStringLiteral("zvSerialOptionCaption"));
    EXPECT_EQ(lang.mapUserDefaultLang(), QStringLiteral("english"));
}

// The German file beside the English one: every English key is there, with the same placeholders
// and line breaks, and the texts that are compared with what devices send, or are numbers and file
// names, are the same as in English.
TEST(LanguageFile, GermanFileHoldsEveryEnglishKey)
{
    const auto english = IniFile::load(sourceDir() + "/lang/english_en_gb.ini");
    const auto german = IniFile::load(sourceDir() + "/lang/german_de_de.ini");
    ASSERT_TRUE(english && german);
    // Keys are lowered on both sides because translate ignores case too.
    QMap<QString, QString> de;
    for (const auto& [k, v] : german->section("translations"))
        de.insert(k.toLower(), v);
    // With an empty section the loop below would pass without checking anything.
    ASSERT_FALSE(english->section("translations").empty());
    static const QRegularExpression markers(QStringLiteral("%[1-9s]|#13#10"));
    // Sorted, so a translation may reorder its placeholders but not drop or add one: "%2 of %1"
    // and "%1 of %2" both give %1, %2.
    auto markersOf = [](const QString& v) {
        QStringList found;
        for (auto it = markers.globalMatch(v); it.hasNext();)
            found << it.next().captured();
        found.sort();
        return found;
    };
    // Alternatives ending in $ match a whole key, the others any key that begins so, such as
    // baudrate_1.
    static const QRegularExpression verbatim(
        QStringLiteral("^(baudrate|syncstring|tftp\\.error\\.device\\.|help\\.packet_dll$|zvSerialDetectUSBCome$|helpAbout_3$)"));
    for (const auto& [key, value] : english->section("translations")) {
        SCOPED_TRACE(key.toStdString());
        const auto it = de.constFind(key.toLower());
        // This must stop the test, since the lines below dereference the iterator.
        ASSERT_NE(it, de.constEnd()) << "missing in german_de_de.ini";
        EXPECT_FALSE(it->trimmed().isEmpty());
        EXPECT_EQ(markersOf(*it), markersOf(value));
        if (verbatim.match(key).hasMatch()) {
            EXPECT_EQ(*it, value);
        }
    }
}

// The help pages, read-me and licence each language names are there; the pages opened from a help
// topic (help.packet_dll) lie beside the language's contents page.
TEST(LanguageFile, EachLanguageNamesItsOwnHelpFilesAndTheyExist)
{
    for (const char* file : {"/lang/english_en_gb.ini", "/lang/german_de_de.ini"}) {
        SCOPED_TRACE(file);
        const auto ini = IniFile::load(sourceDir() + QString::fromLatin1(file));
        ASSERT_TRUE(ini);
        QMap<QString, QString> help;
        for (const auto& [k, v] : ini->section("translations"))
            if (k.startsWith(QLatin1String("help.")))
                help.insert(k, v);
        // Checked before use, because operator[] would insert an empty name for a missing key.
        ASSERT_TRUE(help.contains("help.index") && help.contains("help.readme") && help.contains("help.eula"));
        const QString helpDir = sourceDir() + QStringLiteral("/help/");
        for (const char* key : {"help.index", "help.readme", "help.eula"})
            EXPECT_TRUE(QFileInfo(helpDir + help[key]).isFile()) << key << " " << help[key].toStdString();
        // The page is resolved against the folder of help.index, not the help folder itself. A
        // missing name would leave just the folder, which is not a file, and so fails too.
        EXPECT_TRUE(QFileInfo(QFileInfo(helpDir + help["help.index"]).dir().filePath(help["help.packet_dll"])).isFile());
    }
}

// Every language key the program's code names is in both language files: a key missing there
// would show itself (or fall back to English) instead of a text. Keys are found as they are
// written in the code: a literal given to translate(), or a literal of the key families of the
// windows' captions (wizard., main., menu., status., port., ...).
TEST(LanguageFile, EveryKeyTheCodeUsesIsInBothFiles)
{
    const auto english = IniFile::load(sourceDir() + "/lang/english_en_gb.ini");
    const auto german = IniFile::load(sourceDir() + "/lang/german_de_de.ini");
    ASSERT_TRUE(english && german);
    const auto keysOf = [](const IniFile& ini) {
        QSet<QString> keys;
        for (const auto& [k, v] : ini.section("translations"))
            keys.insert(k.toLower());
        return keys;
    };
    const QSet<QString> en = keysOf(*english), de = keysOf(*german);
    // Group 1 holds a key wrapped in a literal macro inside translate(), group 2 a quoted literal
    // of a known family. The first alternative consumes its whole match, so a key that fits both
    // counts once.
    static const QRegularExpression used(QStringLiteral(
        "translate\\((?:QStringLiteral|QLatin1String)\\(\"([^\"]+)\"\\)|"
        "\"((?:wizard|main|menu|status|port|options|ftp|helpviewer|messageFinish|file\\.filter)\\.[A-Za-z0-9_.]+|"
        "result\\.(?:done|failed|stopped)[A-Za-z0-9_.]*)\""));
    // Misses are collected rather than asserted one by one, so a single run names them all.
    QStringList missing;
    int found = 0;
    QDirIterator it(sourceDir() + QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString code = QString::fromUtf8(f.readAll());
        for (auto m = used.globalMatch(code); m.hasNext();) {
            const auto hit = m.next();
            const QString key = hit.captured(1).isEmpty() ? hit.captured(2) : hit.captured(1);
            ++found;
            if (!en.contains(key.toLower()))
                missing << QFileInfo(path).fileName() + QStringLiteral(": ") + key + QStringLiteral(" (english)");
            if (!de.contains(key.toLower()))
                missing << QFileInfo(path).fileName() + QStringLiteral(": ") + key + QStringLiteral(" (german)");
        }
    }
    // Guards against a pattern or folder that finds nothing, which would leave "missing" empty and
    // pass. It counts uses, not distinct keys.
    EXPECT_GT(found, 100);
    EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char('\n')).toStdString();
}

// A German locale chooses the German file through the shipped locale map; others stay English.
TEST(LanguageFile, GermanLocaleChoosesTheGermanFile)
{
    QTemporaryDir dir;
    RegistryStore reg(dir.filePath("Quorvane.reg"));
    // de_AT is 3079, not the 1031 of de_DE, and an unmapped id falls back to english, so the
    // shipped map needs an entry for it.
    const struct {
        const char* locale;
        const char* language;
        const char* text;
    } cases[] = {
        {"de_DE.UTF-8", "german", "Das Firmware-Paket passt nicht zum angeschlossenen Gerät."},
        {"de_AT", "german", "Das Firmware-Paket passt nicht zum angeschlossenen Gerät."},
        {"en_GB.UTF-8", "english", "The firmware package does not match the connected device."},
        {"C.UTF-8", "english", "The firmware package does not match the connected device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // A new object for each case, so no texts loaded for the previous locale remain.
        LanguageSelect lang(&reg, kKey);
        lang.setBaseDir(sourceDir());
        qputenv("LC_ALL", c.locale);
        ASSERT_TRUE(lang.initLangs());
        ASSERT_TRUE(lang.readDefaultLang());
        EXPECT_EQ(lang.defaultLangStr, QString::fromLatin1(c.language));
        // The expected text holds an umlaut, so it is read as UTF-8; Latin-1 would turn it into
        // two characters.
        EXPECT_EQ(lang.translate("evaluate.file.does.not.match.the.device"), QString::fromUtf8(c.text));
    }
    // Tests without the fixture have no SetUp to put the locale back.
    qputenv("LC_ALL", "en_GB.UTF-8");
}

} // namespace
