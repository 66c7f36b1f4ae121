// One run at a time through the main window, against the simulated devices on pseudo-terminals: a
// second start while a run is under way is refused and the first one completes; a load file goes to
// the Ethernet window without a byte on the serial line; a port that cannot open and a warning page
// answered with "Stop" end the run with the start controls back.
#include "DevSimThread.h"
#include "ZipFixture.h"
#include "app/DownloadRun.h"
#include "app/ProgramExit.h"
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/WaitMs.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "methods/lpc/TARMDownload.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct HooksReset {
    ~HooksReset()
    {
        MessageBox::setHook({});
        ProgramExit::setTerminator({});
    }
};

// The program with its main window on the simulated device's port.
struct Station {
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;
    std::unique_ptr<QvtProgram> program;
    TDownloadForm* f = nullptr;
    QStringList boxes;
    QList<int> exitCodes;

    bool start(const QString& model, QMap<QString, QString> config, const QString& port = QString())
    {
        RegistryStore::shared().deleteKey(QString::fromLatin1(RegistryStore::kProgramKey));
        ProgramExit::setTerminator([this](int code) { exitCodes << code; });
        MessageBox::setHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            boxes << caption + QStringLiteral(": ") + text;
            return QMessageBox::Ok;
        });
        DevSim::Options o;
        o.model = model;
        if (!config.contains(QStringLiteral("bootTime")))
            config[QStringLiteral("bootTime")] = QStringLiteral("300");
        o.config = config;
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        if (!dev->start(&error))
            return false;
        program = std::make_unique<QvtProgram>();
        f = program->DownloadForm();
        f->KestrovaVersion = true;
        f->show();
        if (!pollUntil([this] { return !f->firstActivation; }, 5000))
            return false;
        program->COM()->setPortName(port.isEmpty() ? dev->portPath() : port);
        f->Connected->setChecked(true);
        f->ConnectedClick();
        return true;
    }

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        writeFile(path, bytes);
        return path;
    }

    bool startControlsEnabled() const { return f->DownloadBtn->isEnabled() || f->Button1->isEnabled(); }
};

// A second start while a TPS package or an LPC file is transferred changes nothing: the controls
// are disabled, a click that still arrives is refused, and the first run completes.
TEST(RunLifecycleTest, ASecondStartDuringARunIsRefusedAndTheFirstCompletes)
{
    const struct {
        const char* name;
        const char* model;
        QMap<QString, QString> config;
    } cases[] = {
        {"TPS package", "tps", {{"deviceType", "ZV1A2B"}}},
        {"LPC file", "gateway", {{"bootloader", "lpc-isp"}, {"handoverText", "StartISPok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HooksReset hooksReset;
        Station st;
        ASSERT_TRUE(st.start(QString::fromLatin1(c.model), c.config));
        ASSERT_TRUE(st.program->COM()->isOpen());
        QByteArray image;
        QString path;
        if (QLatin1String(c.model) == QLatin1String("tps")) {
            image = randomImage(6000, 7);
            path = st.dir.filePath(QStringLiteral("p.dfp"));
            ASSERT_TRUE(writePackage(path, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                                     {{"fw.tps", image}}));
        } else {
            image = randomImage(9000, 8);
            path = st.file(QStringLiteral("fw.abin"), image);
        }
        TDownloadForm* f = st.f;
        f->loadFiles({path});
        f->DownloadBtnClick();
        ASSERT_TRUE(f->runUnderWay());
        // Under way: every start control is off, and a click that still comes is refused.
        ASSERT_TRUE(pollUntil([&] { return !st.dev->receivedBytes().isEmpty(); }, 20000));
        EXPECT_FALSE(f->DownloadBtn->isEnabled());
        EXPECT_FALSE(f->ResumeBtn->isEnabled());
        EXPECT_FALSE(f->Button1->isEnabled());
        DownloadRun* run = f->downloadRun();
        TransferJob* first = run->currentJob();
        f->DownloadBtnClick();
        f->ResumeBtnClick();
        f->Button1Click();
        EXPECT_EQ(run->currentJob(), first);
        EXPECT_FALSE(f->FirmwareDownload->isVisible());
        if (QLatin1String(c.model) == QLatin1String("gateway")) {
            // Nor does the LPC window's "Init communication" start the run's session over.
            EXPECT_FALSE(f->ARMDownload->ButtonInit->isEnabled());
            f->ARMDownload->ButtonInit->click();
        }

        ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 90000)) << f->StatusText().toStdString();
        EXPECT_EQ(st.dev->flash().left(image.size()), image) << st.boxes.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(f->DownloadBtn->isEnabled());
        EXPECT_TRUE(st.exitCodes.isEmpty());
    }
}

// An Ethernet load file chosen in the main window goes to the Ethernet window at once: no baud-rate
// page, no legacy wizard, not a byte on the serial line. Closing that window ends the run.
TEST(RunLifecycleTest, ALoadFileFromTheMainWindowGoesStraightToTheEthernetWindow)
{
    HooksReset hooksReset;
    Station st;
    ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"bootloader", "rd2"}}));
    ASSERT_TRUE(st.program->COM()->isOpen());
    TDownloadForm* f = st.f;
    ASSERT_NE(f->nimbo_down2, nullptr);
    for (const char* name : {"fw.zip", "fw.LDZ"}) {
        SCOPED_TRACE(name);
        const QString path = st.dir.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(writeZipFiles(path, {{"app.bin", randomImage(100, 9)}}));
        f->loadFiles({path});
        f->DownloadBtnClick();
        ASSERT_TRUE(pollUntil([&] { return f->nimbo_down2->isVisible(); }, 5000));
        waitMs(300);
        EXPECT_FALSE(f->FirmwareDownload->isVisible());
        EXPECT_TRUE(st.dev->receivedBytes().isEmpty()) << st.dev->receivedBytes().toHex(' ').toStdString();
        EXPECT_TRUE(f->runUnderWay());
        EXPECT_FALSE(f->DownloadBtn->isEnabled());
        f->nimbo_down2->close();
        ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 5000));
        EXPECT_TRUE(f->DownloadBtn->isEnabled());
    }
    EXPECT_TRUE(st.dev->receivedBytes().isEmpty()) << st.dev->receivedBytes().toHex(' ').toStdString();
}

// A port that cannot be opened ends the 8051-family run with the port's text, where the user looks,
// and the start controls come back.
TEST(RunLifecycleTest, APortThatCannotOpenEndsTheRunWithItsText)
{
    HooksReset hooksReset;
    Station st;
    ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"bootloader", "rd2"}}, QStringLiteral("/dev/qvt-no-such-port")));
    TDownloadForm* f = st.f;
    const QString path = st.file(QStringLiteral("fw.hex"), intelHex(randomImage(300, 10)));
    f->loadFiles({path});
    // The baud-rate page is answered as a user would.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [f] {
        if (f->FirmwareDownload->currentPage() == f->FirmwareDownload->BaudrateSheet && f->FirmwareDownload->isVisible())
            f->FirmwareDownload->setModalResult(TFirmwareDownload::mrYes);
    });
    answer.start(50);
    f->DownloadBtnClick();
    ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 20000));
    answer.stop();
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    EXPECT_TRUE(f->isEnabled());
    const QString said = st.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QLatin1String("/dev/qvt-no-such-port")) || f->StatusText().contains(QLatin1String("/dev/qvt-no-such-port")))
        << said.toStdString() << " / " << f->StatusText().toStdString();
    EXPECT_NE(f->StatusText(), QStringLiteral("Download running"));
    EXPECT_TRUE(st.dev->receivedBytes().isEmpty());
    // The result line keeps the failure with its reason.
    EXPECT_TRUE(f->resultText().startsWith(QLatin1String("Download failed: "))) << f->resultText().toStdString();
    EXPECT_TRUE(f->resultText().contains(QLatin1String("/dev/qvt-no-such-port"))) << f->resultText().toStdString();
}

// "Stop" on the warning page of a package's 8051-family entry declines it: nothing is written, and
// the run says so instead of reporting success.
TEST(RunLifecycleTest, StopOnTheWarningPageDeclinesTheEntry)
{
    HooksReset hooksReset;
    Station st;
    ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"deviceType", "ZV1A2B"}, {"bootloader", "rd2"}}));
    TDownloadForm* f = st.f;
    f->bWarningFlag = false;
    const QString pkg = st.dir.filePath(QStringLiteral("p.dfp"));
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.hex"}]}})",
                             {{"fw.hex", intelHex(randomImage(300, 11))}}));
    f->loadFiles({pkg});
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [f] {
        TFirmwareDownload* w = f->FirmwareDownload;
        if (!w->isVisible() || w->ModalResult() != TFirmwareDownload::mrNone)
            return;
        if (w->currentPage() == w->BaudrateSheet)
            w->setModalResult(TFirmwareDownload::mrYes);
        else if (w->currentPage() == w->WarnSheet)
            w->Button4->click();  // "Stop"
    });
    answer.start(50);
    f->DownloadBtnClick();
    ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 30000));
    answer.stop();
    EXPECT_TRUE(f->FirmwareDownload->declined);
    EXPECT_EQ(f->StatusText(), QStringLiteral("The download was declined on the warning page"));
    EXPECT_NE(f->StatusText(), f->language->translate(QStringLiteral("donwload.success.default")));
    EXPECT_TRUE(st.dev->flash().isEmpty());
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    EXPECT_EQ(f->resultText(), QStringLiteral("Download stopped: The download was declined on the warning page"));
}

// A corrupt Intel HEX file is found before the device is touched: the run fails with the loader's
// text (not "cancelled"), no page of the wizard asks anything, and not a byte reaches the device.
TEST(RunLifecycleTest, ACorruptHexFileFailsBeforeTheDeviceIsTouched)
{
    HooksReset hooksReset;
    Station st;
    ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"bootloader", "rd2"}}));
    TDownloadForm* f = st.f;
    QList<QByteArray> lines = intelHex(randomImage(1000, 13)).split('\n');
    ASSERT_GT(lines.size(), 41);
    QByteArray& bad = lines[40];  // line 41: its checksum byte off by one
    const int at = int(bad.trimmed().size()) - 1;
    ASSERT_GT(at, 0);
    bad[at] = bad[at] == '0' ? '1' : '0';
    const QString path = st.file(QStringLiteral("bad.hex"), lines.join('\n'));
    f->loadFiles({path});
    f->DownloadBtnClick();
    ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 20000));
    EXPECT_FALSE(f->FirmwareDownload->isVisible());
    EXPECT_TRUE(st.dev->receivedBytes().isEmpty()) << st.dev->receivedBytes().left(40).toHex(' ').toStdString();
    EXPECT_TRUE(f->resultText().startsWith(QLatin1String("Download failed: "))) << f->resultText().toStdString();
    EXPECT_TRUE(f->resultText().contains(QLatin1String("Hex File Checksum Error in Line 41"))) << f->resultText().toStdString();
    EXPECT_TRUE(st.boxes.join(QLatin1Char('\n')).contains(QLatin1String("Hex File Checksum Error in Line 41")))
        << st.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
}

// A failure whose text runs over several lines (a verify error and its advice) keeps the result
// line to one line of text: its first line there, the whole text in the tooltip and the status.
TEST(RunLifecycleTest, AVerifyErrorShowsItsFirstLineAndTheWholeTextOnDemand)
{
    HooksReset hooksReset;
    Station st;
    ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"bootloader", "rd2"}, {"stuck", "0100"}}));
    TDownloadForm* f = st.f;
    TFirmwareDownload* w = f->FirmwareDownload;
    const QString path = st.file(QStringLiteral("fw.hex"), intelHex(randomImage(700, 14)));
    f->loadFiles({path});
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (!w->isVisible() || w->ModalResult() != TFirmwareDownload::mrNone)
            return;
        if (w->currentPage() == w->WarnSheet)
            w->Button2->click();
        else if (w->currentPage() == w->BaudrateSheet && w->RestartBtn->isEnabled())
            w->RestartBtn->click();
        else if (w->currentPage() == w->ErrorSheet)
            w->CloseBtn->click();
    });
    user.start(30);
    f->bWarningFlag = true;
    f->DownloadBtnClick();
    ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 60000)) << f->StatusText().toStdString();
    user.stop();
    EXPECT_EQ(f->resultText(), QStringLiteral("Download failed: Verify Error."));
    EXPECT_TRUE(f->ResultLine->toolTip().startsWith(QLatin1String("Download failed: Verify Error. Last firmware download was not successful.")))
        << f->ResultLine->toolTip().toStdString();
    EXPECT_TRUE(f->ResultLine->toolTip().endsWith(QLatin1String("Do not select a different baudrate."))) << f->ResultLine->toolTip().toStdString();
    EXPECT_TRUE(st.dev->receivedBytes().contains(":")) << "the run reached the device";
}

// The end of a run stays on the main window, in both faces, until the next start: a verified 8051
// download says so (and so does the wizard's finish page); the next start shows none of the last
// run's labels and no result until its own end.
TEST(RunLifecycleTest, TheResultLineStaysUntilTheNextStartInBothFaces)
{
    for (const bool fullFace : {true, false}) {
        SCOPED_TRACE(fullFace ? "full face" : "simple face");
        HooksReset hooksReset;
        Station st;
        ASSERT_TRUE(st.start(QStringLiteral("gateway"), {{"bootloader", "rd2"}}));
        TDownloadForm* f = st.f;
        f->KestrovaVersion = fullFace;
        f->applyFace();
        TFirmwareDownload* w = f->FirmwareDownload;
        const QByteArray image = randomImage(700, 12);
        const QString path = st.file(QStringLiteral("fw.hex"), intelHex(image));
        f->loadFiles({path});

        // A user at the wizard: OK on every page; on the warning page of the second run the labels
        // of the first are looked at, then "Stop".
        QString finishText;
        QStringList onSecondStart;
        bool second = false;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (!w->isVisible() || w->ModalResult() != TFirmwareDownload::mrNone)
                return;
            QWidget* page = w->currentPage();
            if (page == w->WarnSheet && second) {
                onSecondStart << w->ProgressLabel->text() << w->TotalsizeLabel->text() << QString::number(w->ProgressBar1->value())
                              << w->MemoFinishSheet->toPlainText() << f->resultText();
                w->Button4->click();
            } else if (page == w->WarnSheet) {
                w->Button2->click();
            } else if (page == w->SelectFileSheet) {
                w->FileNameEdit->setText(path);
                if (w->SelectFileBtn->isEnabled())
                    w->SelectFileBtn->click();
            } else if (page == w->BaudrateSheet && w->RestartBtn->isEnabled()) {
                w->RestartBtn->click();
            } else if (page == w->FinishSheet && w->FinishBtn->isEnabled()) {
                finishText = w->MemoFinishSheet->toPlainText();
                w->FinishBtn->click();
            }
        });
        user.start(30);
        const auto start = [&] {
            if (fullFace) {
                f->bWarningFlag = !second;
                f->DownloadBtnClick();
            } else {
                w->Warning = !second;
                f->Button1Click();
            }
        };

        EXPECT_FALSE(f->ResultLine->isVisible());
        start();
        ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 60000)) << f->StatusText().toStdString();
        EXPECT_EQ(st.dev->flash().left(image.size()), image) << st.boxes.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(f->resultText(), QStringLiteral("Download complete: the image in the device was verified."));
        EXPECT_TRUE(f->ResultLine->isVisible());
        // The finish page (passed without a stop when the warning is off) says it too.
        if (finishText.isEmpty())
            finishText = w->MemoFinishSheet->toPlainText();
        EXPECT_TRUE(finishText.endsWith(QLatin1String("The image in the device was read back and verified."))) << finishText.toStdString();
        // It stays while nothing starts.
        waitMs(300);
        EXPECT_EQ(f->resultText(), QStringLiteral("Download complete: the image in the device was verified."));

        second = true;
        start();
        ASSERT_TRUE(pollUntil([&] { return !f->runUnderWay(); }, 30000));
        user.stop();
        ASSERT_EQ(onSecondStart.size(), 5) << "the warning page of the second run was not seen";
        EXPECT_EQ(onSecondStart, QStringList({QString(), QString(), QStringLiteral("0"), QString(), QString()}));
        EXPECT_TRUE(f->resultText().startsWith(QLatin1String("Download stopped"))) << f->resultText().toStdString();
        EXPECT_TRUE(f->ResultLine->isVisible());
    }
}

} // namespace
