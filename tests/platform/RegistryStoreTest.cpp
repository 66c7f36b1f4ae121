/*
 * Exercises RegistryStore on real files in a temporary folder: typed values, names without case,
 * batches, several writers, damaged input, file modes and failed writes. Most tests write through
 * one store and open another on the same path, so that what they check has passed through the file
 * and not just through memory. Two tests start the REGISTRY_WRITER program, to get writers that
 * truly run at once and one that is killed at work.
 */
#include "platform/RegistryStore.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


namespace {

// Keys are given without a root; in the file they stand below HKEY_CURRENT_USER, as the text
// checks of the first test show.
const QString kKey = QStringLiteral("SOFTWARE\\Kestrova\\Quorvane");

// googletest makes a new fixture object for each test, so every test has a folder of its own,
// which is removed with the fixture.
class RegistryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The folder "sub" is not there when a test begins, so a store that writes first has to create
    // it as well as the file.
    QString path() const { return dir.filePath(QStringLiteral("sub/Quorvane.reg")); }
};

TEST_F(RegistryStoreTest, TypedValuesSurviveAReload)
{
    {
        // This store is gone before the next one opens the file, so the values read below can only
        // come from the disk.
        RegistryStore s(path());
        s.writeString(kKey + QStringLiteral("\\File"), QStringLiteral("LastDownloadFile"), QStringLiteral("C:\\fw\\\"new\".hex"));
        s.writeInteger(kKey + QStringLiteral("\\Files"), QStringLiteral("count"), 3);
        s.writeInteger(kKey + QStringLiteral("\\Files"), QStringLiteral("neg"), -5);
        // 32 hex digits repeated 4 times are 128 digits, that is the 64 bytes expected after the
        // reload.
        s.writeBinary(kKey, QStringLiteral("WindowPosSize"), QByteArray::fromHex(QByteArray("00112233445566778899aabbccddeeff").repeated(4)));
        s.writeBool(kKey + QStringLiteral("\\NIMBO_CI_SET"), QStringLiteral("Bootmode"), true);
        // An empty value name means the key's default value, which the file writes as @ instead of
        // a quoted name.
        s.writeString(kKey + QStringLiteral("\\Quorvane"), QString(), QStringLiteral("1,2,3,4"));
        s.writeString(kKey, QStringLiteral("multi"), QStringLiteral("line one\r\nline two"));
        // A key without values must have a line of its own in the file, or it would be lost on
        // reload.
        s.createKey(kKey + QStringLiteral("\\Empty"));
    }
    RegistryStore s(path());
    EXPECT_TRUE(s.loadProblems().isEmpty()) << s.loadProblems().join('\n').toStdString();
    // The reads use another case than the writes on purpose: keys and value names must be found
    // however they are spelled.
    EXPECT_EQ(s.readString(kKey + QStringLiteral("\\file"), QStringLiteral("lastdownloadfile")), QStringLiteral("C:\\fw\\\"new\".hex"));
    EXPECT_EQ(s.readInteger(kKey + QStringLiteral("\\Files"), QStringLiteral("COUNT")), 3);
    EXPECT_EQ(s.readInteger(kKey + QStringLiteral("\\Files"), QStringLiteral("neg")), -5);
    EXPECT_EQ(s.readBinary(kKey, QStringLiteral("WindowPosSize")).size(), 64);
    EXPECT_TRUE(s.readBool(kKey + QStringLiteral("\\NIMBO_CI_SET"), QStringLiteral("Bootmode")));
    EXPECT_EQ(s.readString(kKey + QStringLiteral("\\Quorvane"), QString()), QStringLiteral("1,2,3,4"));
    EXPECT_EQ(s.readString(kKey, QStringLiteral("multi")), QStringLiteral("line one\r\nline two"));
    EXPECT_TRUE(s.keyExists(kKey + QStringLiteral("\\EMPTY")));
    // A value of another type reads as the default.
    EXPECT_EQ(s.readInteger(kKey + QStringLiteral("\\File"), QStringLiteral("LastDownloadFile"), 7), 7);

    // The text itself is checked too, since a reload alone would also pass with a format that only
    // this class understands. The number 3 is stored as eight hex digits, and in a quoted text
    // each backslash is doubled and each quote gets a backslash, so C:\fw\"new".hex becomes
    // C:\\fw\\\"new\".hex.
    const QString text = QString::fromUtf8(readAll(path()));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Windows Registry Editor Version 5.00\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\Files]\n\"count\"=dword:00000003")));
    EXPECT_TRUE(text.contains(QStringLiteral("@=\"1,2,3,4\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"LastDownloadFile\"=\"C:\\\\fw\\\\\\\"new\\\".hex\"")));
    EXPECT_EQ(QFileInfo(path()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
}

TEST_F(RegistryStoreTest, NamesKeepTheirFirstSpellingAndCompareWithoutCase)
{
    RegistryStore s(path());
    s.writeString(kKey + QStringLiteral("\\FTPSET"), QStringLiteral("IP"), QStringLiteral("1"));
    // Differs from the line before only in case, so it must replace the value "1" and not add a
    // second key or value; the names listed stay FTPSET and IP.
    s.writeString(kKey + QStringLiteral("\\ftpset"), QStringLiteral("ip"), QStringLiteral("2"));
    EXPECT_EQ(s.subKeyNames(kKey), QStringList{QStringLiteral("FTPSET")});
    EXPECT_EQ(s.valueNames(kKey + QStringLiteral("\\FtpSet")), QStringList{QStringLiteral("IP")});
    EXPECT_EQ(s.readString(kKey + QStringLiteral("\\FTPSET"), QStringLiteral("Ip")), QStringLiteral("2"));
    EXPECT_TRUE(s.deleteValue(kKey + QStringLiteral("\\FTPSET"), QStringLiteral("iP")));
    EXPECT_FALSE(s.valueExists(kKey + QStringLiteral("\\FTPSET"), QStringLiteral("IP")));
    EXPECT_TRUE(s.deleteKey(kKey + QStringLiteral("\\ftpset")));
    // A fresh store shows that the deletion has reached the file and not just the memory of the
    // first store.
    EXPECT_FALSE(RegistryStore(path()).keyExists(kKey + QStringLiteral("\\FTPSET")));
}

TEST_F(RegistryStoreTest, TwoStoresOnOneFileKeepEachOthersChanges)
{
    // Both stores are open before either writes, so b was opened when "fromA" did not exist. Its
    // write must take in what the file holds by then; writing out only what it loaded at the start
    // would drop a's value. The batch of a below has the same duty towards "fromB".
    RegistryStore a(path());
    RegistryStore b(path());
    a.writeString(kKey, QStringLiteral("fromA"), QStringLiteral("a"));
    b.writeString(kKey, QStringLiteral("fromB"), QStringLiteral("b"));
    {
        // The batch holds the file write back until its block ends, so it has to be closed before
        // the third store reads the file.
        RegistryStore::Batch batch(a);
        a.writeInteger(kKey, QStringLiteral("batched"), 1);
        EXPECT_EQ(a.readInteger(kKey, QStringLiteral("batched")), 1); // visible before the write
    }
    RegistryStore c(path());
    EXPECT_EQ(c.readString(kKey, QStringLiteral("fromA")), QStringLiteral("a"));
    EXPECT_EQ(c.readString(kKey, QStringLiteral("fromB")), QStringLiteral("b"));
    EXPECT_EQ(c.readInteger(kKey, QStringLiteral("batched")), 1);
}

// Instances of the program on one PC write the one settings file at the same time: no write of
// one may be lost by another's.
TEST_F(RegistryStoreTest, ProcessesWritingAtOnceLoseNothing)
{
    // 4 writers with 40 values each must leave 160 values. The prefix with the writer's number
    // keeps the names apart, from station0-0 to station3-39, so a missing one can only be a lost
    // write.
    constexpr int kWriters = 4, kValues = 40;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::make_unique<QProcess>());
        // Given a name and a count, the writer makes a separate write for each value, which gives
        // the processes many chances to collide. All are started before the first is waited for.
        writers.back()->start(QStringLiteral(REGISTRY_WRITER), {path(), QStringLiteral("station%1-").arg(w), QString::number(kValues)});
    }
    for (auto& w : writers) {
        ASSERT_TRUE(w->waitForFinished(60000));
        EXPECT_EQ(w->exitCode(), 0);
    }
    RegistryStore s(path());
    EXPECT_TRUE(s.loadProblems().isEmpty()) << s.loadProblems().join('\n').toStdString();
    const QString key = kKey + QStringLiteral("\\Stations");
    EXPECT_EQ(s.valueNames(key).size(), kWriters * kValues);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(s.readString(key, QStringLiteral("station%1-%2").arg(w).arg(i)), QStringLiteral("station%1-").arg(w));
}

TEST_F(RegistryStoreTest, UnreadableLinesAreReportedAndKeptInABackup)
{
    // Five lines cannot be taken over: the dword that is not hex, the line without an equals sign,
    // the text without a closing quote, the key under HKEY_LOCAL_MACHINE, and the value "x", which
    // belongs to that key. Reading has to go on after each of them, which the good lines in
    // between and at the end prove.
    const QByteArray broken =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\Files]\n"
        "\"count\"=dword:00000002\n"
        "\"0\"=\"C:\\\\a.hex\"\n"
        "\"1\"=dword:xyz\n"
        "garbage without equals\n"
        "\"bin\"=hex:01,02,\\\n  03,04\n"
        "\"open\"=\"no end\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
        "\"x\"=\"y\"\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\File]\n"
        "\"LastDownloadFile\"=\"b.hex\"\n";
    writeFile(path(), broken);
    RegistryStore s(path());
    EXPECT_EQ(s.loadProblems().size(), 5) << s.loadProblems().join('\n').toStdString();
    EXPECT_EQ(s.readInteger(kKey + QStringLiteral("\\Files"), QStringLiteral("count")), 2);
    EXPECT_EQ(s.readString(kKey + QStringLiteral("\\Files"), QStringLiteral("0")), QStringLiteral("C:\\a.hex"));
    // The backslash at the end of the line joins it with the next, so the two halves give the four
    // bytes 01 02 03 04.
    EXPECT_EQ(s.readBinary(kKey + QStringLiteral("\\Files"), QStringLiteral("bin")), QByteArray::fromHex("01020304"));
    EXPECT_EQ(s.readString(kKey + QStringLiteral("\\File"), QStringLiteral("LastDownloadFile")), QStringLiteral("b.hex"));
    ASSERT_FALSE(s.backupPath().isEmpty());
    // The backup must equal the original byte for byte, because the next write leaves the
    // unreadable lines out of the settings file.
    EXPECT_EQ(readAll(s.backupPath()), broken);

    // Writing afterwards keeps what was read and makes the file whole again.
    s.writeInteger(kKey, QStringLiteral("after"), 1);
    RegistryStore again(path());
    EXPECT_TRUE(again.loadProblems().isEmpty());
    EXPECT_EQ(again.readString(kKey + QStringLiteral("\\File"), QStringLiteral("LastDownloadFile")), QStringLiteral("b.hex"));
}

TEST_F(RegistryStoreTest, GarbageNeverCrashes)
{
    // Each input breaks off or goes wrong in its own way: nothing at all, bytes that are no valid
    // UTF-8, only NULs, an unclosed bracket, an empty key name, a hex value whose continuation
    // never comes, a hex text with an incomplete last character, and a key path of nothing but
    // separators.
    const QList<QByteArray> inputs{QByteArray(), QByteArray("\xff\xfe\x00", 3), QByteArray(4096, '\0'), "[", "[]\n@", "\"a\"=hex:\\",
                                   "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\a]\n\"a\"=hex(1):41,00,4",
                                   QByteArray("[HKEY_CURRENT_USER\\") + QByteArray(100000, '\\') + "]"};
    for (const QByteArray& in : inputs) {
        QStringList problems;
        // What is read does not matter here, only that a tree comes back. It is serialized as
        // well, because an odd tree could just as well fail when it is walked.
        auto root = RegistryStore::parse(QString::fromUtf8(in), &problems);
        EXPECT_TRUE(root != nullptr);
        RegistryStore::serialize(*root);
    }
}

// Keys nested deeper than any program writes them are not read: walking such a tree when it is
// written, and freeing it, would run out of stack.
TEST_F(RegistryStoreTest, KeysNestedTooDeepAreNotRead)
{
    // Gives one key line with 200000 levels, followed by a value in it and then by an ordinary key
    // that must still be read.
    QByteArray deep = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER";
    deep += QByteArray("\\k").repeated(200000) + "]\n\"v\"=\"1\"\n";
    deep += "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane]\n\"kept\"=\"yes\"\n";
    writeFile(path(), deep);
    {
        RegistryStore s(path());
        // One problem is the key line, the other the value "v", which has no key to go into. The
        // message is cut to 400 characters because the key line alone has over 400000.
        ASSERT_EQ(s.loadProblems().size(), 2) << s.loadProblems().join('\n').left(400).toStdString();
        EXPECT_TRUE(s.loadProblems().first().contains(QLatin1String("key nested too deep")));
        EXPECT_EQ(s.readString(kKey, QStringLiteral("kept")), QStringLiteral("yes"));
        s.writeInteger(kKey, QStringLiteral("after"), 1);
    }
    RegistryStore again(path());
    EXPECT_TRUE(again.loadProblems().isEmpty());
    EXPECT_EQ(again.readString(kKey, QStringLiteral("kept")), QStringLiteral("yes"));
}

// A text ending in NUL characters is written in hex form with its terminating zero; it reads back
// whole, with only that zero taken off.
TEST_F(RegistryStoreTest, TextsEndingInZerosReadBackWhole)
{
    // Two letters and two NULs are four characters, five with the terminating zero. Taking off
    // every zero at the end would give back "ab" only.
    const QString text = QStringLiteral("ab") + QChar(0) + QChar(0);
    {
        RegistryStore s(path());
        s.writeString(kKey, QStringLiteral("z"), text);
    }
    RegistryStore again(path());
    EXPECT_TRUE(again.loadProblems().isEmpty());
    EXPECT_EQ(again.readString(kKey, QStringLiteral("z")), text);
}

// The settings are the user's alone: a new file is 0600 in folders made 0700. A folder that exists
// keeps its mode; a file that was open to others is closed by the next write, and a copy kept of a
// damaged file is the owner's alone too.
TEST_F(RegistryStoreTest, SettingsAreTheUsersAlone)
{
    // A failed stat gives 0xFFFF, which no real mode can equal because modes are masked to 07777;
    // a missing file therefore fails the comparison instead of passing by chance.
    const auto mode = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
    };
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("shared"))));
    ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("shared"))).constData(), 0755);
    const QString fresh = dir.filePath(QStringLiteral("shared/Kestrova/deeper/Quorvane.reg"));
    {
        // With a umask of 0 nothing is masked away, so 0600 and 0700 can only come from the modes
        // the store itself asks for. The old umask is put back before the checks.
        const mode_t old = ::umask(0);  // even with a permissive umask
        RegistryStore s(fresh);
        s.writeString(kKey, QStringLiteral("a"), QStringLiteral("1"));
        ::umask(old);
    }
    EXPECT_EQ(mode(fresh), 0600u);
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("shared/Kestrova"))), 0700u);
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("shared/Kestrova/deeper"))), 0700u);
    // This folder was there before, so its 0755 must not be tightened.
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("shared"))), 0755u);

    // The garbage line is there to force a backup, and the mode 0644 set next is what neither the
    // backup nor the rewritten file may keep.
    writeFile(path(), "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\SOFTWARE]\ngarbage\n");
    ::chmod(QFile::encodeName(path()).constData(), 0644);
    RegistryStore s(path());
    ASSERT_FALSE(s.backupPath().isEmpty());
    EXPECT_EQ(mode(s.backupPath()), 0600u);
    s.writeString(kKey, QStringLiteral("a"), QStringLiteral("1"));
    EXPECT_EQ(mode(path()), 0600u);
}

// A settings file the program may not read is never written over: it is moved aside first, and
// the settings start anew.
TEST_F(RegistryStoreTest, AnUnreadableFileIsMovedAsideBeforeItIsReplaced)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file; the folder-in-its-place case of AFailedWriteIsReportedAndNotKept covers root";
    const QByteArray old = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\SOFTWARE]\n\"x\"=\"1\"\n";
    writeFile(path(), old);
    ::chmod(QFile::encodeName(path()).constData(), 0);
    RegistryStore s(path());
    // A file that cannot be opened is reported as a load problem; the constructor does not throw,
    // and the store can be used.
    EXPECT_FALSE(s.loadProblems().isEmpty());
    s.writeString(kKey, QStringLiteral("a"), QStringLiteral("1"));
    // The moved file keeps its name and gets a suffix, hence the pattern. Exactly one may exist
    // after one write.
    const QStringList aside = QDir(dir.filePath(QStringLiteral("sub"))).entryList({QStringLiteral("Quorvane.reg.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The file was made unreadable above, so its mode is opened to the owner before the contents
    // are compared.
    const QString kept = dir.filePath(QStringLiteral("sub/") + aside.first());
    ::chmod(QFile::encodeName(kept).constData(), 0600);
    EXPECT_EQ(readAll(kept), old);
    EXPECT_EQ(RegistryStore(path()).readString(kKey, QStringLiteral("a")), QStringLiteral("1"));
}

TEST_F(RegistryStoreTest, AFailedWriteIsReportedAndNotKept)
{
    // A path below a regular file can never be created, whoever runs the test.
    writeFile(dir.filePath(QStringLiteral("plainfile")), "x");
    // Opening a store on an impossible path is no error yet; the first write throws.
    RegistryStore s(dir.filePath(QStringLiteral("plainfile/Quorvane.reg")));
    EXPECT_THROW(s.writeString(kKey, QStringLiteral("a"), QStringLiteral("1")), ERegistryError);
    // The value must be gone from memory too, or the program would go on with a setting that was
    // never saved.
    EXPECT_FALSE(s.valueExists(kKey, QStringLiteral("a")));

    // The temporary file is written, but it cannot replace the settings file (a folder stands in
    // its place): nothing of the attempt stays behind, neither the file nor an open descriptor.
    const QString blocked = dir.filePath(QStringLiteral("blocked/Quorvane.reg"));
    // The folder inside keeps this one from being empty, so it cannot simply be removed to make
    // room for the file.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    RegistryStore b(blocked);
    // Listing /proc/self/fd opens a descriptor itself, but it does so in both counts and cancels
    // out. System is needed besides Files because descriptors of sockets and pipes appear as links
    // without a target.
    const auto openFds = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size(); };
    const auto before = openFds();
    // Several attempts, so that one descriptor or temporary file left behind by each would add up.
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(b.writeString(kKey, QStringLiteral("a"), QStringLiteral("1")), ERegistryError);
    EXPECT_EQ(openFds(), before);
    // The lock file is the one file that may remain; the folder in the place of the settings file
    // is not listed under QDir::Files.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("blocked"))).entryList(QDir::Files), QStringList{QStringLiteral("Quorvane.reg.lock")});
}

TEST_F(RegistryStoreTest, NamesTheFileCannotHoldAreRefused)
{
    // A key or value name with a line break (or any control character) would split its line in
    // the file and make the rest of it unreadable.
    RegistryStore s(path());
    s.writeString(kKey, QStringLiteral("kept"), QStringLiteral("1"));
    const struct {
        QString key, name;
    } cases[] = {
        {kKey + QStringLiteral("\\Bad\nKey"), QStringLiteral("a")},
        {kKey + QStringLiteral("\\Tab\tKey"), QStringLiteral("a")},
        {kKey, QStringLiteral("bad\rname")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " " + c.name.toStdString());
        EXPECT_THROW(s.writeString(c.key, c.name, QStringLiteral("x")), ERegistryError);
        // The last case has a good key and only a bad value name, so creating its key would
        // rightly succeed.
        if (c.key != kKey) {
            EXPECT_THROW(s.createKey(c.key), ERegistryError);
        }
        {
            // Inside a batch the refusal must come from the call itself, not from the write at the
            // end, and it must not spoil the batch: the good value written after it still has to
            // reach the file.
            RegistryStore::Batch batch(s);
            EXPECT_THROW(s.writeString(c.key, c.name, QStringLiteral("x")), ERegistryError);
            s.writeString(kKey, QStringLiteral("batched"), QStringLiteral("2"));
        }
    }
    RegistryStore again(path());
    EXPECT_TRUE(again.loadProblems().isEmpty()) << again.loadProblems().join('\n').toStdString();
    EXPECT_EQ(again.readString(kKey, QStringLiteral("kept")), QStringLiteral("1"));
    EXPECT_EQ(again.readString(kKey, QStringLiteral("batched")), QStringLiteral("2"));
    // No subkey may be left over, not even an empty one made on the way to a refused write.
    EXPECT_EQ(again.subKeyNames(kKey), QStringList());
}

TEST_F(RegistryStoreTest, SurvivesAKillInTheMiddleOfAWrite)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        QProcess writer;
        // With a path alone the writer goes on round after round until it is killed. The file
        // stays between attempts, so later writers replace a file that already holds a full round.
        writer.start(QStringLiteral(REGISTRY_WRITER), {path()});
        // The writer prints its ready line just before the first round, so the delay below does
        // not include the start of the process.
        ASSERT_TRUE(writer.waitForReadyRead(10000));
        // Delays of 30, 47, 64, 81 and 98 ms, so that the kills fall at different points of a
        // round.
        QThread::msleep(30 + attempt * 17);
        writer.kill();
        writer.waitForFinished();

        RegistryStore s(path());
        EXPECT_TRUE(s.loadProblems().isEmpty()) << s.loadProblems().join('\n').toStdString();
        const QString files = kKey + QStringLiteral("\\Files");
        const qint32 round = s.readInteger(files, QStringLiteral("round"));
        if (round == 0)
            continue; // killed before the first round was written
        // The writer puts each round into one batch, so the count, the 50 entries and the round
        // number must all be of the same round. An entry naming another round than the one stored
        // would mean that a half-done write had reached the file.
        EXPECT_EQ(s.readInteger(files, QStringLiteral("count")), 50);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(s.readString(files, QString::number(i)), QStringLiteral("round %1 entry %2 ").arg(round).arg(i).repeated(8));
    }
}

TEST(RegistryPath, EnvironmentChoosesTheFile)
{
    const QByteArray saved = qgetenv("QVT_REGISTRY");
    // QVT_REGISTRY names the file itself and goes first; only without it is the path built below
    // the folder in XDG_CONFIG_HOME.
    qputenv("QVT_REGISTRY", "/tmp/x/y.reg");
    EXPECT_EQ(RegistryStore::defaultPath(), QStringLiteral("/tmp/x/y.reg"));
    qunsetenv("QVT_REGISTRY");
    qputenv("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(RegistryStore::defaultPath(), QStringLiteral("/cfg/Kestrova/Quorvane.reg"));
    qputenv("QVT_REGISTRY", saved);
}

} // namespace
