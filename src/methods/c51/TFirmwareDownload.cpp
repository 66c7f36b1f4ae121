/*
 * Shows a firmware download as a window of stacked pages and drives it from the warning to the
 * finish page. execute() resets the state, settles file, module and baud rate, and lets a
 * TC51Download job do the serial work; the window is that job's view and load observer. Page
 * buttons store a modal result and the waits end on it, so an old result has to be cleared before
 * the next question. A USB DFU download borrows the same pages through DfuPages. A failed run
 * leaves its reason in errorMessage, while a declined one is marked by its own flag.
 */
#include "methods/c51/TFirmwareDownload.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "methods/c51/C51Messages.h"
#include "methods/dfu/TDfuDownload.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QPlainTextEdit* memo(const QStringList& lines, QWidget* parent)
{
    auto* m = new QPlainTextEdit(parent);
    m->setReadOnly(true);
    m->setPlainText(lines.join(QLatin1Char('\n')));
    return m;
}

// QFileDialog separates the entries at the double semicolons and takes the patterns from the
// parentheses. The text is the English fallback for the key file.filter.firmware, so a translation
// has to keep this form.
const char* const kFirmwareFilter =
    "All (*.hex *.bin *.zip *.ldz *.abin *.ahex *.dfu *.dfp);;Hex file (*.hex);;Bin file (*.bin);;Load file (*.zip *.ldz);;"
    "ARM binary file (*.abin);;ARM hex file (*.ahex);;USB DFU file (*.dfu);;Kestrova firmware package (*.dfp)";

QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

} // namespace

// ---------------------------------------------------------------------------------------------
// The pages as the view of a USB DFU download

class TFirmwareDownload::DfuPages : public TDFUView {
public:
    explicit DfuPages(TFirmwareDownload* wizard) : w(wizard) {}

    bool confirmWarning() override
    {
        // With Warning set the question counts as answered and the window is not shown for it;
        // execute() treats the flag the same way.
        if (w->Warning)
            return true;
        // A result left from an earlier page would end the wait below at once, so it is cleared
        // first. After OK the window stays open for the next page; any other result, also the
        // mrCancel of an unattended run, hides it and returns false.
        w->setModalResult(mrNone);
        w->showPage(w->WarnSheet);
        w->show();
        if (w->waitForModalResult() == mrOk)
            return true;
        w->hide();
        return false;
    }
    void showDownloadPage() override
    {
        w->Memo1->clear();
        w->ProgressBar1->hide();
        w->ProgressLabel->hide();
        w->showPage(w->DownloadSheet);
        w->show();
    }
    void hideWindow() override { w->hide(); }
    bool windowVisible() const override { return w->isVisible(); }
    void memoAdd(const QString& line) override { w->Memo1->appendPlainText(line); }
    void memoReplaceLast(const QString& line) override
    {
        // The cursor goes to the end of the text and then selects back to the start of the last
        // block, so insertText() overwrites that line and leaves the ones above alone. A block is
        // a whole line of text even when it is wrapped on the screen. In an empty memo nothing is
        // selected and the line is simply inserted.
        QTextCursor c(w->Memo1->document());
        c.movePosition(QTextCursor::End);
        c.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        c.insertText(line);
    }
    void setTotalsizeLabel(const QString& text) override { w->TotalsizeLabel->setText(text); }
    void statusText(const QString& text) override { w->m_host->setStatusText(0, text); }
    void showErrorPage(const QString& text) override
    {
        // Error() resets the modal result besides filling the page, and the wait below depends on
        // it: an old result would end the wait before the user has read the text. It also sets the
        // serial port to 9600 baud, although this download runs over USB.
        w->Error(text);
        w->show();
        // "C&lose" hides the window without a result: that closes the page too.
        waitForPage();
    }
    void showFinishPage(bool restarted, const QString& successKey, bool waitForUser) override
    {
        // The window is shared with serial runs, which can switch this button off through
        // setFinishButtonEnabled(); without it the user could not answer the page.
        w->FinishBtn->setEnabled(true);
        w->setModalResult(mrNone);
        w->showPage(w->FinishSheet);
        w->showFinishText(restarted, successKey);
        if (waitForUser)
            waitForPage();
    }

private:
    void waitForPage()
    {
        if (MessageBox::nonInteractive()) {
            w->log(QStringLiteral("No user to answer the page \"%1\"").arg(w->currentPage()->objectName()));
            return;
        }
        // One waitUntil() call lasts 24 hours at most (24 * 3600 * 1000 = 86,400,000 ms). The
        // empty loop starts it again, so a page left open longer is still not taken as answered.
        while (!waitUntil([this] { return w->m_modalResult != mrNone || !w->isVisible(); }, 24 * 3600 * 1000)) {
        }
    }

    // Not owned: the wizard owns this object through m_dfuPages and therefore outlives it.
    TFirmwareDownload* w;
};

// A null host is replaced by m_noHost, so the rest of the class calls m_host without checking it.
// There is no such substitute for com, which must not be null because closeEvent() and Error() use
// it directly. DfuPages only stores the pointer it gets, so it can be made here before any page
// exists.
TFirmwareDownload::TFirmwareDownload(TCOM* com, TFirmwareDownloadHost* host, QWidget* parent)
    : QDialog(parent), m_dfuPages(std::make_unique<DfuPages>(this)), m_com(com), m_host(host ? host : &m_noHost)
{
    setObjectName(QStringLiteral("FirmwareDownload"));
    setWindowTitle(QStringLiteral("Firmware Download"));
    setMinimumSize(400, 260);
    setMaximumSize(480, 284);
    resize(470, 284);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xE8, 0xE8, 0xE8));
    setPalette(pal);
    setAutoFillBackground(true);
    setModal(false);

    m_job = std::make_unique<TC51Download>(com, static_cast<TC51View*>(this), static_cast<THexLoadObserver*>(this));

    buildPages();
}

// Defined here and not in the header because the unique_ptr to DfuPages needs the complete class
// to delete it, and that class is known only in this source file.
TFirmwareDownload::~TFirmwareDownload() = default;

// The wizard keeps ownership; the pointer is valid only as long as the window exists.
TDFUView* TFirmwareDownload::dfuView() const { return m_dfuPages.get(); }

// ---------------------------------------------------------------------------------------------
// Pages

QString TFirmwareDownload::kBaudrateKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\FirmwareDownload"); }

// Every caption of the wizard: its key in the language files and the English text it has until a
// language is applied (a window built before the language service is known, tests without files).
struct TFirmwareDownload::PageText {
    // The member of the wizard that receives the finished page. buildPages() assigns through it,
    // so a new page needs a row in kPages and a QWidget pointer in the class, but no code of its
    // own for heading and text.
    QWidget* TFirmwareDownload::*page;
    const char* name;  // the page's caption (its object name: the log and the tests know it)
    const char* headingKey;
    const char* heading;
    bool red;
    const char* memoKey;  // nullptr: no explanatory text
    const char* memo;
};

namespace {

// The order of the rows is the order in the stacked widget, but pages are selected by pointer and
// not by index. The first row is the page shown until showPage() is first called.
constexpr TFirmwareDownload::PageText kPages[] = {
    {&TFirmwareDownload::WarnSheet, "WarnSheet", "wizard.warning.heading", "Warning", false, "wizard.warning.text",
     "If you go on with the firmware download, the current software is lost and must be replaced by a valid software.\n\n"
     "The firmware download is not continued if you stop here; the last software remains.\n\n"
     "If you are unsure, leave the firmware download with the STOP button!\n\n"
     "ATTENTION: During the firmware download neither the voltage supply of the ZORVEX nor the communication to the ZORVEX "
     "may be interrupted."},
    {&TFirmwareDownload::SelectFileSheet, "SelectFile", "wizard.selectfile.heading", "Select File", false, "wizard.selectfile.text",
     "Select the file to be downloaded to the device.\n\n"
     "Make sure the file is for your device type; otherwise the device will most likely not start. If this happens, you need "
     "to send the device to our company to provide it with a new firmware loader."},
    {&TFirmwareDownload::CheckFileSheet, "Load File", "wizard.loadfile.heading", "Load, check and convert file", false, nullptr, nullptr},
    {&TFirmwareDownload::BaudrateSheet, "Baudrate Select", "wizard.baudrate.heading", "Select baud rate", false, "wizard.baudrate.text",
     "Please select the baud rate you would like to use for the firmware download.\n"
     "If you are unsure, use 19200. If you have any problems, try a lower baud rate."},
    {&TFirmwareDownload::DownloadSheet, "Downloading...", "wizard.download.heading", "Perform Download", false, "wizard.download.text",
     "The selected file is now downloaded to the device. Please do not interrupt this operation."},
    {&TFirmwareDownload::FinishSheet, "Finish", "wizard.finish.heading", "Finish Firmware Download", false, nullptr, nullptr},
    {&TFirmwareDownload::ErrorSheet, "Error", "wizard.error.heading", "Firmware Download Error", true, nullptr, nullptr},
    {&TFirmwareDownload::BaudrateFailSheet, "BaudrateFailSheet", "wizard.baudfail.heading", "Baudrate Detection Error", true,
     "wizard.baudfail.text",
     "The desired baud rate was not confirmed by the device.\n\nPlease follow the next steps carefully:\n"
     "1. Restart the device.\n2. Confirm this dialog.\n3. Try a lower baud rate."},
};

QLabel* keyedLabel(const char* key, const char* english, QWidget* parent) { return LanguageSelect::keyed(new QLabel(QString::fromUtf8(english), parent), key); }

// The cast holds only for pages made by addPage(), which gives each one a QVBoxLayout; do not pass
// another widget here.
QVBoxLayout* column(QWidget* page) { return static_cast<QVBoxLayout*>(page->layout()); }

void buttonRow(QWidget* page, const QList<QPushButton*>& buttons)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* b : buttons)
        row->addWidget(b);
    column(page)->addLayout(row);
}

} // namespace

QString TFirmwareDownload::text(const char* key, const char* english) const
{
    return LanguageSelect::textOr(language, QString::fromLatin1(key), QString::fromUtf8(english));
}

void TFirmwareDownload::applyLanguage()
{
    if (!language)
        return;
    // What the command line added to the caption (/TITLE) stays behind the translated caption.
    const QString suffix = windowTitle().startsWith(m_caption) ? windowTitle().mid(m_caption.size()) : QString();
    language->applyCaptionKeys(this);
    // m_caption has to change together with the title, because the next call strips it again to
    // find the suffix. With m_caption "Firmware Download" (17 characters) and the title "Firmware
    // Download - Lab", mid(17) keeps " - Lab". A title that does not begin with m_caption is
    // replaced as a whole.
    m_caption = text("wizard.caption", "Firmware Download");
    setWindowTitle(m_caption + suffix);
}

// Makes a button whose click does nothing but set the given modal result, which ends the wait of
// the page. Callers that need more connect a second slot; Qt calls slots in the order of
// connection, so the result is already set when that one runs.
QPushButton* TFirmwareDownload::resultButton(const char* key, const char* english, const char* name, QWidget* page, int result)
{
    auto* b = LanguageSelect::keyed(new QPushButton(QString::fromUtf8(english), page), key);
    b->setObjectName(QLatin1String(name));
    // With autoDefault on, a button would become the dialog's default as soon as it has the focus,
    // and take the place of the Stop button chosen in buildPages().
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, result] { setModalResult(result); });
    return b;
}

// Builds one page from its table row. The heading is layout item 0 and the explanatory text, if
// the row has one, is item 1; the build functions append their controls below. Heading and text
// carry language keys for applyLanguage(), while the object names stay the same in every language
// because the log uses them.
QWidget* TFirmwareDownload::addPage(const PageText& text)
{
    auto* page = new QWidget(PageControl);
    page->setWindowTitle(QLatin1String(text.name));
    page->setObjectName(QLatin1String(text.name));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(3);
    auto* title = keyedLabel(text.headingKey, text.heading, page);
    title->setObjectName(QLatin1String(text.name) + QStringLiteral("Heading"));
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title->setFont(f);
    if (text.red)
        title->setStyleSheet(QStringLiteral("color: red;"));
    layout->addWidget(title);
    if (text.memoKey) {
        auto* m = LanguageSelect::keyed(memo({QString::fromUtf8(text.memo)}, page), text.memoKey);
        m->setObjectName(QLatin1String(text.name) + QStringLiteral("Text"));
        layout->addWidget(m);
    }
    PageControl->addWidget(page);
    return page;
}

void TFirmwareDownload::buildPages()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    PageControl = new QStackedWidget(this);  // tabs hidden: the run switches pages
    top->addWidget(PageControl);
    // The pages have to exist before the build functions run: those use the page pointers as
    // parents and reach the layouts through column().
    for (const PageText& p : kPages)
        this->*p.page = addPage(p);

    Button2 = resultButton("wizard.button.ok", "OK", "Button2", WarnSheet, mrOk);
    Button4 = resultButton("wizard.button.stop", "Stop", "Button4", WarnSheet, mrCancel);
    // Enter on the warning page then means Stop, so the device's software is not given up by a
    // careless key press. Going on takes a deliberate click on OK or the space bar while OK has
    // the focus.
    Button4->setDefault(true);
    buttonRow(WarnSheet, {Button2, Button4});
    buildSelectFilePage();
    buildLoadPage();
    buildBaudratePage();
    buildDownloadPage();
    buildEndPages();
}

void TFirmwareDownload::buildSelectFilePage()
{
    FileNameEdit = new QLineEdit(SelectFileSheet);
    FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
    column(SelectFileSheet)->addWidget(FileNameEdit);
    // Why OK cannot be pressed: the file named is not there.
    FileProblemLabel = keyedLabel("wizard.selectfile.not.found", "File not found", SelectFileSheet);
    FileProblemLabel->setObjectName(QStringLiteral("FileProblemLabel"));
    FileProblemLabel->setStyleSheet(QStringLiteral("color: #b00000;"));
    FileProblemLabel->hide();
    RadioGroup1 = LanguageSelect::keyed(new QGroupBox(QStringLiteral("Modul"), SelectFileSheet), "wizard.selectfile.module");
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1Buttons = new QButtonGroup(RadioGroup1);
    auto* radios = new QHBoxLayout(RadioGroup1);
    radios->setContentsMargins(2, 2, 2, 2);
    for (int i = 0; i < 10; ++i) {
        auto* r = new QRadioButton(i == 0 ? QStringLiteral("All") : QStringLiteral("M%1").arg(i), RadioGroup1);
        if (i == 0)
            LanguageSelect::keyed(r, "wizard.selectfile.all");
        // The button id is the module number itself: "All" is 0 and "M3" is 3, so takeModule() can
        // use checkedId() without a table. m_defaultModule must lie within 0 to 9, since button()
        // returns null for an unknown id and the result is used unchecked.
        RadioGroup1Buttons->addButton(r, i);
        radios->addWidget(r);
    }
    RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
    RadioGroup1->hide();
    column(SelectFileSheet)->addWidget(RadioGroup1);
    LoadFileBtn = LanguageSelect::keyed(new QPushButton(QStringLiteral("&Load file"), SelectFileSheet), "wizard.button.loadfile");
    LoadFileBtn->setObjectName(QStringLiteral("LoadFileBtn"));
    LoadFileBtn->setAutoDefault(false);
    connect(LoadFileBtn, &QPushButton::clicked, this, &TFirmwareDownload::onLoadFile);
    SelectFileBtn = resultButton("wizard.button.ok", "OK", "SelectFileBtn", SelectFileSheet, mrYes);
    SelectFileBtn->setEnabled(false);
    SelectFileCancelBtn = resultButton("wizard.button.cancel", "Cancel", "SelectFileCancelBtn", SelectFileSheet, mrCancel);
    auto* row = new QHBoxLayout;
    row->addWidget(LoadFileBtn);
    row->addStretch();
    row->addWidget(FileProblemLabel);
    row->addWidget(SelectFileBtn);
    row->addWidget(SelectFileCancelBtn);
    column(SelectFileSheet)->addLayout(row);
    // Connected last, because onFileNameEdited() uses the OK button, the problem label and the
    // module group, which must all exist when the first change arrives.
    connect(FileNameEdit, &QLineEdit::textChanged, this, &TFirmwareDownload::onFileNameEdited);
}

void TFirmwareDownload::buildLoadPage()
{
    auto* grid = new QGridLayout;
    grid->addWidget(keyedLabel("wizard.loadfile.loading", "Loading Hex File", CheckFileSheet), 0, 0);
    Label5 = new QLabel(QStringLiteral("..."), CheckFileSheet);
    Label5->setObjectName(QStringLiteral("Label5"));
    grid->addWidget(Label5, 0, 1);
    Label4 = keyedLabel("wizard.loadfile.checking", "Checking File", CheckFileSheet);
    Label4->setObjectName(QStringLiteral("Label4"));
    grid->addWidget(Label4, 1, 0);
    ProgressBar2 = new QProgressBar(CheckFileSheet);
    ProgressBar2->setObjectName(QStringLiteral("ProgressBar2"));
    grid->addWidget(ProgressBar2, 1, 1);
    grid->addWidget(keyedLabel("wizard.loadfile.converting", "Converting File", CheckFileSheet), 2, 0);
    ProgressBar3 = new QProgressBar(CheckFileSheet);
    ProgressBar3->setObjectName(QStringLiteral("ProgressBar3"));
    grid->addWidget(ProgressBar3, 2, 1);
    column(CheckFileSheet)->addLayout(grid);
    column(CheckFileSheet)->addStretch();
    // Label and bar of the check stay hidden until fileRead() knows the number of lines and can
    // give the bar its range.
    Label4->hide();
    ProgressBar2->hide();
}

void TFirmwareDownload::buildBaudratePage()
{
    ComboBox1 = new QComboBox(BaudrateSheet);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->addItems({QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"), QStringLiteral("57600")});
    // The rate the page's text recommends, or the one chosen the last time.
    const int last = ComboBox1->findText(RegistryStore::shared().readString(kBaudrateKey(), QStringLiteral("LastBaudrate")));
    // findText() gives -1 for a stored rate that is not in the list. A stored "115200", for
    // example, leads to 19200 at index 1, while "38400" selects index 2.
    ComboBox1->setCurrentIndex(last >= 0 ? last : ComboBox1->findText(QStringLiteral("19200")));
    DownloadBaudrateLabel = keyedLabel("wizard.baudrate.label", "Select baud rate", BaudrateSheet);
    DownloadBaudrateLabel->setObjectName(QStringLiteral("DownloadBaudrateLabel"));
    RestartBtn = resultButton("wizard.button.ok", "OK", "RestartBtn", BaudrateSheet, mrYes);
    // Runs after the slot that sets mrYes. The rate is remembered when the user confirms it,
    // before the device has been tested with it, so a rate the device then rejects is also offered
    // first the next time.
    connect(RestartBtn, &QPushButton::clicked, this, [this] {
        RegistryStore::shared().writeString(kBaudrateKey(), QStringLiteral("LastBaudrate"), ComboBox1->currentText());
    });
    auto* baudRow = new QHBoxLayout;
    baudRow->addWidget(DownloadBaudrateLabel);
    baudRow->addWidget(ComboBox1);
    baudRow->addStretch();
    baudRow->addWidget(RestartBtn);
    column(BaudrateSheet)->addLayout(baudRow);
}

// The fixed text is reached below as layout item 1. This holds because the DownloadSheet row of
// kPages has a memoKey and addPage() puts the text right after the heading; without that text,
// item 1 would be the memo itself.
void TFirmwareDownload::buildDownloadPage()
{
    Memo1 = memo({}, DownloadSheet);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    column(DownloadSheet)->addWidget(Memo1);
    TotalsizeLabel = new QLabel(DownloadSheet);
    TotalsizeLabel->setObjectName(QStringLiteral("TotalsizeLabel"));
    ProgressLabel = new QLabel(DownloadSheet);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    auto* labels = new QHBoxLayout;
    labels->addWidget(TotalsizeLabel);
    labels->addStretch();
    labels->addWidget(ProgressLabel);
    column(DownloadSheet)->addLayout(labels);
    ProgressBar1 = new QProgressBar(DownloadSheet);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    column(DownloadSheet)->addWidget(ProgressBar1);
    // The fixed text above the memo is short; the memo gets the room.
    column(DownloadSheet)->itemAt(1)->widget()->setMaximumHeight(56);
}

// Finish, error and baud-rate failure.
void TFirmwareDownload::buildEndPages()
{
    MemoFinishSheet = memo({}, FinishSheet);
    MemoFinishSheet->setObjectName(QStringLiteral("MemoFinishSheet"));
    column(FinishSheet)->addWidget(MemoFinishSheet);
    FinishBtn = resultButton("wizard.button.finish", "&Finish", "FinishBtn", FinishSheet, mrOk);
    buttonRow(FinishSheet, {FinishBtn});

    Memo7 = memo({}, ErrorSheet);
    Memo7->setObjectName(QStringLiteral("Memo7"));
    column(ErrorSheet)->addWidget(Memo7);
    CloseBtn = LanguageSelect::keyed(new QPushButton(QStringLiteral("C&lose"), ErrorSheet), "wizard.button.close");
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));
    CloseBtn->setAutoDefault(false);
    // This button sets no modal result, so a wait that looks only at the result would not end by
    // it. Since hide() does not pass through closeEvent(), the main window has to be told here as
    // well.
    connect(CloseBtn, &QPushButton::clicked, this, [this] {
        if (QWidget* main = m_host->mainWindow())
            sendWinMessage(main, WM_FIRMWARE_DOWNLOAD_CLOSED, 0, 0);
        hide();
    });
    buttonRow(ErrorSheet, {CloseBtn});

    Button1 = resultButton("wizard.button.next", "N&ext", "Button1", BaudrateFailSheet, mrYes);
    connect(Button1, &QPushButton::clicked, this, [this] {
        if (!m_runActive)  // the run has ended on this page: "N&ext" closes it
            hide();
    });
    buttonRow(BaudrateFailSheet, {Button1});
}

void TFirmwareDownload::showPage(QWidget* page)
{
    PageControl->setCurrentWidget(page);
}

QWidget* TFirmwareDownload::currentPage() const { return PageControl->currentWidget(); }

int TFirmwareDownload::chosenBaudrate() const { return ComboBox1->currentText().toInt(); }

void TFirmwareDownload::setModalResult(int result)
{
    m_modalResult = result;
    waitConditionsChanged();  // the page's wait and the protocol's waits look at it
}

// Returns a result that is already set without waiting, also unattended, so a caller with a new
// question has to clear m_modalResult first. The mrCancel of the unattended case is only returned
// and not stored. Hiding the window alone does not end this wait; a result must be set.
int TFirmwareDownload::waitForModalResult()
{
    // The page buttons, closing the window and Esc set the modal result, which ends the wait.
    // Unattended, nobody would ever press one: the page counts as cancelled.
    if (m_modalResult == mrNone && MessageBox::nonInteractive()) {
        log(QStringLiteral("No user to answer the page \"%1\"").arg(currentPage()->objectName()));
        return mrCancel;
    }
    // A user may take as long as they like; the wait ends when a result is set.
    while (!waitUntil([this] { return m_modalResult != mrNone; }, 24 * 3600 * 1000)) {
    }
    return m_modalResult;
}

void TFirmwareDownload::onFileNameEdited(const QString& name)
{
    const bool there = QFileInfo(name).isFile();
    SelectFileBtn->setEnabled(!name.isEmpty() && there);
    // OK greyed out says why beside it.
    FileProblemLabel->setVisible(!name.isEmpty() && !there);
    // Only a file name containing K57RU needs a module, and only in a run that is not resumed.
    // resumeMode must therefore be up to date before the name is put into the edit field, as
    // beginRun() does.
    if (name.contains(QLatin1String("K57RU")) && !resumeMode) {
        RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
        RadioGroup1->show();
    } else {
        // An exclusive group does not let its checked button be unchecked, so exclusivity is
        // lifted while all are cleared. Afterwards checkedId() is -1 and no module from an earlier
        // file name can be picked up.
        RadioGroup1Buttons->setExclusive(false);
        for (QAbstractButton* b : RadioGroup1Buttons->buttons())
            b->setChecked(false);
        RadioGroup1Buttons->setExclusive(true);
        RadioGroup1->hide();
    }
}

void TFirmwareDownload::onLoadFile()
{
    const QString name = QFileDialog::getOpenFileName(
        this, text("wizard.loadfile.dialog", "Load Firmware File"), QFileInfo(FileNameEdit->text()).absolutePath(),
        text("file.filter.firmware", kFirmwareFilter));
    if (name.isEmpty())
        return;
    // Setting the text runs onFileNameEdited() first, which enables OK for an existing file. Only
    // then can the button take the focus below, as a disabled widget does not accept it.
    FileNameEdit->setText(name);
    FileNameEdit->setToolTip(name);
    SelectFileBtn->setFocus();
}

void TFirmwareDownload::showDownloadSheetF3() { showPage(DownloadSheet); }

// ---------------------------------------------------------------------------------------------
// Closing, Esc

void TFirmwareDownload::closeEvent(QCloseEvent* e)
{
    // The port is put back to one stop bit whichever page is closed. A refusal is only logged, so
    // a port that has gone away cannot keep the window open.
    if (const LineResult r = m_com->setStopBits(1); !r)
        log(QStringLiteral("Close: ") + r.reason);
    // Ends the wait of the current page and, through waitConditionsChanged(), wakes the waits of
    // the protocol too, so that the run sees the cancel before the main window is told.
    setModalResult(mrCancel);
    if (QWidget* main = m_host->mainWindow())
        sendWinMessage(main, WM_FIRMWARE_DOWNLOAD_CLOSED, 0, 0);
    e->accept();
}

void TFirmwareDownload::hideEvent(QHideEvent* e)
{
    QDialog::hideEvent(e);
    waitConditionsChanged();  // block waits end when the window goes away
}

// QDialog calls this for Esc. The override replaces the usual hiding of the dialog: Esc sets
// mrCancel, and the code that is waiting decides whether the window goes away.
void TFirmwareDownload::reject() { onEscape(); }

void TFirmwareDownload::showEvent(QShowEvent* e)
{
    // Done before the base class handles the event and again on every show, so a language chosen
    // while the window was hidden is in place when it appears.
    applyLanguage();
    QDialog::showEvent(e);
}

void TFirmwareDownload::keyPressEvent(QKeyEvent* e)
{
    // Keys the pages' controls leave alone come here: F3 shows the download page, Esc cancels.
    if (e->key() == Qt::Key_F3 && e->modifiers() == Qt::NoModifier) {
        showDownloadSheetF3();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TFirmwareDownload::onEscape()
{
    // A second Esc that arrives while the first is still being handled is dropped, so the
    // finishing commands are not sent inside each other.
    if (m_inEscape)
        return;
    m_inEscape = true;
    // The result comes before any command to the device, so waits that look at it already see the
    // cancel when finishDownload() is called.
    setModalResult(mrCancel);
    // While the flash is half written the loader must stay in charge: no finishing commands (they
    // would make the device start the broken image), the run ends as failed and can be resumed.
    if (m_runActive && !m_job->downloading())
        m_job->bootloader().finishDownload();
    m_inEscape = false;
}

// ---------------------------------------------------------------------------------------------
// TC51View and THexLoadObserver

void TFirmwareDownload::showFinishPage()
{
    // Has to come first, since it clears the page and writes it anew; the line about verification
    // is then appended to that text. The device has not been restarted by this run, hence false.
    showFinishText(false);
    // Whether the image was read back: the technician decides on it whether to trust the device.
    const bool verified = m_job->verified();
    const QString line = verified ? text("messageFinish.verified", "The image in the device was read back and verified.")
                                  : text("messageFinish.not.verified", "The image in the device was not verified.");
    MemoFinishSheet->setPlainText(MemoFinishSheet->toPlainText() + QStringLiteral("\n\n") + line);
    showPage(FinishSheet);
}

void TFirmwareDownload::resetPages()
{
    Label5->setText(QStringLiteral("..."));
    Label4->hide();
    for (QProgressBar* bar : {ProgressBar1, ProgressBar2, ProgressBar3}) {
        // The range goes back to 0 to 100 together with the value, because the last run may have
        // left a range taken from its own file.
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    ProgressBar2->hide();
    ProgressBar1->show();  // a DFU run through this window hides it
    TotalsizeLabel->clear();
    ProgressLabel->clear();
    ProgressLabel->show();
    Memo1->clear();
    MemoFinishSheet->clear();
    Memo7->clear();
    DownloadBaudrateLabel->setText(text("wizard.baudrate.label", "Select baud rate"));
}

void TFirmwareDownload::showLoadPage()
{
    showPage(CheckFileSheet);
    Label5->setText(QStringLiteral("..."));
}

void TFirmwareDownload::showSizeLabels(bool on)
{
    TotalsizeLabel->setVisible(on);
    ProgressLabel->setVisible(on);
}

void TFirmwareDownload::setFinishButtonEnabled(bool on) { FinishBtn->setEnabled(on); }
void TFirmwareDownload::memoClear() { Memo1->clear(); }
void TFirmwareDownload::memoAdd(const QString& line) { Memo1->appendPlainText(line); }
void TFirmwareDownload::setTotalsizeLabel(const QString& text) { TotalsizeLabel->setText(text); }
void TFirmwareDownload::setProgressLabel(const QString& text) { ProgressLabel->setText(text); }
void TFirmwareDownload::setProgressRange(int minimum, int maximum) { ProgressBar1->setRange(minimum, std::max(minimum, maximum)); }
// QProgressBar ignores a value outside its range, so an unclamped 105 in a range of 0 to 100 would
// leave the bar where it was. Clamped, it shows 100.
void TFirmwareDownload::setProgress(int position) { ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum())); }

void TFirmwareDownload::showStatusLog()
{
    if (TStatusFenster* l = statusLog())
        l->show();
}

void TFirmwareDownload::message(const QString& text, bool yesButton)
{
    // A notice with a single button: yesButton only chooses whether it is Yes or OK, and no answer
    // goes back to the caller.
    MessageBox::show(this, QMessageBox::Warning, windowTitle(), text, yesButton ? QMessageBox::Yes : QMessageBox::Ok);
}

void TFirmwareDownload::loadStarted()
{
    ProgressBar2->setValue(0);
    ProgressBar3->setValue(0);
    ProgressBar1->setValue(0);
}

void TFirmwareDownload::fileRead(int lineCount)
{
    Label5->setText(text("wizard.loadfile.done", "done."));
    Label4->show();
    ProgressBar2->show();
    // A range of 0 to 0 makes QProgressBar show an endless busy display, so a file without lines
    // gets the range 0 to 1.
    ProgressBar2->setRange(0, std::max(lineCount, 1));
    ProgressBar2->setValue(0);
}

void TFirmwareDownload::checkProgress(int position) { ProgressBar2->setValue(std::min(position, ProgressBar2->maximum())); }

void TFirmwareDownload::convertStarted(int maximum)
{
    // The check is over when conversion starts, so its bar is filled whatever position was
    // reported last.
    ProgressBar2->setValue(ProgressBar2->maximum());
    ProgressBar3->setRange(0, maximum);
    ProgressBar3->setValue(0);
}

void TFirmwareDownload::convertProgress(int position) { ProgressBar3->setValue(std::min(position, ProgressBar3->maximum())); }

void TFirmwareDownload::loadFinished() { ProgressBar3->setValue(ProgressBar3->maximum()); }

void TFirmwareDownload::information(const QString& text) { MessageBox::information(this, windowTitle(), text); }

void TFirmwareDownload::log(const QString& line) const
{
    if (TStatusFenster* l = statusLog())
        l->logStringWithIndent(line);
}

// ---------------------------------------------------------------------------------------------
// Public helpers

void TFirmwareDownload::Error(const QString& Msg)
{
    // Cleared directly and not through setModalResult(), so no wait is woken; the page can then be
    // waited on without an old answer counting for it.
    m_modalResult = mrNone;
    errorMessage = Msg;
    Memo7->setPlainText(Msg);
    showPage(ErrorSheet);
    // The fast rate belongs to the failed run only. A refusal is logged and nothing more, so that
    // the error text on the page stays the one that was passed in.
    if (const LineResult r = m_com->setBaudRate(9600); !r)
        log(QStringLiteral("Error page: ") + r.reason);
}

void TFirmwareDownload::showFinishText(bool restarted, const QString& key)
{
    MemoFinishSheet->clear();
    QStringList lines{text("messageFinish.so.far.the.download.was.successful", "So far the download was successful."), QString(),
                      text("messageFinish.the.process.is.finished.now", "The process is finished now."), QString()};
    // A given key replaces both restart sentences, so restarted has no effect then. The key is its
    // own fallback text: if no language has it, the page shows the key and not a gap.
    if (!key.isEmpty())
        lines << LanguageSelect::textOr(language, key, key);
    else
        lines << (restarted ? text("messageFinish.Success.WillRestart", "The device has restarted now and the new software is executed.")
                            : text("messageFinish.Success.DoRestart", "After restarting the device the new software will be started."));
    MemoFinishSheet->setPlainText(lines.join(QLatin1Char('\n')));
}

void TFirmwareDownload::snapToMainWindow()
{
    QWidget* main = m_host->mainWindow();
    // An xpos other than -1 is a fixed position and wins over docking. With neither a position nor
    // a main window, the window stays where the system put it.
    if (xpos != -1 || !main) {
        if (xpos != -1)
            move(xpos, ypos);
        return;
    }
    const QRect m = main->frameGeometry();
    int screensWidth = 0;
    for (QScreen* s : QGuiApplication::screens())
        screensWidth += s->geometry().width();
    const int own = frameGeometry().width();
    // Docks at the right edge of the main window, or at its left when the right side has no room;
    // the summed widths of the screens count as the limit. With 1920 pixels, a main window at 1000
    // that is 800 wide and an own width of 470, 2270 exceeds 1920 and the window goes to 530. With
    // the main window at 100, 1370 fits and it goes to 900.
    const int left = screensWidth < m.left() + m.width() + own ? m.left() - own : m.left() + m.width();
    move(left, m.top());
}

// ---------------------------------------------------------------------------------------------
// The run


void TFirmwareDownload::giveHandlerBack() { m_job->giveHandlerBack(); }

// There are three outcomes: true when the rate is confirmed, false when the device did not confirm
// it, and an EQvtError when the port itself failed. Callers have to catch that exception. A lost
// line is checked before the port error, so its clearer text is the one reported.
bool TFirmwareDownload::BaudrateTest(int baudrate)
{
    TC51Bootloader& loader = m_job->bootloader();
    if (loader.BaudrateTest(baudrate))
        return true;
    // A port that went away during the test is said as such, not as a device that did not answer.
    if (loader.lineLost())
        throw EQvtError(TC51Download::portVanishedText(*this, m_com->portName()));
    if (!loader.portError().isEmpty())
        throw EQvtError(loader.portError());
    return false;
}

// The settings of the sheets on the port; a refused setting is logged, the port's state tells the rest.
void TFirmwareDownload::applyPortSettings()
{
    try {
        m_com->ApplySettings();
    } catch (const EQvtError& e) {
        log(QStringLiteral("Apply port settings: ") + e.text());
    }
}

// Returns at once when the host does not report the serial link as offline; that the port really
// opens is then found out by openLine() in serialDownload(). False means the user has left the
// settings window without accepting, at whichever point that happens.
bool TFirmwareDownload::bringPortOnline()
{
    // A port the system refuses this user says so and what to do, not "used by another application".
    const auto inUse = [this] {
        if (!m_com->openRefusal().isEmpty())
            return m_com->openRefusal();
        return text("port.used.by.other.application",
                    "The serial port %1 is used by another application, serial communication will not be available. "
                    "Please change the port settings.")
            .arg(m_com->portName());
    };
    // Until the serial link is usable: the settings window on its serial page.
    while (m_host->serialOffline()) {
        if (!m_host->showSerialSettings())
            return false;
        applyPortSettings();
        m_host->setConnected(m_com->isOpen());
        m_host->setStatusText(2, m_com->portName());
        // The host now counts the link as usable but the port did not open: the user is told why,
        // and the inner loop repeats settings and message until it opens. If the host still
        // reports offline, no box appears and the outer loop shows the settings again.
        if (!m_com->isOpen() && !m_host->serialOffline()) {
            m_host->setStatusText(2, QStringLiteral("COM ") + m_com->portName());
            MessageBox::show(this, QMessageBox::Information, text("port.settings.caption", "Apply port settings"), inUse());
            // ask again
            while (!m_com->isOpen()) {
                if (!m_host->showSerialSettings())
                    return false;
                applyPortSettings();
                m_host->setConnected(m_com->isOpen());
                if (!m_com->isOpen())
                    MessageBox::show(this, QMessageBox::Information, text("port.settings.caption", "Apply port settings"), inUse());
            }
        }
    }
    return true;
}

// A run that ends without the error page: the reason is kept for whoever started the run.
bool TFirmwareDownload::failed(const QString& text)
{
    errorMessage = text;
    return false;
}

// The port failed during the handshake or the baud-rate test: the box, the window closed.
bool TFirmwareDownload::portInUse()
{
    errorMessage = TC51Download::portRefusedText(*this, m_com);
    MessageBox::show(this, QMessageBox::Information, text("port.settings.caption", "Apply port settings"), errorMessage);
    // close() and not hide(), so that closeEvent() runs: one stop bit, mrCancel for waits still
    // open, and the message to the main window.
    close();
    return false;
}

bool TFirmwareDownload::execute(bool resume, const QString& FirmwareFileName, int Baudrate)
{
    // 1. A new run: nothing of the last run's outcome counts any more.
    beginRun(resume, FirmwareFileName);

    // 2. The port's handler is the job's for the run (begin installed it).
    m_runActive = true;
    // Clears the flag on every way out of execute(), the early returns and exceptions included.
    // Esc and the button of the baud-rate failure page behave differently while it is set, so it
    // must not outlive the run.
    struct RunEnd {
        bool& active;
        ~RunEnd() { active = false; }
    } runEnd{m_runActive};
    show();
    snapToMainWindow();

    // 3. Warning.
    if (!Warning) {
        showPage(WarnSheet);
        // Refusing the warning is not a failure: the return value is true and declined is set,
        // with errorMessage left empty. A caller that wants to know whether a download took place
        // has to look at declined as well.
        if (waitForModalResult() != mrOk) {
            hide();
            declined = true;
            return true;
        }
    }
    // 4.-8. The file: the one given, or the one the user chooses.
    moduleNumber = 15;
    // The OK of the warning page is still stored here. askForFile() does not clear it before its
    // own wait, so without this line the file page would be over before the user sees it.
    m_modalResult = mrNone;
    const FileChoice choice = FirmwareFileName.isEmpty() ? askForFile(resume, Baudrate) : takeGivenFile(FirmwareFileName, resume, Baudrate);
    if (choice != FileChoice::Taken)
        return choice == FileChoice::Declined;
    // Passed on only now, because the page may have replaced the 15 by a module from 0 to 9, and
    // the job needs the number for the handshake.
    m_job->moduleNumber = moduleNumber;

    return serialDownload(resume, Baudrate);
}

void TFirmwareDownload::beginRun(bool resume, const QString& FirmwareFileName)
{
    errorMessage.clear();
    declined = false;
    // The window is used again for run after run, so bars, labels and texts of the last one are
    // removed before the first page is shown.
    resetPages();
    m_job->DoVerify = DoVerify;
    m_job->DoRestore = DoRestore;
    m_job->SetSaveEN = SetSaveEN;
    m_job->moduleNumber = 15;
    m_job->automaticMode = m_host->automaticMode();
    m_job->begin(resume);
    // Must precede setText() below, which runs onFileNameEdited() when the name changes; that slot
    // reads resumeMode to decide whether the module buttons are shown.
    resumeMode = resume;
    DoSaveEN = SetSaveEN;
    m_modalResult = mrNone;
    FileNameEdit->setText(FirmwareFileName);
    FileNameEdit->setToolTip(FirmwareFileName);
    FSourceHexFile.clear();
}

// The port online and the file handed to the job; false (the run failed) when the user gave up on
// the port.
bool TFirmwareDownload::prepareSerialFile(const QString& name, bool resume, int Baudrate)
{
    if (!bringPortOnline()) {
        hide();
        return failed(TC51Download::kCancelledText);
    }
    m_job->takeFile(name, resume, Baudrate);
    return true;
}

// The next page: the baud-rate choice, or straight to loading when the rate was given.
void TFirmwareDownload::showBaudrateOrLoadPage(int Baudrate)
{
    if (Baudrate != 0) {
        showPage(CheckFileSheet);
    } else {
        showPage(BaudrateSheet);
        // No rate can be confirmed yet. serialDownload() enables the button after the handshake,
        // when the device is ready for the test.
        RestartBtn->setEnabled(false);
    }
}

void TFirmwareDownload::takeModule()
{
    // The module counts only while the group is visible, that is for a K57RU file in a new run.
    // Otherwise moduleNumber keeps the 15 set by execute(). The group must be hidden after this
    // check and not before it. Choosing "M3" gives 3, "All" gives 0.
    const int id = RadioGroup1Buttons->checkedId();
    if (RadioGroup1->isVisible() && id >= 0)
        moduleNumber = id;
    RadioGroup1->hide();
}

// 5. A file was given; a K57RU file still asks for its module.
TFirmwareDownload::FileChoice TFirmwareDownload::takeGivenFile(const QString& name, bool resume, int Baudrate)
{
    log(QStringLiteral("Filename present"));
    if (!prepareSerialFile(name, resume, Baudrate))
        return FileChoice::Failed;
    if (name.contains(QLatin1String("K57RU")) && !resume) {
        // Group and default are set here again, because onFileNameEdited() runs only when the text
        // changes. A second run with the same file would otherwise find the group hidden by the
        // last takeModule().
        RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
        RadioGroup1->show();
        showPage(SelectFileSheet);
        m_host->enableButton(TFirmwareDownloadHost::btnUsrDownload, false);
        m_host->enableButton(TFirmwareDownloadHost::btnDownload, true);
        m_host->enableButton(TFirmwareDownloadHost::btnResume, true);
        m_modalResult = mrNone;
        // Stopping here counts as declined, so execute() returns true, just as after a refused
        // warning.
        if (waitForModalResult() != mrYes) {
            hide();
            declined = true;
            return FileChoice::Declined;
        }
        takeModule();
    }
    showBaudrateOrLoadPage(Baudrate);
    return FileChoice::Taken;
}

// 6. No file was given: the Select File page.
TFirmwareDownload::FileChoice TFirmwareDownload::askForFile(bool resume, int Baudrate)
{
    log(QStringLiteral("Filename empty, select one"));
    showPage(SelectFileSheet);
    m_host->enableButton(TFirmwareDownloadHost::btnDownload, true);
    m_host->enableButton(TFirmwareDownloadHost::btnResume, true);
    m_host->enableButton(TFirmwareDownloadHost::btnLoadFile, true);
    // Unlike the module question for a given file, leaving this page makes the run fail: declined
    // stays false, the cancel text goes to errorMessage and execute() returns false.
    if (waitForModalResult() != mrYes) {
        hide();
        failed(TC51Download::kCancelledText);
        return FileChoice::Failed;
    }
    takeModule();
    m_modalResult = mrNone;
    if (!prepareSerialFile(FileNameEdit->text(), resume, Baudrate))
        return FileChoice::Failed;
    showBaudrateOrLoadPage(Baudrate);
    return FileChoice::Taken;
}

// Steps 9 to 13: the job's steps with the pages between them.
bool TFirmwareDownload::serialDownload(bool resume, int Baudrate)
{
    // 9. Handshake and baud rate; a port that fails here ends the run with the port-in-use box.
    log(QStringLiteral("Resume? ") + boolText(resume));
    // A resumed run finds the device in its loader already, so no running firmware is asked to
    // hand over and the line is not opened here.
    if (!resume) {
        applyPortSettings();
        const bool opened = m_job->openLine();
        // The host is told before the result is looked at, so its display is right for a port that
        // did not open as well.
        m_host->setConnected(m_com->isOpen());
        if (!opened)
            return portInUse();
        if (!m_job->handshake())
            return failed(m_job->errorMessage());
    }
    if (Baudrate != 0) {
        log(QStringLiteral("########### Baudrate ist voreingetstellt durch Funktionsaufruf") + QString::number(Baudrate));
        ComboBox1->setCurrentText(QString::number(m_com->baudRate()));
        RestartBtn->setEnabled(false);
        fBaudrate = Baudrate;
        // needsBaudrateTest() is asked first, and when it says no the given rate is used untested.
        // After a failed test, portFailed() separates a port problem, which gets the box and
        // closes the window, from a device that did not confirm, where only the reason is kept.
        if (m_job->needsBaudrateTest(resume) && !m_job->baudrateTest(Baudrate))
            return m_job->portFailed() ? portInUse() : failed(m_job->errorMessage());
    } else {
        log(QStringLiteral("No baudrate"));
        showPage(BaudrateSheet);
        // Each round takes one rate from the user and tests it, until the device confirms one, the
        // port fails or the user gives up. OK is enabled only while a choice is awaited, so a
        // second click cannot arrive during the test.
        for (;;) {
            RestartBtn->setEnabled(true);
            DownloadBaudrateLabel->setText(text("wizard.baudrate.label", "Select baud rate"));
            m_modalResult = mrNone;
            if (waitForModalResult() != mrYes) {
                hide();
                return failed(TC51Download::kCancelledText);
            }
            RestartBtn->setEnabled(false);
            fBaudrate = chosenBaudrate();
            if (m_job->baudrateTest(fBaudrate))
                break;
            if (m_job->portFailed())
                return portInUse();
            // The mrYes that confirmed the rate is still stored and would answer this second wait
            // at once. Here mrYes, as the Next button of the failure page gives it, means another
            // try; anything else ends the run with the reason of the failed test and not with the
            // cancel text.
            m_modalResult = mrNone;
            if (waitForModalResult() != mrYes) {
                hide();
                return failed(m_job->errorMessage());
            }
            showPage(BaudrateSheet);
        }
    }

    // 10.-12. Processor check, configuration read, load, erase, program, verify, finish.
    dodownload = true;
    DoFlashProtect = false;
    const bool result = m_job->download();
    // After a failure the window is not hidden here and endOfRun() is not called, so an error page
    // stays readable until the user closes it.
    if (!result) {
        if (m_job->portFailed())
            return portInUse();
        // The error page has set errorMessage already; a cancel has its own text.
        if (errorMessage.isEmpty())
            errorMessage = m_job->errorMessage();
        return false;
    }
    endOfRun();
    return result;
}

void TFirmwareDownload::endOfRun()
{
    // With Warning set, the run ends without waiting for the user, just as it began without
    // asking. The result of the wait is not looked at: Finish, Esc and closing the window all end
    // a successful run.
    if (!Warning) {
        m_modalResult = mrNone;
        waitForModalResult();
    }
    hide();
    FSourceHexFile.clear();
    // Comes after the user has left the page, so port settings and pending input are dealt with
    // only when nothing of this run is waited for any more.
    m_job->end();
}
