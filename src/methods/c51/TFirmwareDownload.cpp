#include "methods/c51/TFirmwareDownload.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "methods/c51/C51Messages.h"
#include "platform/QvtError.h"
#include "serial/TCOM.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QEventLoop>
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
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kPortInUseText = QStringLiteral(
    "The configured serial port is used by another application, serial communication will not be available. Please change the port settings.");
const QString kVerifyErrorText = QStringLiteral(
    "Verify Error.\r\nLast firmware download was not successful. \r\nPlease retry download with resume function.\r\nDo not restart the "
    "device.\r\nDo not select a different baudrate.");
const QString kConfigReadErrorText = QStringLiteral(
    "The configuration area of the device could not be read completely.\r\nFirmware Download Operation aborted before the device "
    "was erased.");

QPlainTextEdit* memo(const QStringList& lines, QWidget* parent)
{
    auto* m = new QPlainTextEdit(parent);
    m->setReadOnly(true);
    m->setPlainText(lines.join(QLatin1Char('\n')));
    return m;
}

QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

} // namespace

TFirmwareDownload::TFirmwareDownload(TCOM* com, TFirmwareDownloadHost* host, QWidget* parent)
    : QDialog(parent), m_com(com), m_host(host ? host : &m_noHost)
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

    m_engine = std::make_unique<TC51Bootloader>(com, m_state, static_cast<TC51View*>(this));
    m_loader = std::make_unique<THexImageLoader>(m_state, static_cast<THexLoadObserver*>(this));
    m_state.StartFlashConfig = TC51RunState::kNoConfigArea;
    m_state.SerialNo = 0;

    buildPages();
}

TFirmwareDownload::~TFirmwareDownload() = default;

// ---------------------------------------------------------------------------------------------
// Pages

QWidget* TFirmwareDownload::addPage(const QString& caption, const QString& heading, bool red)
{
    auto* page = new QWidget(PageControl);
    page->setWindowTitle(caption);
    page->setObjectName(caption);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(3);
    auto* title = new QLabel(heading, page);
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title->setFont(f);
    if (red)
        title->setStyleSheet(QStringLiteral("color: red;"));
    layout->addWidget(title);
    PageControl->addWidget(page);
    return page;
}

void TFirmwareDownload::buildPages()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    PageControl = new QStackedWidget(this);  // tabs hidden: the run switches pages
    top->addWidget(PageControl);

    const auto buttonRow = [](QWidget* page, const QList<QPushButton*>& buttons) {
        auto* row = new QHBoxLayout;
        row->addStretch();
        for (QPushButton* b : buttons)
            row->addWidget(b);
        static_cast<QVBoxLayout*>(page->layout())->addLayout(row);
    };
    const auto resultButton = [this](const QString& text, const char* name, QWidget* page, int result) {
        auto* b = new QPushButton(text, page);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, result] { setModalResult(result); });
        return b;
    };

    // Warning
    WarnSheet = addPage(QStringLiteral("WarnSheet"), QStringLiteral("Warning "));
    WarnSheet->layout()->addWidget(memo({QStringLiteral("If you go on with firmware download the actual software is lost und must be "),
                                         QStringLiteral("replaced by a valid software."), QString(),
                                         QStringLiteral("The firmware download is not continued if you stop here, the last software "),
                                         QStringLiteral("remains."), QString(),
                                         QStringLiteral("If you are unsafe exit firmware download with the STOP button!"), QString(),
                                         QStringLiteral("ATTENTIOM: During the firmware download neither the voltage supply of the "),
                                         QStringLiteral("ZORVEX nor the communication to the ZORVEX may be interrupted.")},
                                        WarnSheet));
    Button2 = resultButton(QStringLiteral("OK"), "Button2", WarnSheet, mrOk);
    Button4 = resultButton(QStringLiteral("Stop"), "Button4", WarnSheet, mrCancel);
    Button4->setDefault(true);
    buttonRow(WarnSheet, {Button2, Button4});

    // Select file
    SelectFileSheet = addPage(QStringLiteral("SelectFile"), QStringLiteral("Select File"));
    SelectFileSheet->layout()->addWidget(memo({QStringLiteral("Select the file to be downloaded to the device."), QString(),
                                               QStringLiteral("Make sure the file is for your device type, otherwise it is "),
                                               QStringLiteral("most likely that the device will not start."),
                                               QStringLiteral("If this happens you need to send the device to our "),
                                               QStringLiteral("company to provide the device with a new Firmware "), QStringLiteral("loader.")},
                                              SelectFileSheet));
    FileNameEdit = new QLineEdit(SelectFileSheet);
    FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
    SelectFileSheet->layout()->addWidget(FileNameEdit);
    RadioGroup1 = new QGroupBox(QStringLiteral("Modul"), SelectFileSheet);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1Buttons = new QButtonGroup(RadioGroup1);
    auto* radios = new QHBoxLayout(RadioGroup1);
    radios->setContentsMargins(2, 2, 2, 2);
    for (int i = 0; i < 10; ++i) {
        auto* r = new QRadioButton(i == 0 ? QStringLiteral("All") : QStringLiteral("M%1").arg(i), RadioGroup1);
        RadioGroup1Buttons->addButton(r, i);
        radios->addWidget(r);
    }
    RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
    RadioGroup1->hide();
    SelectFileSheet->layout()->addWidget(RadioGroup1);
    LoadFileBtn = new QPushButton(QStringLiteral("&Load file"), SelectFileSheet);
    LoadFileBtn->setObjectName(QStringLiteral("LoadFileBtn"));
    LoadFileBtn->setAutoDefault(false);
    connect(LoadFileBtn, &QPushButton::clicked, this, &TFirmwareDownload::onLoadFile);
    SelectFileBtn = resultButton(QStringLiteral("OK"), "SelectFileBtn", SelectFileSheet, mrYes);
    SelectFileBtn->setEnabled(false);
    buttonRow(SelectFileSheet, {LoadFileBtn, SelectFileBtn});
    connect(FileNameEdit, &QLineEdit::textChanged, this, &TFirmwareDownload::onFileNameEdited);

    // Load file
    CheckFileSheet = addPage(QStringLiteral("Load File"), QStringLiteral("Load, check and convert file"));
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Loading Hex File"), CheckFileSheet), 0, 0);
    Label5 = new QLabel(QStringLiteral("..."), CheckFileSheet);
    Label5->setObjectName(QStringLiteral("Label5"));
    grid->addWidget(Label5, 0, 1);
    Label4 = new QLabel(QStringLiteral("Checking File"), CheckFileSheet);
    Label4->setObjectName(QStringLiteral("Label4"));
    grid->addWidget(Label4, 1, 0);
    ProgressBar2 = new QProgressBar(CheckFileSheet);
    ProgressBar2->setObjectName(QStringLiteral("ProgressBar2"));
    grid->addWidget(ProgressBar2, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Converting File"), CheckFileSheet), 2, 0);
    ProgressBar3 = new QProgressBar(CheckFileSheet);
    ProgressBar3->setObjectName(QStringLiteral("ProgressBar3"));
    grid->addWidget(ProgressBar3, 2, 1);
    static_cast<QVBoxLayout*>(CheckFileSheet->layout())->addLayout(grid);
    static_cast<QVBoxLayout*>(CheckFileSheet->layout())->addStretch();
    Label4->hide();
    ProgressBar2->hide();

    // Baud rate
    BaudrateSheet = addPage(QStringLiteral("Baudrate Select"), QStringLiteral("Select Baudrate"));
    BaudrateSheet->layout()->addWidget(memo({QStringLiteral("Please select the baudrate you like to use for Firmware "),
                                             QStringLiteral("download."),
                                             QStringLiteral("If you are unsave just use 19200. If you have any problems "),
                                             QStringLiteral("try a lower baudrate.")},
                                            BaudrateSheet));
    ComboBox1 = new QComboBox(BaudrateSheet);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->addItems({QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"), QStringLiteral("57600")});
    ComboBox1->setCurrentIndex(0);
    DownloadBaudrateLabel = new QLabel(QStringLiteral("Select Baudrate"), BaudrateSheet);
    DownloadBaudrateLabel->setObjectName(QStringLiteral("DownloadBaudrateLabel"));
    RestartBtn = resultButton(QStringLiteral("OK"), "RestartBtn", BaudrateSheet, mrYes);
    auto* baudRow = new QHBoxLayout;
    baudRow->addWidget(DownloadBaudrateLabel);
    baudRow->addWidget(ComboBox1);
    baudRow->addStretch();
    baudRow->addWidget(RestartBtn);
    static_cast<QVBoxLayout*>(BaudrateSheet->layout())->addLayout(baudRow);

    // Download
    DownloadSheet = addPage(QStringLiteral("Downloading..."), QStringLiteral("Perform Download"));
    DownloadSheet->layout()->addWidget(new QLabel(QStringLiteral("The selected file is now downloaded to the device. Please do "), DownloadSheet));
    DownloadSheet->layout()->addWidget(new QLabel(QStringLiteral("not interrupt this operation."), DownloadSheet));
    Memo1 = memo({}, DownloadSheet);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    DownloadSheet->layout()->addWidget(Memo1);
    TotalsizeLabel = new QLabel(DownloadSheet);
    TotalsizeLabel->setObjectName(QStringLiteral("TotalsizeLabel"));
    ProgressLabel = new QLabel(DownloadSheet);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    auto* labels = new QHBoxLayout;
    labels->addWidget(TotalsizeLabel);
    labels->addStretch();
    labels->addWidget(ProgressLabel);
    static_cast<QVBoxLayout*>(DownloadSheet->layout())->addLayout(labels);
    ProgressBar1 = new QProgressBar(DownloadSheet);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    DownloadSheet->layout()->addWidget(ProgressBar1);

    // Finish
    FinishSheet = addPage(QStringLiteral("Finish"), QStringLiteral("Finish Firmware Download"));
    MemoFinishSheet = memo({}, FinishSheet);
    MemoFinishSheet->setObjectName(QStringLiteral("MemoFinishSheet"));
    FinishSheet->layout()->addWidget(MemoFinishSheet);
    FinishBtn = resultButton(QStringLiteral("&Finish"), "FinishBtn", FinishSheet, mrOk);
    buttonRow(FinishSheet, {FinishBtn});

    // Error
    ErrorSheet = addPage(QStringLiteral("Error"), QStringLiteral("Firmware Download Error"), true);
    Memo7 = memo({}, ErrorSheet);
    Memo7->setObjectName(QStringLiteral("Memo7"));
    ErrorSheet->layout()->addWidget(Memo7);
    CloseBtn = new QPushButton(QStringLiteral("C&lose"), ErrorSheet);
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));
    CloseBtn->setAutoDefault(false);
    connect(CloseBtn, &QPushButton::clicked, this, [this] {
        if (QWidget* main = m_host->mainWindow())
            sendWinMessage(main, WM_FIRMWARE_DOWNLOAD_CLOSED, 0, 0);
        hide();
    });
    buttonRow(ErrorSheet, {CloseBtn});

    // Baud-rate failure
    BaudrateFailSheet = addPage(QStringLiteral("BaudrateFailSheet"), QStringLiteral("Baudrate Detection Error"), true);
    BaudrateFailSheet->layout()->addWidget(memo({QStringLiteral("The desired baudrate was not confirmed by the "), QStringLiteral("device. "),
                                                 QString(), QStringLiteral("Please follow next steps carefully:"),
                                                 QStringLiteral("1. restart the device"), QStringLiteral("2. confirm this dialog"),
                                                 QStringLiteral("3. try a lower Baudrate")},
                                                BaudrateFailSheet));
    Button1 = resultButton(QStringLiteral("N&ext"), "Button1", BaudrateFailSheet, mrYes);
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
    if (result != mrNone && !m_modalLoops.empty())
        m_modalLoops.back()->quit();
    m_engine->wakeWaits();
    // Waits elsewhere (the main window's) look at the result too.
    waitConditionsChanged();
}

int TFirmwareDownload::waitForModalResult()
{
    // The page buttons, closing the window and Esc set the modal result, which ends the wait.
    // Unattended, nobody would ever press one: the page counts as cancelled.
    if (m_modalResult == mrNone && MessageBox::nonInteractive()) {
        log(QStringLiteral("No user to answer the page \"%1\"").arg(currentPage()->objectName()));
        return mrCancel;
    }
    while (m_modalResult == mrNone) {
        QEventLoop loop;
        m_modalLoops.push_back(&loop);
        loop.exec();
        m_modalLoops.pop_back();
    }
    return m_modalResult;
}

void TFirmwareDownload::onFileNameEdited(const QString& text)
{
    SelectFileBtn->setEnabled(!text.isEmpty() && QFileInfo(text).isFile());
    if (text.contains(QLatin1String("K57RU")) && !resumeMode) {
        RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
        RadioGroup1->show();
    } else {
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
        this, QStringLiteral("Load Firmware File"), QFileInfo(FileNameEdit->text()).absolutePath(),
        QStringLiteral("All (*.hex *.bin *.zip *.ldz *.abin *.ahex *.dfp);;Hex file (*.hex);;Bin file (*.bin);;Load file (*.zip *.ldz);;"
                       "ARM binary file (*.abin);;ARM hex file (*.ahex);;Kestrova firmware package (*.dfp)"));
    if (name.isEmpty())
        return;
    FileNameEdit->setText(name);
    FileNameEdit->setToolTip(name);
    SelectFileBtn->setFocus();
}

void TFirmwareDownload::showDownloadSheetF3() { showPage(DownloadSheet); }

// ---------------------------------------------------------------------------------------------
// Closing, Esc

void TFirmwareDownload::closeEvent(QCloseEvent* e)
{
    m_com->setStopBits(1);
    setModalResult(mrCancel);
    if (QWidget* main = m_host->mainWindow())
        sendWinMessage(main, WM_FIRMWARE_DOWNLOAD_CLOSED, 0, 0);
    e->accept();
}

void TFirmwareDownload::hideEvent(QHideEvent* e)
{
    QDialog::hideEvent(e);
    m_engine->wakeWaits();  // block waits end when the window goes away
}

void TFirmwareDownload::reject() { onEscape(); }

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
    if (m_inEscape)
        return;
    m_inEscape = true;
    setModalResult(mrCancel);
    // While the flash is half written the loader must stay in charge: no finishing commands (they
    // would make the device start the broken image), the run ends as failed and can be resumed.
    if (m_runActive && !m_downloading)
        m_engine->finishDownload();
    m_inEscape = false;
}

// ---------------------------------------------------------------------------------------------
// TC51View and THexLoadObserver

void TFirmwareDownload::showFinishPage()
{
    showFinishText(false);
    showPage(FinishSheet);
}

void TFirmwareDownload::setFinishButtonEnabled(bool on) { FinishBtn->setEnabled(on); }
void TFirmwareDownload::memoClear() { Memo1->clear(); }
void TFirmwareDownload::memoAdd(const QString& line) { Memo1->appendPlainText(line); }
void TFirmwareDownload::setTotalsizeLabel(const QString& text) { TotalsizeLabel->setText(text); }
void TFirmwareDownload::setProgressLabel(const QString& text) { ProgressLabel->setText(text); }
void TFirmwareDownload::setProgressRange(int minimum, int maximum) { ProgressBar1->setRange(minimum, std::max(minimum, maximum)); }
void TFirmwareDownload::setProgress(int position) { ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum())); }

void TFirmwareDownload::showStatusLog()
{
    if (TStatusFenster* l = statusLog())
        l->show();
}

QMessageBox::StandardButton TFirmwareDownload::message(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons)
{
    return MessageBox::show(this, icon, windowTitle(), text, buttons);
}

void TFirmwareDownload::loadStarted()
{
    ProgressBar2->setValue(0);
    ProgressBar3->setValue(0);
    ProgressBar1->setValue(0);
}

void TFirmwareDownload::fileRead(int lineCount)
{
    Label5->setText(QStringLiteral("done."));
    Label4->show();
    ProgressBar2->show();
    ProgressBar2->setRange(0, std::max(lineCount, 1));
    ProgressBar2->setValue(0);
}

void TFirmwareDownload::checkProgress(int position) { ProgressBar2->setValue(std::min(position, ProgressBar2->maximum())); }

void TFirmwareDownload::convertStarted(int maximum)
{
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
    m_modalResult = mrNone;
    errorMessage = Msg;
    Memo7->setPlainText(Msg);
    showPage(ErrorSheet);
    m_com->setBaudRate(9600);
}

void TFirmwareDownload::showFinishText(bool restarted, const QString& key)
{
    MemoFinishSheet->clear();
    QStringList lines;
    if (language) {
        lines << language->translate(QStringLiteral("messageFinish.so.far.the.download.was.successful")) << QString()
              << language->translate(QStringLiteral("messageFinish.the.process.is.finished.now")) << QString();
        if (!key.isEmpty())
            lines << language->translate(key);
        else
            lines << language->translate(restarted ? QStringLiteral("messageFinish.Success.WillRestart")
                                                   : QStringLiteral("messageFinish.Success.DoRestart"));
    } else {
        lines << QStringLiteral("So far the download was successful.") << QString() << QStringLiteral("The process is finished now.")
              << QString()
              << (restarted ? QStringLiteral("The device has restartet now and the new software is executed.")
                            : QStringLiteral("After restarting the device the new software will be startet."));
    }
    MemoFinishSheet->setPlainText(lines.join(QLatin1Char('\n')));
}

void TFirmwareDownload::snapToMainWindow()
{
    QWidget* main = m_host->mainWindow();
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
    const int left = screensWidth < m.left() + m.width() + own ? m.left() - own : m.left() + m.width();
    move(left, m.top());
}

// ---------------------------------------------------------------------------------------------
// The run

void TFirmwareDownload::giveHandlerBack() { m_engine->restoreHandler(); }

bool TFirmwareDownload::routeFile(const QString& fileName, bool& legacyEthernet, bool& ethernetPackage)
{
    const QString upper = fileName.toUpper();
    legacyEthernet = upper.contains(QLatin1String(".BIN")) && m_host->isLegacyEthernetImage(fileName);
    ethernetPackage = upper.contains(QLatin1String(".ZIP")) || upper.contains(QLatin1String(".LDZ"));
    return legacyEthernet || ethernetPackage;
}

bool TFirmwareDownload::bringPortOnline()
{
    // Until the serial link is usable: the settings window on its serial page.
    while (m_host->serialOffline()) {
        if (!m_host->showSerialSettings())
            return false;
        try {
            m_com->ApplySettings();
        } catch (const EQvtError&) {
        }
        m_host->setConnected(m_com->isOpen());
        m_host->setStatusText(2, m_com->portName());
        if (!m_com->isOpen() && !m_host->serialOffline()) {
            m_host->setStatusText(2, QStringLiteral("COM ") + m_com->portName());
            MessageBox::show(this, QMessageBox::Information, QStringLiteral("Apply port settings"),
                             QStringLiteral("The serial port ") + m_com->portName() +
                                 QStringLiteral(" is used by another application, serial communication will not be available. Please change the port settings."));
            // ask again
            while (!m_com->isOpen()) {
                if (!m_host->showSerialSettings())
                    return false;
                try {
                    m_com->ApplySettings();
                } catch (const EQvtError&) {
                }
                m_host->setConnected(m_com->isOpen());
                if (!m_com->isOpen())
                    MessageBox::show(this, QMessageBox::Information, QStringLiteral("Apply port settings"),
                                     QStringLiteral("The serial port ") + m_com->portName() +
                                         QStringLiteral(" is used by another application, serial communication will not be available. Please change the port settings."));
            }
        }
    }
    return true;
}

void TFirmwareDownload::setSaveENFromName()
{
    const int at = QFileInfo(FileNameEdit->text()).fileName().toUpper().indexOf(QLatin1String("VX"));
    if (at >= 0 && at < 4)
        DoSaveEN = true;
}

bool TFirmwareDownload::execute(bool resume, const QString& FirmwareFileName, int Baudrate)
{
    // 1. A new run.
    log(QStringLiteral("Start executing firmware download "));
    m_state.startRun();
    m_state.DoRestore = DoRestore;
    m_engine->DoVerify = DoVerify;
    bool result = false;
    resumeMode = resume;
    DoSaveEN = SetSaveEN;
    m_downloading = false;

    // 2. The port's handler is the wizard's for the run.
    m_engine->installReceiveHandler();
    m_runActive = true;
    struct RunEnd {
        bool& active;
        ~RunEnd() { active = false; }
    } runEnd{m_runActive};
    m_modalResult = mrNone;
    FileNameEdit->setText(FirmwareFileName);
    FileNameEdit->setToolTip(FirmwareFileName);
    m_state.fSize = 0;
    FSourceHexFile.clear();
    show();
    snapToMainWindow();

    // 3. Warning.
    if (!Warning) {
        showPage(WarnSheet);
        if (waitForModalResult() != mrOk) {
            hide();
            return true;
        }
    }
    // 4.
    moduleNumber = 15;
    m_modalResult = mrNone;

    bool legacyEthernet = false, ethernetPackage = false;
    const auto prepareSerialFile = [&](const QString& name) -> bool {
        if (routeFile(name, legacyEthernet, ethernetPackage))
            return true;
        if (!bringPortOnline()) {
            hide();
            return false;
        }
        if (name.toUpper().contains(QLatin1String("TRVA_M"))) {
            m_state.binaryRecordMode = true;
            m_state.procold = false;
            resume = true;
            m_engine->DoVerify = false;
            Baudrate = 9600;
        }
        return true;
    };
    const auto pageChoice = [&] {
        if (legacyEthernet || ethernetPackage)
            return;
        if (Baudrate != 0) {
            showPage(CheckFileSheet);
        } else {
            showPage(BaudrateSheet);
            RestartBtn->setEnabled(false);
        }
    };
    const auto takeModule = [&] {
        const int id = RadioGroup1Buttons->checkedId();
        if (RadioGroup1->isVisible() && id >= 0)
            moduleNumber = id;
        RadioGroup1->hide();
    };

    if (!FirmwareFileName.isEmpty()) {
        // 5.
        log(QStringLiteral("Filename present"));
        if (!prepareSerialFile(FirmwareFileName))
            return false;
        if (!legacyEthernet && !ethernetPackage && FirmwareFileName.contains(QLatin1String("K57RU")) && !resume) {
            RadioGroup1Buttons->button(m_defaultModule)->setChecked(true);
            RadioGroup1->show();
            showPage(SelectFileSheet);
            m_host->enableButton(TFirmwareDownloadHost::btnUsrDownload, false);
            m_host->enableButton(TFirmwareDownloadHost::btnDownload, true);
            m_host->enableButton(TFirmwareDownloadHost::btnResume, true);
            m_modalResult = mrNone;
            if (waitForModalResult() != mrYes) {
                hide();
                return true;
            }
            takeModule();
        }
        pageChoice();
    } else {
        // 6.
        log(QStringLiteral("Filename empty, select one"));
        showPage(SelectFileSheet);
        m_host->enableButton(TFirmwareDownloadHost::btnDownload, true);
        m_host->enableButton(TFirmwareDownloadHost::btnResume, true);
        m_host->enableButton(TFirmwareDownloadHost::btnLoadFile, true);
        if (waitForModalResult() != mrYes) {
            hide();
            return false;
        }
        takeModule();
        m_modalResult = mrNone;
        if (!prepareSerialFile(FileNameEdit->text()))
            return false;
        pageChoice();
    }
    const QString fileName = FileNameEdit->text();
    m_engine->moduleNumber = moduleNumber;

    // 7. Legacy Ethernet image.
    if (legacyEthernet) {
        giveHandlerBack();
        hide();
        if (m_host->testAdapterMode())
            m_host->startTestAdapter(QStringLiteral("Nimbo - "), false);
        return m_host->runLegacyEthernet(fileName, resumeMode, IP_Adress);
    }
    // 8. Ethernet package.
    if (ethernetPackage) {
        giveHandlerBack();
        hide();
        if (m_host->testAdapterMode())
            m_host->startTestAdapter(QStringLiteral("Nimbo CI - "), true);
        m_host->runEthernetPackage(fileName, resumeMode, IP_Adress);
        return result;
    }

    // 9. Serial download.
    try {
        log(QStringLiteral("Resume? ") + boolText(resume));
        if (!resume) {
            try {
                m_com->ApplySettings();
            } catch (const EQvtError&) {
            }
            log(QStringLiteral("execute resume - Open COM"));
            if (!m_com->isOpen())
                m_com->openCOM();
            m_host->setConnected(m_com->isOpen());
            if (!m_com->isOpen())
                throw EQvtError(kPortInUseText);
            if (!m_engine->DownloadSupport()) {
                Error(QStringLiteral("This device does not support the download feature!\n\rFirmware Download Operation aborted!"));
                return false;
            }
        }
        if (Baudrate != 0) {
            log(QStringLiteral("########### Baudrate ist voreingetstellt durch Funktionsaufruf") + QString::number(Baudrate));
            ComboBox1->setCurrentText(QString::number(m_com->baudRate()));
            RestartBtn->setEnabled(false);
            fBaudrate = Baudrate;
            if (!m_state.binaryRecordMode && !(m_host->automaticMode() && resume)) {
                if (!m_engine->BaudrateTest(Baudrate)) {
                    showPage(BaudrateFailSheet);
                    return false;
                }
            }
        } else {
            log(QStringLiteral("No baudrate"));
            showPage(BaudrateSheet);
            for (;;) {
                RestartBtn->setEnabled(true);
                DownloadBaudrateLabel->setText(QStringLiteral("Select Baudrate"));
                m_modalResult = mrNone;
                if (waitForModalResult() != mrYes) {
                    hide();
                    return false;
                }
                RestartBtn->setEnabled(false);
                fBaudrate = chosenBaudrate();
                if (m_engine->BaudrateTest(fBaudrate))
                    break;
                showPage(BaudrateFailSheet);
                m_modalResult = mrNone;
                if (waitForModalResult() != mrYes) {
                    hide();
                    return false;
                }
                showPage(BaudrateSheet);
            }
        }
    } catch (const EQvtError& e) {
        log(e.text());
        MessageBox::show(this, QMessageBox::Information, QStringLiteral("Apply port settings"), kPortInUseText);
        close();
        return false;
    }

    // The port may have been closed since (a pulled adapter); a binary-mode device is not tested.
    if (!m_com->isOpen())
        m_com->openCOM();
    if (!m_com->isOpen()) {
        MessageBox::show(this, QMessageBox::Information, QStringLiteral("Apply port settings"), kPortInUseText);
        close();
        return false;
    }

    // 10. Which controller.
    waitMs(1000);
    m_com->flushInput();
    m_com->flushOutput();
    m_com->readAvailable();
    if (!m_state.binaryRecordMode)
        m_engine->checkProcessor();

    result = m_state.re2Mode ? runRE2() : runRD2();
    return result;
}

bool TFirmwareDownload::loadHexFile(bool re2)
{
    showPage(CheckFileSheet);
    Label5->setText(QStringLiteral("..."));
    m_state.DoSaveEN = DoSaveEN;
    const bool ok = re2 ? m_loader->LoadHexFileRE2(FileNameEdit->text()) : m_loader->LoadHexFile(FileNameEdit->text());
    if (!ok)
        Error(m_loader->errorText());
    return ok;
}

void TFirmwareDownload::endOfRun()
{
    if (!Warning) {
        m_modalResult = mrNone;
        waitForModalResult();
    }
    hide();
    FSourceHexFile.clear();
    m_com->setBaudRate(9600);
    m_com->flushInput();
    m_com->readAvailable();
}

bool TFirmwareDownload::runRD2()
{
    log(QStringLiteral("Weiter mit Prozessor RD2"));
    m_com->flushInput();
    m_com->flushOutput();
    if (!m_state.binaryRecordMode)
        m_engine->checkProcold();
    setSaveENFromName();
    DoFlashProtect = false;

    m_engine->CheckFlashConfig();
    if (m_state.StartFlashConfig != TC51RunState::kNoConfigArea) {
        log(QStringLiteral("StartFlashConfig  < $FFFF"));
        statusText(QStringLiteral("Reading..."));
        if (!m_engine->PerformRead()) {
            Error(kConfigReadErrorText);
            return false;
        }
    }
    m_engine->Read_EN();
    waitMs(100);
    dodownload = true;
    if (!loadHexFile(false))
        return false;

    enterDownloadPage();
    if (!m_state.binaryRecordMode) {
        statusText(QStringLiteral("Erasing..."));
        Memo1->appendPlainText(QStringLiteral("erasing device"));
        TotalsizeLabel->hide();
        ProgressLabel->hide();
        const bool erased = m_engine->eraseDevice();
        Memo1->appendPlainText(erased ? QStringLiteral("finish erasing.") : QStringLiteral("Error erasing device."));
        m_engine->readDeviceInfo();
    }
    TotalsizeLabel->show();
    ProgressLabel->show();
    m_modalResult = mrNone;
    statusText(QStringLiteral("Programming..."));
    return verifyAndFinish(m_engine->programImage(), false);
}

bool TFirmwareDownload::runRE2()
{
    log(QStringLiteral("Weiter mit Prozessor RE2"));
    statusText(QStringLiteral("Downloading RE2-Contrtoller"));
    setSaveENFromName();
    DoFlashProtect = false;
    if (!m_state.binaryRecordMode) {
        log(QStringLiteral("CheckFlashConfigRE2"));
        statusText(QStringLiteral("CheckFlashConfigRE2"));
        m_engine->CheckFlashConfigRE2();
        if (!DoRestore) {
            m_state.StartFlashConfig = TC51RunState::kNoConfigArea;
            log(QStringLiteral("No Restore"));
        }
        if (m_state.StartFlashConfig < TC51RunState::kNoConfigArea) {
            log(QStringLiteral("Reading RE2"));
            statusText(QStringLiteral("Reading RE2"));
            if (!m_engine->PerformReadRE2()) {
                Error(kConfigReadErrorText);
                return false;
            }
            m_engine->checkConfigChecksumRE2();
        }
    }
    if (DoRestore) {
        m_engine->Read_ENRE2();
        waitMs(100);
    }
    if (!loadHexFile(true))
        return false;

    enterDownloadPage();
    if (!m_state.binaryRecordMode) {
        statusText(QStringLiteral("Erasing RE2"));
        Memo1->appendPlainText(QStringLiteral("erasing device"));
        TotalsizeLabel->hide();
        ProgressLabel->hide();
        m_engine->readDeviceInfoRE2();
        const bool erased = m_engine->globalEraseRE2();
        Memo1->appendPlainText(erased ? QStringLiteral("finish erasing.") : QStringLiteral("Error erasing device."));
    }
    statusText(QStringLiteral("Programming RE2"));
    TotalsizeLabel->show();
    ProgressLabel->show();
    m_modalResult = mrNone;
    return verifyAndFinish(m_engine->programImageRE2(), true);
}

// The image is loaded: the download page takes over, and from here on a cancel ends the run as failed.
void TFirmwareDownload::enterDownloadPage()
{
    waitMs(1000);
    m_modalResult = mrNone;
    showPage(DownloadSheet);
    Memo1->clear();
    m_downloading = true;
}

// What follows programming is the same for both processors but for the engine's calls.
bool TFirmwareDownload::verifyAndFinish(int programmed, bool re2)
{
    if (programmed != TC51Bootloader::prOk) {
        if (programmed != TC51Bootloader::prCancelled)
            Error(TC51Bootloader::programErrorText(programmed, re2));
        else
            giveHandlerBack();
        return false;
    }
    if (m_engine->DoVerify) {
        statusText(re2 ? QStringLiteral("Verifying RE2") : QStringLiteral("Verifying..."));
        if (!(re2 ? m_engine->PerformVerifyRE2() : m_engine->PerformVerify())) {
            if (m_modalResult == mrNone)
                Error(kVerifyErrorText);
            return false;
        }
    }
    m_downloading = false;
    const bool result = re2 ? m_engine->finishDownloadRE2() : m_engine->finishDownload();
    endOfRun();
    return result;
}
