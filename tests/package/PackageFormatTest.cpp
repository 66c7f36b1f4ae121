/*
 * Builds small archives in temporary folders and checks how a package is unpacked, judged and
 * turned into a list of files to transfer, with no device attached. The order of calls is the same
 * as in a real run: constructing TEvalPackage unpacks the archive, evaluateDeviceType reads and
 * checks the manifest, getFiles fills downLoadFiles, and hasNext/getNext walk through them. An
 * archive refused by the constructor is only raised as an exception by evaluateDeviceType. Unpack
 * folders lie below privateTempDir(), which follows TMPDIR, so the fixtures redirect that variable
 * for the whole process while a test runs.
 */
#include "package/PackageMessages.h"
#include "package/TEvalPackage.h"
#include "package/TransferMethod.h"
#include "package/ZipExtract.h"
#include "core/LanguageSelect.h"
#include "platform/PrivateTemp.h"

#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Receives the evaluation's messages, as the main window would.
class Caller : public QObject {
public:
    // Message number and wParam in the order of arrival, so a test can ask for the last one.
    QList<QPair<int, qint64>> messages;
    // The package posts its messages, so they get here only when the test calls sendPostedEvents.
    // Before that the list is still empty.
    bool event(QEvent* e) override
    {
        // asWinMessage gives null for an event of another kind; such events go on to QObject.
        if (auto* m = asWinMessage(e)) {
            messages << qMakePair(m->msg, m->wParam);
            return true;
        }
        return QObject::event(e);
    }
};

// Sets TMPDIR to a folder of the test's own while it runs, so the unpack folders live there.
class OwnTempDir {
public:
    // The members are initialised before this body runs. The old value is therefore already saved,
    // and m_tmp itself was still created in the usual temporary folder.
    OwnTempDir() { qputenv("TMPDIR", QFile::encodeName(m_tmp.path())); }
    // An empty saved value means that the variable was most likely not set, so it is removed again
    // instead of being set to nothing. This body runs before m_tmp is destroyed, so TMPDIR does
    // not point to a deleted folder afterwards.
    ~OwnTempDir()
    {
        if (m_saved.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_saved);
    }
    QString path() const { return m_tmp.path(); }

private:
    QByteArray m_saved = qgetenv("TMPDIR");
    QTemporaryDir m_tmp;
};

// The order of the members matters: dir is created before tmp changes TMPDIR, so the archives of a
// test lie apart from the folders they are unpacked to. The packages are local to the tests and
// are gone before caller is destroyed.
class PackageTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    OwnTempDir tmp;
    Caller caller;

    QString path(const QString& name) const { return dir.filePath(name); }

    // Unpacks `file` and evaluates it with no port (the device counts as silent).
    std::unique_ptr<TEvalPackage> evaluate(const QString& file)
    {
        auto pkg = std::make_unique<TEvalPackage>(nullptr, file, &caller);
        // This call throws for a refused archive or manifest. Tests that expect a refusal
        // construct the package themselves, so that they can still look at it after the exception.
        pkg->evaluateDeviceType();
        return pkg;
    }
};

// Five entries that mix the accepted spellings with absent, unknown and wrongly typed members. The
// spelling "donwload" belongs to the message keys: the language service finds its text under
// exactly this key.
const QByteArray kManifest = R"({"data": {"devicetype": "ZGA1B2", "bootmode": "true", "files": [
  {"filename": "fw/main.tps", "filemethod": "TPS", "revisionid": "R1",
   "onError": {"do": "continue", "message": "donwload.error.abort"},
   "onSuccess": {"do": "Restart", "message": "donwload.success.default"}},
  {"filename": "boot.abin", "filemethod": "lpc"},
  {"filename": "net.zip", "filemethod": "Ethernet", "onError": {"do": "ask"}, "onSuccess": {"do": "whatever"}},
  {"filename": "dfu.dfu", "filemethod": "LPC_DFU", "onError": "abort", "revisionid": 7},
  {"filemethod": "ci", "onError": {"do": "ABORT"}}
]}})";

TEST_F(PackageTest, ManifestEntriesInOrderWithTheirMethodsAndActions)
{
    // Only two of the named files are packed. Without a sha256 in its entry, a file that is
    // missing does not make the evaluation fail.
    ASSERT_TRUE(writePackage(path("p.dfp"), kManifest, {{"fw/main.tps", "TPS"}, {"boot.abin", "LPC"}}));
    auto pkg = evaluate(path("p.dfp"));
    EXPECT_TRUE(pkg->evaluated);
    EXPECT_TRUE(pkg->bootmodeAllowed);
    EXPECT_EQ(pkg->matchDevice, mBoot); // no port: no answer
    EXPECT_EQ(readAll(pkg->zipOutPath() + "fw/main.tps"), QByteArray("TPS"));
    pkg->getFiles();
    // An assertion that ends the test, because the lines below index the list up to 4.
    ASSERT_EQ(pkg->filesCount(), 5);
    const auto& f = pkg->downLoadFiles;
    const QString root = pkg->zipOutPath();
    // The path is the unpack folder followed by the name in the manifest, with no separator added,
    // so zipOutPath() must end with one.
    EXPECT_EQ(f[0].filename, root + "fw/main.tps");
    EXPECT_EQ(f[0].revisionId, QStringLiteral("R1"));
    EXPECT_EQ(f[0].filemethod, fmTPS);
    EXPECT_EQ(f[0].onError, dmContinue);
    // Actions are read without regard to case: "Restart" here, and "ABORT" in the last entry.
    EXPECT_EQ(f[0].onSuccess, dmRestart);
    // Without a language service the given keys stay for the dispatcher to translate.
    EXPECT_EQ(f[0].errorMsg, QStringLiteral("donwload.error.abort"));
    EXPECT_EQ(f[0].successMsg, QStringLiteral("donwload.success.default"));
    EXPECT_EQ(f[1].filemethod, fmLPC);
    // With neither action given, an error aborts the run and a success does nothing further. The
    // default messages are plain texts, not keys.
    EXPECT_EQ(f[1].onError, dmAbort);
    EXPECT_EQ(f[1].onSuccess, dmNop);
    EXPECT_EQ(f[1].errorMsg, QStringLiteral("Download error"));
    EXPECT_EQ(f[1].successMsg, QStringLiteral("Download success"));
    // "Ethernet" ends up as fmLegacy, which leaves the choice to the ending of the file name; for
    // net.zip that is the Ethernet shell, as the method table below shows.
    EXPECT_EQ(f[2].filemethod, fmLegacy);
    EXPECT_EQ(f[2].onError, dmAsk);
    // An unknown action is no error. "whatever" counts as if nothing had been given.
    EXPECT_EQ(f[2].onSuccess, dmNop);
    EXPECT_EQ(f[3].filemethod, fmLPC_DFU);
    EXPECT_EQ(f[3].onError, dmAbort); // "onError" that is no object counts as absent
    // The manifest gives the number 7 and the entry holds it as text.
    EXPECT_EQ(f[3].revisionId, QStringLiteral("7"));
    EXPECT_EQ(f[4].filemethod, fmCommonInterface);
    EXPECT_EQ(f[4].filename, QString()); // no file name: nothing prefixed
    EXPECT_EQ(f[4].onError, dmAbort);
    for (const auto& e : f)
        EXPECT_FALSE(e.processed);
    // The cursor stands before the first entry until getNext is called.
    EXPECT_EQ(pkg->currentDownloadFileInfo, -1);
    // The caller heard that the evaluation finished, with the match as a number.
    QCoreApplication::sendPostedEvents(&caller);
    // Messages must be delivered before they are counted, and last() on an empty list would not be
    // valid, hence the assertion.
    ASSERT_FALSE(caller.messages.isEmpty());
    EXPECT_EQ(caller.messages.last(), qMakePair(WM_PACKAGE_EVALUATED, qint64(mBoot)));
}

TEST_F(PackageTest, MessagesAreTranslatedWithALanguageService)
{
    // Set before the language is read, so that the expected English texts do not depend on the
    // locale of the machine.
    qputenv("LC_ALL", "en_GB.UTF-8");
    LanguageSelect lang(nullptr, QString());
    lang.setBaseDir(sourceDir());
    lang.initLangs();
    lang.readDefaultLang();
    ASSERT_TRUE(writePackage(path("p.dfp"), kManifest));
    auto pkg = evaluate(path("p.dfp"));
    // The texts are settled when getFiles builds the entries, so the service has to be in place
    // before that call.
    pkg->language = &lang;
    pkg->getFiles();
    EXPECT_EQ(pkg->downLoadFiles[0].errorMsg, QStringLiteral("The download was aborted."));
    // This entry names no message, and its default text is the same with and without a language
    // service.
    EXPECT_EQ(pkg->downLoadFiles[1].errorMsg, QStringLiteral("Download error"));
    EXPECT_EQ(pkg->downLoadFiles[1].successMsg, QStringLiteral("Download success"));
}

// A file that is no package skips the manifest: prepareLegacy takes the place of
// evaluateDeviceType and getFiles, and the entry is then fetched through the same cursor.
TEST_F(PackageTest, SingleFileBecomesOneEntry)
{
    const struct {
        const char* name;
        TFileMethods method;
    } cases[] = {{"fw.AHEX", fmLPC}, {"fw.abin", fmLPC}, {"fw.hex", fmLegacy}, {"fw.ahex.hex", fmLegacy}, {"fw.dfu", fmLegacy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file has the same content, an Intel HEX end record, so only the name can make the
        // difference in the method.
        writeFile(path(c.name), ":00000001FF\n");
        TEvalPackage pkg(nullptr, path(c.name), &caller);
        EXPECT_TRUE(pkg.extractError().isEmpty());
        pkg.prepareLegacy(path(c.name));
        ASSERT_EQ(pkg.filesCount(), 1);
        const TDownlaodFileInfo e = pkg.getNext();
        EXPECT_EQ(e.filename, path(c.name));
        EXPECT_EQ(e.revisionId, QStringLiteral("auto"));
        // Only .ahex and .abin get a method of their own at this point. The others, .dfu among
        // them, stay fmLegacy and are resolved from the ending later by methodForEntry.
        EXPECT_EQ(e.filemethod, c.method);
        EXPECT_EQ(e.onError, dmAbort);
        EXPECT_EQ(e.onSuccess, dmNop);
        // Keys are stored here, not texts, unlike the "Download error" that an entry of a package
        // gets by default.
        EXPECT_EQ(e.errorMsg, QStringLiteral("donwload.error.default"));
        EXPECT_EQ(e.successMsg, QStringLiteral("donwload.success.default"));
        EXPECT_FALSE(pkg.hasNext());
    }
}

// One table decides a file's method for every start path; only the ending counts, in any case.
TEST(TransferMethodTable, FileNameToMethod)
{
    // The empty name and "hex" without a dot are in the table because an ending needs its dot. The
    // folder names with .dfp and .bin in them show that only the end of the whole path is looked
    // at.
    const struct {
        const char* name;
        TransferMethod method;
    } cases[] = {
        {"fw.hex", TransferMethod::C51Serial},
        {"C:/FW/GW.HEX", TransferMethod::C51Serial},
        {"fw.Hex", TransferMethod::C51Serial},
        {"fw.abin", TransferMethod::Lpc},
        {"fw.AHEX", TransferMethod::Lpc},
        {"fw.ahex.hex", TransferMethod::C51Serial},
        {"fw.hex.ahex", TransferMethod::Lpc},
        {"fw.dfu", TransferMethod::Dfu},
        {"net.zip", TransferMethod::EthernetShell},
        {"net.LDZ", TransferMethod::EthernetShell},
        {"img.bin", TransferMethod::LegacyEthernet},
        {"img.abin", TransferMethod::Lpc}, // ends with ".bin" too, but ".abin" is the ending
        {"p.dfp", TransferMethod::Package},
        {"P.DFP", TransferMethod::Package},
        // Once decided with "contains": a name that merely contains an ending is not of that kind.
        {"fw.hex.bak", TransferMethod::None},
        {"/tmp/x.dfp.d/fw.hex", TransferMethod::C51Serial},
        {"/tmp/release.bin/notes.txt", TransferMethod::None},
        {"fw.tps", TransferMethod::None},
        {"hex", TransferMethod::None},
        {"", TransferMethod::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(legacyMethodForFile(QString::fromUtf8(c.name)), c.method);
    }

    // An entry of a run: its own method, for fmLegacy the file's; a single file of an unknown
    // ending goes to the 8051-family loader, whose reader refuses what is no Intel HEX.
    const struct {
        TFileMethods filemethod;
        const char* name;
        TransferMethod method;
    } entries[] = {
        {fmTPS, "fw.hex", TransferMethod::Tps},
        {fmLPC, "fw.bin", TransferMethod::Lpc},
        {fmLPC_DFU, "fw.bin", TransferMethod::Dfu},
        {fmCommonInterface, "", TransferMethod::EthernetShell},
        {fmNotApplicable, "fw.hex", TransferMethod::None},
        {fmLegacy, "net.zip", TransferMethod::EthernetShell},
        {fmLegacy, "FW.AHEX", TransferMethod::Lpc},
        {fmLegacy, "fw.ihx", TransferMethod::C51Serial},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(std::string(e.name) + " / " + std::to_string(e.filemethod));
        TDownlaodFileInfo entry;
        entry.filemethod = e.filemethod;
        entry.filename = QString::fromUtf8(e.name);
        // An entry's own method wins over the ending: fw.bin with fmLPC gives Lpc, while the table
        // above gives LegacyEthernet for a .bin file. fmNotApplicable gives None even for fw.hex,
        // so it does not fall back to the name.
        EXPECT_EQ(methodForEntry(entry), e.method);
    }
}

// getNext moves the cursor and returns an entry, getCurrent returns the same entry again, and
// hasNext moves nothing.
TEST_F(PackageTest, CursorHandsOutEachEntryThenRaises)
{
    ASSERT_TRUE(writePackage(path("p.dfp"), R"({"data": {"devicetype": "ZGA1B2", "files": [
        {"filename": "a.tps", "filemethod": "TPS"}, {"filename": "b.tps", "filemethod": "TPS"}]}})"));
    auto pkg = evaluate(path("p.dfp"));
    pkg->getFiles();
    EXPECT_TRUE(pkg->hasNext());
    EXPECT_TRUE(pkg->getNext().filename.endsWith("a.tps"));
    EXPECT_TRUE(pkg->hasNext());
    EXPECT_TRUE(pkg->getNext().filename.endsWith("b.tps"));
    EXPECT_TRUE(pkg->getCurrent().filename.endsWith("b.tps"));
    EXPECT_FALSE(pkg->hasNext());
    try {
        pkg->getNext();
        FAIL() << "no exception";
    } catch (const ENoMoreElementsException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("No more files"));
    }
    EXPECT_THROW(pkg->getNext(), ENoMoreElementsException);
    // Two entries and two failed calls leave the cursor at 2, the number of entries, and not at 3.
    // Code that indexes downLoadFiles with it directly would be out of range after the end.
    EXPECT_EQ(pkg->currentDownloadFileInfo, 2);
    // The run's completion still reads the last entry handed out.
    EXPECT_TRUE(pkg->getCurrent().filename.endsWith("b.tps"));
    // Entries changed in place are seen by later copies; copies do not change the entries.
    pkg->downLoadFiles[1].processed = true;
    // getCurrent copies the entry at the moment of the call, so it shows the change made in the
    // list just before.
    EXPECT_TRUE(pkg->getCurrent().processed);
}

// Covers broken JSON, a top level that is no object, missing members, a bad boolean and entries
// without a method. Entries are counted from 1 in the messages, and an entry such as a.hex needs
// no filemethod because its ending names one.
TEST_F(PackageTest, ManifestProblemsRaise)
{
    const struct {
        const char* manifest;
        const char* error; // of evaluateDeviceType
    } cases[] = {
        {"{\"data\": {\"devicetype\": ", "evaluate.invalid.json.in.package"},
        {"[1, 2]", "evaluate.invalid.json.in.package"},
        {R"({"data": {"files": []}})", "Value 'data.devicetype' not found"},
        {R"({"data": {"devicetype": "ZGA1B2", "bootmode": "maybe", "files": []}})", "'maybe' is not a valid boolean value"},
        // A package that cannot be carried out to its end is refused whole, before the device is
        // asked anything.
        {R"({"data": {"devicetype": "ZGA1B2"}})", "Value 'data.files' not found"},
        {R"({"data": {"devicetype": "ZGA1B2", "files": [{"filename": "a.hex"}, {"filename": "b.txt", "filemethod": "X"}]}})",
         "Entry 2 of the package (\"b.txt\") names no transfer method: neither its filemethod nor the ending of its file name is one "
         "this program knows"},
        {R"({"data": {"devicetype": "ZGA1B2", "files": [{"filemethod": "legacy"}]}})",
         "Entry 1 of the package (\"\") names no transfer method: neither its filemethod nor the ending of its file name is one "
         "this program knows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        ASSERT_TRUE(writePackage(path("p.dfp"), c.manifest));
        // Constructed outside the try block, since a bad manifest must show in the evaluation and
        // not while unpacking.
        TEvalPackage pkg(nullptr, path("p.dfp"), &caller);
        try {
            pkg.evaluateDeviceType();
            ADD_FAILURE() << "no exception";
        } catch (const EQvtError& e) {
            EXPECT_EQ(e.text(), QString::fromUtf8(c.error));
        }
        EXPECT_TRUE(pkg.evaluated); // a caller waiting for the evaluation is released
        // The refusal lasts: asking for the files afterwards raises again instead of giving an
        // empty list that looks like a finished run.
        EXPECT_THROW(pkg.getFiles(), EQvtError);
    }
}

// A file whose entry gives its sha256 must match it; the package is refused before the device is
// asked anything otherwise. Entries without the member are not looked at.
TEST_F(PackageTest, FilesAreCheckedAgainstTheirSha256)
{
    const QByteArray image("the firmware image");
    const QByteArray hash = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    // Puts the hash into the second entry. The first one has none and must pass unnoticed, and the
    // messages must therefore speak of entry 2.
    auto manifest = [](const QByteArray& sha, const QByteArray& fileName = "fw.hex") {
        return R"({"data": {"devicetype": "ZGA1B2", "files": [{"filename": "other.hex"}, {"filename": ")" + fileName +
               R"(", "sha256": ")" + sha + R"("}]}})";
    };
    const struct {
        const char* why;
        QByteArray manifest;
        // What is packed as fw.hex, whatever name the manifest gives. That is why gone.hex is
        // missing in its row although the archive is complete in itself.
        QByteArray content;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"matching", manifest(hash), image, nullptr},
        {"matching, upper case", manifest(hash.toUpper()), image, nullptr},
        {"one byte changed", manifest(hash), "the firmware imagE", "The file \"fw.hex\" of the package does not match its sha256"},
        {"file missing", manifest(hash, "gone.hex"), image, "The file \"gone.hex\" of entry 2 is missing from the package"},
        {"no hash", manifest("xyz"), image, "Entry 2 of the package (\"fw.hex\") gives a sha256 that is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The changed image differs from the hashed one in the case of a single letter and has the
        // same length, so a comparison of sizes would not notice it.
        ASSERT_TRUE(writePackage(path("p.dfp"), c.manifest, {{"fw.hex", c.content}, {"other.hex", "no hash given"}}));
        TEvalPackage pkg(nullptr, path("p.dfp"), &caller);
        if (!c.error) {
            EXPECT_NO_THROW(pkg.evaluateDeviceType());
            EXPECT_NO_THROW(pkg.getFiles());
            EXPECT_EQ(pkg.filesCount(), 2);
            continue;
        }
        try {
            pkg.evaluateDeviceType();
            ADD_FAILURE() << "no exception";
        } catch (const EQvtError& e) {
            // Only the beginning is compared; the rest of the message may change without failing
            // the test.
            EXPECT_TRUE(e.text().startsWith(QString::fromUtf8(c.error))) << e.text().toStdString();
        }
        EXPECT_TRUE(pkg.evaluated);
        // With no port a good package would count as mBoot, which can still lead to a transfer if
        // bootmode allows it. A refused one must give mMatchFail instead.
        EXPECT_EQ(pkg.matchDevice, mMatchFail);
        EXPECT_THROW(pkg.getFiles(), EQvtError);
    }
}

// Strings, booleans and numbers are accepted, and case does not matter in strings. The string "2"
// counts as true like any number other than 0 in the table, and an object counts as false. A word
// such as "maybe" raises, as the table of manifest problems shows.
TEST_F(PackageTest, BootmodeReadAsBoolean)
{
    const struct {
        // JSON text that is pasted in as it stands, so a string value carries its own quotes.
        const char* value;
        bool allowed;
    } cases[] = {{"\"true\"", true}, {"\"FALSE\"", false}, {"true", true}, {"false", false}, {"1", true}, {"0", false},
                 {"\"2\"", true}, {"{}", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(writePackage(path("p.dfp"),
                                 QByteArray(R"({"data": {"devicetype": "ZGA1B2", "files": [], "bootmode": )") + c.value + "}}"));
        EXPECT_EQ(evaluate(path("p.dfp"))->bootmodeAllowed, c.allowed);
    }
}

TEST_F(PackageTest, WithoutManifestNameTheFirstFileIsRead)
{
    // writeZip adds no manifest of its own. The bootmode of 1 can only come from info.json, the
    // first entry, so a true result shows that this file was read.
    ASSERT_TRUE(writeZip(path("p.dfp"), {{"info.json", R"({"data": {"devicetype": "ZGA1B2", "bootmode": 1, "files": []}})"},
                                         {"sub/x.bin", "x"}}));
    EXPECT_TRUE(evaluate(path("p.dfp"))->bootmodeAllowed);
}

// A file that is no archive is a different case from a refused archive: there is no extract error
// and no exception, only a device match that fails and an empty folder.
TEST_F(PackageTest, FileThatIsNoArchiveEvaluatesAsNoMatch)
{
    writeFile(path("p.dfp"), "this is no zip archive");
    auto pkg = evaluate(path("p.dfp"));
    EXPECT_TRUE(pkg->evaluated);
    EXPECT_EQ(pkg->matchDevice, mMatchFail);
    EXPECT_TRUE(pkg->extractError().isEmpty());
    EXPECT_TRUE(QDir(pkg->zipOutPath()).isEmpty());
}

// The comparison starts at the third character on both sides: "C:A1B2xyzOKOK" and "ZGA1B2" both
// give A1B2 there, and what follows in the answer does not matter. The case has to be right
// already, since nothing is converted here.
TEST(DeviceMatch, ForThisDevice)
{
    const struct {
        const char* answer;
        const char* type;
        bool match;
    } cases[] = {
        {"C:A1B2xyzOKOK", "ZGA1B2", true},
        {"C:A1B2", "ZGA1B2", true},
        {"C:A1B2", "zga1b2", false},  // answers are upper case
        {"C:A1B2", "ZGa1b2", false},
        {"C:A1B3", "ZGA1B2", false},
        {"C:A1", "ZGA1B2", false},    // answer too short for the type
        {"C:A1B2", "ZGA", false},     // a type of three characters never matches
        {"C:A", "ZGA1", false},       // an answer of three characters never matches
        {"XXGWPB", "ZVGWPB", true},   // the first two characters are not compared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.type);
        EXPECT_EQ(TEvalPackage::forThisDevice(QString::fromLatin1(c.answer), QString::fromLatin1(c.type)), c.match);
    }
}

// --- Unpacking: only into the folder, never through it -------------------------------------

TEST_F(PackageTest, UnsafeArchivesAreRefusedAndNothingIsWritten)
{
    // The unpack folders lie directly in this folder, so an entry "../escape.txt" would end up
    // here if it were followed. The absolute path in the table aims at the same place.
    const QString outside = QFileInfo(privateTempDir()).absoluteFilePath();
    const struct {
        const char* why;
        QVector<ZipEntry> entries;
    } cases[] = {
        {"parent path", {{"fw.bin", "good"}, {"../escape.txt", "evil"}}},
        {"deeper parent path", {{"fw.bin", "good"}, {"a/../../escape.txt", "evil"}}},
        {"backslash parent path", {{"fw.bin", "good"}, {"..\\escape.txt", "evil"}}},
        {"absolute path", {{"fw.bin", "good"}, {QString(outside + "/escape.txt"), "evil"}}},
        {"drive letter", {{"fw.bin", "good"}, {"C:/escape.txt", "evil"}}},
        {"symbolic link", {{"fw.bin", "good"}, {"link", "/etc/passwd", ZipEntry::Symlink}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The manifest is valid and comes first, followed by a harmless file. The refusal can then
        // only be due to the last entry, and an unpacker that writes as it goes would leave files
        // behind.
        QVector<ZipEntry> entries{{"manifest.json", R"({"data": {"devicetype": "ZGA1B2", "bootmode": "true", "files": []}})"}};
        entries += c.entries;
        ASSERT_TRUE(writeZip(path("evil.dfp"), entries));
        TEvalPackage pkg(nullptr, path("evil.dfp"), &caller);
        EXPECT_FALSE(pkg.extractError().isEmpty());
        // Not even the harmless entries before the bad one were written.
        EXPECT_TRUE(QDir(pkg.zipOutPath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        EXPECT_FALSE(QFileInfo::exists(outside + "/escape.txt"));
        // The same place, reached from the package's own folder, in case that folder should one
        // day lie somewhere else.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(pkg.zipOutPath() + "../escape.txt").absoluteFilePath()));
        // The evaluation ends with the reason instead of matching nothing in silence.
        try {
            pkg.evaluateDeviceType();
            ADD_FAILURE() << "no exception";
        } catch (const EQvtError& e) {
            // The reason found by the constructor is passed on word for word, so the user sees why
            // the archive was refused.
            EXPECT_EQ(e.text(), pkg.extractError());
        }
        EXPECT_TRUE(pkg.evaluated);
        EXPECT_EQ(pkg.matchDevice, mMatchFail);
    }
}

TEST_F(PackageTest, EntryLargerThanStatedIsRefused)
{
    // 1,048,576 zero bytes compress to very little, and the header is then changed to state 100.
    // The unpacker has to count what really comes out, because a check of the stated size alone
    // would let the entry through.
    QVector<ZipEntry> entries{{"big.bin", QByteArray(1 << 20, '\0')}};
    ASSERT_TRUE(writeZip(path("bomb.dfp"), entries));
    ASSERT_TRUE(understateSize(path("bomb.dfp"), 100));
    TEvalPackage pkg(nullptr, path("bomb.dfp"), &caller);
    EXPECT_TRUE(pkg.extractError().contains("larger than")) << pkg.extractError().toStdString();
    // What was unpacked before the excess was noticed must not stay behind under the entry's name.
    EXPECT_FALSE(QFileInfo::exists(pkg.zipOutPath() + "big.bin"));
}

// --- Unpacking: only what fits ----------------------------------------------------------------

// What an archive states is judged before anything is written: the sum of its entries' sizes,
// their number, and the room left on the folder's disk. Each archive goes through the real
// unpacking; a refusal names the limit and the archive and leaves the folder empty.
TEST_F(PackageTest, ArchiveLimitsAreKeptBeforeAnythingIsWritten)
{
    // A few hundred bytes whose header states an entry of 4 GiB.
    ASSERT_TRUE(writeZip(path("huge.dfp"), {{"manifest.json", "{}"}, {"huge.bin", QByteArray(64, '\0')}}));
    // 4,294,967,280 bytes, 16 short of 4 GiB. The field has 32 bits, and its highest value,
    // 0xFFFFFFFF, is the ZIP64 mark and not a size.
    ASSERT_TRUE(setStatedSize(path("huge.dfp"), "huge.bin", 0xFFFFFFF0u));
    // The stated sizes add up to 0 bytes, so only the limit on the number of entries can catch
    // this archive.
    ASSERT_TRUE(writeEmptyEntries(path("many.dfp"), 100000));
    // 1000 + 2000 bytes make 3000, and the folder "sub/" counts as the third entry. Both limits
    // below are met exactly and must still allow it.
    const QVector<ZipEntry> exactEntries{{"a.bin", QByteArray(1000, 'a')}, {"sub/", {}, ZipEntry::Directory}, {"sub/b.bin", QByteArray(2000, 'b')}};
    ASSERT_TRUE(writeZip(path("exact.dfp"), exactEntries));
    // 1001 + 2000 = 3001 bytes in three entries: only the size is over.
    ASSERT_TRUE(writeZip(path("byte-over.dfp"), {{"a.bin", QByteArray(1001, 'a')}, {"sub/", {}, ZipEntry::Directory}, {"sub/b.bin", QByteArray(2000, 'b')}}));
    // Four entries with four bytes in all: only the number is over.
    ASSERT_TRUE(writeZip(path("entry-over.dfp"), {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));

    UnpackLimits exact;
    exact.maxBytes = 3000;
    exact.maxEntries = 3;
    // No reserve is asked for, so the free space of the test machine is unlikely to decide these
    // rows.
    exact.spareBytes = 0;
    UnpackLimits noRoom;
    // Half of the 64-bit range and not all of it: adding the archive's 3000 bytes does not wrap
    // around to a small number.
    noRoom.spareBytes = ~quint64(0) / 2;  // more than any disk holds
    const struct {
        const char* what;
        const char* archive;
        UnpackLimits limits;
        const char* limit;  // nullptr: unpacked
    } cases[] = {
        {"4 GiB stated", "huge.dfp", UnpackLimits{}, "\"MaxMiB\""},
        {"100,000 empty entries", "many.dfp", UnpackLimits{}, "\"MaxEntries\""},
        {"exactly at both limits", "exact.dfp", exact, nullptr},
        {"one byte over", "byte-over.dfp", exact, "\"MaxMiB\""},
        {"one entry over", "entry-over.dfp", exact, "\"MaxEntries\""},
        {"no room left on the disk", "exact.dfp", noRoom, "\"SpareMiB\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row unpacks into a new folder (out1, out2 and so on), so the check for an empty
        // folder is not spoiled by the row that succeeds.
        const QString dest = path(QStringLiteral("out%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(dest));
        const ZipExtractResult r = extractZipArchive(path(c.archive), dest, c.limits);
        if (!c.limit) {
            ASSERT_EQ(r.status, ZipExtractResult::Extracted) << r.error.toStdString();
            // The folder "sub/" counted towards the limit but is not listed here; the result names
            // files only.
            EXPECT_EQ(r.files, (QStringList{"a.bin", "sub/b.bin"}));
            EXPECT_EQ(readAll(dest + "/sub/b.bin"), exactEntries[2].data);
            continue;
        }
        EXPECT_EQ(r.status, ZipExtractResult::Refused);
        EXPECT_TRUE(r.error.contains(QLatin1String(c.limit)) && r.error.contains(QLatin1String(c.archive))) << r.error.toStdString();
        // The filter is spelled out because the default one passes over hidden files, and a
        // leftover of that kind would go unnoticed.
        EXPECT_TRUE(QDir(dest).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    // The program's own path, with the limits of its settings: the package is refused before its
    // device is asked anything, and nothing lands in the temporary folder.
    TEvalPackage pkg(nullptr, path("huge.dfp"), &caller);
    // The settings in force must allow less than the stated 4 GiB for this to hold.
    EXPECT_TRUE(pkg.extractError().contains("\"MaxMiB\"")) << pkg.extractError().toStdString();
    EXPECT_TRUE(QDir(pkg.zipOutPath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

// Backslashes become slashes, "." and empty parts are dropped, and a slash at the end goes away:
// "./a//b.bin" gives a/b.bin. Refused are a part that is exactly "..", a leading slash or
// backslash, a drive letter, and names of which nothing remains. "a/..b.bin" passes because its
// two dots are only the start of a name.
TEST_F(PackageTest, EntryNamesAreCheckedBeforeUse)
{
    const struct {
        const char* name;
        const char* path; // nullptr: refused
    } cases[] = {{"manifest.json", "manifest.json"}, {"a/b/c.bin", "a/b/c.bin"}, {"./a//b.bin", "a/b.bin"},
                 {"a\\b.bin", "a/b.bin"}, {"dir/", "dir"}, {"a/..b.bin", "a/..b.bin"}, {"..", nullptr},
                 {"a/../b", nullptr}, {"/etc/x", nullptr}, {"\\\\server\\x", nullptr}, {"c:x", nullptr},
                 {"", nullptr}, {"./", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString why;
        const QString p = checkedEntryPath(QString::fromLatin1(c.name), &why);
        // A refused name gives an empty path, which a caller must not join to a folder: the result
        // would be the folder itself.
        EXPECT_EQ(p, c.path ? QString::fromLatin1(c.path) : QString());
        // The reason is filled for refused names only, so it can serve as the test for success.
        EXPECT_EQ(why.isEmpty(), c.path != nullptr);
    }
}

TEST_F(PackageTest, ManifestNameThroughALinkIsRefusedBeforeTheDeviceIsAsked)
{
    // A link in the unpack folder (the archive reader writes none; it can only be planted) must
    // not lead a manifest name to a file outside the package.
    QTemporaryDir outside;
    // The target exists and can be read, so the refusal cannot come from a missing file.
    ASSERT_TRUE(QDir().mkpath(outside.filePath("sub")));
    QFile secret(outside.filePath("sub/fw.tps"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    const QByteArray manifest = R"({"data": {"devicetype": "ZGA1B2", "files": [{"filename": "fw.tps", "filemethod": "TPS"},
        {"filename": "dir/fw.tps", "filemethod": "TPS"}]}})";
    ASSERT_TRUE(writePackage(path("p.dfp"), manifest, {{"fw.tps", "image"}}));
    // The link is once the file itself and once a folder on the way to it, as checking only the
    // last part of the path would miss the second case.
    for (const char* link : {"fw.tps", "dir"}) {
        SCOPED_TRACE(link);
        // The constructor empties and fills the folder again, which also clears away the link of
        // the round before. The link has to be planted after it and before the evaluation.
        TEvalPackage pkg(nullptr, path("p.dfp"), &caller);
        const QString planted = pkg.zipOutPath() + QString::fromLatin1(link);
        // A link cannot be created over an existing name, so the unpacked fw.tps has to go first.
        // For "dir" there is nothing to remove, and the result is not looked at.
        QFile::remove(planted);
        ASSERT_TRUE(QFile::link(outside.filePath(QString::fromLatin1(link) == QLatin1String("dir") ? "sub" : "sub/fw.tps"), planted));
        try {
            pkg.evaluateDeviceType();
            ADD_FAILURE() << "accepted";
        } catch (const EQvtError& e) {
            EXPECT_TRUE(e.text().contains("symbolic link")) << e.text().toStdString();
        }
        EXPECT_EQ(pkg.matchDevice, mMatchFail);
        EXPECT_THROW(pkg.getFiles(), EQvtError);
        EXPECT_EQ(pkg.filesCount(), 0);
    }
    QString why;
    // A path that does not exist is no error for this function: it gives the joined path and no
    // reason. Whether the file is there has to be checked by someone else.
    EXPECT_EQ(packageFilePath(path("nothing"), "a/b.bin", &why), QDir(path("nothing")).filePath("a/b.bin"));
    EXPECT_TRUE(why.isEmpty());
}

TEST_F(PackageTest, SecondDownloadReusesTheEmptiedFolder)
{
    ASSERT_TRUE(writePackage(path("one.dfp"), R"({"data": {"devicetype": "ZGA1B2", "files": []}})", {{"old/only-in-one.bin", "1"}}));
    ASSERT_TRUE(writePackage(path("two.dfp"), R"({"data": {"devicetype": "ZGB1B2", "files": []}})", {{"new.bin", "2"}}));
    QString first;
    {
        // The object is destroyed at the end of this block, so the check behind it shows that the
        // destructor leaves the files alone.
        TEvalPackage one(nullptr, path("one.dfp"), &caller);
        first = one.zipOutPath();
        EXPECT_TRUE(QFileInfo::exists(first + "old/only-in-one.bin"));
    }
    // The folder stays after the download ...
    EXPECT_TRUE(QFileInfo::exists(first + "old/only-in-one.bin"));
    // ... and the next download of the same window empties it first.
    TEvalPackage two(nullptr, path("two.dfp"), &caller);
    // Both packages were given the same caller, and that leads to the same folder. The files of
    // the first one are therefore no longer there once the second is constructed.
    EXPECT_EQ(two.zipOutPath(), first);
    EXPECT_FALSE(QFileInfo::exists(first + "old"));
    EXPECT_TRUE(QFileInfo::exists(first + "new.bin"));
    QStringList files;
    TEvalPackage::ListTmpFileDir(two.zipOutPath(), files);
    // The list must hold nothing but the two new files, in this order.
    EXPECT_EQ(files, (QStringList{"manifest.json", "new.bin"}));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &st), 0);
    // Only the owner may read, write or enter the folder, and the owner is the user the program
    // runs as.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(PackageTest, FoldersOfEndedRunsAreRemoved)
{
    // A process that has ended: its folder is left over from an earlier run.
    const pid_t child = fork();
    // The child leaves by _exit, which runs no destructors or exit handlers. It would otherwise
    // delete the temporary folders of the test that is still running in the parent.
    if (child == 0)
        _exit(0);
    // fork gives -1 on failure, and a folder name made from that would belong to no process.
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child is still known to the system as a zombie and could
    // pass for a running process.
    waitpid(child, nullptr, 0);
    const QString base = privateTempDir();
    // The folder's number holds the process id above the lower 16 bits. For process 1000 the name
    // ends in 1000 * 65536 + 1 = 65536001.
    const QString stale = QDir(base).filePath(QStringLiteral("pkgzout%1").arg((qint64(child) << 16) + 1));
    // The parent of the test process is still running, so a folder in its name must be left alone.
    const QString live = QDir(base).filePath(QStringLiteral("pkgzout%1").arg((qint64(::getppid()) << 16) + 1));
    ASSERT_TRUE(QDir().mkpath(stale + "/sub"));
    ASSERT_TRUE(QDir().mkpath(live));
    // The file does not exist and is not needed: constructing a package object is enough to clear
    // out old folders.
    TEvalPackage pkg(nullptr, path("none.hex"), &caller);
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(live));
    QDir(live).removeRecursively();
}

// --- The private temporary folder -------------------------------------------------------------

class PrivateTempTest : public ::testing::Test {
protected:
    // The members are initialised in this order, and each one builds on the one before: TMPDIR is
    // redirected first, then its path is taken, then the expected name is formed, such as qvt-1000
    // for user id 1000.
    OwnTempDir own;
    QDir tmp{own.path()};
    QString expected = tmp.filePath(QStringLiteral("qvt-%1").arg(::geteuid()));
};

TEST_F(PrivateTempTest, CreatedClosedToOthers)
{
    EXPECT_EQ(privateTempDir(), expected);
    struct stat st;
    // lstat looks at the name itself. With stat, a link to a folder would pass the check below.
    ASSERT_EQ(::lstat(QFile::encodeName(expected).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One that was left open to others is closed again.
    ::chmod(QFile::encodeName(expected).constData(), 0777);
    // The folder exists by now, so this call shows that the access rights are set on each use and
    // not only on creation.
    EXPECT_EQ(privateTempDir(), expected);
    ASSERT_EQ(::lstat(QFile::encodeName(expected).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrivateTempTest, PlantedLinkIsNeverEntered)
{
    const QString target = tmp.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(target));
    writeFile(target + "/keep.txt", "keep");
    // The link takes the folder's name before the first call. Without it the rest would prove
    // nothing, hence the assertion.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(expected).constData()), 0);
    EXPECT_THROW(privateTempDir(), EQvtError);
    // A package object on such a machine unpacks nothing and touches nothing there.
    QObject caller;
    QTemporaryDir d;
    writePackage(d.filePath("p.dfp"), R"({"data": {"devicetype": "ZGA1B2", "files": []}})");
    // The constructor does not throw although privateTempDir() does. It keeps the reason in
    // extractError, and evaluateDeviceType raises it later.
    TEvalPackage pkg(nullptr, d.filePath("p.dfp"), &caller);
    EXPECT_FALSE(pkg.extractError().isEmpty());
    EXPECT_EQ(readAll(target + "/keep.txt"), QByteArray("keep"));
    // The complete listing is compared, so a file unpacked through the link would show up next to
    // keep.txt.
    EXPECT_EQ(QDir(target).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"keep.txt"});
    EXPECT_THROW(pkg.evaluateDeviceType(), EQvtError);
}

TEST_F(PrivateTempTest, RemovingATreeDoesNotFollowLinks)
{
    const QString victim = tmp.filePath("victim");
    writeFile(victim + "/keep.txt", "keep");
    const QString tree = tmp.filePath("tree");
    writeFile(tree + "/a/file.txt", "x");
    // The link sits one level down, where the removal meets it while it works through the tree.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(tree + "/a/link").constData()), 0);
    // The link is removed as an entry of its own and its target is left as it was. Following it
    // would delete keep.txt outside the tree.
    EXPECT_TRUE(removeTreeNoFollow(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(readAll(victim + "/keep.txt"), QByteArray("keep"));
}

} // namespace
