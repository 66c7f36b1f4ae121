#include "core/LanguageSelect.h"
#include "core/Pauses.h"
#include "core/TOptions.h"
#include "core/WaitMs.h"
#include "core/ProgressMessages.h"
#include "methods/tps/TTFTPupdate.h"
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TpsMessages.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"
#include "support/TestSupport.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Msg {
    int msg;
    qint64 w, l;
};

// Stands in for the main window: records every report and the transcript lines it is told about.
class Caller : public QObject {
public:
    TpsUpdateEngine* engine = nullptr;
    std::vector<Msg> msgs;
    QStringList lines;

    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            msgs.push_back({m->msg, m->wParam, m->lParam});
            if (m->msg == WM_TPS_LOG && engine)
                lines << engine->logstring;
            return true;
        }
        return QObject::event(e);
    }
    const Msg* final() const
    {
        for (const Msg& m : msgs)
            if (m.msg == WM_ENTRY_SUCCEEDED || m.msg == WM_TPS_ERROR || m.msg == WM_DEVICE_NO_RESPONSE)
                return &m;
        return nullptr;
    }
    int count(int msg) const
    {
        int n = 0;
        for (const Msg& m : msgs)
            n += m.msg == msg;
        return n;
    }
    int indexOf(int msg, qint64 w = -1) const
    {
        for (size_t i = 0; i < msgs.size(); ++i)
            if (msgs[i].msg == msg && (w < 0 || msgs[i].w == w))
                return int(i);
        return -1;
    }
};

class TpsUpdateTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    LanguageSelect lang{nullptr, QString()};
    std::unique_ptr<DevSimThread> dev;
    std::unique_ptr<TCOM> com;
    std::unique_ptr<TTFTPupdate> form;
    Caller caller;

    void SetUp() override
    {
        lang.setBaseDir(sourceDir());
        ASSERT_TRUE(lang.initLangs());
        ASSERT_TRUE(lang.readDefaultLang());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            // The update's transcript, to see where it went astray.
            for (const QString& line : caller.lines.mid(qMax<qsizetype>(0, caller.lines.size() - 150)))
                std::fprintf(stderr, "  | %s\n", qPrintable(line));
        }
        form.reset();
        com.reset();
        dev.reset();
    }

    void startDevice(const QMap<QString, QString>& config = {})
    {
        DevSim::Options o;
        o.model = QStringLiteral("tps");
        o.config = config;
        if (!o.config.contains(QStringLiteral("bootTime")))
            o.config[QStringLiteral("bootTime")] = QStringLiteral("300");
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
        com = std::make_unique<TCOM>();
        com->setPortName(dev->portPath());
        com->setBaudRate(9600);
        com->openCOM();
        ASSERT_TRUE(com->isOpen());
        form = std::make_unique<TTFTPupdate>(com.get());
        form->setLanguage(&lang);
        caller.engine = form->engine;
    }

    QString file(const QByteArray& content, const QString& name = QStringLiteral("fw.bin"))
    {
        const QString path = dir.filePath(name);
        writeFile(path, content);
        return path;
    }

    // Starts the update as the download dispatch does and waits for its report.
    const Msg* run(const QString& path, int ms = 30000, bool production = false)
    {
        caller.msgs.clear();
        caller.lines.clear();
        com->setDataHandler(form->dataHandler());
        EXPECT_EQ(form->processTpsUpdate(path, &caller, production, false), 0);
        pollUntil([&] { return caller.final() != nullptr; }, ms);
        // The window's memo shows the same transcript.
        return caller.final();
    }

    QString text() const { return form->tftpErrorMessage(); }
    QString tr(const char* key) const { return lang.translate(QString::fromLatin1(key)); }
};

TEST_F(TpsUpdateTest, PackageImageArrivesAndTheDeviceRestarts)
{
    // The device takes its time to start again, as a real one does.
    startDevice({{QStringLiteral("bootTime"), QStringLiteral("2000")}});
    const QByteArray fw = randomImage(1300, 1);
    const Msg* done = run(file(fw));
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << text().toStdString();
    EXPECT_EQ(done->w, 0);
    EXPECT_EQ(done->l, progressTps);

    // What the device took in, in order.
    EXPECT_EQ(dev->flash(), fw);
    const QByteArray in = dev->receivedBytes();
    const QByteArray expectedOrder[] = {
        "\x13", "send set baudrate\n", "set baudrate 115200\n", "get baudrate\n", "tpsfwupdate\n",
        TftpFrame::writeRequest(), TftpFrame::dataBlock(1, fw.left(512)), TftpFrame::dataBlock(2, fw.mid(512, 512)),
        TftpFrame::dataBlock(3, fw.mid(1024)), "\x04", "\x14\x14\x14",
    };
    qsizetype at = 0;
    for (const QByteArray& part : expectedOrder) {
        const qsizetype found = in.indexOf(part, at);
        ASSERT_GE(found, 0) << "missing " << part.toHex().toStdString();
        at = found + part.size();
    }
    EXPECT_EQ(in.count(TftpFrame::dataBlock(1, fw.left(512))), 1);
    EXPECT_EQ(com->baudRate(), 115200);

    // Reports: progress over three blocks, closed before the success; the transcript reached the
    // caller and the form's memo.
    EXPECT_EQ(form->blockCount(), 3);
    ASSERT_GE(caller.indexOf(WM_PROGRESS_START), 0);
    EXPECT_EQ(caller.msgs[caller.indexOf(WM_PROGRESS_START)].w, 3);
    EXPECT_EQ(caller.count(WM_PROGRESS_STEP), 4);  // three blocks and the finishing step
    EXPECT_LT(caller.indexOf(WM_PROGRESS_END), caller.indexOf(WM_ENTRY_SUCCEEDED));
    EXPECT_TRUE(caller.lines.contains(QStringLiteral("--> Fixed send block no     3")));
    form->flushTranscript();
    EXPECT_TRUE(form->Memo1->toPlainText().contains(QStringLiteral("Gerät ist aus der Shell zurück")));

    // The success action "restart", as the dispatch runs it: wake the shell, "reset", wait for OKOK.
    com->installOwnHandler();
    com->sendByte(0x13);
    ASSERT_TRUE(com->WaitForString(QStringLiteral("zorvex $"), 5000, 0));
    com->Send("reset\n");
    waitMs(500);
    com->setBaudRate(9600);
    com->closeCOM();
    com->openCOM();
    EXPECT_TRUE(com->WaitForDeviceRestart(5000, 1000, 100));
    EXPECT_TRUE(dev->receivedBytes().contains("reset\n"));
}

TEST_F(TpsUpdateTest, BlockBoundariesAndAnEmptyLastBlock)
{
    startDevice();
    const struct {
        int size;
        int blocks;
    } cases[] = {{1000, 2}, {1024, 3}, {512, 2}, {0, 1}};
    for (const auto& c : cases) {
        const QByteArray fw = randomImage(c.size, quint32(c.size) + 7);
        dev->clearLogs();
        const Msg* done = run(file(fw));
        ASSERT_NE(done, nullptr) << c.size;
        ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << c.size << " " << text().toStdString();
        EXPECT_EQ(form->blockCount(), c.blocks) << c.size;
        EXPECT_EQ(dev->flash(), fw) << c.size;
        // The last block carries the rest, an empty one when the size is a multiple of 512.
        const int last = c.blocks;
        EXPECT_TRUE(dev->receivedBytes().contains(TftpFrame::dataBlock(quint16(last), fw.mid((last - 1) * 512))))
            << c.size;
    }
}

TEST_F(TpsUpdateTest, RefusedRatesMoveToTheNextCandidate)
{
    // Only 9600 is supported: 115200, 57600, 38400 and 19200 are refused ("invalid argument"), and
    // the transfer then runs at 9600, where the answers arrive in several pieces.
    startDevice({{QStringLiteral("rates"), QStringLiteral("9600")}});
    const QByteArray fw = randomImage(700, 3);
    const Msg* done = run(file(fw));
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << text().toStdString();
    EXPECT_EQ(dev->flash(), fw);
    const QByteArray in = dev->receivedBytes();
    for (const char* rate : {"115200", "57600", "38400", "19200", "9600"})
        EXPECT_EQ(in.count("set baudrate " + QByteArray(rate) + "\n"), 1) << rate;
    EXPECT_EQ(caller.count(WM_PROGRESS_MARQUEE), 4);
    EXPECT_EQ(com->baudRate(), 9600);
    // At 9600 baud the acknowledgements came in pieces and were put together.
    EXPECT_FALSE(caller.lines.filter(QStringLiteral("Fehlt noch was im eingang")).isEmpty());
}

TEST_F(TpsUpdateTest, RateQueryWithAnotherNumberTriesEveryCandidateThenGivesUp)
{
    startDevice({{QStringLiteral("queryAnswer"), QStringLiteral("4800")}});
    const Msg* done = run(file(randomImage(100, 4)));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->msg, WM_TPS_ERROR);
    EXPECT_EQ(done->w, tpsErrorNoBaudrate);
    EXPECT_EQ(text(), tr("tps.error.no.baudrate.accepted"));
    const QByteArray in = dev->receivedBytes();
    EXPECT_EQ(in.count("get baudrate\n"), 5);
    EXPECT_FALSE(in.contains("tpsfwupdate"));
}

TEST_F(TpsUpdateTest, TransferFaultsLeadToTheirReports)
{
    const QByteArray fw = randomImage(1500, 5);
    const QString limit = QStringLiteral("3");
    const struct {
        const char* name;
        QMap<QString, QString> config;
        int msg;
        qint64 code;
        qint64 block;
        QString text;
        QByteArray repeatedFrame;  // sent five times: the first sending and four repetitions
    } cases[] = {
        {"checksum",
         {{"tftpFault", "checksum"}, {"tftpFaultBlock", "2"}},
         WM_TPS_ERROR, 99, 2,
         tr("tftp.error.sending.block.failed.for.times.aborting").arg("2", limit, tr("tftp.error.UDP.checksum.ERROR")),
         TftpFrame::dataBlock(2, fw.mid(512, 512))},
        {"ack for another block",
         {{"tftpFault", "wrongack"}, {"tftpFaultBlock", "1"}},
         WM_TPS_ERROR, 1, 1,
         tr("tftp.error.sending.block.failed.for.times.aborting")
             .arg("1", limit, tr("tftp.error.invalid.data_packet.lost") + " "),
         TftpFrame::dataBlock(1, fw.left(512))},
        {"ack for another block on the write request",
         {{"tftpFault", "wrongack"}, {"tftpFaultBlock", "0"}},
         WM_TPS_ERROR, 2, 0,
         tr("tftp.error.sending.block.failed.for.times.aborting")
             .arg("0", limit, tr("tftp.error.invalid.data_packet.lost") + " "),
         TftpFrame::writeRequest()},
        {"error packet",
         {{"tftpFault", "error"}, {"tftpFaultBlock", "2"}, {"tftpErrorCode", "3"}, {"tftpErrorText", "Disk full"}},
         WM_TPS_ERROR, 3, 0, QStringLiteral("Code: 3 - Disk full") + QChar(0), {}},
        {"back at the prompt",
         {{"tftpFault", "prompt"}, {"tftpFaultBlock", "2"}},
         WM_TPS_ERROR, 1, 2, tr("tftp.error.data.transfer.abortet.at.block") + " 2", {}},
        {"update refused by the shell",
         {{"refuseUpdate", "true"}},
         WM_TPS_ERROR, 0, 0, "Error update failed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(c.config);
        const Msg* done = run(file(fw));
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->msg, c.msg);
        EXPECT_EQ(done->w, c.code);
        EXPECT_EQ(done->l, c.block);
        EXPECT_EQ(text(), c.text);
        EXPECT_NE(dev->flash(), fw);
        EXPECT_LT(caller.indexOf(WM_PROGRESS_END), caller.indexOf(c.msg));
        if (!c.repeatedFrame.isEmpty()) {
            EXPECT_EQ(dev->receivedBytes().count(c.repeatedFrame), 5);
        }
        // Nothing of the finishing steps went out.
        EXPECT_FALSE(dev->receivedBytes().contains("\x14\x14\x14"));
    }
}

TEST_F(TpsUpdateTest, RepetitionsRecoverFromPassingFaults)
{
    const QByteArray fw = randomImage(1200, 6);
    // A garbled answer, an answer for another block, an answer with a byte missing and none at all
    // (the last two end in the receive time-out).
    for (const char* fault : {"checksum", "wrongack", "shortack", "silence"}) {
        SCOPED_TRACE(fault);
        // The device spoils the answer to block 2 four times: the fifth sending gets through.
        startDevice({{"tftpFault", fault}, {"tftpFaultBlock", "2"}, {"tftpFaultCount", "4"}});
        const Msg* done = run(file(fw), 60000);
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << text().toStdString();
        EXPECT_EQ(dev->flash(), fw);
        EXPECT_EQ(dev->receivedBytes().count(TftpFrame::dataBlock(2, fw.mid(512, 512))), 5);
    }
}

// A byte of a block lost or changed on its way to the device: the device hears no whole frame and
// says nothing; the block goes out again once the line is quiet, and the image arrives whole.
TEST_F(TpsUpdateTest, BlockDamagedOnTheLineIsSentAgain)
{
    const QByteArray fw = randomImage(1200, 16);
    for (const DevSim::FaultKind kind : {DevSim::Drop, DevSim::Corrupt}) {
        SCOPED_TRACE(kind == DevSim::Drop ? "drop" : "corrupt");
        startDevice();
        // The shell's dialogue and the write request take about 80 bytes; block 1 is 520: byte 900
        // lies in block 2.
        dev->call([kind](DevSim& s) { s.addFault(DevSim::ToDevice, kind, 900, 0, 0x04); });
        const Msg* done = run(file(fw), 60000);
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << text().toStdString();
        EXPECT_EQ(dev->flash(), fw);
        // Block 2 went out twice (its header arrived twice), and only the second arrived whole.
        const QByteArray block2 = TftpFrame::dataBlock(2, fw.mid(512, 512));
        EXPECT_EQ(dev->receivedBytes().count(block2.left(8)), 2);
        EXPECT_EQ(dev->receivedBytes().count(block2), 1);
    }
}

TEST_F(TpsUpdateTest, LastAckWithoutThePromptAsksForIt)
{
    startDevice({{QStringLiteral("promptAfterUpdate"), QStringLiteral("false")}});
    const QByteArray fw = randomImage(600, 8);
    const Msg* done = run(file(fw));
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->msg, WM_ENTRY_SUCCEEDED) << text().toStdString();
    EXPECT_EQ(dev->flash(), fw);
    const QByteArray in = dev->receivedBytes();
    const qsizetype lastBlock = in.indexOf(TftpFrame::dataBlock(2, fw.mid(512)));
    ASSERT_GE(lastBlock, 0);
    // A line feed after the last block asked for the prompt before the shell was left.
    const QByteArray tail = in.mid(lastBlock + TftpFrame::dataBlock(2, fw.mid(512)).size());
    EXPECT_TRUE(tail.startsWith("\n")) << tail.toHex().toStdString();
    EXPECT_TRUE(tail.contains("\x04"));
}

TEST_F(TpsUpdateTest, SilentAndBabblingDevicesEndWithinTheTimeOut)
{
    // Silent from the start, silent after a data block, and talking without ever answering.
    const struct {
        const char* name;
        QMap<QString, QString> config;
        bool stall;
        bool babble;
    } cases[] = {
        {"no shell", {}, true, false},

        {"babbling", {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(c.config);
        if (c.stall)
            dev->call([](DevSim& s) { s.setConfigValue(QStringLiteral("bootTime"), QStringLiteral("60000")); s.restartDevice(); });
        QTimer babble;
        if (c.babble) {
            // Some text every second, never the prompt.
            QObject::connect(&babble, &QTimer::timeout, [&] { dev->send("noise\r\n"); });
            babble.start(1000);
        }
        QElapsedTimer t;
        t.start();
        const Msg* done = run(file(randomImage(900, 9)), 12000);
        babble.stop();
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->msg, WM_DEVICE_NO_RESPONSE);
        EXPECT_GE(t.elapsed(), 3900);
        EXPECT_LT(t.elapsed(), 8000);
        EXPECT_GE(caller.indexOf(WM_PROGRESS_END), 0);
    }
}

// A device that stops answering in the middle of the transfer: each block goes out five times, one
// receive time-out apiece, then the device does not respond.
TEST_F(TpsUpdateTest, DeviceSilentAfterABlockGivesUpAfterFiveSendings)
{
    const QByteArray fw = randomImage(900, 9);
    startDevice({{"tftpFault", "silence"}, {"tftpFaultBlock", "1"}});
    QElapsedTimer t;
    t.start();
    const Msg* done = run(file(fw), 40000);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->msg, WM_DEVICE_NO_RESPONSE);
    EXPECT_GE(t.elapsed(), 5 * 3900);
    EXPECT_LT(t.elapsed(), 5 * TpsUpdateEngine::kReceiveTimeoutMs + 8000);
    EXPECT_EQ(dev->receivedBytes().count(TftpFrame::dataBlock(1, fw.left(512))), 5);
    EXPECT_EQ(text(), tr("tftp.error.sending.block.failed.for.times.aborting").arg("1", "3", tr("tftp.error.no.answer")));
    EXPECT_GE(caller.indexOf(WM_PROGRESS_END), 0);
}

// The two timing profiles against a device that takes its own time: it changes its rate 30 ms after
// its "OK" has left, erases 400 ms before it acknowledges the write request, programs 40 ms a block
// and writes the image 600 ms after the last block. Both profiles wait for what the device needs and
// bring the image into the flash. A device that takes far longer to change its rate (1.5 s) than
// the fast profile's rate pause hears the query garbled: the update fails with a message that says
// so, never a false success, and the device's flash keeps what it had.
TEST_F(TpsUpdateTest, TimingProfilesWaitForTheDevicesOwnTimes)
{
    struct Reset {
        ~Reset()
        {
            Timing::setProfile(TimingProfile::Standard);
            Timing::clearDeviceSettings();
        }
    } reset;
    // It listens at 9600 baud from power-on (not at whatever the host chose), so what the host sends
    // at the new rate before the device has changed arrives garbled.
    const QMap<QString, QString> device = {{"consoleBaud", "9600"}, {"eraseTime", "400"}, {"blockTime", "40"}, {"writeTime", "600"}};
    const QByteArray fw = randomImage(2100, 12);
    const struct {
        const char* name;
        TimingProfile profile;
        QMap<QString, int> settings;  // device pauses of the fast profile
        const char* rateSwitchTime;
        int msg;
    } cases[] = {
        {"standard", TimingProfile::Standard, {}, "30", WM_ENTRY_SUCCEEDED},
        {"fast with the Part's device times", TimingProfile::Fast, {}, "30", WM_ENTRY_SUCCEEDED},
        {"fast tuned to the device", TimingProfile::Fast, {{"tps.baudrateAnswer", 150}}, "30", WM_ENTRY_SUCCEEDED},
        {"fast, the device changes its rate long after the pause", TimingProfile::Fast, {}, "1500", WM_TPS_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timing::setProfile(c.profile);
        Timing::clearDeviceSettings();
        for (auto it = c.settings.begin(); it != c.settings.end(); ++it)
            Timing::setDeviceMs(it.key(), it.value());
        QMap<QString, QString> config = device;
        config["rateSwitchTime"] = QString::fromLatin1(c.rateSwitchTime);
        startDevice(config);
        const Msg* done = run(file(fw));
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->msg, c.msg) << text().toStdString();
        if (c.msg == WM_ENTRY_SUCCEEDED) {
            EXPECT_EQ(dev->flash(), fw);
        } else {
            EXPECT_EQ(done->w, tpsErrorRateChange);
            EXPECT_EQ(text(), tr("tps.error.rate.change.unanswered").arg(115200).arg(pauses::tps::baudrateAnswer.ms));
            EXPECT_FALSE(dev->receivedBytes().contains("tpsfwupdate")) << "the transfer never started";
            EXPECT_NE(dev->flash(), fw);
        }
        form.reset();
        com.reset();
        dev.reset();
    }
}

TEST_F(TpsUpdateTest, ProductionModeTakesTheRateFromTheSettings)
{
    TOptions options;
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("Settings"));
    auto* rate = new QComboBox(sheet);
    rate->setObjectName(QStringLiteral("DownloadBaudrateTps"));
    rate->setEditable(true);
    options.RegisterSheet(sheet);

    const struct {
        const char* setting;
        const char* used;
        const char* rates;
        int msg;
    } cases[] = {
        {"57600", "57600", "9600,57600,115200", WM_ENTRY_SUCCEEDED},
        {"fast", "115200", "9600,57600,115200", WM_ENTRY_SUCCEEDED},  // no number: 115200
        {"0", "115200", "9600,57600,115200", WM_ENTRY_SUCCEEDED},
        {"38400", "38400", "9600", WM_TPS_ERROR},  // refused: there is no other rate to try
    };
    const QByteArray fw = randomImage(800, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        startDevice({{QStringLiteral("rates"), QString::fromLatin1(c.rates)}});
        form->setOptions(&options);
        rate->setCurrentText(QString::fromLatin1(c.setting));
        const Msg* done = run(file(fw), 30000, true);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->msg, c.msg) << text().toStdString();
        const QByteArray in = dev->receivedBytes();
        EXPECT_EQ(in.count("set baudrate "), 1);
        EXPECT_TRUE(in.contains("set baudrate " + QByteArray(c.used) + "\n"));
        if (c.msg == WM_TPS_ERROR)
            EXPECT_EQ(done->w, tpsErrorNoBaudrate);
        else
            EXPECT_EQ(dev->flash(), fw);
    }
}

TEST_F(TpsUpdateTest, PortThatCannotBeReopenedEndsTheUpdate)
{
    startDevice();
    // The port stays open on the device, but reopening goes to a path that does not exist.
    com->setPortName(dir.filePath(QStringLiteral("gone")));
    const Msg* done = run(file(randomImage(100, 11)));
    ASSERT_NE(done, nullptr);
    EXPECT_GE(caller.indexOf(WM_TPS_REOPEN_FAILED), 0);
    EXPECT_EQ(done->msg, WM_TPS_ERROR);
    EXPECT_EQ(done->w, tpsErrorPortReopen);
    EXPECT_EQ(text(), tr("tps.error.port.reopen.failed").arg(9600));
}

// The device's end of the line goes away in the middle of the transfer (its adapter pulled): the
// update ends at once and names the port, not after the receive time-out as a silent device would.
TEST_F(TpsUpdateTest, PortThatGoesAwayMidTransferIsNamedAtOnce)
{
    startDevice();
    const QByteArray fw = randomImage(8000, 13);
    QElapsedTimer since;
    QTimer pull;
    QObject::connect(&pull, &QTimer::timeout, [&] {
        if (dev->receivedBytes().contains(TftpFrame::dataBlock(3, fw.mid(1024, 512)))) {
            pull.stop();
            since.start();
            dev->call([](DevSim& s) { s.hangUp(); });
        }
    });
    pull.start(2);
    const Msg* done = run(file(fw));
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(since.isValid()) << "the transfer ended before the port was pulled";
    EXPECT_EQ(done->msg, WM_TPS_ERROR);
    EXPECT_EQ(done->w, tpsErrorPortLost);
    EXPECT_EQ(text(), tr("tps.error.port.lost").arg(dev->portPath()));
    EXPECT_TRUE(text().contains(QStringLiteral("went away"))) << text().toStdString();
    EXPECT_LT(since.elapsed(), TpsUpdateEngine::kReceiveTimeoutMs) << "named at once, not after the receive time-out";
    EXPECT_GE(caller.indexOf(WM_PROGRESS_END), 0);
    EXPECT_NE(dev->flash(), fw);
    EXPECT_FALSE(dev->receivedBytes().contains(TftpFrame::dataBlock(16, fw.mid(15 * 512))));
}

TEST_F(TpsUpdateTest, UnreadableFileIsReportedWithoutTouchingTheDevice)
{
    startDevice();
    const Msg* done = run(dir.filePath(QStringLiteral("missing.bin")));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->msg, WM_TPS_ERROR);
    EXPECT_EQ(done->w, tpsErrorFile);
    EXPECT_TRUE(text().contains(QStringLiteral("missing.bin")));
    waitMs(100);
    EXPECT_TRUE(dev->receivedBytes().isEmpty());
}

}  // namespace
