// The form "Bin download (Ethernet)" driven as the download wizard hands a marked ".bin" over to
// it, against the simulated network loader on loopback.

#include "core/MessageBox.h"
#include "methods/ethernet/IcmpPing.h"
#include "methods/ethernet/TNimbo_download.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include "DevSimThread.h"
#include "NimboUdpModel.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

class NimboWindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;
    std::unique_ptr<RegistryStore> reg;
    std::unique_ptr<TNimbo_download> window;
    QStringList boxes;

    void SetUp() override
    {
        MessageBox::setHook([this](QMessageBox::Icon, const QString&, const QString& text) {
            boxes << text;
            return QMessageBox::Ok;
        });
        reg = std::make_unique<RegistryStore>(dir.filePath("settings.reg"));
    }
    void TearDown() override { MessageBox::setHook(nullptr); }

    void startDevice(QMap<QString, QString> config = {})
    {
        DevSim::Options o;
        o.model = QStringLiteral("nimbo");
        o.config = {{"udpPort", "0"}, {"ignoreStarts", "2"}, {"programMsPerKiB", "5"}};
        for (auto it = config.cbegin(); it != config.cend(); ++it)
            o.config[it.key()] = it.value();
        dev = std::make_unique<DevSimThread>(o);
        ASSERT_TRUE(dev->start());
        const quint16 port = dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->udpPort(); });
        window = std::make_unique<TNimbo_download>(nullptr, reg.get());
        window->engine()->setDevicePort(port);
        window->engine()->setLocalPort(0);
        TNimboTiming t;
        t.settleMs = 0;
        t.transmitOkWaitMs = 2000;
        t.finishMarginMs = 3000;
        window->engine()->setTiming(t);
    }
    QString image(const QString& name, int size)
    {
        QByteArray b = randomImage(size, 11);
        b.replace(0, 4, "[Kq]");
        const QString path = dir.filePath(name);
        writeFile(path, b);
        return path;
    }
};

} // namespace

// What an unattended run (qvt /A /F x.bin /I <address>) does once the wizard has seen the marker:
// the form gets the file and the address and runs at once; its result is the run's.
TEST_F(NimboWindowTest, UnattendedHandOverDownloadsTheImage)
{
    startDevice();
    const QString path = image("x.bin", 5000);
    ASSERT_EQ(TNimboDownloadEngine::routeOf(path), NimboProtocol::TBinRoute::LegacyEthernet);
    QWidget mainWindow;
    mainWindow.move(200, 150);
    EXPECT_TRUE(startLegacyEthernetDownload(window.get(), path, QStringLiteral("127.0.0.1"), &mainWindow, true));
    EXPECT_TRUE(dev->flash() == readAll(path));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), QPoint(230, 250));
    EXPECT_EQ(window->Edit1->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(window->Label1->text(), QStringLiteral("Finished"));
    EXPECT_EQ(window->Label2->text(), QStringLiteral("FileSize:5000Byte"));
    EXPECT_EQ(window->Closebutton->text(), QStringLiteral("CLOSE"));
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_EQ(window->ProgressBar1->value(), 0);
    EXPECT_TRUE(boxes.isEmpty());
}

// A marked ".bin" whose device never answers: false (exit code 0), and the form is ready again.
TEST_F(NimboWindowTest, UnattendedRunAgainstASilentDeviceFails)
{
    startDevice({{"ignoreStarts", "1000"}});
    TNimboTiming t = window->engine()->timing();
    t.announceAttempts = 5;
    t.announceWaitMs = 50;
    window->engine()->setTiming(t);
    window->setAddress(QStringLiteral("127.0.0.1"));
    // An empty address takes the one in the field.
    EXPECT_FALSE(startLegacyEthernetDownload(window.get(), image("y.bin", 300), QString(), nullptr, true));
    EXPECT_EQ(window->Label1->text(), QStringLiteral("Download Error please try again"));
    EXPECT_EQ(window->Closebutton->text(), QStringLiteral("OK"));
    EXPECT_TRUE(window->Button1->isEnabled());
}

// Shown without running: the user presses "Start Download", then "ABORT" while the form announces.
TEST_F(NimboWindowTest, StartAndAbortByTheButtons)
{
    startDevice({{"ignoreStarts", "1000"}});
    const QString path = image("z.bin", 3000);
    EXPECT_FALSE(startLegacyEthernetDownload(window.get(), path, QStringLiteral("127.0.0.1"), nullptr, false));
    EXPECT_EQ(window->downfilename, path);
    EXPECT_TRUE(dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->datagrams().isEmpty(); }));

    window->setAddress(QStringLiteral("127.0.0.1"));
    QString captionWhileRunning;
    QTimer::singleShot(400, window.get(), [&] {
        captionWhileRunning = window->Closebutton->text();
        QTest::mouseClick(window->Closebutton, Qt::LeftButton);
    });
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    EXPECT_EQ(captionWhileRunning, QStringLiteral("ABORT"));
    EXPECT_EQ(window->Label1->text(), QStringLiteral("Download aborted"));
    EXPECT_TRUE(window->isVisible());  // the abort did not close the form
    EXPECT_GE(dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->announcementsSeen(); }), 1);

    // Not running: the button closes the form, which saves its place.
    bool closed = false;
    QObject::connect(window.get(), &TNimbo_download::closed, [&] { closed = true; });
    QTest::mouseClick(window->Closebutton, Qt::LeftButton);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isVisible());
    const QString key = QString::fromLatin1(RegistryStore::kProgramKey);
    EXPECT_EQ(reg->readBinary(key, QStringLiteral("NimboDownPosSize")).size(), 16);
    EXPECT_EQ(reg->readBinary(key, QStringLiteral("NimboDownState")), QByteArray(1, '\0'));
    EXPECT_TRUE(reg->value(key + QStringLiteral("\\NIMBO_SET"), QStringLiteral("NimboDownDispMonitor")).has_value());
}

TEST_F(NimboWindowTest, InvalidAddressShowsTheMessage)
{
    startDevice();
    window->downfilename = image("a.bin", 100);
    window->setAddress(QStringLiteral("1.2.3"));
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    EXPECT_EQ(boxes, QStringList{"No valid IP address "});
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_NE(window->Closebutton->text(), QStringLiteral("ABORT"));
}

TEST_F(NimboWindowTest, AddressIsKeptInNimboset)
{
    window = std::make_unique<TNimbo_download>(nullptr, reg.get());
    window->loadSettings(*reg);
    EXPECT_EQ(window->address(), QStringLiteral("127.0.0.1"));
    window->setAddress(QStringLiteral("10.1.2.3"));
    window->saveSettings(*reg);
    EXPECT_EQ(reg->readString(QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBOSET"), QStringLiteral("IP")),
              QStringLiteral("10.1.2.3"));
    TNimbo_download other(nullptr, reg.get());
    other.loadSettings(*reg);
    EXPECT_EQ(other.address(), QStringLiteral("10.1.2.3"));
}

// Without a stored place the form goes beside the main window, as high as it and 610 pixels wide;
// a stored place is taken back.
TEST_F(NimboWindowTest, PlaceBesideTheMainWindowThenTheStoredOne)
{
    QWidget mainWindow;
    mainWindow.setGeometry(10, 20, 100, 300);
    auto first = std::make_unique<TNimbo_download>(&mainWindow, reg.get());
    EXPECT_EQ(first->geometry(), QRect(110, 20, 610, 300));
    first->setGeometry(40, 50, 400, 220);
    first->SaveWindowPos();
    first.reset();
    TNimbo_download second(&mainWindow, reg.get());
    EXPECT_EQ(second.geometry(), QRect(40, 50, 400, 220));
}

// 127.0.0.1 answers a ping (needs a raw socket, i.e. root, where ping sockets are not allowed).
TEST(IcmpPingTest, LoopbackAnswers)
{
    QString reply;
    try {
        reply = icmpPing(QStringLiteral("127.0.0.1"), 1);
    } catch (const EQvtError& e) {
        GTEST_SKIP() << "no ICMP socket here (needs root or a ping group): " << e.text().toStdString();
    }
    EXPECT_TRUE(reply.startsWith(QStringLiteral("Antwort in "))) << reply.toStdString();
    EXPECT_TRUE(reply.endsWith(QStringLiteral(" ms erhalten"))) << reply.toStdString();

    // The form's "PING" button, with the sequence number going up.
    RegistryStore reg(QDir::temp().filePath(QStringLiteral("qvt-ping-%1.reg").arg(QCoreApplication::applicationPid())));
    TNimbo_download window(nullptr, &reg);
    window.setAddress(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    EXPECT_EQ(window.Label1->text(), QStringLiteral("Device ok"));
    EXPECT_EQ(window.pn, 2);
    EXPECT_TRUE(window.Button2->isEnabled());
    QFile::remove(reg.filePath());
}
