// The form "Load file download (Ethernet)" as the user and the wizard's hand-over drive it, against
// the simulated network device on loopback, with the form's own TFTP server on the port of the
// settings.

#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/MessageBox.h"
#include "methods/ethernet/IcmpPing.h"
#include "methods/ethernet/PcapLibrary.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "tftp/TftpServer.h"

#include "CiShellModel.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "PingSupport.h"

#include <memory>

namespace {


class Nimbo2WindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RegistryStore> reg;
    std::unique_ptr<CiShellDevice> device;
    std::unique_ptr<Tnimbo_down2> window;
    QStringList boxes;
    QList<bool> ended;
    int logLevel = 0;

    void SetUp() override
    {
        MessageBox::setHook([this](QMessageBox::Icon, const QString&, const QString& text) {
            boxes << text;
            return QMessageBox::Ok;
        });
        qputenv("TMPDIR", dir.filePath(QStringLiteral("tmp")).toLocal8Bit());
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        reg = std::make_unique<RegistryStore>(dir.filePath(QStringLiteral("settings.reg")));
    }
    void TearDown() override
    {
        window.reset();
        MessageBox::setHook(nullptr);
    }

    void startDevice(CiShellOptions o = {}, const QString& address = {})
    {
        static int n = int(QCoreApplication::applicationPid() % 200);
        const quint16 tftp = freeUdpPort();
        o.listenAddress = QHostAddress(address.isEmpty() ? QStringLiteral("127.2.%1.3").arg(++n % 250 + 1) : address);
        o.listenPort = 0;
        o.tftpPort = tftp;
        o.rebootMs = 100;
        device = std::make_unique<CiShellDevice>(o);
        ASSERT_TRUE(device->start());
        const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBO_CI_SET");
        reg->writeInteger(section, QStringLiteral("ShellPort"), device->shellPort());
        reg->writeInteger(section, QStringLiteral("TftpPort"), tftp);
        window = std::make_unique<Tnimbo_down2>(nullptr, reg.get());
        window->getLogLevel = [this] { return logLevel; };
        window->setLogLevel = [this](int level) { logLevel = level; };
        QObject::connect(window.get(), &Tnimbo_down2::downloadEnded, [this](bool ok) { ended << ok; });
        window->setAddress(device->options().listenAddress.toString());
    }

    QString zip(const QString& name, const QMap<QString, QByteArray>& files)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeZipFiles(path, files));
        return path;
    }

    QString view() const { return window->Memo1->toPlainText(); }
};

// Two downloads one after the other: the second archive's files only, each run reported once, and
// the first run's files no longer served.
TEST_F(Nimbo2WindowTest, SecondStartSendsOnlyTheNewArchive)
{
    SKIP_WITHOUT_PING();
    startDevice();
    const QMap<QString, QByteArray> first{{"a.bin", randomImage(2000, 51)}, {"b.bin", randomImage(10, 52)}};
    window->handOver(zip(QStringLiteral("one.zip"), first), true, false);
    ASSERT_TRUE(pollUntil([this] { return ended.size() == 1; }, 20000)) << view().toStdString();
    EXPECT_EQ(ended, QList<bool>{true});
    EXPECT_FALSE(window->CheckBox1->isChecked());  // an address in the field: configuration mode
    EXPECT_EQ(device->files(), first);
    EXPECT_TRUE(view().contains(QLatin1String("\"Device restarted\"")));

    const QMap<QString, QByteArray> second{{"c.bin", randomImage(700, 53)}};
    pollUntil([] { return false; }, 300);  // the device is back from its restart
    window->firmwarefilename = zip(QStringLiteral("two.ldz"), second);
    window->Button1->click();
    ASSERT_TRUE(pollUntil([this] { return ended.size() == 2; }, 20000)) << view().toStdString();
    EXPECT_EQ(ended.last(), true);
    EXPECT_EQ(device->fetchOrder(), (QStringList{"a.bin", "b.bin", "c.bin"}));
    EXPECT_EQ(device->files().value("c.bin"), second.value("c.bin"));
    EXPECT_FALSE(view().contains(QLatin1String("a.bin")));
}

// The device (127.0.0.1) fetches its file while a second host (127.0.0.2) asks for the same file
// in the same run: the second host gets error 2 and its address is shown and logged, the device
// gets every byte. With "TftpAnyPeer" both are served. Either way the server listens on the
// address toward the device only.
TEST_F(Nimbo2WindowTest, OnlyTheDeviceFetchesUnlessWidened)
{
    SKIP_WITHOUT_PING();
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    QStringList logged;
    LogSink::setSink([&logged](const QString& line, TEntry) { logged << line; });
    struct SinkReset {
        ~SinkReset() { LogSink::setSink(nullptr); }
    } sinkReset;
    const QByteArray image = randomImage(60000, 61);
    for (const bool widened : {false, true}) {
        SCOPED_TRACE(widened ? "TftpAnyPeer 1" : "TftpAnyPeer missing");
        ended.clear();
        logged.clear();
        window.reset();
        CiShellOptions o;
        o.ackDelayMs = 20;  // a fetch of about two seconds, so the other host asks in the middle of it
        startDevice(o, QStringLiteral("127.0.0.1"));
        if (widened)
            reg->writeInteger(QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBO_CI_SET"), QStringLiteral("TftpAnyPeer"), 1);
        window->handOver(zip(QStringLiteral("fw.zip"), {{"fw.bin", image}}), true, false);
        ASSERT_TRUE(pollUntil([this] { return view().contains(QLatin1String("TFTP read file fw.bin")) || !ended.isEmpty(); }, 20000))
            << view().toStdString();
        ASSERT_TRUE(ended.isEmpty()) << view().toStdString();

        const QString out = dir.filePath(QStringLiteral("other.bin"));
        QFile::remove(out);
        QProcess other;
        other.setProcessChannelMode(QProcess::MergedChannels);
        other.start(QStringLiteral("curl"), {"-sS", "--interface", "127.0.0.2", "-o", out,
                                             QStringLiteral("tftp://127.0.0.1:%1/fw.bin").arg(window->tftpPort())});
        ASSERT_TRUE(pollUntil([&] { return other.state() == QProcess::NotRunning; }, 20000));
        const bool duringTheRun = ended.isEmpty();
        ASSERT_TRUE(pollUntil([this] { return !ended.isEmpty(); }, 30000)) << view().toStdString();
        EXPECT_TRUE(duringTheRun);
        EXPECT_EQ(ended, QList<bool>{true}) << view().toStdString();
        EXPECT_EQ(device->files().value("fw.bin"), image);
        EXPECT_EQ(window->server()->address(), QHostAddress(QHostAddress::LocalHost));
        const QString refusal = QStringLiteral("TFTP request from 127.0.0.2:");
        if (widened) {
            EXPECT_EQ(other.exitCode(), 0) << other.readAll().toStdString();
            EXPECT_EQ(readAll(out), image);
            EXPECT_FALSE(view().contains(refusal));
        } else {
            EXPECT_EQ(other.exitCode(), 69) << other.readAll().toStdString();  // curl: access violation
            EXPECT_TRUE(readAll(out).isEmpty());
            EXPECT_TRUE(view().contains(QLatin1Char('{') + refusal)) << view().toStdString();
            EXPECT_EQ(logged.filter(refusal).size(), 1) << logged.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST_F(Nimbo2WindowTest, BrokenArchiveStopsStartWithOneFailure)
{
    startDevice();
    writeFile(dir.filePath(QStringLiteral("broken.zip")), "PK broken");
    window->handOver(dir.filePath(QStringLiteral("broken.zip")), true, true);
    ASSERT_TRUE(pollUntil([this] { return !ended.isEmpty(); }, 5000));
    EXPECT_EQ(ended, QList<bool>{false});
    EXPECT_TRUE(view().contains(QLatin1String("Error in zip-file, nothing to load")));
    EXPECT_TRUE(device->commands().isEmpty());
    EXPECT_TRUE(window->Button1->isEnabled());
}

// The view: levels filter, lines are split and trimmed, progress marks fill a line up to 80, and the
// colours follow braces and quotes.
TEST_F(Nimbo2WindowTest, ViewLinesMarksAndColours)
{
    startDevice();
    window->Memo1->clear();
    window->showLine(QStringLiteral("  one \r\n two"), 0);
    window->showLine(QStringLiteral("detail"), 5);
    logLevel = 5;
    window->showLine(QStringLiteral("detail"), 5);
    EXPECT_EQ(view(), QStringLiteral("one\ntwo\ndetail"));

    window->Memo1->clear();
    window->showLine(QStringLiteral("Scanning_device"), 0);
    for (int i = 0; i < 80; ++i)
        window->showProgressMark();
    EXPECT_EQ(view(), QStringLiteral("Scanning_device\n") + QString(80, QChar(0x00B0)));
    window->showProgressMark();  // a full line starts again
    EXPECT_EQ(view(), QStringLiteral("Scanning_device\n") + QString(1, QChar(0x00B0)));

    window->Memo1->clear();
    window->showLine(QStringLiteral("{Device not ok} and \"Device ok\""), 0);
    QCoreApplication::processEvents();
    const QTextBlock block = window->Memo1->document()->lastBlock();
    QColor braces, quotes;
    for (const QTextLayout::FormatRange& r : block.layout()->formats()) {
        if (r.start == 0)
            braces = r.format.foreground().color();
        if (r.start == 20)
            quotes = r.format.foreground().color();
    }
    EXPECT_EQ(braces, QColor(Qt::red));
    EXPECT_EQ(quotes, QColor(0, 128, 0));
}

TEST_F(Nimbo2WindowTest, ClosingIsRefusedWhileTheScanRuns)
{
    startDevice();
    window->show();
    window->closedownloading = false;
    window->close();
    EXPECT_TRUE(window->isVisible());
    window->closedownloading = true;
    window->close();
    EXPECT_FALSE(window->isVisible());
}

// Without a usable packet capture library the window says so, and opens the help page that tells
// how to install it and let the program capture; the page is there with the program.
TEST_F(Nimbo2WindowTest, MissingCaptureLibraryOpensItsHelpPage)
{
    const PcapLibrary missing(QStringLiteral("libqvt-no-such-library.so"));
    window = std::make_unique<Tnimbo_down2>(nullptr, reg.get(), &missing);
    LanguageSelect lang{nullptr, QString()};
    lang.setBaseDir(sourceDir());
    ASSERT_TRUE(lang.initLangs());
    ASSERT_TRUE(lang.readDefaultLang());
    window->language = &lang;
    QStringList pages;
    window->showHelpTopic = [&](const QString& page) { pages << page; };
    window->show();
    ASSERT_TRUE(pollUntil([&] { return !pages.isEmpty(); }, 5000));
    EXPECT_EQ(pages, QStringList{QStringLiteral("packet_capture.html")});
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QLatin1String("libpcap"))) << boxes[0].toStdString();
    const QString page = QCoreApplication::applicationDirPath() + QStringLiteral("/help/") + pages[0];
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << page.toStdString();
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("apt-get install libpcap0.8"));
    EXPECT_TRUE(text.contains("setcap cap_net_raw"));
    window.reset();
}

} // namespace
