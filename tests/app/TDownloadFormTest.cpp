/*
 * Runs the program's main window together with its port manager, settings, wizard and log against
 * pseudo-terminals and temporary files, and checks what the user sees and what the registry holds
 * afterwards. The fixture clears the program's registry key and turns message boxes and exits into
 * lists that a test can compare. start() then builds the whole program and waits for the first
 * activation, so stored values have to be written before it and command lines set through its
 * beforeShow argument. Tests of a restart close the window and build a new program, with the
 * registry as the link between the two. The last test runs a separate process, because there the
 * exit is a real one.
 */
#include "app/ProgramExit.h"
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "package/TransferMethod.h"
#include "app/THelpViewer.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "core/WindowPlacement.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/TFWDownloadOptions.h"
#include "dialogs/THelpAbout.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/ethernet/TNimbo_download.h"
#include "platform/InstanceBus.h"
#include "platform/RegistryStore.h"
#include "serial/SerialMessages.h"
#include "serial/TCOM.h"
#include "serial/TCOMSheets.h"

#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "support/RefusedPort.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kKey = QString::fromLatin1(RegistryStore::kProgramKey);
// Builds the path of a subkey: sub("Files") is the program's key followed by "\Files".
QString sub(const char* name) { return kKey + QLatin1Char('\\') + QString::fromLatin1(name); }

// The controller side of a pseudo-terminal; the program opens the other side as its serial port.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        // O_NONBLOCK lets read() come back at once when the program has sent nothing.
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The other side can be opened only after grantpt and unlockpt have succeeded. If a step
        // fails the path stays empty, which the tests check before they go on. ptsname returns a
        // pointer to a static buffer, so its text is copied straight away.
        if (m_fd >= 0 && ::grantpt(m_fd) == 0 && ::unlockpt(m_fd) == 0)
            m_path = QString::fromLocal8Bit(::ptsname(m_fd));
    }
    ~Pty()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    const QString& path() const { return m_path; }
    // Drains what has arrived so far and returns an empty array when there is nothing. Bytes are
    // gone once read and may come in pieces, so a caller waiting for several has to add up the
    // results of repeated calls.
    QByteArray read()
    {
        QByteArray out;
        char buf[256];
        ssize_t n;
        // The loop ends on 0 as well as on -1, which is what a non-blocking read gives when no
        // data is waiting.
        while ((n = ::read(m_fd, buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
    // A short write counts as a failure too. ASSERT_EQ leaves only this helper, so the calling
    // test continues after a failure and fails at its own later checks as well.
    void write(const QByteArray& b) { ASSERT_EQ(::write(m_fd, b.constData(), size_t(b.size())), b.size()); }

private:
    int m_fd = -1;
    QString m_path;
};

// Fixture that holds one running program and records its side effects. The recorders installed in
// SetUp are process-wide and capture this object, so TearDown has to remove them before the
// fixture goes away.
class TDownloadFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry store is shared by the tests of this process, so whatever an earlier test
        // stored is removed first.
        reg().deleteKey(kKey);
        // Closing the main window would end the process and the test run with it; here the exit
        // code is just noted.
        ProgramExit::setTerminator([this](int code) { exitCodes << code; });
        // No box is opened, so no test hangs waiting for a click. Caption and text are joined into
        // one string, such as "Quorvane: Port COM7 is in use by another application", and the
        // answer given back is NoButton.
        MessageBox::setHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            shown << caption + QStringLiteral(": ") + text;
            return QMessageBox::NoButton;
        });
        // Expected texts are looked up in the language files beside the test executable, so most
        // tests need not spell out each caption.
        lang.setBaseDir(QCoreApplication::applicationDirPath());
        lang.readDefaultLang();
    }
    void TearDown() override
    {
        // The program goes first, while the recorders are still installed, so an exit or a message
        // during its destruction is still caught. Members are destroyed in reverse order of
        // declaration; without this line the program would outlive the lists the recorders write
        // to.
        program.reset();
        MessageBox::setHook({});
        ProgramExit::setTerminator({});
    }

    static RegistryStore& reg() { return RegistryStore::shared(); }

    // Creates the program's windows as a start does and shows the main window until its first
    // activation has run.
    TDownloadForm* start(bool fullFace, const std::function<void(TDownloadForm*)>& beforeShow = {})
    {
        // The assignment builds the new program before it releases the old one. A test that needs
        // the old one gone first, for example to read back what it left behind, calls
        // program.reset() beforehand.
        program = std::make_unique<QvtProgram>();
        TDownloadForm* f = program->DownloadForm();
        // Face and command line are set between construction and show(), because the first
        // activation acts on them.
        f->KestrovaVersion = fullFace;
        if (beforeShow)
            beforeShow(f);
        f->show();
        // An EXPECT is used since this function returns a value, which ASSERT does not allow.
        // After five seconds without activation the failure is recorded and the caller still gets
        // the form.
        EXPECT_TRUE(pollUntil([f] { return !f->firstActivation; }, 5000));
        return f;
    }

    // The port manager set to `device`, as the settings window then shows it (it shows what is stored).
    TCOM* comOn(const Pty& device)
    {
        TCOM* com = program->COM();
        com->setPortName(device.path());
        program->Options()->Store();
        return com;
    }

    // The content does not matter to the callers, only that the file exists. The same name gives
    // the same path within one test, which the check for double entries relies on.
    QString makeFile(const QString& name)
    {
        const QString p = QDir(files.path()).filePath(name);
        writeFile(p, "firmware");
        return p;
    }

    // Writes the layout the program loads at start: for {a, b} and index 1 that is count=2, "0"=a,
    // "1"=b and ActiveIndex=1. It has to run before start(), and it passes empty entries on as
    // they are.
    void storeFileList(const QStringList& entries, int activeIndex)
    {
        reg().writeInteger(sub("Files"), QStringLiteral("count"), entries.size());
        for (int i = 0; i < entries.size(); ++i)
            reg().writeString(sub("Files"), QString::number(i), entries[i]);
        reg().writeInteger(sub("Files"), QStringLiteral("ActiveIndex"), activeIndex);
    }

    // Gives the visible rows, which carry file names only; the full paths are in iList, in the
    // same order.
    QStringList listTexts(TDownloadForm* f) const
    {
        QStringList out;
        for (int i = 0; i < f->ListBox1->count(); ++i)
            out << f->ListBox1->item(i)->text();
        return out;
    }

    std::unique_ptr<QvtProgram> program;
    // One entry for each exit the program asked for, in order.
    QList<int> exitCodes;
    QStringList shown;
    QTemporaryDir files;
    // Source of the expected texts, separate from the program's own language object.
    LanguageSelect lang{nullptr, QString()};
};

// Five entries are stored, two of them empty, and three are expected. The stored index 1 counts in
// the cleaned and sorted list {a, b, gone}, so it selects b, although position 1 of the stored
// list was an empty entry.
TEST_F(TDownloadFormTest, StoredFileListLoadsWithoutEmptyEntriesSortedWithNamesOnly)
{
    const QString b = makeFile(QStringLiteral("b.hex"));
    const QString a = makeFile(QStringLiteral("A.dfp"));
    const QString gone = QDir(files.path()).filePath(QStringLiteral("zz/c.abin"));
    storeFileList({b, QString(), gone, a, QString()}, 1);

    TDownloadForm* f = start(true);
    EXPECT_EQ(f->iList, (QStringList{a, b, gone}));
    EXPECT_EQ(listTexts(f), (QStringList{QStringLiteral("A.dfp"), QStringLiteral("b.hex"), QStringLiteral("c.abin")}));
    EXPECT_EQ(f->selectedIndex(), 1);
    EXPECT_EQ(f->Label2->text(), b);
    EXPECT_EQ(f->Label2->toolTip(), b);
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    EXPECT_TRUE(f->ResumeBtn->isEnabled());

    // A file that no longer exists can be selected; it cannot be downloaded.
    f->ListBox1->setCurrentRow(2);
    EXPECT_EQ(f->Label2->text(), gone);
    EXPECT_FALSE(f->DownloadBtn->isEnabled());
    EXPECT_FALSE(f->ResumeBtn->isEnabled());
    // The caption comes from the ".abin" suffix alone, so it changes even though the file is
    // missing and the button is disabled.
    EXPECT_EQ(f->ResumeBtn->text(), QStringLiteral("Bootmode download"));

    // Delete takes the entry out of the list.
    f->ListBox1->setFocus();
    QTest::keyClick(f->ListBox1, Qt::Key_Delete);
    // List box and iList have to lose the same entry, since a row number is used as an index into
    // iList.
    EXPECT_EQ(f->iList, (QStringList{a, b}));
    EXPECT_EQ(listTexts(f).size(), 2);
}

// Every caption that carries a language key shows that key's text in the face's language, and the
// German face shows no English where the German text differs.
void expectCaptionsIn(QObject* root, const LanguageSelect& language, const LanguageSelect& english, int* checked)
{
    // findChildren returns the descendants without the object itself, so the root is added by hand
    // to have its own key checked too.
    QList<QObject*> parts = root->findChildren<QObject*>();
    parts.prepend(root);
    for (QObject* o : parts) {
        const QString key = o->property("captionKey").toString();
        // An object without the property gives an empty string here and is passed over.
        if (key.isEmpty())
            continue;
        // The text is read through the getter of the object's class; an object with a key but of
        // another class is skipped and not counted. QPlainTextEdit gives back bare line feeds
        // while the language texts use "\r\n", so its text is converted before the comparison.
        QString shown;
        if (auto* a = qobject_cast<QAction*>(o))
            shown = a->text();
        else if (auto* m = qobject_cast<QMenu*>(o))
            shown = m->title();
        else if (auto* b = qobject_cast<QAbstractButton*>(o))
            shown = b->text();
        else if (auto* l = qobject_cast<QLabel*>(o))
            shown = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(o))
            shown = g->title();
        else if (auto* e = qobject_cast<QPlainTextEdit*>(o))
            shown = e->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        else
            continue;
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(shown, language.translate(key));
        // The second check makes sense only where the two languages differ, as with "Stopp" and
        // "Stop". In the English run both objects give the same texts, so it is skipped there; the
        // key named here is exempt in each language.
        if (&language != &english && key != QLatin1String("wizard.button.ok") && language.translate(key) != english.translate(key)) {
            EXPECT_NE(shown, english.translate(key));
        }
        // Counting lets the caller notice when no captions were found, which would otherwise pass
        // without a single comparison.
        ++*checked;
    }
}

TEST_F(TDownloadFormTest, BothFacesSpeakTheLanguageOfTheLocale)
{
    // Runs the whole check for one locale. The literal texts passed in pin a few captions down
    // independently of the language files; the rest are compared with what those files say.
    const auto face = [this](const char* locale, const char* menuFile, const char* stop, const char* finishLine, const char* title) {
        SCOPED_TRACE(locale);
        qputenv("LC_ALL", locale);
        // Has its own language object, read while LC_ALL names the locale under test.
        LanguageSelect language(nullptr, QString());
        language.setBaseDir(QCoreApplication::applicationDirPath());
        language.initLangs();
        language.readDefaultLang();
        LanguageSelect english(nullptr, QString());
        english.setBaseDir(QCoreApplication::applicationDirPath());
        english.initLangs();
        // The language is taken from the environment in readDefaultLang(), so LC_ALL is switched
        // to English just around that call and set back before the program starts.
        qputenv("LC_ALL", "en_GB.UTF-8");
        english.readDefaultLang();
        qputenv("LC_ALL", locale);

        TDownloadForm* f = start(true);
        TFirmwareDownload* w = program->FirmwareDownload();
        // Compared with a literal first: if the language file were not found, the program and the
        // expected side could agree on the same wrong text. The language and base directory are
        // printed to show which file was used.
        EXPECT_EQ(f->language->translate("menu.file"), QString::fromUtf8(menuFile)) << f->language->defaultLangStr.toStdString() << " "
                                                                                     << f->language->baseDir().toStdString();
        EXPECT_EQ(f->MenuFile->title(), QString::fromUtf8(menuFile));
        EXPECT_EQ(w->Button4->text(), QString::fromUtf8(stop));
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8(title));
        // One counter runs over both windows, and more than 40 captions have to be compared in
        // all.
        int checked = 0;
        expectCaptionsIn(f, language, english, &checked);
        expectCaptionsIn(w, language, english, &checked);
        EXPECT_GT(checked, 40);
        // The Finish page: title, button and text in one language.
        w->showFinishText(false);
        EXPECT_TRUE(w->MemoFinishSheet->toPlainText().startsWith(QString::fromUtf8(finishLine))) << w->MemoFinishSheet->toPlainText().toStdString();
        EXPECT_EQ(w->FinishBtn->text(), language.translate("wizard.button.finish"));
        // Help opens on the language's pages.
        f->Help1Click();
        THelpViewer* help = f->helpViewer();
        ASSERT_NE(help, nullptr);
        EXPECT_TRUE(help->browser()->source().toLocalFile().endsWith(language.translate("help.index"))) << help->browser()->source().toString().toStdString();
        EXPECT_EQ(help->windowTitle(), help->browser()->documentTitle());
        // The program is released before the locale changes, so nothing of this run sees the next
        // one. LC_ALL is left on English because other tests here expect English texts.
        program.reset();
        qputenv("LC_ALL", "en_GB.UTF-8");
    };
    // German goes first with texts that differ from the English ones; the English run then shows
    // that the same program follows the locale back.
    face("de_DE.UTF-8", "&Datei", "Stopp", "Der Download war bis hierhin erfolgreich.", "Firmware-Download");
    face("en_GB.UTF-8", "&File", "Stop", "So far the download was successful.", "Firmware Download");
}

// A file name on the Select File page that names nothing says so beside the greyed-out OK; a file
// that is there takes the word away again.
TEST_F(TDownloadFormTest, TheSelectFilePageSaysWhyOkIsGrey)
{
    start(true);
    TFirmwareDownload* w = program->FirmwareDownload();
    const QString there = makeFile(QStringLiteral("fw.hex"));
    // The order of the cases matters, since they run on one and the same page: the existing file
    // has to remove the word left by the missing one, and the empty name has to grey out OK again
    // after it was enabled. An empty name is no error, so it shows no word.
    const struct {
        QString name;
        bool ok;
        bool problemShown;
    } cases[] = {{QDir(files.path()).filePath(QStringLiteral("missing.hex")), false, true}, {there, true, false}, {QString(), false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        w->FileNameEdit->setText(c.name);
        EXPECT_EQ(w->SelectFileBtn->isEnabled(), c.ok);
        // The wizard itself is not shown here, so isVisible() would be false in each case;
        // isVisibleTo() asks whether the label would be seen if its page were.
        EXPECT_EQ(w->FileProblemLabel->isVisibleTo(w->SelectFileSheet), c.problemShown);
    }
    // The last case hides the label but leaves its text in place, so the wording can still be read
    // here.
    EXPECT_EQ(w->FileProblemLabel->text(), QStringLiteral("File not found"));
}

// "File does not exist" is said for a file that is gone and goes when an existing file is chosen.
TEST_F(TDownloadFormTest, TheMissingFileWordGoesWithTheMissingFile)
{
    const QString there = makeFile(QStringLiteral("a.hex"));
    const QString gone = QDir(files.path()).filePath(QStringLiteral("b.hex"));
    // Both paths lie in one directory, so the sorted list has a.hex in row 0 and the missing b.hex
    // in row 1.
    storeFileList({there, gone}, 0);
    TDownloadForm* f = start(true);
    f->ListBox1->setCurrentRow(1);
    EXPECT_EQ(f->StatusText(), QStringLiteral("File does not exist"));
    f->ListBox1->setCurrentRow(0);
    // Just the disappearance of the old word is checked; what the status line says instead is left
    // open.
    EXPECT_NE(f->StatusText(), QStringLiteral("File does not exist"));
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
}

// Covers which suffixes allow a resume and which caption the button gets. "fw.ZIP" and "fw.AHEX"
// show that upper case makes no difference. A ".bin" depends on its content as well: the one in
// the table has no marker and can be resumed.
TEST_F(TDownloadFormTest, TheResumeButtonFollowsTheFileKind)
{
    TDownloadForm* f = start(true);
    const struct {
        const char* name;
        bool resumeEnabled;
        const char* caption;
    } cases[] = {
        {"fw.dfp", false, "Resume download"},    {"fw.ZIP", false, "Resume download"},  {"fw.ldz", false, "Resume download"},
        {"fw.dfu", false, "Resume download"},    {"fw.abin", true, "Bootmode download"}, {"fw.AHEX", true, "Bootmode download"},
        {"fw.hex", true, "Resume download"},     {"fw.bin", true, "Resume download"},
    };
    for (const auto& c : cases) {
        const QString p = makeFile(QString::fromLatin1(c.name));
        // Loading a file both lists and selects it. Sorting may put it anywhere in the list, so
        // the entry is looked up through the selected index and not expected at the end.
        f->loadFiles({p});
        EXPECT_EQ(f->Label2->text(), p) << c.name;
        EXPECT_EQ(f->iList.at(f->selectedIndex()), p) << c.name;
        EXPECT_TRUE(f->DownloadBtn->isEnabled()) << c.name;
        EXPECT_EQ(f->ResumeBtn->isEnabled(), c.resumeEnabled) << c.name;
        EXPECT_EQ(f->ResumeBtn->text(), QString::fromLatin1(c.caption)) << c.name;
    }
    // A ".bin" with the Ethernet image marker goes to the UDP download, which cannot resume.
    const QString udp = QDir(files.path()).filePath(QStringLiteral("udp.bin"));
    // Same suffix as fw.bin above, which could be resumed; the marker at the start of the content
    // is the only thing that makes the difference.
    writeFile(udp, kLegacyEthernetImageMarker + QByteArray("image"));
    f->loadFiles({udp});
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    EXPECT_FALSE(f->ResumeBtn->isEnabled());
    // The same file again is not listed twice.
    const int n = f->iList.size();
    // Eight names from the table and udp.bin make nine entries. makeFile gives the path of the
    // fw.hex listed before, so the number stays at nine.
    f->loadFiles({makeFile(QStringLiteral("fw.hex"))});
    EXPECT_EQ(f->iList.size(), n);
}

TEST_F(TDownloadFormTest, LoadFileInTheSimpleFaceOnlyEnablesTheButtons)
{
    TDownloadForm* f = start(false);
    // Stands in for the file dialog, which would wait for a user. It hands back two files to show
    // that the simple face lists none of them.
    f->chooseFiles = [this] { return QStringList{makeFile(QStringLiteral("x.hex")), makeFile(QStringLiteral("y.hex"))}; };
    f->BitBtn1Click();
    EXPECT_TRUE(f->iList.isEmpty());
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    EXPECT_TRUE(f->ResumeBtn->isEnabled());
}

// Each case is a complete start and exit. The expected index depends on the selection at exit and
// on whether the list is empty, and the stored entries have to come back unchanged and in order.
TEST_F(TDownloadFormTest, ExitStoresTheListAndTheActiveIndex)
{
    const QString a = makeFile(QStringLiteral("a.hex")), b = makeFile(QStringLiteral("b.hex")), c = makeFile(QStringLiteral("c.hex"));
    const struct {
        QStringList stored;
        int storedActive;
        int select;  // −1: nothing selected at exit
        int expectedActive;
    } cases[] = {
        {{a, b, c}, 1, -1, 0}, // nothing selected: 0
        {{a, b, c}, 0, 2, 2},
        {{}, 5, -1, 5},        // empty list and nothing selected: left as it was
    };
    for (const auto& t : cases) {
        // Removes what the exit of the previous case has written, so each case sees only its own
        // stored list.
        reg().deleteKey(kKey);
        storeFileList(t.stored, t.storedActive);
        TDownloadForm* f = start(true);
        // -1 takes the selection away. In the first case this undoes the stored index 1, and the
        // exit then writes 0.
        f->selectIndex(t.select);
        f->close();
        // The default of -7 is no possible index, so a missing value cannot be mistaken for a
        // stored one. In the third case the 5 stays because the exit does not touch it.
        EXPECT_EQ(reg().readInteger(sub("Files"), QStringLiteral("ActiveIndex"), -7), t.expectedActive);
        EXPECT_EQ(reg().readInteger(sub("Files"), QStringLiteral("count"), -1), t.stored.size());
        for (int i = 0; i < t.stored.size(); ++i)
            EXPECT_EQ(reg().readString(sub("Files"), QString::number(i)), t.stored[i]);
    }
    // Three closings, each with one exit request and code 0; a second request from any of them
    // would show up here.
    EXPECT_EQ(exitCodes, (QList<int>{0, 0, 0}));
}

// Compares the two faces by what they show and by the settings sheets they register: the simple
// one has the serial sheet alone, the full one a second sheet named "Settings".
TEST_F(TDownloadFormTest, BothFacesAndTheirSettingsSheets)
{
    {
        TDownloadForm* f = start(false);
        EXPECT_FALSE(f->pControl->isVisible());
        EXPECT_FALSE(f->Panel1->isVisible());
        EXPECT_TRUE(f->Panel2->isVisible());
        // 84 is the height of the monitor in the full face, checked further down; here it takes
        // the room the file list leaves free.
        EXPECT_GT(f->mMonitor->height(), 84); // fills the window
        EXPECT_EQ(f->Button1->text(), QStringLiteral("Firmware Download"));
        ASSERT_EQ(program->Options()->sheets().size(), 1);
        EXPECT_EQ(program->Options()->sheets()[0], program->COMSheets()->serialSheet());
        EXPECT_EQ(f->StatusText(), QStringLiteral("ready"));
        EXPECT_EQ(f->portPanelText(), QStringLiteral("offline")); // no port chosen yet
        EXPECT_TRUE(f->StatusPanel1->text().startsWith(QStringLiteral("V 1.")));
        // The simple face's start shows the wizard on its file page; cancelling it ends the start
        // with the button usable again.
        TFirmwareDownload* wizard = program->FirmwareDownload();
        // The click below does not return until the wizard is finished, so the checks and the
        // cancel are queued beforehand and run inside the wizard's event loop. Without the cancel
        // the test would hang in the click.
        QTimer::singleShot(100, wizard, [wizard] {
            EXPECT_TRUE(wizard->isVisible());
            EXPECT_EQ(wizard->currentPage(), wizard->SelectFileSheet);
            wizard->setModalResult(TFirmwareDownload::mrCancel);
        });
        f->Button1->click();
        EXPECT_FALSE(wizard->isVisible());
        EXPECT_TRUE(f->Button1->isEnabled());
    }
    {
        TDownloadForm* f = start(true);
        EXPECT_TRUE(f->pControl->isVisible());
        EXPECT_TRUE(f->Panel1->isVisible());
        EXPECT_FALSE(f->Panel2->isVisible());
        EXPECT_EQ(f->mMonitor->height(), 84);
        EXPECT_EQ(f->ListBox1->height(), f->Panel1->height() - 25);
        EXPECT_FALSE(f->DownloadBtn->isEnabled());
        EXPECT_FALSE(f->ResumeBtn->isEnabled());
        TOptions* o = program->Options();
        ASSERT_EQ(o->sheets().size(), 2);
        EXPECT_EQ(o->sheets()[1]->objectName(), QStringLiteral("Settings"));
        // Texts from the language file.
        EXPECT_EQ(o->OptionPages->tabText(0), lang.translate(QStringLiteral("zvSerialOptionCaption")));
        // The choices come from the language file, so their number has to match the entries under
        // that key.
        EXPECT_EQ(program->FWDownloadOptions()->DownloadBaudrate->count(), lang.translateToList(QStringLiteral("baudrate8081")).size());
        EXPECT_EQ(program->FWDownloadOptions()->DownloadBaudrateLPC->itemText(0), lang.translate(QStringLiteral("baudrateLPC_1")));
        EXPECT_TRUE(program->FWDownloadOptions()->DefaultBaud->isChecked());
        // Nothing stored yet: the lists show no choice, and a number cannot be read from them.
        EXPECT_TRUE(o->GetProp(QStringLiteral("DownloadBaudrateTPS")).isEmpty());
        // An empty choice must not pass silently as the number 0; asking for it as an integer
        // throws.
        EXPECT_THROW(o->GetIntProp(QStringLiteral("DownloadBaudrateTPS")), EQvtError);
    }
    // Driven by a test program, the download options exist in the simple face too.
    start(false, [](TDownloadForm* f) { f->usedForTest = true; });
    EXPECT_EQ(program->Options()->sheets().size(), 2);
}

TEST_F(TDownloadFormTest, WindowsGetTheirTextsFromTheLanguageFile)
{
    start(true);
    TOptions* o = program->Options();
    // ShowModal() blocks until the window is closed, so the reject is queued first and runs as
    // soon as the modal loop does.
    QTimer::singleShot(0, o, [o] { o->reject(); });
    o->ShowModal();
    EXPECT_EQ(o->windowTitle(), lang.translate(QStringLiteral("optionsCaption")));

    THelpAbout* about = program->HelpAbout();
    about->show();
    EXPECT_EQ(about->windowTitle(), lang.translate(QStringLiteral("captionHelpAbout")));
    EXPECT_EQ(about->PageControlVersionInfo->tabText(0), lang.translate(QStringLiteral("captionVersionInfo")));
    // Only the part before the first '\r' is looked for: the memo gives its text with bare line
    // feeds, so a block of several lines would not be found as a whole.
    EXPECT_TRUE(about->Memo2->toPlainText().contains(lang.translateBlock(QStringLiteral("helpAbout")).section(QLatin1Char('\r'), 0, 0)));
    about->hide();
}

TEST_F(TDownloadFormTest, SettingsFromTheMenuCloseWithEscapeWithoutStoring)
{
    TDownloadForm* f = start(true);
    TOptions* o = program->Options();
    const QString key = QStringLiteral("\\SOFTWARE\\Kestrova\\Quorvane\\Settings");
    const QString before = reg().readString(key, QStringLiteral("DefaultMacId"), QStringLiteral("<none>"));
    // Queued because Settings1Click() blocks while the window is open. Capturing by reference is
    // fine, since the test is still inside that call when this runs.
    QTimer::singleShot(0, o, [&] {
        EXPECT_EQ(o->activeSheet(), program->COMSheets()->serialSheet());
        // A changed field is needed here; without one, Escape and OK would leave the same registry
        // behind.
        program->FWDownloadOptions()->DefaultMacId->setText(QStringLiteral("00:11:22:33:44:55"));
        QTest::keyClick(o, Qt::Key_Escape);
    });
    f->Settings1Click();
    EXPECT_EQ(reg().readString(key, QStringLiteral("DefaultMacId"), QStringLiteral("<none>")), before);
    EXPECT_EQ(f->portPanelText(), program->COM()->portName());
}

// Starts with an open port and confirms a baud rate that is not a number. The outcome is a closed
// port and exactly one message, not a port that goes on with its old settings.
TEST_F(TDownloadFormTest, PortSettingsThatCannotBeAppliedAreSaid)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    TDownloadForm* f = start(true);
    TCOM* com = comOn(device);
    TOptions* o = program->Options();
    // Opened beforehand, so the closed port at the end is the result of the failed change and not
    // the starting state.
    com->ApplySettings();
    ASSERT_TRUE(com->isOpen());
    QTimer::singleShot(0, o, [&] {
        EXPECT_EQ(com->portName(), device.path());
        program->COMSheets()->Baudrate->setCurrentText(QStringLiteral("fast"));
        o->OKBtn->click();
    });
    // Drops whatever the start and the opening have reported, because the comparison below is with
    // the complete list.
    shown.clear();
    f->Settings1Click();
    EXPECT_FALSE(com->isOpen());
    EXPECT_EQ(shown, QStringList{QStringLiteral("Apply port settings: Error setting port options")});
}

// A port that does not exist is said in plain words where the user asked for it, "Connected" is
// not ticked, and choosing an existing port connects.
TEST_F(TDownloadFormTest, AMissingPortIsSaidAndNotConnected)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    TDownloadForm* f = start(true);
    TCOM* com = program->COM();
    com->setPortName(QStringLiteral("/dev/ttyQVT-no-such-port"));
    shown.clear();
    // setChecked() does not emit clicked(), so the handler is called by hand after the box is set,
    // just as a real click would leave it. The other tests here connect and disconnect in the same
    // way.
    f->Connected->setChecked(true);
    f->ConnectedClick();
    // The failed attempt has to take back the tick set two lines above.
    EXPECT_FALSE(f->Connected->isChecked());
    EXPECT_FALSE(com->isOpen());
    EXPECT_EQ(shown, QStringList{QStringLiteral("Quorvane: Port /dev/ttyQVT-no-such-port not found")});
    EXPECT_EQ(f->StatusText(), QStringLiteral("Port /dev/ttyQVT-no-such-port not found"));
    EXPECT_EQ(f->portPanelText(), QStringLiteral("offline"));

    // The same window is used again without a restart, so the failure must not leave anything
    // behind that stops a later attempt.
    com->setPortName(device.path());
    shown.clear();
    f->Connected->setChecked(true);
    f->ConnectedClick();
    EXPECT_TRUE(f->Connected->isChecked());
    EXPECT_TRUE(com->isOpen());
    EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('\n')).toStdString();
}

// A window waiting for its port (not open, so not "Connected") still wants it: confirming the
// settings with a port that is there connects.
TEST_F(TDownloadFormTest, AWindowWaitingForItsPortConnectsWhenSettingsNameOneThatIsThere)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    TDownloadForm* f = start(true);
    TCOM* com = comOn(device);
    TOptions* o = program->Options();
    // Puts the window into the waiting state by message alone: 3 becomes its waiting count while
    // the port itself stays closed, as the next two lines make sure.
    sendWinMessage(f, WM_COM_STATE, 3, comStateConnected);
    ASSERT_FALSE(com->isOpen());
    ASSERT_FALSE(f->Connected->isChecked());
    // OK is clicked inside the modal settings window. Nothing is changed there; comOn() has stored
    // the device, so the window names a port that exists.
    QTimer::singleShot(0, o, [o] { o->OKBtn->click(); });
    f->Settings1Click();
    EXPECT_TRUE(com->isOpen());
    EXPECT_TRUE(f->Connected->isChecked());
}

// The log window of /L5 and the help window open wholly on the screen; the log window is not
// placed over the main window when there is room beside it.
TEST_F(TDownloadFormTest, LogAndHelpWindowsOpenOnTheScreen)
{
    // The option has to be given before show(), because the log window is expected to be open once
    // the first activation has run.
    TDownloadForm* f = start(true, [](TDownloadForm* f) { f->setCommandLine({QStringLiteral("/L5")}); });
    const QRect screen = f->screen()->availableGeometry();
    TStatusFenster* log = program->StatusFenster();
    ASSERT_TRUE(log->isVisible());
    EXPECT_TRUE(screen.contains(log->geometry())) << log->geometry().height() << " / " << screen.height();
    // Overlap is accepted when the space to the right is too small. With a log 600 wide, a main
    // window ending at 500 on a screen ending at 1279 leaves 779, more than 640, so the check
    // applies; ending at 700 it leaves 579 and the check is skipped.
    if (screen.right() - f->frameGeometry().right() > log->width() + 40) {
        EXPECT_FALSE(log->geometry().intersects(f->geometry()));
    }
    f->Help1Click();
    ASSERT_NE(f->helpViewer(), nullptr);
    EXPECT_TRUE(screen.contains(f->helpViewer()->geometry()));
}

// "/F file" without "/A": the file is listed and chosen for the user to start; a file that is not
// there is said, not ignored.
TEST_F(TDownloadFormTest, AFileOnTheCommandLineWithoutAutomaticRun)
{
    const QString there = makeFile(QStringLiteral("given.hex"));
    // The full face (/D) lists it and chooses it ...
    TDownloadForm* f = start(true, [&](TDownloadForm* f) { f->setCommandLine({QStringLiteral("/D"), QStringLiteral("/F"), there}); });
    EXPECT_EQ(f->Label2->text(), there);
    EXPECT_TRUE(f->iList.contains(there));
    EXPECT_TRUE(f->DownloadBtn->isEnabled());
    // Without "/A" the file is merely prepared and no download may have begun.
    EXPECT_FALSE(f->runUnderWay());
    EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('\n')).toStdString();
    // The first program is closed and released before the simple face starts, so the two do not
    // exist side by side.
    f->close();
    program.reset();
    // ... the simple face offers it on the wizard's Select File page.
    f = start(false, [&](TDownloadForm* f) { f->setCommandLine({QStringLiteral("/F"), there}); });
    EXPECT_EQ(program->FirmwareDownload()->FileNameEdit->text(), there);
    EXPECT_FALSE(f->runUnderWay());
    EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('\n')).toStdString();
    f->close();
    program.reset();

    const QString missing = QDir(files.path()).filePath(QStringLiteral("missing.hex"));
    f = start(true, [&](TDownloadForm* f) { f->setCommandLine({QStringLiteral("/F"), missing}); });
    // The status line has to match exactly. The message box is searched for the same sentence and
    // for the option, so the user learns which argument was wrong.
    EXPECT_EQ(f->StatusText(), QStringLiteral("File not found: ") + missing);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("File not found: ") + missing)) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains(QLatin1String("/F")));
    EXPECT_FALSE(f->iList.contains(missing));
}

// The states are sent as messages and no port is opened, so the name COM7 need not exist on the
// machine.
TEST_F(TDownloadFormTest, PortStateMessagesDriveThePanelAndConnected)
{
    TDownloadForm* f = start(true);
    program->COM()->setPortName(QStringLiteral("COM7"));

    // Waiting for the port: the name blinks and says so; the port is not open, so not "Connected".
    sendWinMessage(f, WM_COM_STATE, 3, comStateConnected);
    // The first message parameter is taken over as the waiting count, and the colour follows it:
    // odd counts such as 3 are gray, even ones such as 4 and 0 black. That alternation is the
    // blinking.
    EXPECT_EQ(f->waitingForCom, 3);
    EXPECT_EQ(f->portPanelColour(), QColor(Qt::gray));
    EXPECT_FALSE(f->Connected->isChecked());
    EXPECT_EQ(f->portPanelText(), QStringLiteral("COM7"));
    EXPECT_EQ(f->StatusPanel2->toolTip(), QStringLiteral("Waiting for port COM7"));
    sendWinMessage(f, WM_COM_STATE, 4, comStateConnected);
    EXPECT_EQ(f->portPanelColour(), QColor(Qt::black));

    // Closing by the user ends the waiting without a message.
    sendWinMessage(f, WM_COM_STATE, 0, comStateClosedByUser);
    EXPECT_FALSE(f->Connected->isChecked());
    EXPECT_EQ(f->portPanelColour(), QColor(Qt::black));

    shown.clear();
    sendWinMessage(f, WM_COM_STATE, 2, comStateInUse);
    EXPECT_EQ(f->portPanelText(), QStringLiteral("offline"));
    EXPECT_EQ(shown, QStringList{QStringLiteral("Quorvane: Port COM7 is in use by another application")});
    sendWinMessage(f, WM_COM_STATE, 2, comStateOtherInstance);
    // The list is not cleared between the two messages, so a size of 1 means that a port held by
    // another instance of the program shows "offline" but opens no second box.
    EXPECT_EQ(f->portPanelText(), QStringLiteral("offline"));
    EXPECT_EQ(shown.size(), 1);
}

// A device path is shown by a name that identifies the port, whole, with the path as the tooltip;
// the panel still blinks while the program waits for the port.
TEST_F(TDownloadFormTest, PortPanelShowsShortNameAndFullPathAsTooltip)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttySIM")); // as the simulator links its port
    // The link gives the terminal a fixed, readable name; opening it leads to the same device.
    ASSERT_TRUE(QFile::link(device.path(), link));
    TDownloadForm* f = start(true);
    program->COM()->setPortName(link);
    f->Connected->setChecked(true);
    f->ConnectedClick();
    ASSERT_TRUE(program->COM()->isOpen());
    // Two texts are kept apart here: the full port setting, and the short form that is painted in
    // the panel.
    EXPECT_EQ(f->portPanelText(), link);
    EXPECT_EQ(f->portPanelShownText(), QStringLiteral("ttySIM"));
    EXPECT_EQ(f->StatusPanel2->toolTip(), link);
    EXPECT_GE(f->StatusPanel2->width(), 50);
    // The panel must be wider than the text, otherwise the name would be cut off.
    EXPECT_GT(f->StatusPanel2->width(), f->StatusPanel2->fontMetrics().horizontalAdvance(QStringLiteral("ttySIM")) + 2);

    // 5 is an odd count, so the name is gray; the 0 sent next ends the waiting and makes it black
    // again.
    sendWinMessage(f, WM_COM_STATE, 5, comStateConnected);
    EXPECT_EQ(f->portPanelShownText(), QStringLiteral("ttySIM"));
    EXPECT_EQ(f->portPanelColour(), QColor(Qt::gray));
    sendWinMessage(f, WM_COM_STATE, 0, comStateConnected);
    EXPECT_EQ(f->portPanelColour(), QColor(Qt::black));
    EXPECT_TRUE(f->Connected->isChecked());
    EXPECT_EQ(f->StatusPanel2->toolTip(), link);

    // "COMn" stays as it is, in the width the panel was made for.
    program->COM()->setPortName(QStringLiteral("COM3"));
    sendWinMessage(f, WM_COM_STATE, 0, comStateConnected);
    EXPECT_EQ(f->portPanelShownText(), QStringLiteral("COM3"));
    EXPECT_EQ(f->StatusPanel2->toolTip(), QStringLiteral("COM3"));
    // A short name gets the fixed width of 50 back, so the panel shrinks again after the longer
    // one.
    EXPECT_EQ(f->StatusPanel2->width(), 50);
}

TEST_F(TDownloadFormTest, MonitorTalksToTheDeviceThroughThePort)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    TDownloadForm* f = start(true);
    TCOM* com = program->COM();
    com->setPortName(device.path());
    // Opens the port through the same handler a click on the box would run.
    f->Connected->setChecked(true);
    f->ConnectedClick();
    ASSERT_TRUE(com->isOpen());
    EXPECT_TRUE(f->Connected->isChecked());
    EXPECT_EQ(f->portPanelText(), device.path());

    // Typed characters go to the device, not into the monitor.
    f->mMonitor->setFocus();
    QTest::keyClicks(f->mMonitor, QStringLiteral("AT"));
    QByteArray got;
    // Each read empties the terminal, so the pieces are added to got inside the condition; the two
    // characters may arrive in separate reads.
    EXPECT_TRUE(pollUntil([&] { return (got += device.read()).size() >= 2; }, 3000));
    EXPECT_EQ(got, QByteArray("AT"));

    // What the device sends shows in the monitor and is collected for the restart detection.
    device.write("OKOK\r\n");
    EXPECT_TRUE(pollUntil([&] { return f->charIn.contains(QStringLiteral("OKOK")); }, 3000));
    EXPECT_TRUE(f->mMonitor->toPlainText().contains(QStringLiteral("OKOK")));
    // The log window collects its lines although it is hidden.
    EXPECT_TRUE(program->StatusFenster()->lines().join(QLatin1Char('\n')).contains(QStringLiteral("serial receive: OKOK")));

    // While the program waits for the port, nothing is sent.
    f->waitingForCom = 2;
    QTest::keyClicks(f->mMonitor, QStringLiteral("x"));
    // That nothing arrives can be seen only after giving it time to arrive.
    waitMs(100);
    EXPECT_EQ(device.read(), QByteArray());
    // Reset so that the steps below are not held back by the waiting state.
    f->waitingForCom = 0;

    f->Connected->setChecked(false);
    f->ConnectedClick();
    EXPECT_FALSE(com->isOpen());
    EXPECT_FALSE(f->Connected->isChecked());
    EXPECT_EQ(f->portPanelText(), QStringLiteral("offline"));

    // "offline": the user is told, nothing is sent.
    com->setPortName(QStringLiteral("offline"));
    shown.clear();
    QTest::keyClicks(f->mMonitor, QStringLiteral("y"));
    // One key gives one message; a box for each layer that notices the missing port would be too
    // many.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Apply port settings: The serial port is set to \"offline\"")));
}

// A port the system refuses this user: the window says so, with the group and what to do, never
// "in use", and nothing waits for the port; a key typed meanwhile gets the same answer.
TEST_F(TDownloadFormTest, APortThisUserMayNotOpenIsSaidWithWhatToDo)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    RefusedPort refused(device.path());
    // A reason is given when the refusal cannot be set up on this machine; the test is then
    // skipped and not failed.
    if (!refused.whyNot().isEmpty())
        GTEST_SKIP() << refused.whyNot().toStdString();
    TDownloadForm* f = start(true);
    TCOM* com = program->COM();
    com->setPortName(device.path());
    shown.clear();
    {
        // Limited to this block, so only the attempt to open the port runs as the refused user and
        // the checks after it do not.
        RefusedPort::AsPortlessUser as(refused);
        ASSERT_TRUE(as.ok());
        f->Connected->setChecked(true);
        f->ConnectedClick();
    }
    ASSERT_FALSE(com->isOpen());
    ASSERT_EQ(shown.size(), 1) << shown.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Quorvane: Port ") + device.path() +
                                    QStringLiteral(" may not be opened: permission denied for this user.")))
        << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains(QStringLiteral("`sudo usermod -aG dialout $USER`, then log in again"))) << shown[0].toStdString();
    EXPECT_FALSE(shown[0].contains(QStringLiteral("in use"))) << shown[0].toStdString();
    EXPECT_FALSE(f->Connected->isChecked());
    EXPECT_EQ(f->portPanelText(), QStringLiteral("offline"));
    // Leaves time for a waiting timer to show itself. Afterwards the timer has to be inactive, the
    // count still 2, and the list without a second message.
    waitMs(1200);
    EXPECT_FALSE(com->TimerWaitingForCom->isActive());
    EXPECT_EQ(f->waitingForCom, 2); // the state message's wParam; no waiting tick followed
    EXPECT_EQ(shown.size(), 1);

    shown.clear();
    f->mMonitor->setFocus();
    QTest::keyClicks(f->mMonitor, QStringLiteral("z"));
    // The status line carries the short form while the box explains the reason, so both are
    // checked.
    EXPECT_EQ(f->StatusText(), QStringLiteral("Port ") + device.path() + QStringLiteral(" may not be opened"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("permission denied"))) << shown[0].toStdString();
    EXPECT_FALSE(shown[0].contains(QStringLiteral("in use"))) << shown[0].toStdString();
}

// Takes the port through three states, held by someone else, open, and closed by the user, and
// types one key in each. Only the held port brings up a message box for the key; a port the user
// closed is mentioned in the status line alone.
TEST_F(TDownloadFormTest, TypingWithoutTheOpenPortTellsWhy)
{
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    TDownloadForm* f = start(true);
    TCOM* com = program->COM();
    com->setPortName(device.path());
    // Messages name the port by this label, so the expected texts are built from it and not from
    // the device path.
    const QString label = f->portLabel();

    // Another application holds the port: "Connected" cannot open it.
    auto holder = std::make_unique<QSerialPort>(device.path());
    // QSerialPort opens a port for exclusive use, so this second object plays the part of another
    // application.
    ASSERT_TRUE(holder->open(QIODevice::ReadWrite));
    f->Connected->setChecked(true);
    f->ConnectedClick();
    ASSERT_FALSE(com->isOpen());
    ASSERT_EQ(shown, QStringList{QStringLiteral("Quorvane: Port ") + label + QStringLiteral(" is in use by another application")});

    shown.clear();
    f->mMonitor->setFocus();
    QTest::keyClicks(f->mMonitor, QStringLiteral("z"));
    // The wording differs from the click above on purpose of the check: the status line says
    // "already opened" and the box now says "still in use".
    EXPECT_EQ(f->StatusText(), QStringLiteral("Port ") + label + QStringLiteral(" already opened!"));
    EXPECT_EQ(shown, QStringList{QStringLiteral("Quorvane: Port ") + label + QStringLiteral(" is still in use by another application!")});

    // Free again and opened: the key reaches the device.
    holder.reset();
    f->Connected->setChecked(true);
    f->ConnectedClick();
    ASSERT_TRUE(com->isOpen());
    shown.clear();
    QTest::keyClicks(f->mMonitor, QStringLiteral("k"));
    QByteArray got;
    // Waits until anything has arrived; the comparison that follows then fails if more than the
    // one key was sent.
    EXPECT_TRUE(pollUntil([&] { return !(got += device.read()).isEmpty(); }, 3000));
    EXPECT_EQ(got, QByteArray("k"));
    EXPECT_TRUE(shown.isEmpty());

    // Closed by the user: the status panel says so and nothing is sent.
    f->Connected->setChecked(false);
    f->ConnectedClick();
    ASSERT_FALSE(com->isOpen());
    QTest::keyClicks(f->mMonitor, QStringLiteral("q"));
    EXPECT_EQ(f->StatusText(), QStringLiteral("Port ") + label + QStringLiteral(" is not open"));
    EXPECT_TRUE(shown.isEmpty());
    waitMs(100);
    EXPECT_EQ(device.read(), QByteArray());
}

// The log can be reached by a double click on the status bar or by a key. The double click works
// only from log level 5 on, while Ctrl+Q works at the level the program starts with.
TEST_F(TDownloadFormTest, CtrlQAndTheStatusBarShowTheLog)
{
    TDownloadForm* f = start(true);
    TStatusFenster* log = program->StatusFenster();
    ASSERT_FALSE(log->isVisible());
    QTest::mouseDClick(f->statusBar(), Qt::LeftButton);
    EXPECT_FALSE(log->isVisible()); // only from log level 5 on
    // The extra Shift has to make the key do nothing, so the exact modifiers count. The program
    // reacts to the release of the key, which is why keyRelease is sent.
    QTest::keyRelease(f->ListBox1, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(log->isVisible());
    QTest::keyRelease(f->ListBox1, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(log->isVisible());
    log->close(); // only hides it
    EXPECT_FALSE(log->isVisible());
    f->logLevel = 5;
    // The double click goes to a label inside the status bar this time, which has to work as well
    // as the bar itself.
    QTest::mouseDClick(f->StatusPanel0, Qt::LeftButton);
    EXPECT_TRUE(log->isVisible());
    // This line was written during the start, when the window was still hidden, so the log does
    // not depend on being shown.
    EXPECT_TRUE(log->lines().contains(QStringLiteral("--------- FORM SHOW")));
}

TEST_F(TDownloadFormTest, StoredWindowBoundsAreRestoredOnlyOnTheDesktop)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect inside(screen.left() + 30, screen.top() + 40, 420, 400);
    // Starts 5000 beyond the right and bottom edges, so no part of it lies on the primary screen.
    const QRect outside(screen.right() + 5000, screen.bottom() + 5000, 400, 300);
    const struct {
        QVariant stored; // QRect, or a QString (the older form)
        int state;
        int monitor;
        bool restored;
    } cases[] = {
        {inside, 0, 0, true},
        {outside, 0, 0, false},
        {QStringLiteral("10,10,300,300"), 0, 0, false},
        {inside, 2, 7, true}, // maximized on a monitor that is gone: the first one
    };
    for (const auto& c : cases) {
        reg().deleteKey(kKey);
        // A second, older place that differs from the stored bounds: (25, 35) against an offset of
        // (30, 40). The position therefore tells which of the two was used.
        reg().writeInteger(sub("Pos"), QStringLiteral("left"), 25);
        reg().writeInteger(sub("Pos"), QStringLiteral("top"), 35);
        // The type of the variant selects the registry form: a rectangle is written as binary, a
        // string as text. Text is not accepted as bounds, and the value has to be gone after the
        // start.
        if (c.stored.typeId() == QMetaType::QRect)
            reg().writeBinary(kKey, QStringLiteral("WindowPosSize"), WindowPlacement::rectToBinary(c.stored.toRect()));
        else
            reg().writeString(kKey, QStringLiteral("WindowPosSize"), c.stored.toString());
        // The state is stored as a single byte; 2 means maximized.
        reg().writeBinary(kKey, QStringLiteral("WindowState"), QByteArray(1, char(c.state)));
        reg().writeInteger(kKey, QStringLiteral("DefaultMonitor"), c.monitor);

        TDownloadForm* f = start(true);
        // A maximized window has the size the desktop gives it, so the stored rectangle cannot be
        // compared. It is enough that its centre lies on the primary screen, although monitor 7
        // was stored.
        if (c.state == 2) {
            EXPECT_TRUE(f->windowState() & Qt::WindowMaximized);
            EXPECT_TRUE(screen.contains(f->geometry().center()));
        } else if (c.restored) {
            EXPECT_EQ(f->geometry(), inside);
            // The wizard has no stored place: beside the main window.
            EXPECT_EQ(program->FirmwareDownload()->pos(), f->pos() + QPoint(40, 40));
        } else {
            EXPECT_EQ(f->pos(), QPoint(25, 35)) << c.stored.toString().toStdString(); // where "Pos" puts it
        }
        if (c.stored.typeId() == QMetaType::QString) {
            EXPECT_FALSE(reg().valueExists(kKey, QStringLiteral("WindowPosSize")));
        }
    }
}

// The UDP download window, like the load file window: without a stored place beside the main window
// (where the main window's own stored place put it), and where it was left when the program ends.
TEST_F(TDownloadFormTest, UdpWindowSitsBesideTheMainWindowAndKeepsItsPlaceAtExit)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect mainPlace(screen.left() + 30, screen.top() + 40, 420, 400);
    reg().writeBinary(kKey, QStringLiteral("WindowPosSize"), WindowPlacement::rectToBinary(mainPlace));
    TDownloadForm* f = start(true);
    // Checked first, because the places compared below are relative to where the main window
    // really ended up.
    ASSERT_EQ(f->geometry(), mainPlace);
    TNimbo_download* w = f->Nimbo_download;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry().top(), f->frameGeometry().top());
    EXPECT_EQ(w->geometry().height(), f->frameGeometry().height());
    // Either side of the main window is accepted. QRect::right() is left + width - 1, hence the +
    // 1: a frame from 30 with a width of 420 has right() 449, and its neighbour starts at 450.
    EXPECT_TRUE(w->geometry().left() == f->frameGeometry().right() + 1 || w->geometry().right() + 1 == f->frameGeometry().left())
        << w->geometry().left() << " beside " << f->frameGeometry().left() << ".." << f->frameGeometry().right();

    w->show();
    // Differs from the place at the start in position and size, so finding it again proves that it
    // was stored.
    const QRect moved(screen.left() + 200, screen.top() + 150, 380, 220);
    w->setGeometry(moved);
    f->close();
    program.reset();
    // Built directly on the registry without a main window, so its place can come from the stored
    // value only.
    TNimbo_download again(nullptr, &reg());
    EXPECT_EQ(again.geometry(), moved);
}

// /TITLE adds to both captions and says so in the log; /P places the main window and the wizard
// and keeps the stored places out, at start and at exit.
TEST_F(TDownloadFormTest, TitleAndPositionFromTheCommandLine)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect stored(screen.left() + 30, screen.top() + 40, 420, 400);
    reg().writeBinary(kKey, QStringLiteral("WindowPosSize"), WindowPlacement::rectToBinary(stored));
    const QPoint place(screen.left() + 100, screen.top() + 120);
    TDownloadForm* f = start(true, [&](TDownloadForm* form) {
        // The text follows "/TITLE" without a space, and the captions get it with one in front:
        // "/TITLE-Line3" adds " -Line3".
        form->setCommandLine({QStringLiteral("/TITLE-Line3"), QStringLiteral("/P"), QString::number(place.x()), QString::number(place.y())});
    });
    EXPECT_TRUE(f->windowTitle().endsWith(QLatin1String(" -Line3"))) << f->windowTitle().toStdString();
    EXPECT_TRUE(program->FirmwareDownload()->windowTitle().endsWith(QLatin1String(" -Line3")));
    // Uses the form's own log window if it has one and otherwise the global one.
    TStatusFenster* log = f->StatusFenster ? f->StatusFenster : statusLog();
    ASSERT_NE(log, nullptr);
    // Both captions are changed, but the log has to mention it exactly once.
    EXPECT_TRUE(log->lines().filter(QStringLiteral("Set senderCaption to -Line3")).size() == 1) << log->lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(f->pos(), place);
    // The wizard is not shown here, so the coordinates it has been given are checked instead of
    // its position.
    EXPECT_EQ(program->FirmwareDownload()->xpos, place.x());
    EXPECT_EQ(program->FirmwareDownload()->ypos, place.y());
    // Where /P put it is not stored: the next start finds the stored place.
    f->move(place + QPoint(5, 5));
    f->close();
    // The registry still holds the bytes written at the beginning, not (100, 120) and not the
    // place the window was moved to.
    EXPECT_EQ(reg().readBinary(kKey, QStringLiteral("WindowPosSize")), WindowPlacement::rectToBinary(stored));
}

// Changes something in each window that keeps settings, ends the program, and checks after a
// second start that all of it is back. The device stays open across both runs, so the stored port
// can be opened again.
TEST_F(TDownloadFormTest, StateSurvivesARestartThroughTheRegistryFile)
{
    const QString a = makeFile(QStringLiteral("a.hex")), b = makeFile(QStringLiteral("b.abin"));
    Pty device;
    ASSERT_FALSE(device.path().isEmpty());
    // Stored ahead of the first start: the wizard has to pick up the file name, and the other two
    // values have to survive a run that does not change them.
    reg().writeString(sub("File"), QStringLiteral("LastDownloadFile"), QStringLiteral("/srv/fw/last.hex"));
    reg().writeString(sub("NIMBO_CI_SET"), QStringLiteral("IP"), QStringLiteral("192.168.7.9"));
    reg().writeBool(sub("NIMBO_CI_SET"), QStringLiteral("Bootmode"), true);
    {
        TDownloadForm* f = start(true);
        // Loaded in the order b, a, but the list is sorted to {a, b}. Index 1 is therefore b, and
        // the second start has to agree with that.
        f->loadFiles({b});
        f->loadFiles({a});
        f->selectIndex(1);
        program->FTP_Set()->Edit1->setText(QStringLiteral("10.0.0.5"));
        program->FTP_Set()->CheckBox1->setChecked(true);
        TFWDownloadOptions* d = program->FWDownloadOptions();
        // The item index counts from 0 and the language keys from 1, so index 2 is read back below
        // as "baudrate8081_3".
        d->DownloadBaudrate->setCurrentIndex(2);
        d->DefaultBaud->setChecked(false);
        d->DefaultMacId->setText(QStringLiteral("00:0A:BB:01:02:03"));
        program->COM()->setPortName(device.path());
        program->Options()->Store(); // what OK in the settings window does
        f->setGeometry(60, 70, 500, 450);
        program->FirmwareDownload()->setGeometry(300, 200, 470, 284);
        EXPECT_EQ(program->FirmwareDownload()->FileNameEdit->text(), QStringLiteral("/srv/fw/last.hex"));
        // Replaces the name loaded at the start, so the second start can show which of the two was
        // kept.
        program->FirmwareDownload()->FileNameEdit->setText(QStringLiteral("/srv/fw/next.hex"));
        f->close();
        EXPECT_EQ(exitCodes, QList<int>{0});
    }
    // The registry store lives as long as the test process and could answer from memory. Releasing
    // the program and reloading makes the second start depend on what was really written to the
    // file.
    program.reset();
    reg().reload(); // a new start reads the file

    TDownloadForm* f = start(true);
    EXPECT_EQ(f->iList, (QStringList{a, b}));
    EXPECT_EQ(f->selectedIndex(), 1);
    EXPECT_EQ(f->Label2->text(), b);
    EXPECT_EQ(f->ResumeBtn->text(), QStringLiteral("Bootmode download"));
    EXPECT_EQ(program->FTP_Set()->Edit1->text(), QStringLiteral("10.0.0.5"));
    EXPECT_TRUE(program->FTP_Set()->CheckBox1->isChecked());
    TOptions* o = program->Options();
    EXPECT_EQ(o->GetProp(QStringLiteral("DownloadBaudrate")), lang.translate(QStringLiteral("baudrate8081_3")));
    EXPECT_FALSE(o->GetBoolProp(QStringLiteral("DefaultBaud")));
    EXPECT_EQ(o->GetProp(QStringLiteral("DefaultMacId")), QStringLiteral("00:0A:BB:01:02:03"));
    // The stored port is opened again.
    EXPECT_EQ(program->COM()->portName(), device.path());
    EXPECT_TRUE(program->COM()->isOpen());
    // The box follows the open port a little later, so it is polled and not read at once.
    EXPECT_TRUE(pollUntil([f] { return f->Connected->isChecked(); }, 3000));
    EXPECT_EQ(f->portPanelText(), device.path());
    EXPECT_EQ(f->geometry(), QRect(60, 70, 500, 450));
    EXPECT_EQ(program->FirmwareDownload()->geometry(), QRect(300, 200, 470, 284));
    EXPECT_EQ(program->FirmwareDownload()->FileNameEdit->text(), QStringLiteral("/srv/fw/next.hex"));
    EXPECT_EQ(program->FirmwareDownload()->FileNameEdit->toolTip(), QStringLiteral("/srv/fw/next.hex"));
    // Values of windows that are not there yet are kept as they were.
    EXPECT_EQ(f->nimboCiIp, QStringLiteral("192.168.7.9"));
    EXPECT_TRUE(f->nimboCiBootmode);
    // No value was stored for this one, so it has the default address.
    EXPECT_EQ(f->nimboIp, QStringLiteral("127.0.0.1"));
}

// An address given with "/I" replaces three addresses of the run, but the exit must not write it
// back. The second case has nothing stored and also expects nothing afterwards, so even a default
// written at exit would be found.
TEST_F(TDownloadFormTest, AnAddressFromTheCommandLineIsForThisRunOnly)
{
    const struct {
        const char* storedIp;    // nullptr: nothing stored
        const char* storedCiIp;
    } cases[] = {
        {"192.168.1.50", "192.168.1.51"},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedIp ? c.storedIp : "nothing stored");
        // Clears what the exit of the case before has stored, otherwise "nothing stored" would not
        // be true.
        reg().deleteKey(kKey);
        if (c.storedIp)
            reg().writeString(sub("NIMBOSET"), QStringLiteral("IP"), QString::fromLatin1(c.storedIp));
        if (c.storedCiIp)
            reg().writeString(sub("NIMBO_CI_SET"), QStringLiteral("IP"), QString::fromLatin1(c.storedCiIp));
        TDownloadForm* f = start(true, [](TDownloadForm* f) { f->setCommandLine({QStringLiteral("/I"), QStringLiteral("10.1.2.3")}); });
        // The run uses the address given ...
        EXPECT_EQ(f->nimboIp, QStringLiteral("10.1.2.3"));
        EXPECT_EQ(f->nimboCiIp, QStringLiteral("10.1.2.3"));
        EXPECT_EQ(program->FirmwareDownload()->IP_Adress, QStringLiteral("10.1.2.3"));
        f->close();
        // ... and the stored defaults stay what they were.
        EXPECT_EQ(reg().readString(sub("NIMBOSET"), QStringLiteral("IP"), QStringLiteral("<none>")),
                  QString::fromLatin1(c.storedIp ? c.storedIp : "<none>"));
        EXPECT_EQ(reg().readString(sub("NIMBO_CI_SET"), QStringLiteral("IP"), QStringLiteral("<none>")),
                  QString::fromLatin1(c.storedCiIp ? c.storedCiIp : "<none>"));
    }
    // Both runs have to end normally, one exit request each.
    EXPECT_EQ(exitCodes, (QList<int>{0, 0}));
}

TEST_F(TDownloadFormTest, LevelNinetyNineOffersTheLogUnderTheTimeOfDay)
{
    QTemporaryDir cwd;
    const QString previous = QDir::currentPath();
    // The preset name of the log carries no directory here, so the file lands in the current one;
    // a temporary directory keeps it apart and makes it easy to find.
    QDir::setCurrent(cwd.path());
    MessageBox::setNonInteractive(true); // the save dialog takes its preset name
    TDownloadForm* f = start(true);
    f->logLevel = 99;
    // Makes the exit remind the user of the jumper, which is checked as the last message.
    f->usedForTestBootJumperSet = true;
    f->close();
    // Both settings hold for the whole process, so they are put back before the first ASSERT,
    // which could leave the test early.
    MessageBox::setNonInteractive(false);
    QDir::setCurrent(previous);

    const QStringList logs = QDir(cwd.path()).entryList({QStringLiteral("*VKD.log")}, QDir::Files);
    // The name starts with the time and is not known beforehand, so the file is found by its
    // ending; there must be exactly one.
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs[0].at(0).isDigit()) << logs[0].toStdString();
    EXPECT_TRUE(readAll(QDir(cwd.path()).filePath(logs[0])).contains("Close COM"));
    EXPECT_EQ(shown.last(), QStringLiteral("Quorvane: Please remove the jumper again"));
    EXPECT_EQ(exitCodes, QList<int>{0});
}

TEST_F(TDownloadFormTest, HelpOpensTheContents)
{
    TDownloadForm* f = start(true);
    f->Help1Click();
    ASSERT_NE(f->helpViewer(), nullptr);
    EXPECT_TRUE(f->helpViewer()->isVisible());
    EXPECT_TRUE(f->helpViewer()->browser()->source().toLocalFile().endsWith(QStringLiteral("help/index.html")));
    // Looks at the text as well as the address, since the address could be set without the page
    // having loaded.
    EXPECT_TRUE(f->helpViewer()->browser()->toPlainText().contains(QStringLiteral("Contents")));
    f->helpViewer()->hide();
}

// Starts a small program of its own that opens and closes the main window. Its output tells the
// window handle, by which its broadcast can be told from others on the bus.
TEST_F(TDownloadFormTest, ClosingBroadcastsCloseQVTAndEndsTheProcess)
{
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The probe gets a registry file of its own, which keeps it off the test's settings and can be
    // read once it has ended.
    env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("Quorvane.reg")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QList<std::pair<qint64, qint64>> closed;
    // Connected before the probe starts, so that its broadcast cannot be missed. All broadcasts
    // are collected, because the handle to look for is known only after the probe has ended.
    QObject::connect(&InstanceBus::instance(), &InstanceBus::closeQvtReceived, [&](qint64 h, qint64 c) { closed.append({h, c}); });

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(EXIT_PROBE), {});
    ASSERT_TRUE(probe.waitForStarted(5000));
    // Polled instead of blocking in waitForFinished(), so events are handled in the meantime and
    // the limit is 20 seconds.
    ASSERT_TRUE(pollUntil([&] { return probe.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    const QByteArray out = probe.readAllStandardOutput();
    ASSERT_TRUE(out.startsWith("handle ")) << out.constData();
    // "handle " has seven characters, so the output "handle 42" gives 42.
    const qint64 handle = out.mid(7).trimmed().toLongLong();
    // The exit wrote the state of the main window.
    EXPECT_TRUE(readAll(dir.filePath(QStringLiteral("Quorvane.reg"))).contains("\"count\"=dword:00000000"));

    // Placed after the checks of exit code and registry, so these still run on a machine without a
    // session bus.
    if (!InstanceBus::instance().connected())
        GTEST_SKIP() << "no session bus (the test script runs the suite under dbus-run-session)";
    // Other instances (tests running beside this one) broadcast on the same bus: look for the
    // probe's own broadcast among them.
    const auto fromProbe = [&] {
        return std::any_of(closed.begin(), closed.end(), [&](const auto& c) { return c.first == handle; });
    };
    // The broadcast and the end of the process reach the test by different ways, so it may still
    // be on its way here.
    EXPECT_TRUE(pollUntil(fromProbe, 5000));
    const auto it = std::find_if(closed.begin(), closed.end(), [&](const auto& c) { return c.first == handle; });
    ASSERT_NE(it, closed.end());
    // The first number is the probe's handle and the second has to be 0.
    EXPECT_EQ(*it, std::make_pair(handle, qint64(0)));
}

} // namespace
