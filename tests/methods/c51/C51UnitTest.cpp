// The parts of the legacy download that need no device: record helpers, block time-outs, the
// display-line assembler, and the wizard's window behaviour (messages, keys, texts, placement).

#include "methods/c51/C51Messages.h"
#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TFirmwareDownload.h"
#include "platform/RegistryStore.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "methods/c51/TC51Download.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// Checks the bootloader engine and the wizard window against fixed expectations, with no working
// serial port behind them. Display lines go character by character into TC51Bootloader, which
// shares a TC51RunState with the test: the expected image lies in fFlashMem, the bytes read back
// appear in fVerifyMem, and VerifyError tells how the comparison ended. The window tests drive
// TFirmwareDownload with simulated clicks and keys, while small host classes play its
// surroundings. The baud-rate test uses the shared registry store and the offline test installs a
// message-box hook, so both clean up at their end.
TEST(C51Records, ChecksumsAndTimeouts)
{
    // The checksum is the two's complement of the byte sum: 01+00+00+03+07 is 0x0B, and 0x100 -
    // 0x0B gives F5.
    EXPECT_EQ(TC51Bootloader::withChecksum(":050000040000000000"), ":050000040000000000F7");
    EXPECT_EQ(TC51Bootloader::withChecksum(":0100000307"), ":0100000307F5");
    EXPECT_EQ(TC51Bootloader::withChecksum(":00000001"), ":00000001FF");
    // The record comes back without its checksum: start and end address, high byte first, then a
    // closing 00.
    EXPECT_EQ(TC51Bootloader::displayRecord(0x1FF0, 0x1FFF), ":050000041FF01FFF00");

    // The expected values follow n * factor * 39 / 16 / baud: 256 bytes with factor 22000 at 9600
    // baud give 1430 ms. The quotient is cut, not rounded, so 109824000 / 57600 = 1906.67 has to
    // come out as 1906.
    struct Case {
        int n, factor, baud, ms;
    } cases[] = {
        {256, 22000, 9600, 13728000 / 9600},    {1024, 44000, 57600, 109824000 / 57600},
        {1024, 22000, 19200, 54912000 / 19200}, {1024, 22000, 115200, 54912000 / 115200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TC51Bootloader::blockTimeoutMs(c.n, c.factor, c.baud), c.ms) << c.n << " bytes at " << c.baud;

    // The second argument decides which device the text for the same error code speaks of.
    EXPECT_TRUE(TC51Bootloader::programErrorText(TC51Bootloader::prUnknown, true).contains("RE2!"));
    EXPECT_TRUE(TC51Bootloader::programErrorText(TC51Bootloader::prUnknown, false).contains("RD!"));
    EXPECT_TRUE(TC51Bootloader::programErrorText(TC51Bootloader::prOk, false).isEmpty());
}

class DisplayLines : public ::testing::Test {
protected:
    // The routine is picked from run.re2Mode, so a test selects the device by setting that flag
    // before it feeds a line.
    void feed(const QByteArray& text)
    {
        for (char c : text)
            run.re2Mode ? engine.CharInputRE2(c) : engine.CharInput(c);
    }
    // Builds one device line: address 0x100 with the bytes 00 05 becomes "0100=0005" and CR LF.
    // The address is padded to four digits.
    static QByteArray line(quint32 address, const QByteArray& bytes)
    {
        return QByteArray::number(address, 16).toUpper().rightJustified(4, '0') + '=' + bytes.toHex().toUpper() + "\r\n";
    }

    TCOM com;  // never opened: what the assembler sends ("stop") goes nowhere
    // Has to stay ahead of engine, which is constructed with it; members are initialised in the
    // order of their declaration.
    TC51RunState run;
    TC51Bootloader engine{&com, run};
};

TEST_F(DisplayLines, RD2BlockCompletesWithItsLastLineAndSeesDifferences)
{
    QByteArray data(32, 0);
    for (int i = 0; i < 32; ++i)
        data[i] = char(i * 5);
    // The comparison runs against fFlashMem at the addresses named in the lines, so the expected
    // bytes start at 0x100 as well.
    std::copy(data.begin(), data.end(), run.fFlashMem.begin() + 0x100);
    // The second line covers 0x110 to 0x11F, so its last byte is the one that completes the
    // verify.
    engine.fVerifyEndAddress = 0x011F;

    struct Case {
        const char* name;
        int differingByte;  // -1: none
        int result;
    } cases[] = {
        {"equal", -1, TC51Bootloader::veComplete},
        {"difference in the first line", 3, TC51Bootloader::veDifference},
        {"difference in the last line", 31, TC51Bootloader::veDifference},
    };
    // Byte 3 falls into the first line and byte 31 into the second, which separates a difference
    // reported early from one found only at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray device = data;
        if (c.differingByte >= 0)
            device[c.differingByte] = char(device[c.differingByte] ^ 0x40);
        // Each case starts over from the waiting state, because the case before left its own
        // result here.
        engine.VerifyError = TC51Bootloader::veWaiting;
        // The RD2 echoes the display record before the first line.
        feed(":050000040100011F00D5" + line(0x100, device.left(16)));
        // A difference in bytes 0..15 shows as soon as the first line is complete. Otherwise the
        // state stays at waiting, as 0x11F has not been reached yet.
        EXPECT_EQ(engine.VerifyError, c.differingByte >= 0 && c.differingByte < 16 ? c.result : int(TC51Bootloader::veWaiting));
        feed(line(0x110, device.mid(16)));
        // With byte 3 changed the second line matches, and that must not turn the difference into
        // veComplete.
        EXPECT_EQ(engine.VerifyError, c.result);
        // The read-back keeps what the device sent, differing byte included, not what was
        // expected.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(run.fVerifyMem.data()) + 0x100, 32), device);
    }
}

TEST_F(DisplayLines, ALateLineDoesNotUndoATimeout)
{
    // A single line of 16 bytes reaches this end address, so it would settle the verify if the
    // time-out were not already recorded.
    engine.fVerifyEndAddress = 0x000F;
    engine.VerifyError = TC51Bootloader::veTimeout;
    feed(line(0x0000, QByteArray(16, char(0xFF))));
    EXPECT_EQ(engine.VerifyError, TC51Bootloader::veTimeout);
}

TEST_F(DisplayLines, ENNumberFromTheReadBack)
{
    const QByteArray en = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    engine.fonlyread = true;
    feed(line(0x1FF0, en));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(run.EN_Number.data()), 16), en);

    // The RE2 keeps bytes 0..14, and only from the lower bank.
    run.EN_Number.fill(0xFF);
    run.re2Mode = true;
    run.bankOffset = 0x10000;
    feed(line(0x1FF0, en));
    // The first byte of en is 0x00, so an untouched 0xFF proves that the upper-bank line was not
    // taken for the number.
    EXPECT_EQ(run.EN_Number[0], 0xFF);
    EXPECT_EQ(run.fVerifyMem[0x11FF0], 0x00) << "upper bank data land at +0x10000";
    run.bankOffset = 0;
    feed(line(0x1FF0, en));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(run.EN_Number.data()), 16), en.left(15) + char(0xFF));
}

namespace {
// The main window as far as the wizard sees it.
class MainWindow : public QWidget {
public:
    int closedMessages = 0;
    // Window messages are consumed here whether they are counted or not; ordinary Qt events go on
    // to QWidget.
    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            if (m->msg == WM_FIRMWARE_DOWNLOAD_CLOSED && m->wParam == 0 && m->lParam == 0)
                ++closedMessages;
            return true;
        }
        return QWidget::event(e);
    }
};
class Host : public TFirmwareDownloadHost {
public:
    MainWindow* main = nullptr;
    QWidget* mainWindow() const override { return main; }
};
} // namespace

class WizardWindow : public ::testing::Test {
protected:
    // The wizard holds pointers to com and host, so these are declared before it and destroyed
    // after it.
    MainWindow main;
    Host host;
    TCOM com;
    TFirmwareDownload wizard{&com, &host};
    // Runs after the wizard has been constructed: during its constructor mainWindow() still
    // returns null.
    void SetUp() override { host.main = &main; }
};

TEST_F(WizardWindow, CloseAndCloseButtonReportToTheMainWindow)
{
    wizard.show();
    wizard.close();
    EXPECT_EQ(main.closedMessages, 1);
    EXPECT_EQ(wizard.ModalResult(), TFirmwareDownload::mrCancel);

    // The same window object is shown a second time, so the message count goes on from 1 to 2.
    wizard.show();
    wizard.Error("Something failed");
    EXPECT_EQ(wizard.currentPage(), wizard.ErrorSheet);
    EXPECT_EQ(wizard.Memo7->toPlainText(), "Something failed");
    QTest::mouseClick(wizard.CloseBtn, Qt::LeftButton);
    EXPECT_EQ(main.closedMessages, 2);
    EXPECT_FALSE(wizard.isVisible());
}

TEST_F(WizardWindow, F3ShowsTheDownloadPageAndEscCancels)
{
    wizard.show();
    wizard.showPage(wizard.BaudrateSheet);
    QTest::keyClick(&wizard, Qt::Key_F3);
    EXPECT_EQ(wizard.currentPage(), wizard.DownloadSheet);
    QTest::keyClick(&wizard, Qt::Key_Escape);
    EXPECT_EQ(wizard.ModalResult(), TFirmwareDownload::mrCancel);
}

TEST_F(WizardWindow, FinishTexts)
{
    // No language is attached yet, so these are the built-in texts; the flag tells whether the
    // device has already restarted.
    wizard.showFinishText(false);
    EXPECT_EQ(wizard.MemoFinishSheet->toPlainText(),
              "So far the download was successful.\n\nThe process is finished now.\n\nAfter restarting the device the new software will be started.");
    wizard.showFinishText(true);
    EXPECT_TRUE(wizard.MemoFinishSheet->toPlainText().endsWith("The device has restarted now and the new software is executed."));

    LanguageSelect language(nullptr, QString());
    // The base directory is set first, because the language files are looked up from there.
    language.setBaseDir(sourceDir());
    language.initLangs();
    language.readDefaultLang();
    wizard.language = &language;
    // The explicit key wins over the flag: despite true, the text for a restart still to come
    // appears.
    wizard.showFinishText(true, "messageFinish.Success.DoRestart");
    EXPECT_EQ(wizard.MemoFinishSheet->toPlainText(),
              "So far the download was successful.\n\nThe process is finished now.\n\nAfter restarting the device the new software will be started.");
}

// The baud-rate page starts on the rate its text recommends (19200) and, once a rate was
// confirmed, on that one in every later window.
TEST(WizardBaudratePage, RecommendedRateFirstThenTheLastChoice)
{
    // A rate left in the store by an earlier run would otherwise take the place of 19200.
    RegistryStore::shared().deleteKey(TFirmwareDownload::kBaudrateKey());
    TCOM com;
    {
        TFirmwareDownload wizard(&com);
        EXPECT_EQ(wizard.ComboBox1->currentText(), "19200");
        wizard.ComboBox1->setCurrentText("57600");
        wizard.showPage(wizard.BaudrateSheet);
        // Selecting a rate is not enough; this click confirms it, and the next window then starts
        // on it.
        QTest::mouseClick(wizard.RestartBtn, Qt::LeftButton);
        EXPECT_EQ(wizard.ModalResult(), TFirmwareDownload::mrYes);
        EXPECT_EQ(wizard.chosenBaudrate(), 57600);
    }
    // The first wizard is gone by now, so 57600 can only come from the store.
    TFirmwareDownload again(&com);
    EXPECT_EQ(again.ComboBox1->currentText(), "57600");
    // A value the list does not offer falls back to the recommended rate.
    RegistryStore::shared().writeString(TFirmwareDownload::kBaudrateKey(), "LastBaudrate", "12345");
    TFirmwareDownload third(&com);
    EXPECT_EQ(third.ComboBox1->currentText(), "19200");
    RegistryStore::shared().deleteKey(TFirmwareDownload::kBaudrateKey());
}

TEST_F(WizardWindow, SelectFilePageCancels)
{
    // A child widget counts as visible in Qt only while its window is shown, hence show() before
    // the isVisible() check.
    wizard.show();
    wizard.showPage(wizard.SelectFileSheet);
    EXPECT_TRUE(wizard.SelectFileCancelBtn->isVisible());
    QTest::mouseClick(wizard.SelectFileCancelBtn, Qt::LeftButton);
    EXPECT_EQ(wizard.ModalResult(), TFirmwareDownload::mrCancel);
}

TEST_F(WizardWindow, FileNameDecidesOkAndModuleChoice)
{
    const QString existing = sourceDir() + "/fuzz/c51/corpus/small.hex";
    wizard.show();
    wizard.showPage(wizard.SelectFileSheet);
    wizard.FileNameEdit->setText("/nonexistent/K57RU.hex");
    EXPECT_FALSE(wizard.SelectFileBtn->isEnabled());
    EXPECT_TRUE(wizard.RadioGroup1->isVisible());
    EXPECT_EQ(wizard.RadioGroup1Buttons->checkedId(), 9) << "M9 selected as at creation";
    wizard.FileNameEdit->setText(existing);
    EXPECT_TRUE(wizard.SelectFileBtn->isEnabled());
    EXPECT_FALSE(wizard.RadioGroup1->isVisible());
    // QButtonGroup returns -1 when no button is checked, so an existing file also clears the
    // module choice.
    EXPECT_EQ(wizard.RadioGroup1Buttons->checkedId(), -1);
}

TEST_F(WizardWindow, PlacementBesideTheMainWindow)
{
    int screensWidth = 0;
    for (QScreen* s : QGuiApplication::screens())
        screensWidth += s->geometry().width();
    wizard.show();
    // Measured after show(), since the window frame counts towards the width.
    const int own = wizard.frameGeometry().width();
    // The main window will end at 10 + 200 = 210, and the wizard has to fit to the right of that.
    ASSERT_GT(screensWidth, 210 + own);

    // Room on the right: the wizard sits there, at the main window's top.
    main.setGeometry(10, 40, 200, 150);
    main.show();
    wizard.snapToMainWindow();
    EXPECT_EQ(wizard.frameGeometry().left(), main.frameGeometry().left() + main.frameGeometry().width());
    EXPECT_EQ(wizard.frameGeometry().top(), main.frameGeometry().top());

    // No room on the right: on the left.
    main.move(screensWidth - 250, 60);
    // The main window now starts 250 pixels before the right end, too close for the wizard to fit
    // beside it.
    wizard.snapToMainWindow();
    EXPECT_EQ(wizard.frameGeometry().left(), main.frameGeometry().left() - own);

    // A position set in xpos and ypos takes precedence over the place beside the main window.
    wizard.xpos = 33;
    wizard.ypos = 44;
    wizard.snapToMainWindow();
    EXPECT_EQ(wizard.pos(), QPoint(33, 44));
}

// With the serial link offline the wizard asks for the port settings until the port opens: a port
// that cannot be opened is named and asked for again; closing the settings window ends the run.
TEST(WizardOfflineSettings, AsksUntilThePortOpensOrTheUserGivesUp)
{
    struct OfflineHost : TFirmwareDownloadHost {
        TCOM* com = nullptr;
        bool offline = true;
        QStringList answers; // per call: a port to choose, or "" to close the window
        int asked = 0;
        bool serialOffline() const override { return offline; }
        bool showSerialSettings() override
        {
            // The index moves on even for an empty answer, so asked also counts the call that
            // closes the window; afterwards asked - 1 is the answer just taken.
            if (asked >= answers.size() || answers.at(asked++).isEmpty())
                return false;
            offline = false;
            com->setPortName(answers.at(asked - 1));
            return true;
        }
    };
    QStringList boxes;
    // The hook answers Ok at once, so no real dialog waits for a user, and keeps the texts for the
    // checks below.
    MessageBox::setHook([&](QMessageBox::Icon, const QString&, const QString& text) {
        boxes << text;
        return QMessageBox::Ok;
    });
    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("fw.hex"));
    writeFile(hex, ":00000001FF\n");
    const struct {
        const char* what;
        QStringList answers;
        int boxes;
    } cases[] = {
        {"closed at once", {QString()}, 0},
        {"a port that cannot be opened, then closed", {QStringLiteral("/nonexistent/ttyQVT"), QString()}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        TCOM com;
        OfflineHost host;
        host.com = &com;
        host.answers = c.answers;
        TFirmwareDownload wizard(&com, &host);
        wizard.Warning = true;
        // In the second case the first answer names a port that fails to open, which gives one
        // box; the second answer closes the settings, and the run ends as cancelled.
        EXPECT_FALSE(wizard.execute(false, hex, 57600));
        EXPECT_EQ(wizard.errorMessage, TC51Download::kCancelledText);
        EXPECT_EQ(host.asked, c.answers.size());
        ASSERT_EQ(boxes.size(), c.boxes);
        if (c.boxes) {
            // A port that is not there is named as such, not as one another program holds.
            EXPECT_TRUE(boxes[0].contains(QLatin1String("Port /nonexistent/ttyQVT not found"))) << boxes[0].toStdString();
        }
    }
    // The hook refers to the local list boxes and must not outlive this test.
    MessageBox::setHook({});
}
