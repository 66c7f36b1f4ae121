// The LPC download window and its range dialog, offscreen, against the simulated LPC; and the
// starter the download dispatch calls.
#include "LpcFixture.h"

#include "core/MessageBox.h"
#include "core/WaitMs.h"
#include "methods/lpc/LpcStart.h"
#include "methods/lpc/TARMDownload.h"
#include "methods/lpc/TFormSectorSelect.h"
#include "package/TEvalPackage.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

struct Box {
    QString caption, text;
};

class LpcWindowTest : public LpcFixture {
protected:
    std::unique_ptr<TARMDownload> window;
    std::vector<Box> boxes;

    void SetUp() override
    {
        LpcFixture::SetUp();
        MessageBox::setHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            boxes.push_back({caption, text});
            // The device-mode question: the device is in boot mode.
            return caption == QLatin1String("ARM download") && text.startsWith(QLatin1String("Device is not respondig"))
                       ? QMessageBox::Yes
                       : QMessageBox::NoButton;
        });
    }
    void TearDown() override
    {
        MessageBox::setHook({});
        window.reset();
        LpcFixture::TearDown();
    }
    void makeWindow()
    {
        window = std::make_unique<TARMDownload>(com.get());
        configure(window->session);
        window->session->detectTimeoutMs = 800;
        window->session->holdForStartButton = true;
        window->useLogLevel(10);
    }
    bool ready()
    {
        return pollUntil([&] { return window->session->state() == LpcIspSession::ISP_READY || window->session->ended(); }, 15000) &&
               !window->session->ended();
    }
    // Fills the range dialog when it opens, then presses OK (a second pair after a refusal).
    void answerDialog(const QString& first, const QString& second, QStringList* defaults = nullptr,
                      const QString& secondRetry = QString())
    {
        QTimer::singleShot(0, window.get(), [=, this] {
            TFormSectorSelect* d = window->sectorSelect;
            if (defaults)
                *defaults = {d->LabelStartSector->text(), d->EditStartSector->text(), d->LabelEndSector->text(), d->EditEndSector->text()};
            d->EditStartSector->setText(first);
            d->EditEndSector->setText(second);
            d->ButtonOK->click();
            if (d->isVisible() && !secondRetry.isEmpty()) {
                d->EditEndSector->setText(secondRetry);
                d->ButtonOK->click();
            }
            if (d->isVisible())
                d->ButtonCancel->click();
        });
    }
};

} // namespace

TEST_F(LpcWindowTest, MaintenanceButtonsDriveTheLoader)
{
    startDevice();
    dev->call([](DevSim& s) { s.flash().replace(0, 4, "ABCD"); });
    const QByteArray image = randomImage(10000, 40);
    files = {entry(file(image))};
    makeWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ARM Download"));
    EXPECT_FALSE(window->ButtonStartTransfer->isEnabled());
    EXPECT_FALSE(window->ButtonReadFlash->isEnabled());

    // Init: the firmware does not answer, the user says "Bootmode", the image is prepared and waits.
    window->ButtonInit->click();
    ASSERT_TRUE(ready()) << window->session->lastError.toStdString();
    ASSERT_TRUE(pollUntil([&] { return window->ButtonStartTransfer->isEnabled(); }, 5000));
    EXPECT_TRUE(window->ButtonEraseFlash->isEnabled());
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front().caption, QStringLiteral("ARM download"));

    // Read Flash: the dialog opens with 0 and 4096; the data appear in the log view.
    QStringList defaults;
    answerDialog(QStringLiteral("0"), QStringLiteral("256"), &defaults);
    window->ButtonReadFlash->click();
    EXPECT_EQ(defaults, (QStringList{QStringLiteral("Start addr."), QStringLiteral("0"), QStringLiteral("No. of bytes"), QStringLiteral("4096")}));
    ASSERT_TRUE(ready());
    EXPECT_EQ(window->session->lastRead, dev->flash().left(256));
    EXPECT_TRUE(window->SynMemo1->toPlainText().contains(QStringLiteral("00000000  41 42 43 44 ff")));

    // Erase: 0 and 15 at first; 30 is refused in the dialog, 1 is taken.
    boxes.clear();
    answerDialog(QStringLiteral("0"), QStringLiteral("30"), &defaults, QStringLiteral("1"));
    window->ButtonEraseFlash->click();
    EXPECT_EQ(defaults, (QStringList{QStringLiteral("Start sector"), QStringLiteral("0"), QStringLiteral("End sector"), QStringLiteral("15")}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("0 to 29")));
    ASSERT_TRUE(ready());
    EXPECT_TRUE(dev->receivedBytes().contains("P 0 1\r\nE 0 1\r\n"));
    EXPECT_FALSE(dev->receivedBytes().contains("E 0 30"));
    EXPECT_TRUE(dev->flash().left(8192) == QByteArray(8192, '\xFF'));

    // Blank check and signature ("99": the whole flash, no arguments).
    answerDialog(QStringLiteral("0"), QStringLiteral("1"));
    window->ButtonBlankCheck->click();
    ASSERT_TRUE(ready());
    EXPECT_TRUE(window->SynMemo1->toPlainText().contains(QStringLiteral("are blank")));
    answerDialog(QStringLiteral("99"), QStringLiteral("4096"));
    window->ButtonCalcSignature->click();
    ASSERT_TRUE(ready());
    EXPECT_TRUE(dev->receivedBytes().contains("Z \r\n"));

    // The held transfer.
    window->ButtonStartTransfer->click();
    ASSERT_TRUE(pollUntil([&] { return window->session->ended(); }, 30000));
    EXPECT_EQ(window->session->state(), LpcIspSession::FINISHED) << window->session->lastError.toStdString();
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
    EXPECT_FALSE(window->ButtonStartTransfer->isEnabled());
    boxes.clear();
    window->onStartTransfer();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Not initialized"));
    pollUntil([&] { return caller.count(WM_LPC_ENDED) == 1; }, 2000);
    EXPECT_EQ(caller.endW(), lpcDone);
}

// "Init communication" synchronises and prepares the image, then holds for "Start transfer" at
// every log level: nothing is erased or written, even when the last run let its transfer go on.
TEST_F(LpcWindowTest, InitNeverWritesFlashAtAnyLogLevel)
{
    for (const int level : {0, 5, 10}) {
        SCOPED_TRACE(level);
        startDevice();
        const QByteArray before = dev->flash();
        files = {entry(file(randomImage(6000, 42)))};
        makeWindow();
        window->session->holdForStartButton = false;  // as a run at a low log level leaves it
        window->useLogLevel(level);
        window->ButtonInit->click();
        ASSERT_TRUE(ready()) << window->session->lastError.toStdString();
        ASSERT_TRUE(pollUntil([&] { return window->ButtonStartTransfer->isEnabled(); }, 5000));
        waitMs(500);
        EXPECT_TRUE(window->ButtonStartTransfer->isEnabled());
        const QByteArray rx = dev->receivedBytes();
        for (const char* command : {"W ", "C ", "E "})
            EXPECT_FALSE(rx.contains(command)) << command << " was sent";
        EXPECT_TRUE(dev->flash() == before);
        window->session->abort();
        window.reset();
        boxes.clear();
    }
}

TEST_F(LpcWindowTest, StartTransferOnlyForAnImageOfThisSession)
{
    // The device stays silent after the part id: the image of an earlier session must not be
    // writable after a new "Init communication".
    startDevice({{"afterBoot", ""}});
    files = {entry(file(randomImage(5000, 41)))};
    makeWindow();
    window->session->start(true);
    ASSERT_TRUE(ready());
    EXPECT_TRUE(window->ButtonStartTransfer->isEnabled());

    // A new session: the device answers no more part id, so no image is prepared for it.
    dev->call([](DevSim& s) {
        s.setConfigValue(QStringLiteral("silentAfter"), QStringLiteral("J"));
        s.restartDevice();
    });
    window->ButtonInit->click();
    EXPECT_FALSE(window->ButtonStartTransfer->isEnabled());
    EXPECT_FALSE(window->session->startTransfer());
    ASSERT_TRUE(pollUntil([&] { return window->session->ended(); }, 20000));
    EXPECT_FALSE(window->ButtonStartTransfer->isEnabled());
    EXPECT_FALSE(dev->receivedBytes().contains("W "));
    // Two sessions, two reports: the first cancelled by the new start, the second failed.
    pollUntil([&] { return caller.count(WM_LPC_ENDED) == 2; }, 2000);
    EXPECT_EQ(caller.count(WM_LPC_ENDED), 2);
}

// The window's result box when the loader stays silent, as it is really shown: its title is whole
// ("ARM download", not "ARM…nload"): the box is wide enough for it beside the title bar's buttons.
TEST_F(LpcWindowTest, ResultBoxShowsItsWholeTitle)
{
    startDevice({{"silentAfter", "?"}});
    makeWindow();
    window->session->replyTimeoutMs = 300;
    MessageBox::setHook({});
    QString title, text;
    int width = 0, needed = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        title = box->windowTitle();
        text = box->text();
        width = box->width();
        needed = MessageBox::titleWidth(*box);
        box->done(QMessageBox::Ok);
    });
    poll.start(50);
    window->session->start(true);
    ASSERT_TRUE(pollUntil([&] { return window->session->ended() && !title.isEmpty(); }, 15000));
    EXPECT_EQ(title, QStringLiteral("ARM download"));
    EXPECT_EQ(text, QStringLiteral("Device not responding."));
    EXPECT_GE(width, needed);
    EXPECT_GT(needed, QFontMetrics(QApplication::font()).horizontalAdvance(title));
}

TEST_F(LpcWindowTest, StarterRunsASingleFileAsThePackageOfOneEntry)
{
    startDevice();
    const QByteArray image = randomImage(20000, 42);
    const QString path = file(image, QStringLiteral("fw.ABIN"));
    TEvalPackage package(com.get(), path, &caller);
    package.prepareLegacy(path);
    window = std::make_unique<TARMDownload>(com.get());
    window->session->replyTimeoutMs = 1500;
    LpcStartContext ctx;
    ctx.window = window.get();
    ctx.com = com.get();
    ctx.mainWindow = &caller;
    ctx.language = &lang;
    ctx.logLevel = 0;
    ASSERT_TRUE(startLpcDownload(&package, QStringLiteral("Bootmode download"), ctx));
    ASSERT_TRUE(pollUntil([&] { return caller.count(WM_LPC_ENDED) > 0; }, 30000));
    EXPECT_EQ(caller.endW(), lpcDone) << window->session->lastError.toStdString();
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
    EXPECT_TRUE(package.downLoadFiles[0].processed);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
    EXPECT_GE(caller.count(WM_PROGRESS_START), 2);  // synchronisation, then the blocks
}

TEST_F(LpcWindowTest, TestAdapterModeRunsTheAdapterFirstAndStartsInBootMode)
{
    startDevice();
    const QByteArray image = randomImage(3000, 43);
    const QString path = file(image, QStringLiteral("fw.ahex.abin"));
    TEvalPackage package(com.get(), path, &caller);
    package.prepareLegacy(path);
    window = std::make_unique<TARMDownload>(com.get());
    window->session->replyTimeoutMs = 1500;
    QStringList adapterCalls;
    LpcStartContext ctx;
    ctx.window = window.get();
    ctx.com = com.get();
    ctx.mainWindow = &caller;
    ctx.language = &lang;
    ctx.startTestAdapter = [&](const QString& prefix) { adapterCalls << prefix; };
    ctx.bootJumperHint = true;
    // The caption of a normal download: test-adapter mode starts in boot mode all the same (the
    // simulated loader would not answer the firmware's probe).
    ASSERT_TRUE(startLpcDownload(&package, QString(), ctx));
    EXPECT_EQ(adapterCalls, QStringList{QStringLiteral("ARM - ")});
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front().text, QStringLiteral("Please put the jumper on the boot pins"));
    ASSERT_TRUE(pollUntil([&] { return caller.count(WM_LPC_ENDED) > 0; }, 30000));
    EXPECT_EQ(caller.endW(), lpcDone) << window->session->lastError.toStdString();
    EXPECT_TRUE(dev->receivedBytes().startsWith("?"));
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
}
