#include "core/MessageBox.h"
#include "methods/dfu/TDFUutil.h"
#include "methods/dfu/TDfuDownload.h"
#include "methods/dfu/TDfuMessageBoxView.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"
#include "DfuTestSupport.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The wizard's part, recorded.
class RecordingView : public TDFUView {
public:
    bool warningAnswer = true;
    QStringList calls;

    bool confirmWarning() override
    {
        calls << QStringLiteral("warning");
        return warningAnswer;
    }
    void showDownloadPage() override { calls << QStringLiteral("download page"); }
    void hideWindow() override { calls << QStringLiteral("hide"); }
    void memoAdd(const QString& line) override { memo << line; }
    void memoReplaceLast(const QString& line) override
    {
        if (!memo.isEmpty())
            memo.removeLast();
        memo << line;
    }
    void setTotalsizeLabel(const QString& text) override { calls << text; }
    void statusText(const QString& text) override { calls << QStringLiteral("status: ") + text; }
    void showErrorPage(const QString& text) override { calls << QStringLiteral("error page: ") + text; }
    void showFinishPage(bool restarted, const QString& key, bool wait) override
    {
        calls << QStringLiteral("finish page: %1 %2 %3").arg(restarted).arg(key).arg(wait);
    }
    QStringList memo;
};

QList<int> numbers(const MessageLog& log)
{
    QList<int> out;
    for (const MessageLog::Msg& m : log.msgs)
        out << m.msg;
    return out;
}

} // namespace

class DfuDownloadTest : public ::testing::Test {
protected:
    FakeDfu fake;
    std::unique_ptr<DevSimThread> dev;
    std::unique_ptr<TCOM> com;
    MessageLog mainWindow;
    RecordingView view;
    TDownlaodFileInfo entry;
    bool mainHandlerRan = false;

    void SetUp() override
    {
        entry.filename = fake.path(QStringLiteral("fw.dfu"));
        writeFile(entry.filename, randomImage(2000, 3));
    }
    void TearDown() override
    {
        com.reset();
        dev.reset();
    }

    // The running gateway, whose firmware restarts into its USB DFU loader after "J" and then is
    // "on USB" (the stand-in's presence file exists).
    void startGateway(const QMap<QString, QString>& settings = {})
    {
        DevSim::Options o;
        o.model = QStringLiteral("gateway");
        o.config = {{QStringLiteral("bootloader"), QStringLiteral("dfu")},
                    {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                    {QStringLiteral("usbPresenceFile"), fake.path(QStringLiteral("usb-present"))},
                    {QStringLiteral("bootTime"), QStringLiteral("300")}};
        for (auto it = settings.begin(); it != settings.end(); ++it)
            o.config[it.key()] = it.value();
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
        com = std::make_unique<TCOM>();
        com->setPortName(dev->portPath());
        com->setBaudRate(9600);
        com->openCOM();
        ASSERT_TRUE(com->isOpen());
        // The main window's handler, which the download borrows and gives back.
        com->setDataHandler([this](int) {
            com->readAvailable();
            mainHandlerRan = true;
        });
    }

    // The device's answers get generous time (the waits end as soon as they are there); only the
    // pause for the USB re-enumeration is shortened, and the time-out where a test waits for it.
    TDfuDownload::TResult run(const QString& program = FakeDfu::program(), int timeoutMs = TDfuDownload::kTimeoutMs)
    {
        TDfuDownload job(com.get(), &view, &mainWindow);
        job.reenumerateMs = 300;
        job.confirmMs = 2000;
        job.TimerUSBDFUTimeout->setInterval(timeoutMs);
        return job.dfuWriteToDevice(entry, program);
    }

    // The main window has the line again: what the device sends reaches its handler.
    bool mainHandlerBack()
    {
        mainHandlerRan = false;
        dev->send("OK");
        return pollUntil([this] { return mainHandlerRan; }, 3000);
    }
};

// The device already waits in its DFU loader, is told over its serial line with Ctrl+F, only
// understands Ctrl+A, asks with blanks in its prompt, or does not answer at all.
TEST_F(DfuDownloadTest, FindsTheDeviceOrSendsItToItsLoader)
{
    const struct {
        const char* name;
        QMap<QString, QString> settings;
        QStringList script;
        QByteArray toDevice;
        TDfuDownload::TResult result;
        QList<int> reports;
    } cases[] = {
        {"already in DFU mode", {}, {"list-one", "ok-011"}, "", TDfuDownload::resultDone, {WM_NEXT_ENTRY}},
        {"Ctrl+F", {}, {"list-present", "list-present", "ok-011"}, "\x06J", TDfuDownload::resultDone,
         {WM_PORT_BACK, WM_NEXT_ENTRY}},
        {"Ctrl+A", {{"downloadKeys", "01"}}, {"list-present", "list-present", "ok-09"}, "\x06\x01J", TDfuDownload::resultDone,
         {WM_PORT_BACK, WM_NEXT_ENTRY}},
        {"prompt with blanks", {{"downloadPrompt", "new firmware [y/N]? "}}, {"list-present", "list-present", "ok-011"}, "\x06J",
         TDfuDownload::resultDone, {WM_PORT_BACK, WM_NEXT_ENTRY}},
        {"no answer", {{"downloadKeys", "none"}}, {"list-present"}, "\x06\x01", TDfuDownload::resultNoResponse,
         {WM_DEVICE_NO_RESPONSE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startGateway(c.settings);
        fake.script(c.script);
        mainWindow.msgs.clear();
        view.calls.clear();
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(dev->receivedBytes(), c.toDevice);
        EXPECT_EQ(numbers(mainWindow), c.reports);
        EXPECT_TRUE(mainHandlerBack());
        const QList<QStringList> calls = fake.calls();
        if (c.result == TDfuDownload::resultDone) {
            // Counted, (handed over, counted again,) written; the device holds its loader.
            ASSERT_EQ(calls.size(), c.script.size());
            EXPECT_EQ(calls.last().mid(1), TDFUutil::downloadArguments(entry.filename));
            EXPECT_EQ(mainWindow.msgs.back().l, 0);
            EXPECT_TRUE(view.calls.contains(QStringLiteral("finish page: 0  1")));
            EXPECT_TRUE(view.calls.contains(QStringLiteral("status: Download success")));
            EXPECT_TRUE(view.calls.contains(QStringLiteral("Total size 2048 kB")));
            EXPECT_TRUE(view.memo.contains(QStringLiteral("Download done.")));
            if (!c.toDevice.isEmpty()) {
                EXPECT_EQ(dev->modelName(), QStringLiteral("dfu"));
            }
        } else {
            // Counted before and after the hand-over; nothing was written.
            EXPECT_EQ(calls.size(), 2);
            for (const QStringList& call : calls)
                EXPECT_EQ(call.mid(1), TDFUutil::listArguments());
            EXPECT_EQ(dev->modelName(), QStringLiteral("gateway"));
        }
        com.reset();
        dev.reset();
    }
}

// Every failure ends the attempt with one report after the error page, and the main window gets
// its serial handler back.
TEST_F(DfuDownloadTest, EveryFailureIsReportedOnce)
{
    const struct {
        const char* name;
        QStringList script;
        QString program;
        QMap<QString, QString> settings;
        QByteArray toDevice;
        const char* text;
        const char* page;
    } cases[] = {
        {"several devices", {"list-two"}, FakeDfu::program(), {}, "", "More than one DFU capable USB device found\n\r\n\r Please",
         "An error occured during the update \r\n"},
        {"no access", {"list-access"}, FakeDfu::program(), {}, "", "The DFU device 1fc9:001e is connected, but this user",
         "An error occured during the update \r\n"},
        {"no dfu-util", {"list-one"}, QStringLiteral("/nonexistent/dfu-util"), {}, "", "dfu-util not found: /nonexistent/dfu-util",
         "An error occured during the update \r\n"},
        {"transfer error", {"list-one", "pipe-error"}, FakeDfu::program(), {}, "",
         "dfu-util: Error during download get_status (LIBUSB_ERROR_PIPE)", "An error occured during the update \r\n"},
        {"killed", {"list-one", "killed"}, FakeDfu::program(), {}, "", "dfu-util ended abnormally",
         "An error occured during the update \r\n"},
        {"lost after its reset", {"list-one", "lost-device"}, FakeDfu::program(), {}, "", "dfu-util ended with code 74",
         "An error occured during the update \r\n"},
        {"never on USB", {"list-present"}, FakeDfu::program(), {{"usbPresenceFile", ""}}, "\x06J",
         "It seems that the device is not ready to take the firmware.\r\n\r\n Please restart the device and try again.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startGateway(c.settings);
        fake.script(c.script);
        mainWindow.msgs.clear();
        view.calls.clear();
        EXPECT_EQ(run(c.program, c.settings.contains(QStringLiteral("usbPresenceFile")) ? 1500 : TDfuDownload::kTimeoutMs),
                  TDfuDownload::resultFailed);
        EXPECT_EQ(dev->receivedBytes(), c.toDevice);
        EXPECT_EQ(mainWindow.count(WM_DFU_FAILED), 1);
        ASSERT_FALSE(mainWindow.msgs.empty());
        EXPECT_EQ(mainWindow.msgs.back().msg, WM_DFU_FAILED);
        EXPECT_TRUE(mainWindow.msgs.back().text.startsWith(QLatin1String(c.text))) << mainWindow.msgs.back().text.toStdString();
        const QString page = QLatin1String(c.page) + mainWindow.msgs.back().text;
        const qsizetype at = view.calls.indexOf(QStringLiteral("error page: ") + page);
        EXPECT_GE(at, 0) << view.calls.join(QLatin1String(" / ")).toStdString();
        EXPECT_EQ(view.calls.mid(at - 1), (QStringList{QStringLiteral("status: Download error"), QStringLiteral("error page: ") + page,
                                                       QStringLiteral("hide")}));
        EXPECT_TRUE(mainHandlerBack());
        com.reset();
        dev.reset();
    }
}

// The progress of the download counts the file's bytes: dfu-util's "transfer size" is the device's
// USB block size, whatever the file.
TEST_F(DfuDownloadTest, ProgressCountsTheFileNotTheBlockSize)
{
    struct Recorder : TransferProgress {
        QStringList phases;
        qint64 last = -1, most = 0;
        void phase(const QString& name, qint64 total, Unit) override { phases << QStringLiteral("%1 %2").arg(name).arg(total); }
        void advance(qint64 done) override
        {
            last = done;
            most = std::max(most, done);
        }
    } recorder;
    startGateway();
    fake.script({QStringLiteral("list-one"), QStringLiteral("ok-011")});
    TDfuDownload job(com.get(), &view, &mainWindow);
    job.progress = &recorder;
    ASSERT_EQ(job.dfuWriteToDevice(entry, FakeDfu::program()), TDfuDownload::resultDone);
    EXPECT_EQ(recorder.phases, QStringList{QStringLiteral("download 2000")});
    EXPECT_EQ(recorder.last, 2000);
    EXPECT_EQ(recorder.most, 2000);
}

// A dfu-util that hangs without a word, before the data or in the middle of them, is stopped after
// the inactivity limit with a text of its own, not after the limit of the whole write.
TEST_F(DfuDownloadTest, SilentDfuUtilIsStopped)
{
    const struct {
        const char* scenario;
        const char* text;
    } cases[] = {
        {"silent", "dfu-util printed nothing for 2 s before the transfer and was stopped"},
        {"stalled", "dfu-util reported no progress for 2 s during the transfer and was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        startGateway();
        fake.script({QStringLiteral("list-one"), QString::fromLatin1(c.scenario)});
        mainWindow.msgs.clear();
        TDfuDownload job(com.get(), &view, &mainWindow);
        job.inactivityMs = 2000;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(job.dfuWriteToDevice(entry, FakeDfu::program()), TDfuDownload::resultFailed);
        // The stand-in would hang for two minutes; it was ended long before.
        EXPECT_LT(clock.elapsed(), 60000);
        EXPECT_FALSE(job.runner()->running());
        ASSERT_EQ(numbers(mainWindow), QList<int>{WM_DFU_FAILED});
        EXPECT_TRUE(mainWindow.msgs[0].text.startsWith(QLatin1String(c.text))) << mainWindow.msgs[0].text.toStdString();
        com.reset();
        dev.reset();
    }
}

TEST_F(DfuDownloadTest, DeclinedWarningDoesNothing)
{
    startGateway();
    fake.script({QStringLiteral("list-one"), QStringLiteral("ok-011")});
    view.warningAnswer = false;
    EXPECT_EQ(run(), TDfuDownload::resultDeclined);
    EXPECT_TRUE(mainWindow.msgs.empty());
    EXPECT_TRUE(fake.calls().isEmpty());
    EXPECT_EQ(dev->receivedBytes(), QByteArray());
}

// The starter as the dispatch uses it, with the message-box view: in a run without a person the
// error box is answered by the hook (as by its default unattended) before the main window hears of
// the failure; a package entry that restarts the device shows no box; the job goes when it is done.
TEST_F(DfuDownloadTest, StarterWithMessageBoxes)
{
    startGateway();
    QStringList boxes;
    MessageBox::setHook([&](QMessageBox::Icon, const QString& caption, const QString& text) {
        boxes << caption + QStringLiteral(": ") + text + QStringLiteral(" (reports so far: %1)").arg(mainWindow.msgs.size());
        return QMessageBox::NoButton;
    });
    TDfuMessageBoxView boxView;
    QStringList status;
    boxView.onStatusText = [&](const QString& t) { status << t; };

    fake.script({QStringLiteral("list-one"), QStringLiteral("pipe-error")});
    QPointer<TDfuDownload> job = startDfuDownload(entry, com.get(), &boxView, &mainWindow, 2, FakeDfu::program());
    ASSERT_TRUE(pollUntil([&] { return job.isNull(); }, 30000));
    ASSERT_EQ(numbers(mainWindow), QList<int>{WM_DFU_FAILED});
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QLatin1String("USB DFU download: An error occured during the update \r\ndfu-util: Error during")));
    EXPECT_TRUE(boxes[0].endsWith(QLatin1String("(reports so far: 0)")));
    EXPECT_EQ(status, QStringList{QStringLiteral("Download error")});

    entry.filemethod = fmLPC_DFU;
    entry.onSuccess = dmRestart;
    mainWindow.msgs.clear();
    boxes.clear();
    fake.script({QStringLiteral("list-one"), QStringLiteral("ok-011")});
    job = startDfuDownload(entry, com.get(), &boxView, &mainWindow, 2, FakeDfu::program());
    ASSERT_TRUE(pollUntil([&] { return job.isNull(); }, 30000));
    ASSERT_EQ(numbers(mainWindow), QList<int>{WM_NEXT_ENTRY});
    EXPECT_EQ(mainWindow.msgs[0].l, 2);
    EXPECT_TRUE(boxes.isEmpty());
    MessageBox::setHook({});
}

// Debian's dfu-util with no device on the bus and no serial line to hand the device over: the main
// window hears that the device does not respond, with the "no device" text.
TEST_F(DfuDownloadTest, RealDfuUtilOfflineFindsNoDevice)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/dfu-util")))
        GTEST_SKIP() << "dfu-util is not installed (scripts/setup installs it)";
    TDfuDownload job(nullptr, &view, &mainWindow);
    EXPECT_EQ(job.dfuWriteToDevice(entry, QStringLiteral("/usr/bin/dfu-util")), TDfuDownload::resultNoResponse);
    ASSERT_EQ(numbers(mainWindow), QList<int>{WM_DEVICE_NO_RESPONSE});
    EXPECT_EQ(mainWindow.msgs[0].text, QStringLiteral("No DFU capable USB device available\n\r\n\r Restart the device and try again"));
    EXPECT_EQ(view.calls.last(), QStringLiteral("hide"));
}
