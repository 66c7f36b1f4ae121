/*
 * Operates the dialogs as a user would, but from code: values go into widgets or options, buttons
 * are clicked, and the outcome is read back from the widgets, the registry and the captured
 * message boxes. The fixture loads the language texts before each test, so most captions are
 * compared with what the language object itself returns and not with fixed words. The download
 * options and FTP tests go through RegistryStore::shared(), whose contents are not tied to a
 * single test; the former therefore deletes its key first. The other tests keep to temporary
 * folders, a pseudo-terminal or plain widgets.
 */
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TOptions.h"
#include "core/ProgressMessages.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/TFWDownloadOptions.h"
#include "dialogs/THelpAbout.h"
#include "dialogs/TProgress.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Gives each test a loaded default language and a list of the message boxes that came up, each as
// "caption: text". With the hook in place a box does not wait for a click; its caller gets
// NoButton as the answer.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lang.setBaseDir(sourceDir());
        lang.readDefaultLang();
        MessageBox::setHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            shown << caption + QStringLiteral(": ") + text;
            return QMessageBox::NoButton;
        });
    }
    // The hook holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { MessageBox::setHook({}); }

    LanguageSelect lang{nullptr, QString()};
    QStringList shown;
};

// --- Download options ---------------------------------------------------------------------------

TEST_F(DialogsTest, DownloadOptionsSheetInTheSettingsWindow)
{
    // Values left under this key by an earlier run would break the "nothing stored" checks below.
    RegistryStore::shared().deleteKey(QStringLiteral("SOFTWARE\\Kestrova\\DlgTest"));
    TOptions options;
    options.language = &lang;
    options.setFieldBusName(QStringLiteral("DlgTest"));
    TFWDownloadOptions page;
    page.registerIn(&options, lang, nullptr);
    ASSERT_EQ(options.sheets(), QList<QWidget*>{page.settingsSheet()});
    EXPECT_EQ(options.OptionPages->tabText(0), QStringLiteral("Download Options"));
    // The tab's caption follows the language.
    {
        // A second language object with its own options window and page, so that the German texts
        // do not reach the page the rest of the test works on.
        LanguageSelect german{nullptr, QString()};
        german.setBaseDir(sourceDir());
        ASSERT_TRUE(german.initLangs());
        ASSERT_TRUE(german.readFile(QStringLiteral("german")));
        TOptions other;
        TFWDownloadOptions otherPage;
        otherPage.registerIn(&other, german, nullptr);
        EXPECT_EQ(other.OptionPages->tabText(0), QStringLiteral("Download-Optionen"));
    }

    EXPECT_EQ(page.DownloadBaudrate->count(), lang.translateToList(QStringLiteral("baudrate8081")).size());
    EXPECT_EQ(page.DownloadBaudrateLPC->itemText(0), lang.translate(QStringLiteral("baudrateLPC_1")));
    EXPECT_EQ(page.DownloadBaudrateTps->count(), lang.translateToList(QStringLiteral("baudrateTPS")).size());

    // Nothing stored: empty choices, the designed check box.
    options.Read();
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_TRUE(options.GetBoolProp(QStringLiteral("DefaultBaud")));
    EXPECT_EQ(options.GetProp(QStringLiteral("DownloadBaudrate")), QString());

    // What the Ethernet scan stores, and the reset.
    options.SetProp(QStringLiteral("DefaultAdapterMacId"), QStringLiteral("0:17:34:1:2:3"));
    // SetProp writes to the registry at once as well as to the page; the check after the reset
    // relies on that.
    options.SetProp(QStringLiteral("DefaultMacId"), QStringLiteral("00:11:22:33:44:55"));
    options.SetProp(QStringLiteral("DefaultAdapterIp"), QStringLiteral("169.254.1.2"));
    options.SetProp(QStringLiteral("DefaultNetworkAdapter"), QStringLiteral("eth1"));
    page.ButtonResetNetworkSettings->click();
    for (const char* key : {"DefaultAdapterMacId", "DefaultMacId", "DefaultAdapterIp", "DefaultNetworkAdapter"})
        EXPECT_EQ(options.GetProp(QString::fromLatin1(key)), QString()) << key;
    // isVisibleTo asks whether the field would show if its sheet did, so the sheet need not be on
    // screen.
    EXPECT_FALSE(page.DefaultAdapterMacId->isVisibleTo(page.settingsSheet()));
    // Persisted only when the settings window stores its pages.
    const QString key = QStringLiteral("SOFTWARE\\Kestrova\\DlgTest\\Settings");
    // The reset has emptied the fields on the page, while the address written by SetProp is still
    // stored. Store() is what carries the empty values over.
    EXPECT_EQ(RegistryStore::shared().readString(key, QStringLiteral("DefaultMacId")), QStringLiteral("00:11:22:33:44:55"));
    options.Store();
    // The default "x" tells a stored empty text from a missing value, which would come back as
    // "x".
    EXPECT_EQ(RegistryStore::shared().readString(key, QStringLiteral("DefaultAdapterMacId"), QStringLiteral("x")), QString());
}

TEST_F(DialogsTest, RateSearchChoosesTheFirstRateThePortAccepts)
{
    // The slave side of a pseudo-terminal serves as a serial port that really opens. It can be
    // opened only after grantpt and unlockpt, and the master stays open to the end because the
    // slave depends on it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(master));

    TCOM com;
    TFWDownloadOptions page;
    page.com = &com;
    // "fast" stands for a list entry that is no number; the search has to step over it.
    page.DownloadBaudrateLPC->addItems({QStringLiteral("fast"), QStringLiteral("115200"), QStringLiteral("57600")});

    // A port that does not exist accepts nothing: the choice stays.
    page.DownloadBaudrateLPC->setCurrentIndex(2);
    // Index 2 is chosen beforehand so that a search without success can be told from one that
    // falls back to the first entry.
    com.setPortName(QStringLiteral("/dev/qvt-no-such-port"));
    page.ButtonFindBaudrate->click();
    EXPECT_EQ(page.DownloadBaudrateLPC->currentIndex(), 2);
    EXPECT_FALSE(com.isOpen());

    // A port that opens: the first rate that is one (the list starts with a word), port closed again.
    com.setPortName(slave);
    page.ButtonFindBaudrate->click();
    // Entry 0 is a word, so 115200 at index 1 is the first rate to try. The port accepts it, and
    // 57600 behind it is not chosen.
    EXPECT_EQ(page.DownloadBaudrateLPC->currentIndex(), 1);
    EXPECT_EQ(com.baudRate(), 115200);
    EXPECT_FALSE(com.isOpen());
    ::close(master);
}

// --- About ------------------------------------------------------------------------------------

TEST_F(DialogsTest, AboutShowsVersionLegalTextsAndTheFilesBesideTheProgram)
{
    QTemporaryDir dir;
    THelpAbout about;
    about.language = &lang;
    about.setBaseDir(dir.path());
    about.setContentFile(QStringLiteral("help.readme"));
    about.setEulaText(QStringLiteral("help.eula"));
    about.versionResource = {{QStringLiteral("ProductName"), QStringLiteral("Quorvane")},
                             {QStringLiteral("ProductVersion"), QStringLiteral("2.5.1")},
                             {QStringLiteral("LegalCopyright"), QStringLiteral("Copyright line 1\r\nline 2")}};
    about.additionalVersionInfo = QStringLiteral(" beta");

    // No files: only the version page.
    about.FormActivate();
    EXPECT_EQ(about.PageControlVersionInfo->count(), 1);
    EXPECT_EQ(about.windowTitle(), lang.translate(QStringLiteral("captionHelpAbout")));
    // Product name, " V", version and the additional text are joined as they are, so the blank
    // before "beta" comes from the caller; a rule of 102 dashes follows.
    EXPECT_EQ(about.Memo1->toPlainText(), QStringLiteral("Quorvane V2.5.1 beta\n") + QString(102, QLatin1Char('-')));
    const QStringList memo2 = about.Memo2->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(memo2.size(), 6);
    EXPECT_EQ(memo2.mid(0, 5), (QStringList{QStringLiteral("Copyright line 1"), QStringLiteral("line 2"), QString(),
                                            QStringLiteral(" LegalTrademarks not available"), QString()}));
    EXPECT_EQ(memo2[5], lang.translateBlock(QStringLiteral("helpAbout")).section(QStringLiteral("\r\n"), 0, 0));

    // The licence alone, then both.
    writeFile(dir.filePath(lang.translate(QStringLiteral("help.eula"))), "Licence text");
    // FormActivate looks for the files anew on each call and rebuilds the tabs: the count goes
    // from 1 to 2 to 3 and does not add up over the calls.
    about.FormActivate();
    ASSERT_EQ(about.PageControlVersionInfo->count(), 2);
    EXPECT_EQ(about.PageControlVersionInfo->widget(1), about.TabSheetEulatext);
    EXPECT_EQ(about.eulaLines->toPlainText(), QStringLiteral("Licence text"));
    writeFile(dir.filePath(lang.translate(QStringLiteral("help.readme"))), "Read me text");
    about.FormActivate();
    ASSERT_EQ(about.PageControlVersionInfo->count(), 3);
    // The read-me goes in before the licence, which had this place while it was alone.
    EXPECT_EQ(about.PageControlVersionInfo->widget(1), about.TabSheetReadMe);
    EXPECT_EQ(about.PageControlVersionInfo->tabText(1), lang.translate(QStringLiteral("captionReadMe")));
    EXPECT_EQ(about.fileLines->toPlainText(), QStringLiteral("Read me text"));

    // A key without a translation is the file name itself.
    about.setContentFile(QStringLiteral("NOTES.TXT"));
    writeFile(dir.filePath(QStringLiteral("NOTES.TXT")), "notes");
    about.FormActivate();
    EXPECT_EQ(about.fileLines->toPlainText(), QStringLiteral("notes"));

    // Installed, the files lie with the help pages (help/ of the data folder): found there first.
    about.setContentFile(QStringLiteral("help.readme"));
    QDir(dir.path()).mkpath(QStringLiteral("help"));
    // The earlier read-me still lies in the base folder, so this text can appear only if help/ is
    // searched first.
    writeFile(QDir(dir.path()).filePath(QStringLiteral("help/") + lang.translate(QStringLiteral("help.readme"))), "Installed read me");
    about.FormActivate();
    EXPECT_EQ(about.fileLines->toPlainText(), QStringLiteral("Installed read me"));
    // and the program as it is built finds the read-me it carries.
    THelpAbout built;
    // No base folder is set here, so the files have to be found from the dialog's own default
    // place.
    built.language = &lang;
    built.setContentFile(QStringLiteral("help.readme"));
    built.setEulaText(QStringLiteral("help.eula"));
    built.FormActivate();
    EXPECT_EQ(built.PageControlVersionInfo->count(), 3);
    EXPECT_FALSE(built.fileLines->toPlainText().isEmpty());

    // The program's own values.
    const auto own = programVersionResource();
    EXPECT_EQ(own.value(QStringLiteral("ProductName")), QStringLiteral("Quorvane"));
    EXPECT_TRUE(own.value(QStringLiteral("ProductVersion")).startsWith(QStringLiteral("1.")));
}

TEST_F(DialogsTest, DoubleClickOnTheVersionLineShowsTheChangeLog)
{
    QTemporaryDir dir;
    THelpAbout about;
    about.setBaseDir(dir.path());
    about.show();
    // A text edit receives its mouse events through the viewport, so the click is sent there and
    // not to Memo1 itself.
    QTest::mouseDClick(about.Memo1->viewport(), Qt::LeftButton);
    EXPECT_TRUE(shown.isEmpty()); // no change log: nothing

    writeFile(dir.filePath(QStringLiteral("lastCommits.ini")), "2026-12-01 abc first\n2026-12-02 def second\n");
    QTest::mouseDClick(about.Memo1->viewport(), Qt::LeftButton);
    ASSERT_EQ(shown.size(), 1);
    // Each line of the log is followed by "\n\r \n\r", which leaves a blank line between the
    // entries; the order of the file is kept.
    EXPECT_EQ(shown[0], QStringLiteral("Change log: 2026-12-01 abc first\n\r \n\r2026-12-02 def second\n\r \n\r"));
}

// --- Progress -----------------------------------------------------------------------------------

TEST_F(DialogsTest, ProgressWindowFollowsTheTransferMessages)
{
    TProgress p;
    p.language = &lang;

    // One negative coordinate discards the pair: y = 555 is not used either, and the window goes
    // to (100, 100).
    p.xpos = -1;
    p.ypos = 555;
    p.doPositioning();
    EXPECT_EQ(p.pos(), QPoint(100, 100));
    p.xpos = 300;
    p.ypos = 200;
    p.doPositioning();
    EXPECT_EQ(p.pos(), QPoint(300, 200));

    const TProgressTexts tps{QStringLiteral("Transferring block"), 40, {}};
    // With START the second argument is the number of steps and becomes the bar's maximum; the
    // third selects the set of texts, TPS or LPC.
    EXPECT_TRUE(p.applyMessage(WM_PROGRESS_START, 40, progressTps));
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.windowTitle(), lang.translate(QStringLiteral("tps.caption.update")));
    EXPECT_EQ(p.lAction->text(), lang.translate(QStringLiteral("tps.download.initialize")));
    EXPECT_EQ(p.ProgressBar1->maximum(), 40);
    EXPECT_EQ(p.ProgressBar1->value(), 0);

    p.applyMessage(WM_PROGRESS_STEP, 0, progressTps, tps);
    p.applyMessage(WM_PROGRESS_STEP, 0, progressTps, tps);
    // Each accepted STEP moves the bar on by one, so two messages give "2 of 40".
    EXPECT_EQ(p.ProgressBar1->value(), 2);
    EXPECT_EQ(p.lAction->text(), QStringLiteral("Transferring block 2 of 40"));
    // A TPS step with another wParam changes nothing.
    p.applyMessage(WM_PROGRESS_STEP, 3, progressTps, {QStringLiteral("other"), 1, {}});
    EXPECT_EQ(p.ProgressBar1->value(), 2);
    EXPECT_EQ(p.lAction->text(), QStringLiteral("Transferring block 2 of 40"));

    p.applyMessage(WM_PROGRESS_COMPLETE, 0, 0);
    // COMPLETE fills the bar whatever was counted before, here from 2 to 40. The window stays
    // until END hides it.
    EXPECT_EQ(p.ProgressBar1->value(), 40);
    p.applyMessage(WM_PROGRESS_END, 0, 0);
    EXPECT_FALSE(p.isVisible());

    p.applyMessage(WM_PROGRESS_START, 10, progressLpc);
    EXPECT_EQ(p.windowTitle(), lang.translate(QStringLiteral("lpc.caption.update")));
    p.applyMessage(WM_PROGRESS_MARQUEE, 0, 0);
    EXPECT_TRUE(p.isMarquee());
    // A new START must also end the marquee, or the next transfer would show no countable
    // progress.
    p.applyMessage(WM_PROGRESS_START, 10, progressLpc);
    EXPECT_FALSE(p.isMarquee());
    // For LPC a wParam other than 0 is accepted and still counts as one step, not five. The
    // message brings a total of 0, so the "of 10" comes from START.
    p.applyMessage(WM_PROGRESS_STEP, 5, progressLpc, {{}, 0, QStringLiteral("Transferring data ...")});
    EXPECT_EQ(p.ProgressBar1->value(), 1);
    EXPECT_EQ(p.lAction->text(), QStringLiteral("Transferring data ... 1 of 10"));
    // False tells the caller that the message is not one of the progress messages.
    EXPECT_FALSE(p.applyMessage(WM_USER + 1, 0, 0));
    // Cancel asks whoever runs the transfer to stop it.
    int cancels = 0;
    QObject::connect(&p, &TProgress::cancelRequested, [&] { ++cancels; });
    // The click is announced through cancelRequested, and whoever runs the transfer has to connect
    // to it.
    p.ButtonCancel->click();
    EXPECT_EQ(cancels, 1);
}

// --- FTP settings ---------------------------------------------------------------------------------

TEST_F(DialogsTest, FtpSettingsOkWritesBothValues)
{
    TFTP_Set dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("FTP-Settings"));
    EXPECT_EQ(dlg.Edit1->text(), QStringLiteral("FtpSettings"));
    dlg.show();
    dlg.Edit1->setText(QStringLiteral("192.168.0.44"));
    dlg.CheckBox1->setChecked(true);
    // The one click has to store both values and close the window.
    dlg.Button1->click();
    EXPECT_FALSE(dlg.isVisible());
    RegistryStore& reg = RegistryStore::shared();
    EXPECT_EQ(reg.readString(TFTP_Set::sectionKey(), QStringLiteral("IP")), QStringLiteral("192.168.0.44"));
    const auto v = reg.value(TFTP_Set::sectionKey(), QStringLiteral("Defaultip"));
    // Stops the test here if the value is missing, since the next line dereferences the optional.
    ASSERT_TRUE(v.has_value());
    // The check box is stored as the integer 1, not as text, so reading it back as a string would
    // not test the type.
    EXPECT_TRUE(*v == RegValue::ofInteger(1));
}

} // namespace
