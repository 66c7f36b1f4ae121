// Downloads to the simulated boot loaders over a real pseudo-terminal: the download job alone, as
// an unattended run drives it, and the wizard for what only its pages do (page flow, module choice,
// cancel, the error text a caller reads). Each test checks what the simulated device received and
// what its flash holds afterwards.

#include "methods/c51/C51Messages.h"
#include "methods/c51/TC51Download.h"
#include "methods/c51/TFirmwareDownload.h"
#include "testadapter/TTestAdapter.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/Pauses.h"
#include "core/TStatusFenster.h"
#include "platform/QvtError.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include "HexRecord.h"

#include "C51Bootloader.h"
#include "DevSimThread.h"
#include "DeviceModel.h"

#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

// The first offset where two images differ, for failure messages.
std::string firstDifference(const QByteArray& a, const QByteArray& b, int base = 0)
{
    for (int i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return QStringLiteral("first difference at 0x%1: %2 / %3")
                .arg(base + i, 5, 16, QLatin1Char('0'))
                .arg(QString::fromLatin1(a.mid(i, 8).toHex()), QString::fromLatin1(b.mid(i, 8).toHex()))
                .toStdString();
    return a.size() == b.size() ? "equal" : "sizes differ";
}

// A firmware image: what the file describes, as a flat 0xFF-filled space, and its HEX text.
struct Firmware {
    QByteArray image;  // 64 KiB or 128 KiB
    QByteArray text;

    explicit Firmware(int size) : image(size, char(0xFF)) {}
    void put(quint32 address, const QByteArray& data) { image.replace(address, data.size(), data); }
    void putRandom(quint32 address, int length, quint32 seed)
    {
        QRandomGenerator rng(seed);
        QByteArray d(length, Qt::Uninitialized);
        for (auto& c : d)
            c = char(rng.bounded(256));
        put(address, d);
    }
    // Records of 32 bytes over every non-0xFF stretch; 04 records for the upper bank.
    void makeText()
    {
        QList<QByteArray> lines;
        quint32 bank = 0;
        for (quint32 a = 0; a < quint32(image.size()); a += 32) {
            const QByteArray chunk = image.mid(a, 32);
            if (chunk.count(char(0xFF)) == chunk.size())
                continue;
            if ((a >> 16) != bank) {
                bank = a >> 16;
                lines << hexRecord(0x04, 0, QByteArray::fromHex(QByteArray::number(bank, 16).rightJustified(4, '0')));
            }
            lines << hexRecord(0x00, quint16(a), chunk);
        }
        lines << ":00000001FF";
        text = lines.join("\r\n") + "\r\n";
    }
};

const QByteArray kEN = QByteArray::fromHex("454E31323334353637383930414243FF");  // "EN1234567890ABC"

// What the job showed: the last page, its error texts and warnings; in test-adapter mode it runs
// the adapter sequence on the line as the main window does.
struct RecordingView : TC51View {
    QString page;
    QStringList errors;
    QStringList messages;
    SerialLine* adapterLine = nullptr;  // set: test-adapter mode
    TTestAdapter adapter;
    int adapterRuns = 0;

    void showDownloadPage() override { page = "download"; }
    void showFinishPage() override { page = "finish"; }
    void showError(const QString& text) override
    {
        page = "error";
        errors << text;
    }
    void showBaudrateFailed() override { page = "baudrate failed"; }
    void message(const QString& text, bool) override { messages << text; }
    // The bar and its labels as they were shown: each label with the bar's value at that moment.
    int barMin = 0, barMax = 100, bar = 0;
    QList<std::pair<QString, int>> labels;
    void setProgressRange(int minimum, int maximum) override { barMin = minimum, barMax = maximum; }
    void setProgress(int position) override { bar = position; }
    void setTotalsizeLabel(const QString& text) override { labels << std::make_pair(text, bar); }
    void setProgressLabel(const QString& text) override { labels << std::make_pair(text, bar); }
    bool testAdapterMode() const override { return adapterLine != nullptr; }
    void startTestAdapter(const QString& prefix, bool) override
    {
        ++adapterRuns;
        ::startTestAdapter(adapter, *adapterLine, prefix, 0);
    }
};

class C51DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setStatusLog(&log);
        log.maxLines = 200000;
        MessageBox::setHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            boxes << caption + QStringLiteral(": ") + text;
            return QMessageBox::NoButton;
        });
    }
    void TearDown() override
    {
        MessageBox::setHook({});
        setStatusLog(nullptr);
        if (HasFailure() && qEnvironmentVariableIsSet("C51_TEST_LOG"))
            std::fprintf(stderr, "%s\n", qPrintable(log.lines().join('\n')));
    }

    bool startDevice(const QString& model, const QMap<QString, QString>& config, bool pace = false)
    {
        DevSim::Options o;
        o.model = model;
        o.config = config;
        o.pace = pace;
        com.closeCOM();
        dev.reset();
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        if (!dev->start(&error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        com.setPortName(dev->portPath());
        wizard.Warning = true;
        view = RecordingView{};
        return true;
    }

    QString writeHex(const QString& name, const Firmware& fw)
    {
        const QString path = dir.filePath(name);
        writeFile(path, fw.text);
        return path;
    }

    QString deviceValue(const QString& key) { return dev->call([key](DevSim& s) { return s.configValue(key); }); }

    // Runs `action` once on the simulator's thread, right when the bytes that make `when` true have
    // arrived at the device (before it answers them).
    void onDevice(std::function<bool(DevSim&)> when, std::function<void(DevSim&)> action)
    {
        dev->call([when, action](DevSim& s) {
            auto done = std::make_shared<bool>(false);
            QObject::connect(&s, &DevSim::bytesReceived, &s, [&s, when, action, done](const QByteArray&) {
                if (*done || !when(s))
                    return;
                *done = true;
                action(s);
            });
        });
    }

    TStatusFenster log;
    QTemporaryDir dir;
    TCOM com;
    RecordingView view;
    TC51Download job{&com, &view};
    TFirmwareDownload wizard{&com};
    std::unique_ptr<DevSimThread> dev;
    QStringList boxes;
};

// Where the RD2 device's configuration area starts and what it holds.
const QMap<QString, QString> kRD2Device = {{"configStart", "F000"}, {"serialNo", "4711"}, {"en", QString::fromLatin1(kEN.toHex())},
                                           {"oldFirmware", "1"}};

// An RD2 firmware whose own configuration pointer names the same area and which has an EN area to
// be refilled.
Firmware rd2Firmware()
{
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x0FFC, 1);
    fw.put(0x0FFC, QByteArray::fromHex("F000"));
    fw.putRandom(0x1000, 0x0FF0, 2);
    QByteArray enArea(16, 0x00);  // placeholder: byte 0x1FFD is not 0xFF
    fw.put(0x1FF0, enArea);
    fw.putRandom(0x2000, 0x1234, 3);
    fw.makeText();
    return fw;
}

// Running firmware of another generation: answers its prompt to 0x06 or only to 0x01, in its own
// spelling, and keeps what the host answers.
class PromptModel : public DeviceModel {
public:
    using DeviceModel::DeviceModel;
    void received(const QByteArray& bytes) override
    {
        for (char c : bytes) {
            if (c == '\x06' || c == '\x01') {
                if (c == '\x01' || config("onlyAfter01") != "1")
                    send(config("prompt").toLatin1());
            } else {
                sim()->setConfigValue("answer", sim()->configValue("answer") + QChar::fromLatin1(c));
            }
        }
    }
};
QVT_DEVSIM_MODEL("prompt-test", "test: download prompt variants", [](DevSim* s) -> DeviceModel* { return new PromptModel(s); });

} // namespace

TEST_F(C51DownloadTest, HandshakePromptsInAnySpelling)
{
    struct Case {
        QString prompt;
        bool onlyAfter01;
        bool offered;
    } cases[] = {
        {"\r\nDOWNLOAD (j/n)?", false, true},
        {"New Firmware [y/N]? ", false, true},
        {"download(J/N)?", true, true},
        {"Press any key", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt.toStdString());
        ASSERT_TRUE(startDevice("prompt-test", {{"prompt", c.prompt}, {"onlyAfter01", c.onlyAfter01 ? "1" : "0"}}));
        com.openCOM();
        TC51RunState run;
        TC51Bootloader engine(&com, run);
        engine.installReceiveHandler();
        EXPECT_EQ(engine.DownloadSupport(), c.offered);
        EXPECT_EQ(deviceValue("answer"), c.offered ? "J" : "");
        engine.restoreHandler();
    }
}

// The full path a download takes from running firmware: the gateway offers "download(J/N)?", the
// wizard answers 'J', the RD2 loader takes over, the baud rate is tested, the configuration area
// and EN number are read, the flash erased, programmed, verified and finished.
TEST_F(C51DownloadTest, RD2FromRunningFirmwareKeepsConfigurationAndEN)
{
    QMap<QString, QString> config = kRD2Device;
    config["bootloader"] = "rd2";
    ASSERT_TRUE(startDevice("gateway", config));
    QByteArray before(0x10000, char(0xFF));  // the flash the loader finds when the gateway hands over
    C51BootloaderModel::seedFlash(before, C51BootloaderModel::RD2, config);
    const Firmware fw = rd2Firmware();
    const QString file = writeHex("VX100_firmware.hex", fw);  // "VX" keeps the EN number

    ASSERT_TRUE(job.run(file, false, 57600)) << job.errorMessage().toStdString();
    EXPECT_EQ(dev->modelName(), "rd2");

    const QByteArray flash = dev->flash();
    // The firmware as the file has it, the EN number of the device where the firmware keeps it…
    Firmware expected = fw;
    expected.put(0x1FF0, kEN);
    EXPECT_TRUE(flash.left(0xF000) == expected.image.left(0xF000));
    EXPECT_EQ(flash.mid(0x1FF0, 16), kEN);
    // … and the configuration area as it was, with its checksum.
    EXPECT_TRUE(flash.mid(0xF000) == before.mid(0xF000)) << firstDifference(flash.mid(0xF000), before.mid(0xF000), 0xF000);
    EXPECT_EQ(C51BootloaderModel::rd2AreaChecksum(flash, 0xF000), quint16(quint8(flash[0xF002]) << 8 | quint8(flash[0xF003])));
    // Finished: the device starts the new firmware at its next reset.
    EXPECT_EQ(deviceValue("bsb"), "00");
    EXPECT_EQ(deviceValue("bootVector"), "FC");
    EXPECT_EQ(view.page, "finish");
    EXPECT_TRUE(view.messages.isEmpty()) << view.messages.join('\n').toStdString();
    EXPECT_FALSE(job.bootloader().handlerInstalled()) << "the port's handler given back";
    // The handshake and the baud-rate test as they arrived.
    const QByteArray rx = dev->receivedBytes();
    EXPECT_TRUE(rx.startsWith("\x06J")) << rx.left(20).toHex().toStdString();
    EXPECT_TRUE(rx.contains(":050000040FFC0FFF00")) << "configuration pointer read";
    EXPECT_TRUE(rx.contains(":0100000307F5")) << "chip erased";
    EXPECT_TRUE(rx.contains(QByteArray(256, 'F'))) << "an RD2 gets records of 0xFF as well";
}

// The bar and the per cent in its labels agree, never pass 100 % (the verify reads beyond the
// image's end), and no time estimate is shown before there is something to estimate from.
TEST_F(C51DownloadTest, ProgressLabelsAgreeWithTheBar)
{
    QMap<QString, QString> config = kRD2Device;
    config["bootloader"] = "rd2";
    ASSERT_TRUE(startDevice("gateway", config));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x163C, 21);  // ends inside a verify block
    fw.makeText();
    const QString file = writeHex("fw.hex", fw);
    ASSERT_TRUE(job.run(file, false, 57600)) << job.errorMessage().toStdString();
    EXPECT_EQ(dev->flash().left(0x163C), fw.image.left(0x163C));

    static const QRegularExpression size(QStringLiteral("^(\\d+) kByte of total (\\d+) kByte, (\\d+) %$"));
    static const QRegularExpression address(QStringLiteral("^Address : [0-9a-f]{4} = (\\d+) %$"));
    static const QRegularExpression time(QStringLiteral("^(\\d+):(\\d\\d)( of approx (\\d+):(\\d\\d))? minutes$"));
    EXPECT_EQ(view.barMin, 0);
    EXPECT_EQ(view.barMax, 100);
    int sizes = 0, addresses = 0, lastSize = -1, lastAddress = -1;
    for (const auto& [text, bar] : view.labels) {
        SCOPED_TRACE(text.toStdString());
        if (const QRegularExpressionMatch m = size.match(text); m.hasMatch()) {
            ++sizes;
            lastSize = m.captured(3).toInt();
            EXPECT_EQ(lastSize, bar);
            EXPECT_LE(m.captured(1).toInt(), m.captured(2).toInt());
        } else if (const QRegularExpressionMatch a = address.match(text); a.hasMatch()) {
            ++addresses;
            lastAddress = a.captured(1).toInt();
            EXPECT_EQ(lastAddress, bar);
        } else if (const QRegularExpressionMatch t = time.match(text); t.hasMatch()) {
            if (t.hasCaptured(3)) {
                const int elapsed = t.captured(1).toInt() * 60 + t.captured(2).toInt();
                const int estimate = t.captured(4).toInt() * 60 + t.captured(5).toInt();
                EXPECT_GE(estimate, elapsed);
                EXPECT_GE(elapsed, 2);
            }
        }
        EXPECT_GE(bar, 0);
        EXPECT_LE(bar, 100);
    }
    EXPECT_GT(sizes, 0);
    EXPECT_GT(addresses, 0);
    EXPECT_EQ(lastSize, 100);
    EXPECT_EQ(lastAddress, 100);
}

TEST_F(C51DownloadTest, OldRD2UsesShortRecordsAndItsLimit)
{
    ASSERT_TRUE(startDevice("rd2-old", {{"oldFirmware", "1"}}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x2345, 7);
    fw.putRandom(0xFB00, 0x100, 8);  // up to 0xFBFF: still inside the 63 KiB
    fw.makeText();

    ASSERT_TRUE(job.run(writeHex("old.hex", fw), true, 19200)) << job.errorMessage().toStdString();
    EXPECT_TRUE(dev->flash().left(0xFC00) == fw.image.left(0xFC00));
    const QByteArray rx = dev->receivedBytes();
    EXPECT_TRUE(rx.contains(":10000000")) << "16-byte records";
    EXPECT_FALSE(rx.contains(":80000000"));
}

TEST_F(C51DownloadTest, OldRD2RefusesAFileBeyond63K)
{
    ASSERT_TRUE(startDevice("rd2-old", {{"oldFirmware", "1"}}));
    const QByteArray before = dev->flash();
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x100, 9);
    fw.putRandom(0xFC00, 0x10, 10);
    fw.makeText();

    EXPECT_FALSE(job.run(writeHex("big.hex", fw), true, 19200));
    EXPECT_EQ(view.page, "error");
    EXPECT_EQ(job.errorMessage(), "Used Memory of this file exceeds 63 k\n\ror highest address is higher than 0xFC00");
    EXPECT_EQ(view.errors, QStringList{job.errorMessage()});
    EXPECT_TRUE(dev->flash() == before) << "nothing erased";
}

TEST_F(C51DownloadTest, RE2TwoBanksKeepConfigurationAndEN)
{
    ASSERT_TRUE(startDevice("re2", {{"configStart", "8000"}, {"configLength", "0500"}, {"en", QString::fromLatin1(kEN.toHex())},
                                    {"oldFirmware", "1"}}));
    const QByteArray before = dev->flash();
    Firmware fw(0x20000);
    fw.putRandom(0x00000, 0x0FFA, 11);
    fw.put(0x0FFA, QByteArray::fromHex("05008000"));
    fw.putRandom(0x01000, 0x0FF0, 12);
    fw.put(0x1FF0, QByteArray(16, 0x00));
    fw.putRandom(0x10000, 0x3000, 13);          // upper bank
    fw.putRandom(0x18000, 0x0100, 14);          // inside the configuration area: the device's wins
    fw.putRandom(0x1C000, 0x0200, 15);
    fw.makeText();
    job.SetSaveEN = true;

    ASSERT_TRUE(job.run(writeHex("re2.hex", fw), true, 57600))
        << job.errorMessage().toStdString() << firstDifference(dev->flash(), fw.image) << "\n"
        << dev->receivedBytes().mid(dev->receivedBytes().indexOf(":80000000"), 600).toStdString();

    const QByteArray flash = dev->flash();
    Firmware expected = fw;
    expected.put(0x1FF0, kEN.left(15) + char(0xFF));  // the RE2 keeps bytes 0..14
    expected.put(0x18000, before.mid(0x18000, 0x800));
    EXPECT_TRUE(flash.left(0x18000) == expected.image.left(0x18000));
    EXPECT_TRUE(flash.mid(0x18000, 0x800) == before.mid(0x18000, 0x800)) << "configuration area kept";
    EXPECT_TRUE(flash.mid(0x18800) == expected.image.mid(0x18800));
    EXPECT_EQ(deviceValue("fuse"), "82");
    EXPECT_FALSE(dev->receivedBytes().contains(QByteArray(256, 'F'))) << "records of 0xFF stay home: the flash is erased";
    EXPECT_TRUE(view.messages.isEmpty()) << view.messages.join('\n').toStdString();
}

TEST_F(C51DownloadTest, TrvaMBinaryRecordMode)
{
    ASSERT_TRUE(startDevice("trva-m", {{"oldFirmware", "1"}}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x1800, 21);
    fw.putRandom(0x4000, 0x0123, 22);
    fw.makeText();

    ASSERT_TRUE(job.run(writeHex("TRVA_M_v2.hex", fw), false, 0)) << job.errorMessage().toStdString();
    EXPECT_TRUE(dev->flash().left(0xFC00) == fw.image.left(0xFC00));
    EXPECT_EQ(deviceValue("binaryEnd"), "1");
    const QByteArray rx = dev->receivedBytes();
    EXPECT_FALSE(rx.contains(":0100000307")) << "no erase command";
    EXPECT_TRUE(rx.startsWith(":050000041FF01FFF00")) << "no baud-rate test, no processor check";
    EXPECT_TRUE(rx.contains(QByteArray::fromHex("06F9AA800000") + fw.image.left(0x80))) << "binary mode, first frame";
    EXPECT_TRUE(rx.endsWith(QByteArray::fromHex("AA00FFFFA8")));
}

TEST_F(C51DownloadTest, CorruptedRecordIsRepeated)
{
    ASSERT_TRUE(startDevice("rd2", {}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x3000, 31);
    fw.makeText();
    // Once the record for 0x0800 has arrived, a data digit of the next record goes wrong on the line.
    onDevice([](DevSim& s) { return s.receivedBytes().contains(":80080000"); },
             [](DevSim& s) {
                 const QByteArray rx = s.receivedBytes();
                 const qsizetype inRecord = rx.size() - rx.lastIndexOf(':');
                 s.addFault(DevSim::ToDevice, DevSim::Corrupt, int(269 - inRecord + 1 + 20), 0, 0x01);
             });

    ASSERT_TRUE(job.run(writeHex("fw.hex", fw), true, 57600)) << job.errorMessage().toStdString();
    EXPECT_TRUE(dev->flash() == fw.image);
    EXPECT_TRUE(dev->sentBytes().contains("X\r\n")) << "the device refused the broken record";
    EXPECT_EQ(dev->receivedBytes().count(":80088000"), 2) << "and it was sent again";
}

TEST_F(C51DownloadTest, FailuresShowTheirErrorPage)
{
    struct Case {
        const char* name;
        QMap<QString, QString> device;
        QString text;
    } cases[] = {
        {"checksum refused every time", {{"rejectAt", "0100"}},
         "Checksum Error on Firmware Download Operation!\rDevice did not confirm last record.\rLast records checksum was wrong."},
        {"verify difference in the last line of a block", {{"stuck", "07F8"}},
         "Verify Error.\r\nLast firmware download was not successful. \r\nPlease retry download with resume function.\r\nDo not restart "
         "the device.\r\nDo not select a different baudrate."},
    };
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x1000, 41);
    fw.makeText();
    const QString file = writeHex("fw.hex", fw);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startDevice("rd2", c.device));
        EXPECT_FALSE(job.run(file, true, 57600));
        EXPECT_EQ(view.page, "error");
        EXPECT_EQ(job.errorMessage(), c.text);
        EXPECT_EQ(com.baudRate(), 9600);
        EXPECT_TRUE(deviceValue("bsb").isEmpty() || deviceValue("bsb") == "FF") << "not finished: the device stays in its loader";
        dev.reset();
    }
}

// The two timing profiles against a device that takes its own time: the loader starts 400 ms after
// the hand-over, takes commands 300 ms after its auto-baud, erases 15 ms a KiB (almost a second
// for the chip) and programs 10 ms a record. Both profiles wait for what the device needs and
// bring the image into the flash; a fast profile whose device settings are shorter than the
// device's times fails with a message that says what did not answer, and nothing is erased.
TEST_F(C51DownloadTest, TimingProfilesWaitForTheDevicesOwnTimes)
{
    struct Reset {
        ~Reset()
        {
            Timing::setProfile(TimingProfile::Standard);
            Timing::clearDeviceSettings();
        }
    } reset;
    QMap<QString, QString> device = kRD2Device;
    device["bootloader"] = "rd2";
    device["loaderStartTime"] = "400";
    device["loaderReadyTime"] = "300";
    device["eraseTimePerKiB"] = "15";
    device["programTime"] = "10";
    const Firmware fw = rd2Firmware();
    const QString file = writeHex("VX100_firmware.hex", fw);  // "VX" keeps the EN number
    struct Case {
        const char* name;
        TimingProfile profile;
        QMap<QString, int> settings;  // device pauses of the fast profile
        QString error;                // "" = the download completes
    } cases[] = {
        {"standard", TimingProfile::Standard, {}, {}},
        {"fast with the Part's device times", TimingProfile::Fast, {}, {}},
        {"fast tuned to the device", TimingProfile::Fast, {{"c51.handover", 500}, {"c51.loaderReady", 350}}, {}},
        {"fast with a hand-over shorter than the loader's start", TimingProfile::Fast, {{"c51.handover", 100}},
         TC51Download::kBaudrateFailedText},
        {"fast with a loader time shorter than the device's", TimingProfile::Fast, {{"c51.loaderReady", 0}},
         TC51Download::kNoLoaderAnswerText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timing::setProfile(c.profile);
        Timing::clearDeviceSettings();
        for (auto it = c.settings.begin(); it != c.settings.end(); ++it)
            Timing::setDeviceMs(it.key(), it.value());
        ASSERT_TRUE(startDevice("gateway", device));
        const bool ok = job.run(file, false, 57600);
        const QByteArray flash = dev->flash();
        if (c.error.isEmpty()) {
            ASSERT_TRUE(ok) << job.errorMessage().toStdString();
            EXPECT_TRUE(flash.left(0x1FF0) == fw.image.left(0x1FF0)) << firstDifference(flash.left(0x1FF0), fw.image.left(0x1FF0));
            EXPECT_EQ(flash.mid(0x1FF0, 16), kEN);
            EXPECT_EQ(deviceValue("bootVector"), "FC");
            EXPECT_EQ(view.page, "finish");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(job.errorMessage(), c.error);
            EXPECT_FALSE(dev->receivedBytes().contains(":0100000307")) << "nothing erased";
            EXPECT_NE(quint8(flash[0x0100]), 0xFF) << "the old firmware is still there";
        }
        dev.reset();
    }
}

// The 'U' to a device whose firmware has shown itself (its start-up text): the fast profile does not
// wait the probe's time-out out; without such output, or in the standard profile, it does.
TEST_F(C51DownloadTest, LoaderProbeKnowsRunningFirmwareFromItsOwnOutput)
{
    EXPECT_TRUE(TC51Bootloader::showsRunningFirmware("\r\nZorvex gateway firmware\r\nready\r\n"));
    EXPECT_TRUE(TC51Bootloader::showsRunningFirmware("\r\nzorvex $ "));
    EXPECT_FALSE(TC51Bootloader::showsRunningFirmware(""));
    EXPECT_FALSE(TC51Bootloader::showsRunningFirmware("U"));
    EXPECT_FALSE(TC51Bootloader::showsRunningFirmware(":050000040000000000F7\r\n0000=FF.\r\nX\r\nP\r\n")) << "a loader's replies";
    EXPECT_FALSE(TC51Bootloader::showsRunningFirmware("\r\n\x00\xff"));

    struct Reset {
        ~Reset() { Timing::setProfile(TimingProfile::Standard); }
    } reset;
    const QString knownLine = QStringLiteral("The device's firmware runs: its own output came first");
    for (const TimingProfile profile : {TimingProfile::Standard, TimingProfile::Fast}) {
        SCOPED_TRACE(Timing::profileName(profile).toStdString());
        Timing::setProfile(profile);
        ASSERT_TRUE(startDevice("gateway", {{"bootloader", "rd2"}}));
        com.openCOM();
        ASSERT_TRUE(com.isOpen());
        job.begin(false);
        log.clear();
        job.bootloader().deviceOutput = "\r\nZorvex gateway firmware\r\nstarting ...\r\nready\r\n";
        EXPECT_FALSE(job.bootloader().BaudrateTest(57600)) << "running firmware does not answer the 'U'";
        EXPECT_TRUE(job.bootloader().deviceOutput.isEmpty()) << "taken by the probe";
        EXPECT_TRUE(log.lines().join('\n').contains(knownLine)) << log.lines().join('\n').toStdString();
        // The probe went out all the same, and the firmware still offers its download afterwards.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dev->receivedBytes().endsWith("U"); }, 2000));
        EXPECT_TRUE(job.handshake()) << job.errorMessage().toStdString();
        job.giveHandlerBack();
        com.closeCOM();
        dev.reset();
    }
}

TEST_F(C51DownloadTest, UserCancelEndsAsFailedWithoutMessage)
{
    ASSERT_TRUE(startDevice("rd2", {}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x8000, 51);
    fw.makeText();
    // The line stands still after the record for 0x1000, and the user presses Esc meanwhile.
    onDevice([](DevSim& s) { return s.receivedBytes().contains(":80100000"); }, [](DevSim& s) { s.stall(-1); });
    auto* esc = new QTimer(&wizard);
    QObject::connect(esc, &QTimer::timeout, esc, [&] {
        if (dev->call([](DevSim& s) { return s.stalled(); })) {
            QTest::keyClick(&wizard, Qt::Key_Escape);
            dev->call([](DevSim& s) { s.resume(); });
            esc->deleteLater();
        }
    });
    esc->start(5);

    EXPECT_FALSE(wizard.execute(true, writeHex("fw.hex", fw), 57600));
    EXPECT_NE(wizard.currentPage(), wizard.ErrorSheet);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
    const QByteArray rx = dev->receivedBytes();
    EXPECT_FALSE(rx.contains(":80400000")) << "programming stopped";
    EXPECT_FALSE(rx.contains(":03000003060000")) << "the device stays in its loader";
}

TEST_F(C51DownloadTest, ResumeAfterACutLineCompletes)
{
    ASSERT_TRUE(startDevice("rd2", {{"oldFirmware", "1"}}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x6000, 61);
    fw.makeText();
    const QString file = writeHex("fw.hex", fw);
    onDevice([](DevSim& s) { return s.receivedBytes().contains(":80200000"); }, [](DevSim& s) { s.hangUp(300); });

    EXPECT_FALSE(job.run(file, true, 57600));
    EXPECT_EQ(job.errorMessage(), TC51Download::portVanishedText(com.portName()));
    EXPECT_FALSE(dev->flash() == fw.image);

    ASSERT_TRUE(pollUntil([&] { return dev->call([](DevSim& s) { return s.lineUp(); }); }, 5000));
    ASSERT_TRUE(job.run(file, true, 57600)) << job.errorMessage().toStdString();
    EXPECT_TRUE(job.errorMessage().isEmpty()) << "the new run's outcome only";
    EXPECT_TRUE(dev->flash() == fw.image);
}

// A port that goes away in the middle is named as such as soon as it goes, never as the time-outs
// that would follow (a record's 4 s, the RD2 chip erase's 28 s, the RE2 erase steps' 10 s each and
// the re-reads after them), and the run stops there: nothing more is sent, no box per failed step.
TEST_F(C51DownloadTest, VanishedPortIsNamedAtOnceInEveryPhase)
{
    const struct {
        const char* model;
        QByteArray lastRecord;  // the port goes when the device has received this
        bool programmed;        // the image was in the flash before the port went
    } cases[] = {
        {"rd2", ":80200000", false},           // programming
        {"rd2", ":0100000307", false},         // chip erase
        {"re2", ":0500000400FF000002", false},  // global erase
        {"re2", ":050000040400", true},        // a verify block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.lastRecord.toStdString());
        ASSERT_TRUE(startDevice(QString::fromLatin1(c.model), {{"oldFirmware", "1"}}));
        Firmware fw(0x10000);
        fw.putRandom(0x0000, 0x6000, 71);
        fw.makeText();
        const QString file = writeHex("fw.hex", fw);
        auto wentAt = std::make_shared<std::atomic<qint64>>(0);
        const QByteArray last = c.lastRecord;
        onDevice([last](DevSim& s) { return s.receivedBytes().contains(last); }, [wentAt](DevSim& s) {
            s.hangUp();
            *wentAt = QDateTime::currentMSecsSinceEpoch();
        });

        EXPECT_FALSE(job.run(file, true, 57600));
        const qint64 after = QDateTime::currentMSecsSinceEpoch() - *wentAt;
        ASSERT_NE(*wentAt, 0) << "the port went away";
        EXPECT_EQ(job.errorMessage(), TC51Download::portVanishedText(com.portName()));
        EXPECT_LT(after, 3000) << "said when the port went, not after a time-out";
        EXPECT_TRUE(view.messages.isEmpty()) << view.messages.join('\n').toStdString();
        const QByteArray rx = dev->receivedBytes();
        EXPECT_LT(rx.indexOf(':', rx.lastIndexOf(last) + 1), 0) << "nothing sent after the port went: " << rx.right(80).toStdString();
        EXPECT_FALSE(rx.contains(":03000003060000")) << "the device stays in its loader";
        EXPECT_EQ(dev->flash().left(0x6000) == fw.image.left(0x6000), c.programmed);
    }
}

// The main window's own baud-rate test through the wizard: a port that goes away while the 'U'
// waits for its answer is named as the vanished port, not as a rate the device did not confirm;
// once the port is back, the next test works.
TEST_F(C51DownloadTest, VanishedPortDuringTheWizardsBaudrateTest)
{
    ASSERT_TRUE(startDevice("rd2", {}));
    onDevice([](DevSim& s) { return s.receivedBytes().contains('U'); }, [](DevSim& s) { s.hangUp(300); });
    QString thrown;
    bool answered = true;
    try {
        answered = wizard.BaudrateTest(57600);
    } catch (const EQvtError& e) {
        thrown = e.text();
    }
    EXPECT_TRUE(answered || !thrown.isEmpty());
    EXPECT_EQ(thrown, TC51Download::portVanishedText(com.portName()));
    EXPECT_TRUE(dev->receivedBytes().contains('U')) << "the probe reached the device";

    ASSERT_TRUE(pollUntil([&] { return dev->call([](DevSim& s) { return s.lineUp(); }); }, 5000));
    EXPECT_TRUE(wizard.BaudrateTest(57600)) << "a new line after the lost one";
    EXPECT_TRUE(wizard.answerBuffer().startsWith('U'));
}

// A user who has nothing but the wizard's pages: warning, file, baud rate, download, finish.
TEST_F(C51DownloadTest, ThroughTheWizardPages)
{
    ASSERT_TRUE(startDevice("re2", {}));
    Firmware fw(0x20000);
    fw.putRandom(0x0000, 0x2000, 71);
    fw.putRandom(0x10000, 0x0400, 72);
    fw.makeText();
    const QString file = writeHex("fw.hex", fw);
    wizard.Warning = false;

    QStringList seen;
    auto* user = new QTimer(&wizard);
    QObject::connect(user, &QTimer::timeout, user, [&] {
        QWidget* page = wizard.currentPage();
        if (!wizard.isVisible() || (!seen.isEmpty() && seen.last() == page->objectName()))
            return;
        if (page == wizard.WarnSheet) {
            QTest::mouseClick(wizard.Button2, Qt::LeftButton);
        } else if (page == wizard.SelectFileSheet) {
            wizard.FileNameEdit->setText(file);
            if (!wizard.SelectFileBtn->isEnabled())
                return;
            QTest::mouseClick(wizard.SelectFileBtn, Qt::LeftButton);
        } else if (page == wizard.BaudrateSheet) {
            if (!wizard.RestartBtn->isEnabled())
                return;
            wizard.ComboBox1->setCurrentText("57600");
            QTest::mouseClick(wizard.RestartBtn, Qt::LeftButton);
        } else if (page == wizard.FinishSheet) {
            if (!wizard.FinishBtn->isEnabled())
                return;
            QTest::mouseClick(wizard.FinishBtn, Qt::LeftButton);
        } else {
            return;
        }
        seen << page->objectName();
    });
    user->start(20);

    ASSERT_TRUE(wizard.execute(true, QString(), 0)) << wizard.errorMessage.toStdString();
    EXPECT_EQ(seen, QStringList({"WarnSheet", "SelectFile", "Baudrate Select", "Finish"}));
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_TRUE(dev->flash() == fw.image);
    EXPECT_EQ(com.baudRate(), 9600);
}

// What a person reads during a run (the download page's labels and lines, the main window's
// status) comes in the window's language: German in the German face, the English texts as they
// were in the English one.
TEST_F(C51DownloadTest, RunTextsComeInTheWindowsLanguage)
{
    struct StatusHost : TFirmwareDownloadHost {
        QStringList texts;
        void setStatusText(int panel, const QString& text) override
        {
            if (panel == 0)
                texts << text;
        }
    };
    const struct {
        const char* language;
        QStringList shown;   // parts of texts that must have been shown
        QStringList absent;  // parts of the other language's texts
        const char* verifyError;  // how a verify error begins
    } cases[] = {
        {"german",
         {"kByte von insgesamt", "Überprüfen...", "Programmiere Zeile:", "Adresse : ", "Gerät wird gelöscht", " Minuten",
          "Hersteller ", "Boot-Vektor = "},
         {"kByte of total", "Verifying...", "Programming Line:", "Address : ", "erasing device", " minutes", "Manufacturer",
          "Boot Vector"},
         "Fehler beim Überprüfen.\r\n"},
        {"english",
         {"kByte of total", "Verifying...", "Programming Line:", "Address : ", "erasing device", " minutes", "Manufacturer ",
          "Boot Vector = "},
         {"von insgesamt", "Überprüfen", "Programmiere", "Adresse", "gelöscht", "Minuten", "Hersteller", "Vektor"},
         "Verify Error.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(startDevice("rd2", {}));
        Firmware fw(0x10000);
        fw.putRandom(0x0000, 0x1800, 91);
        fw.makeText();
        const QString file = writeHex("fw.hex", fw);
        LanguageSelect language(nullptr, QString());
        language.setBaseDir(sourceDir());
        ASSERT_TRUE(language.initLangs());
        ASSERT_TRUE(language.readFile(QString::fromLatin1(c.language)));
        StatusHost host;
        TFirmwareDownload window(&com, &host);
        window.language = &language;
        window.Warning = true;

        // Every text the page showed while the run went on.
        QStringList seen;
        QTimer reader;
        QObject::connect(&reader, &QTimer::timeout, &reader, [&] {
            for (const QString& t : {window.TotalsizeLabel->text(), window.ProgressLabel->text(), window.Memo1->toPlainText()})
                if (!t.isEmpty() && (seen.isEmpty() || !seen.contains(t)))
                    seen << t;
        });
        reader.start(5);
        ASSERT_TRUE(window.execute(true, file, 57600)) << window.errorMessage.toStdString();
        reader.stop();
        EXPECT_TRUE(dev->flash().left(0x1800) == fw.image.left(0x1800));

        const QString all = (seen + host.texts).join('\n');
        for (const QString& part : c.shown)
            EXPECT_TRUE(all.contains(part)) << part.toStdString() << " in\n" << all.toStdString();
        for (const QString& part : c.absent)
            EXPECT_FALSE(all.contains(part)) << part.toStdString() << " in\n" << all.toStdString();

        // A failure is said in the same language: a byte that does not take its value.
        dev.reset();
        ASSERT_TRUE(startDevice("rd2", {{"stuck", "07F8"}}));
        TFirmwareDownload failing(&com, &host);
        failing.language = &language;
        failing.Warning = true;
        EXPECT_FALSE(failing.execute(true, file, 57600));
        EXPECT_TRUE(failing.errorMessage.startsWith(QString::fromUtf8(c.verifyError))) << failing.errorMessage.toStdString();
        dev.reset();
    }
}

TEST_F(C51DownloadTest, ModuleChoiceAnswersTheHandshakeAndSkipsVerify)
{
    ASSERT_TRUE(startDevice("gateway", {{"bootloader", "rd2"}}));
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x0800, 81);
    fw.makeText();
    const QString file = writeHex("K57RU_io.hex", fw);
    auto* user = new QTimer(&wizard);
    QObject::connect(user, &QTimer::timeout, user, [&] {
        if (wizard.currentPage() == wizard.SelectFileSheet && wizard.RadioGroup1->isVisible()) {
            QTest::mouseClick(wizard.RadioGroup1Buttons->button(3), Qt::LeftButton);
            QTest::mouseClick(wizard.SelectFileBtn, Qt::LeftButton);
            user->deleteLater();
        }
    });
    user->start(20);

    ASSERT_TRUE(wizard.execute(false, file, 57600)) << wizard.errorMessage.toStdString();
    EXPECT_EQ(wizard.moduleNumber, 3);
    const QByteArray rx = dev->receivedBytes();
    EXPECT_TRUE(rx.startsWith("\x06" "3")) << rx.left(8).toHex().toStdString();
    EXPECT_FALSE(rx.contains(":05000004000003FF00")) << "no verify";
    EXPECT_TRUE(dev->flash().left(0x800) == fw.image.left(0x800));
}

TEST_F(C51DownloadTest, StopAtTheWarningPageLeavesTheDeviceAlone)
{
    ASSERT_TRUE(startDevice("rd2", {}));
    wizard.Warning = false;
    QTimer::singleShot(50, &wizard, [&] { QTest::mouseClick(wizard.Button4, Qt::LeftButton); });
    EXPECT_TRUE(wizard.execute(true, dir.filePath("any.hex"), 57600));
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_TRUE(dev->receivedBytes().isEmpty());
}

// In test-adapter mode the adapter sequence runs inside the baud-rate test and borrows the port; the
// run's own handler must be in force afterwards, or the loader's replies go nowhere.
TEST_F(C51DownloadTest, TestAdapterModeKeepsTheRunsReceiveHandler)
{
    ASSERT_TRUE(startDevice("gateway", {{"bootloader", "rd2"}}));
    view.adapterLine = &com;
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x1800, 91);
    fw.makeText();

    ASSERT_TRUE(job.run(writeHex("fw.hex", fw), false, 57600)) << job.errorMessage().toStdString();
    EXPECT_EQ(view.adapterRuns, 1);
    EXPECT_TRUE(dev->flash().left(0x1800) == fw.image.left(0x1800));
    const QByteArray rx = dev->receivedBytes();
    // The adapter's pin commands (supply, reset, configuration) arrived between handshake and 'U'.
    const QByteArray pins = QByteArray::fromHex("01000160016101410161");
    const qsizetype at = rx.indexOf(pins);
    ASSERT_GE(at, 0) << rx.left(40).toHex().toStdString();
    EXPECT_GT(at, rx.indexOf('J'));
    EXPECT_GT(rx.indexOf('U', at), at);
    EXPECT_EQ(view.page, "finish");
}

// A caller (the package run) reads errorMessage after a failed run: it is always that run's own.
TEST_F(C51DownloadTest, EachRunReportsItsOwnError)
{
    Firmware fw(0x10000);
    fw.putRandom(0x0000, 0x0800, 95);
    fw.makeText();
    const QString file = writeHex("fw.hex", fw);
    struct Case {
        const char* name;
        QString model;
        QMap<QString, QString> device;
        bool resume;
        bool portGone;
        bool ok;
        bool erased;
        QString text;
    } cases[] = {
        {"programming fails", "rd2", {{"rejectAt", "0100"}}, true, false, false, true,
         "Checksum Error on Firmware Download Operation!\rDevice did not confirm last record.\rLast records checksum was wrong."},
        {"baud rate not confirmed", "prompt-test", {{"prompt", ""}}, true, false, false, false, TC51Download::kBaudrateFailedText},
        // A port that is not there is named as such, not as one another program holds.
        {"port cannot be opened", "rd2", {}, false, true, false, false, QStringLiteral("Port %1 not found").arg(dir.filePath("no-such-port"))},
        {"succeeds", "rd2", {}, true, false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startDevice(c.model, c.device));
        if (c.portGone)
            com.setPortName(dir.filePath("no-such-port"));
        EXPECT_EQ(wizard.execute(c.resume, file, 57600), c.ok);
        EXPECT_EQ(wizard.errorMessage, c.text);
        EXPECT_EQ(dev->receivedBytes().contains(":0100000307"), c.erased);
        if (c.ok) {
            EXPECT_TRUE(dev->flash().left(0x800) == fw.image.left(0x800));
        }
        dev.reset();
    }
}
