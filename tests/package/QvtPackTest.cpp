// qvt-pack as a firmware builder uses it: the packages it writes pass its own check and the
// program's reader, and its check refuses what the program would refuse, with the reason.
#include "ZipFixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// exitCode starts at -1, a value that none of the tests expects. It stays there when the process
// does not finish in time, so such a run fails the exit code check of the test that made it.
struct PackRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool to its end and collects both output streams. A settingsFile reaches the child
// through QVT_REGISTRY; without one the child inherits the environment of the test process
// unchanged.
PackRun qvtPack(const QStringList& args, const QString& settingsFile = {})
{
    QProcess p;
    if (!settingsFile.isEmpty()) {
        // setProcessEnvironment replaces the child's whole environment, so the variable is added
        // to a copy of the current one. Passing it alone would strip PATH and everything else the
        // child may need to start.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QVT_REGISTRY"), settingsFile);
        p.setProcessEnvironment(env);
    }
    p.start(QStringLiteral(QVT_PACK), args);
    PackRun r;
    // False also comes back when the program could not be started at all. The second wait lets a
    // killed process end before p is destroyed; r is returned with exitCode -1 and both texts
    // empty.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    // exitCode() has no meaning after a crash, so a crashed run is reported as -1 too, but with
    // the output it wrote until then.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

QByteArray sha256Hex(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

// Each test gets a fixture object of its own, and with it a fresh temporary folder that
// QTemporaryDir removes at the end. path() only builds a name inside that folder; file() also
// writes the content and returns the full path, so a call can stand directly in an argument list.
class QvtPackTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString file(const QString& name, const QByteArray& content)
    {
        // f is closed, and its buffer flushed, when the function returns, so the content is on
        // disk before the tool starts. ASSERT_TRUE cannot be used here because it returns without
        // a value.
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path(name);
    }
};

// Takes one package through create, verify and inspect, so what create wrote is judged by what the
// other two commands read back. The entry given as 8051 is expected to be listed as legacy.
TEST_F(QvtPackTest, CreatedPackageHoldsTheManifestTheProgramReads)
{
    const QByteArray tps("TPS image bytes"), hex(":00000001FF\r\n");
    // An --entry value is the method, the file path and optional comma-separated settings, divided
    // by colons. The repeated --hwrev must come back as one list in the order given: "A, 3".
    const PackRun r = qvtPack({"create", path("p.dfp"), "--device", "ZV1A2B", "--hwrev", "A", "--hwrev", "3", "--bootmode", "--entry",
                               "TPS:" + file("fw.tps", tps) + ":onSuccess=restart,onError=ask,msg=ok.key,errmsg=bad.key,rev=LPC1768",
                               "--entry", "8051:" + file("fw.hex", hex)});
    // Stops the test on failure, since the checks below need the package.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    const PackRun v = qvtPack({"verify", path("p.dfp")});
    EXPECT_EQ(v.exitCode, 0) << v.err.toStdString();
    EXPECT_TRUE(v.out.contains(QLatin1String("OK, 2 entries, 2 with sha256"))) << v.out.toStdString();

    const PackRun i = qvtPack({"inspect", path("p.dfp")});
    ASSERT_EQ(i.exitCode, 0) << i.err.toStdString();
    // The byte counts follow from the contents above: "TPS image bytes" has 15 characters, and the
    // hex record has 11 plus CR and LF, which makes 13. Changing either literal means changing its
    // line here.
    for (const QString& line :
         {QStringLiteral("Device type: ZV1A2B"), QStringLiteral("Boot mode allowed: yes"), QStringLiteral("Hardware revisions: A, 3"),
          QStringLiteral("1. TPS fw.tps (15 bytes)"), QStringLiteral("2. legacy fw.hex (13 bytes)"),
          QStringLiteral("on success: restart \"ok.key\"; on error: ask \"bad.key\""), QStringLiteral("revision id: LPC1768"),
          QString::fromLatin1(sha256Hex(tps) + " (matches)")})
        EXPECT_TRUE(i.out.contains(line)) << line.toStdString() << "\n" << i.out.toStdString();
}

// Pins two exit codes: 2 for a command line that is itself wrong, such as a missing --device or an
// unknown method, and 1 where the arguments are well formed but the files they name cannot be
// packed.
TEST_F(QvtPackTest, CreateRefusesWhatThePackageCannotHold)
{
    file("fw.tps", "x");
    file("fw.txt", "x");
    // QFile does not create folders, so this one must exist before file() writes into it. The two
    // fw.tps files differ only in their folder, which gives the last case its name clash.
    QDir().mkpath(path("other"));
    file("other/fw.tps", "y");
    const struct {
        QStringList args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"create", path("o.dfp"), "--entry", "TPS:" + path("fw.tps")}, 2, "create needs --device"},
        {{"create", path("o.dfp"), "--device", "ZV1A2B"}, 2, "at least one --entry"},
        {{"create", path("o.dfp"), "--device", "ZV1A2B", "--entry", "FLASH:" + path("fw.tps")}, 2, "unknown method \"FLASH\""},
        {{"create", path("o.dfp"), "--device", "ZV1A2B", "--entry", "TPS:" + path("fw.tps") + ":onSuccess=reboot"}, 2, "is no action"},
        {{"create", path("o.dfp"), "--device", "ZV1A2B", "--entry", "TPS:" + path("missing.tps")}, 1, "no such file"},
        {{"create", path("o.dfp"), "--device", "ZV1A2B", "--entry", "legacy:" + path("fw.txt")}, 1, "names no transfer method"},
        {{"create", path("o.dfp"), "--device", "ZV1A2B", "--entry", "TPS:" + path("fw.tps"), "--entry", "TPS:" + path("other/fw.tps")},
         1,
         "a second file named \"fw.tps\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const PackRun r = qvtPack(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
        // A refused create must leave no output behind. This also keeps the cases independent, as
        // they all name the same o.dfp.
        EXPECT_FALSE(QFile::exists(path("o.dfp")));
    }
}

// Archives the program refuses, and packages whose manifest or files do not hold together.
TEST_F(QvtPackTest, VerifyRefusesHostileAndBrokenPackagesWithTheReason)
{
    const QByteArray image("firmware image");
    // The digest is computed from image, so the "good with sha256" case keeps matching if the
    // image text is changed.
    const QByteArray goodManifest = R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS", "sha256": ")" +
                                    sha256Hex(image) + R"("}]}})";
    const QByteArray plainManifest = R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})";
    // extra is pasted in right after the filemethod value, so it has to bring its own leading
    // comma, as the ", \"sha256\"" case does. Left empty, it yields a manifest without a digest.
    auto manifestFor = [](const QByteArray& fileName, const QByteArray& extra = {}) {
        return R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": ")" + fileName + R"(", "filemethod": "TPS")" + extra + "}]}}";
    };
    // Each refusal case breaks one thing and names the text expected for it. In
    // "a/../../escape.txt" the first .. only cancels a, and the second one leaves the folder, so a
    // check of the leading characters would miss it. "firmware imagE" is as long as the real
    // image, so only the digest can tell them apart.
    const struct {
        const char* why;
        QVector<ZipEntry> entries;
        const char* message; // nullptr: the package passes
    } cases[] = {
        {"good with sha256", {{"manifest.json", goodManifest}, {"fw.tps", image}}, nullptr},
        {"good without sha256", {{"manifest.json", plainManifest}, {"fw.tps", image}}, nullptr},
        {"parent path", {{"manifest.json", plainManifest}, {"fw.tps", image}, {"../escape.txt", "evil"}}, "leads out of the folder"},
        {"deeper parent path", {{"manifest.json", plainManifest}, {"a/../../escape.txt", "evil"}}, "leads out of the folder"},
        {"backslash parent path", {{"manifest.json", plainManifest}, {"..\\escape.txt", "evil"}}, "leads out of the folder"},
        {"absolute path", {{"manifest.json", plainManifest}, {"/tmp/escape.txt", "evil"}}, "has an absolute path"},
        {"drive letter", {{"manifest.json", plainManifest}, {"C:/escape.txt", "evil"}}, "names a drive"},
        {"symbolic link", {{"manifest.json", plainManifest}, {"fw.tps", "/etc/passwd", ZipEntry::Symlink}}, "is a symbolic link"},
        {"no manifest", {{"fw.tps", image}}, "no manifest.json at the top"},
        {"manifest in a folder", {{"sub/manifest.json", plainManifest}, {"fw.tps", image}}, "no manifest.json at the top"},
        {"manifest no JSON", {{"manifest.json", "{data"}, {"fw.tps", image}}, "no valid JSON"},
        {"manifest without device type", {{"manifest.json", R"({"data": {"files": []}})"}}, "data.devicetype"},
        {"file not in the package", {{"manifest.json", plainManifest}}, "the file \"fw.tps\" is not in the package"},
        {"file name leaving the package", {{"manifest.json", manifestFor("../fw.tps")}, {"fw.tps", image}}, "leads out of the folder"},
        {"sha256 not hex", {{"manifest.json", manifestFor("fw.tps", R"(, "sha256": "abc")")}, {"fw.tps", image}}, "not 64 hexadecimal"},
        {"sha256 of other bytes", {{"manifest.json", goodManifest}, {"fw.tps", "firmware imagE"}}, "does not match its sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case reuses x.dfp, which works because writeZip truncates an existing archive
        // instead of adding to it.
        ASSERT_TRUE(writeZip(path("x.dfp"), c.entries));
        const PackRun r = qvtPack({"verify", path("x.dfp")});
        // The two accepted packages show that the refusals below do not come from a check that
        // rejects everything.
        if (!c.message) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
    }
}

TEST_F(QvtPackTest, VerifyRefusesEntriesLargerThanStatedAndNonArchives)
{
    // The entry really holds 1 << 20 = 1048576 zero bytes, while the patched headers state 100.
    // The refusal must quote the stated figure. Patching the first entry is enough here, as the
    // archive has just one.
    ASSERT_TRUE(writeZip(path("bomb.dfp"), {{"big.bin", QByteArray(1 << 20, '\0')}}));
    ASSERT_TRUE(understateSize(path("bomb.dfp"), 100));
    PackRun r = qvtPack({"verify", path("bomb.dfp")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("larger than the 100 bytes"))) << r.err.toStdString();

    r = qvtPack({"verify", file("plain.dfp", "no archive at all")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("not a ZIP archive"))) << r.err.toStdString();

    // inspect is held to the same exit code as verify when the file does not exist.
    r = qvtPack({"inspect", path("nothing.dfp")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("no such file"))) << r.err.toStdString();
}

// verify unpacks with the program's own limits, as the program's settings set them.
TEST_F(QvtPackTest, VerifyKeepsTheUnpackLimitsOfTheSettings)
{
    const QByteArray manifest = R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})";
    ASSERT_TRUE(writePackage(path("huge.dfp"), manifest, {{"fw.tps", QByteArray(64, '\0')}}));
    // 0xFFFFFFF0 is 4294967280, just under 4 GiB, though the entry holds 64 bytes. It stays below
    // 0xFFFFFFFF, which ZIP reserves to say that the size is in a ZIP64 field. The manifest comes
    // first in the package, so the entry has to be picked by name.
    ASSERT_TRUE(setStatedSize(path("huge.dfp"), "fw.tps", 0xFFFFFFF0u));
    ASSERT_TRUE(writePackage(path("fine.dfp"), manifest, {{"fw.tps", "image"}}));

    // No file of this name is created, so these two runs see no stored settings and do not depend
    // on those of the machine running the test.
    const QString noSettings = path("none.reg");
    PackRun r = qvtPack({"verify", path("huge.dfp")}, noSettings);
    EXPECT_EQ(r.exitCode, 1);
    // Only the leading digits of 4294967280 are compared, along with the name of the setting to
    // raise.
    EXPECT_TRUE(r.err.contains(QLatin1String("\"huge.dfp\" states 4294967")) && r.err.contains(QLatin1String("\"MaxMiB\"")))
        << r.err.toStdString();
    r = qvtPack({"verify", path("fine.dfp")}, noSettings);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

    // One entry allowed: the two-entry package is refused, naming the setting.
    QFile settings(path("one.reg"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\Unpack]\r\n"
                   "\"MaxEntries\"=dword:00000001\r\n");
    // Flushes the text to disk before the child process reads it; fileName() still works on the
    // closed file.
    settings.close();
    // The same fine.dfp passed above, so the setting alone causes this refusal: manifest.json and
    // fw.tps make 2 entries against a limit of 1.
    r = qvtPack({"verify", path("fine.dfp")}, settings.fileName());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("\"fine.dfp\" holds 2 entries, more than the limit of 1")) &&
                r.err.contains(QLatin1String("\"MaxEntries\"")))
        << r.err.toStdString();
}

} // namespace
