// The legacy download wizard's choice for a ".bin" file: a marked image goes to the Ethernet form
// and its download, any other ".bin" stays with the serial wizard.

#include "core/MessageBox.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/c51/TFirmwareDownloadHost.h"
#include "methods/ethernet/TNimbo_download.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"
#include "NimboUdpModel.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The main window's part of the hand-over, as it is to be wired.
class EthernetHost : public TFirmwareDownloadHost {
public:
    TNimbo_download* window = nullptr;
    int runs = 0;
    bool automaticMode() const override { return true; }
    bool isLegacyEthernetImage(const QString& fileName) override { return TNimboDownloadEngine::Check_File(fileName); }
    bool runLegacyEthernet(const QString& fileName, bool resumeMode, const QString& address) override
    {
        ++runs;
        return startLegacyEthernetDownload(window, fileName, address, nullptr, resumeMode);
    }
};

} // namespace

TEST(NimboHandOverTest, MarkedBinGoesToTheEthernetDownloadOtherBinToTheSerialWizard)
{
    MessageBox::setHook([](QMessageBox::Icon, const QString&, const QString&) { return QMessageBox::Ok; });
    QTemporaryDir dir;
    DevSim::Options o;
    o.model = QStringLiteral("nimbo");
    o.config = {{"udpPort", "0"}, {"ignoreStarts", "1"}, {"programMsPerKiB", "5"}};
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    const quint16 port = dev.call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->udpPort(); });

    RegistryStore reg(dir.filePath("settings.reg"));
    TNimbo_download window(nullptr, &reg);
    window.engine()->setDevicePort(port);
    window.engine()->setLocalPort(0);
    TNimboTiming t;
    t.settleMs = 0;
    window.engine()->setTiming(t);

    EthernetHost host;
    host.window = &window;
    TCOM com;
    com.setPortName(dev.portPath());  // the simulated device's serial side answers nothing
    TFirmwareDownload wizard(&com, &host);
    wizard.Warning = true;
    wizard.IP_Adress = QStringLiteral("127.0.0.1");

    // As the unattended run "qvt /A /F x.bin /I 127.0.0.1" calls the wizard.
    QByteArray image = randomImage(2500, 4);
    image.replace(0, 4, "[Kq]");
    const QString marked = dir.filePath("x.bin");
    writeFile(marked, image);
    EXPECT_TRUE(wizard.execute(true, marked, 0));
    EXPECT_EQ(host.runs, 1);
    EXPECT_TRUE(dev.flash() == image);

    // Without the marker the file is the serial wizard's: no Ethernet download, and the wizard's
    // serial path ends with its own error (the simulated device has no serial loader).
    const int datagramsBefore = dev.call([](DevSim& s) { return int(static_cast<NimboUdpModel*>(s.model())->datagrams().size()); });
    QByteArray plain = image;
    plain.replace(0, 4, "[kq]");
    const QString unmarked = dir.filePath("plain.bin");
    writeFile(unmarked, plain);
    EXPECT_FALSE(wizard.execute(false, unmarked, 0));
    EXPECT_EQ(host.runs, 1);
    EXPECT_EQ(dev.call([](DevSim& s) { return int(static_cast<NimboUdpModel*>(s.model())->datagrams().size()); }), datagramsBefore);
    EXPECT_TRUE(wizard.errorMessage.startsWith(QStringLiteral("This device does not support the download feature!")))
        << wizard.errorMessage.toStdString();
    MessageBox::setHook(nullptr);
}

// In test-adapter mode the adapter restarts the device before the Ethernet package's window takes
// over, and that window starts its download by itself (the wizard's resume flag is set).
TEST(NimboHandOverTest, TestAdapterHandsTheEthernetPackageOverInResumeMode)
{
    struct Host : TFirmwareDownloadHost {
        bool adapter = false;
        QStringList calls;
        bool testAdapterMode() const override { return adapter; }
        void startTestAdapter(const QString& prefix, bool resume) override
        {
            calls << QStringLiteral("adapter %1%2").arg(prefix).arg(resume);
        }
        void runEthernetPackage(const QString& fileName, bool resumeMode, const QString&) override
        {
            calls << QStringLiteral("package %1 %2").arg(QFileInfo(fileName).fileName()).arg(resumeMode);
        }
    };
    QTemporaryDir dir;
    const QString file = dir.filePath("load.zip");
    writeFile(file, "PK");
    for (const bool adapter : {false, true}) {
        SCOPED_TRACE(adapter ? "test adapter" : "no test adapter");
        Host host;
        host.adapter = adapter;
        TCOM com;
        TFirmwareDownload wizard(&com, &host);
        wizard.Warning = true;
        wizard.execute(false, file, 0);
        const QStringList expected = adapter ? QStringList{QStringLiteral("adapter Nimbo CI - 1"), QStringLiteral("package load.zip 1")}
                                             : QStringList{QStringLiteral("package load.zip 0")};
        EXPECT_EQ(host.calls, expected);
    }
}
