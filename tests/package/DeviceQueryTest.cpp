#include "core/WaitMs.h"
#include "package/PackageMessages.h"
#include "package/TEvalPackage.h"

#include "serial/SerialFixture.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray manifest(const char* deviceType, const char* extra = "")
{
    return QByteArray(R"({"data": {"devicetype": ")") + deviceType + "\"" + extra +
           R"(, "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})";
}

// The device query of a package evaluation against the simulated gateway, through its pty.
class DeviceQueryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    MessageRecorder caller;

    std::unique_ptr<TEvalPackage> evaluate(TCOM& com, const QByteArray& manifestText)
    {
        const QString file = dir.filePath("p.dfp");
        EXPECT_TRUE(writePackage(file, manifestText, {{"fw.tps", "image"}}));
        auto pkg = std::make_unique<TEvalPackage>(&com, file, &caller);
        pkg->evaluateDeviceType();
        return pkg;
    }
};

TEST_F(DeviceQueryTest, AnswerDecidesTheMatch)
{
    const struct {
        const char* deviceType;       // what the simulated gateway is
        const char* hardwareRevision; // what it reports ("" none)
        QByteArray manifest;
        TDeviceMatch match;
    } cases[] = {
        {"ZV1A2B", "", manifest("ZV1A2B"), mMatchOk},
        {"ZV1A2B", "", manifest("XY1A2B"), mMatchOk}, // the first two characters are not compared
        {"ZV1A2B", "", manifest("ZV1A2C"), mMatchFail},
        {"ZV1A2B", "", manifest("ZV1a2b"), mMatchFail}, // answers are upper case: never matches
        {"zv1a2b", "", manifest("ZV1A2B"), mMatchOk},   // the answer is upper-cased before the match
        {"ZV1A2B", "", manifest("ZV1"), mMatchFail},
        {"ZV1A2B", "3", manifest("ZV1A2B", R"(, "hardwarerev": "03")"), mMatchOk},
        {"ZV1A2B", "3", manifest("ZV1A2B", R"(, "hardwarerev": 4)"), mMatchFail},
        {"ZV1A2B", "B2", manifest("ZV1A2B", R"(, "hardwarerev": ["b1", "b2"])"), mMatchOk},
        {"ZV1A2B", "", manifest("ZV1A2B", R"(, "hardwarerev": 3)"), mMatchFail}, // no revision reported
        {"ZV1A2B", "3", manifest("ZV1A2C", R"(, "hardwarerev": 3)"), mMatchFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.deviceType) + " rev " + c.hardwareRevision + " / " + c.manifest.toStdString());
        QMap<QString, QString> config{{"deviceType", c.deviceType}};
        if (*c.hardwareRevision)
            config["hardwareRevision"] = c.hardwareRevision;
        DevSim::Options o = gatewayOptions(config);
        // No pacing: the device answers 0x15 at once, inside the pause before the probes. The start
        // of the answer carries the device type and must not be lost.
        o.pace = false;
        DevSimThread dev(o);
        ASSERT_TRUE(dev.start());
        Station st(dev.portPath());
        st.com.ApplySettings();
        ASSERT_TRUE(st.com.isOpen());
        QByteArray before;
        st.com.setDataHandler([&](int) { before += st.com.readAvailable(); });
        st.com.ReceiveMode = rmNormal;

        auto pkg = evaluate(st.com, c.manifest);
        EXPECT_TRUE(pkg->evaluated);
        EXPECT_EQ(pkg->matchDevice, c.match);
        EXPECT_EQ(dev.receivedBytes(), QByteArray("\x15\x14\x14"));
        EXPECT_TRUE(pkg->deviceAnswer.startsWith(QByteArray(c.deviceType).toUpper())) << pkg->deviceAnswer.toStdString();
        EXPECT_TRUE(pkg->deviceAnswer.endsWith("OKOK"));
        // The port is as the caller left it: its handler and receive mode are back.
        EXPECT_EQ(st.com.ReceiveMode, rmNormal);
        dev.send("after");
        EXPECT_TRUE(pollUntil([&] { return before == "after"; }, 2000)) << before.toStdString();
        QCoreApplication::sendPostedEvents(&caller);
        EXPECT_TRUE(caller.has(WM_PACKAGE_EVALUATED, c.match, 0));
    }
}

TEST_F(DeviceQueryTest, SilentDeviceCountsAsInItsBootLoader)
{
    // The device is still booting and answers nothing for the whole query.
    DevSimThread dev(gatewayOptions({{"deviceType", "ZV1A2B"}, {"bootAtPowerOn", "true"}, {"bootTime", "10000"}}));
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    QElapsedTimer t;
    t.start();
    auto pkg = evaluate(st.com, manifest("ZV1A2B", R"(, "bootmode": "true")"));
    EXPECT_GE(t.elapsed(), 1900);
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_EQ(pkg->matchDevice, mBoot);
    EXPECT_TRUE(pkg->bootmodeAllowed); // so the package is transferred anyway
    EXPECT_EQ(pkg->evalMessage, QStringLiteral("evaluate.unable.to.read.device.configuration"));
    EXPECT_EQ(dev.receivedBytes(), QByteArray("\x15\x14\x14"));
}

TEST_F(DeviceQueryTest, OfflinePortAsksNothing)
{
    DevSimThread dev(gatewayOptions({{"deviceType", "ZV1A2B"}}));
    ASSERT_TRUE(dev.start());
    Station st(QStringLiteral("offline"));
    st.com.ApplySettings();
    ASSERT_FALSE(st.com.isOpen());
    auto pkg = evaluate(st.com, manifest("ZV1A2B"));
    EXPECT_EQ(pkg->matchDevice, mBoot);
    EXPECT_FALSE(pkg->bootmodeAllowed);
    waitMs(50);
    EXPECT_TRUE(dev.receivedBytes().isEmpty());
}

TEST_F(DeviceQueryTest, RefusedManifestSendsNothingToTheDevice)
{
    // Manifests that cannot be carried out to their end: refused before the device is asked.
    const struct {
        const char* what;
        QByteArray manifest;
        const char* error;
    } cases[] = {
        {"no file list", R"({"data": {"devicetype": "ZV1A2B", "bootmode": "true"}})", "Value 'data.files' not found"},
        {"file list no array", R"({"data": {"devicetype": "ZV1A2B", "files": {"filename": "fw.tps"}}})", "Value 'data.files' not found"},
        {"unknown method", R"({"data": {"devicetype": "ZV1A2B", "files": [
            {"filename": "fw.tps", "filemethod": "TPS"}, {"filename": "fw.txt", "filemethod": "FLASH"}]}})", "Entry 2 of the package"},
        {"package in a package", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "inner.dfp"}]}})", "Entry 1 of the package"},
        // Names that lead out of the unpack folder: the file there would be read and sent.
        {"parent folders", R"({"data": {"devicetype": "ZV1A2B", "files": [
            {"filename": "fw.tps", "filemethod": "TPS"}, {"filename": "../../../../etc/passwd", "filemethod": "TPS"}]}})", "Entry 2 of the package"},
        {"absolute path", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "/etc/passwd", "filemethod": "TPS"}]}})", "Entry 1 of the package"},
        {"backslashes", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "sub\\..\\..\\..\\etc\\passwd", "filemethod": "TPS"}]}})", "Entry 1 of the package"},
        {"parent folders with a sha256", R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "../../../../etc/hostname", "filemethod": "TPS",
            "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}]}})", "Entry 1 of the package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DevSimThread dev(gatewayOptions({{"deviceType", "ZV1A2B"}}));
        ASSERT_TRUE(dev.start());
        Station st(dev.portPath());
        st.com.ApplySettings();
        ASSERT_TRUE(st.com.isOpen());
        const QString file = dir.filePath("p.dfp");
        ASSERT_TRUE(writePackage(file, c.manifest, {{"fw.tps", "image"}, {"fw.txt", "text"}}));
        TEvalPackage pkg(&st.com, file, &caller);
        try {
            pkg.evaluateDeviceType();
            ADD_FAILURE() << "accepted";
        } catch (const EQvtError& e) {
            EXPECT_TRUE(e.text().startsWith(QString::fromUtf8(c.error))) << e.text().toStdString();
        }
        EXPECT_TRUE(pkg.evaluated);
        EXPECT_THROW(pkg.getFiles(), EQvtError);
        EXPECT_EQ(pkg.filesCount(), 0);
        // Give a stray byte time to arrive: the device heard nothing, not even the query.
        waitMs(100);
        EXPECT_EQ(dev.receivedBytes(), QByteArray());
    }
}

} // namespace
