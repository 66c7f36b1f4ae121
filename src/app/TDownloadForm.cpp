#include "app/TDownloadForm.h"

#include "QvtVersion.h"
#include "app/DownloadRun.h"
#include "app/ProgramExit.h"
#include "app/RunReport.h"
#include "app/TDownloadFormHost.h"
#include "app/THelpViewer.h"
#include "core/DataDir.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/Pauses.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/TextHelpers.h"
#include "core/WindowPlacement.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/TFWDownloadOptions.h"
#include "dialogs/THelpAbout.h"
#include "dialogs/TProgress.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/dfu/TDfuDownload.h"
#include "methods/ethernet/TNimbo_download.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "methods/dfu/TDfuMessageBoxView.h"
#include "methods/tps/TTFTPupdate.h"
#include "package/TEvalPackage.h"
#include "package/TransferMethod.h"
#include "platform/InstanceBus.h"
#include "platform/RegistryStore.h"
#include "serial/PortName.h"
#include "serial/SerialMessages.h"
#include "serial/TCOM.h"
#include "serial/TCOMSheets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QRegularExpression>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kKey = QString::fromLatin1(RegistryStore::kProgramKey);
QString subKey(const char* name) { return kKey + QLatin1Char('\\') + QString::fromLatin1(name); }

const WindowPlacementNames kMainPlacement{QStringLiteral("WindowPosSize"), QStringLiteral("WindowState"), QStringLiteral("DefaultMonitor")};
const WindowPlacementNames kWizardPlacement{QStringLiteral("WindowDownloadFormPosSize"), QStringLiteral("WindowDownloadFormState"),
                                            QStringLiteral("DefaultDownloadFormMonitor")};

const char* const kLoadFilter =
    "All (*.hex *.bin *.zip *.ldz *.abin *.ahex *.dfu *.dfp);;Hex file (*.hex);;Bin file (*.bin);;Load file (*.zip *.ldz);;"
    "ARM binary file (*.abin);;ARM hex file (*.ahex);;USB DFU file (*.dfu);;Kestrova firmware package (*.dfp)";
const char* const kSenderCaption = "senderCaption";

// The port panel of the status bar: the main window draws it (the text blinks while the program
// waits for the port).
class PortPanel : public QWidget {
public:
    PortPanel(TDownloadForm* form, QWidget* parent) : QWidget(parent), m_form(form) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        m_form->StatusBar1DrawPanel(p, rect());
    }

private:
    TDownloadForm* m_form;
};

// A status text is never cut without a word: a text wider than its panel ends in "…" and the
// whole of it is the panel's tooltip (and in the log).
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QRect r = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, shown);
        setToolTip(shown == text() ? QString() : text());
    }
};

// Places a window that opens beside the main window wholly on the main window's screen: no
// larger than the screen's free area, beside the main window where there is room (right, then
// left), else over it, never across an edge.
void placeOnScreen(QWidget* w, const QWidget* main, QSize wanted)
{
    QScreen* screen = main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    // Room for the frame the window manager adds.
    const QSize frame(16, 48);
    QSize size = wanted.boundedTo(avail.size() - frame);
    const QRect m = main->frameGeometry();
    // Where the whole width does not fit beside the main window, a narrower window does, as long
    // as it stays readable.
    constexpr int kNarrowest = 320;
    const int roomRight = avail.right() - m.right() - 8 - frame.width();
    const int roomLeft = m.left() - avail.left() - 8 - frame.width();
    if (size.width() > std::max(roomRight, roomLeft) && std::max(roomRight, roomLeft) >= kNarrowest)
        size.setWidth(std::max(roomRight, roomLeft));
    w->resize(size);
    QPoint at(m.right() + 8, m.top());
    if (at.x() + size.width() + frame.width() > avail.right())
        at.setX(m.left() - size.width() - frame.width() - 8);
    if (at.x() < avail.left())
        at.setX(m.left());
    at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - size.width() - frame.width())));
    at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - size.height() - frame.height())));
    w->move(at);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Creation

TDownloadForm::TDownloadForm(QWidget* parent, RegistryStore* registry)
    : QMainWindow(parent), Reg(registry ? registry : &RegistryStore::shared())
{
    setObjectName(QStringLiteral("DownloadForm"));
    setWindowTitle(QStringLiteral("Quorvane"));

    // The settings of the program live under its key; make sure it is there.
    try {
        if (!Reg->keyExists(kKey))
            Reg->createKey(kKey);
    } catch (const EQvtError& e) {
        qWarning("qvt: settings cannot be written: %s", qPrintable(e.text()));
    }
    m_language = std::make_unique<LanguageSelect>(Reg, kKey);
    language = m_language.get();
    m_wizardHost = std::make_unique<TDownloadFormHost>(*this);

    buildControls();
    buildMenus();
    buildStatusBar();
    applyFace();
    resize(412, 387 + menuBar()->sizeHint().height());

    move(Reg->readInteger(subKey("Pos"), QStringLiteral("left"), 20), Reg->readInteger(subKey("Pos"), QStringLiteral("top"), 20));
    m_helpFile = qvtDataDir() + QStringLiteral("/help/index.html");

    chooseFiles = [this] {
        return QFileDialog::getOpenFileNames(this, text("main.dialog.open", "Open"), QString(), text("file.filter.firmware", kLoadFilter));
    };

    TimerAutoStart = new QTimer(this);
    TimerAutoStart->setObjectName(QStringLiteral("TimerAutoStart"));
    TimerAutoStart->setInterval(1000);
    connect(TimerAutoStart, &QTimer::timeout, this, &TDownloadForm::TimerAutoStartTimer);

    // Ctrl+Q reaches the window from whichever of its controls has the keyboard.
    for (QWidget* w : findChildren<QWidget*>())
        w->installEventFilter(this);
}

TFirmwareDownloadHost* TDownloadForm::wizardHost() const { return m_wizardHost.get(); }

TDownloadForm::~TDownloadForm()
{
    // The program's end no longer reports through this window.
    if (m_report)
        ProgramExit::setFinalStep({});
    for (QWidget* w : findChildren<QWidget*>())
        w->removeEventFilter(this);
    // The package of the last download stays until the window goes (its folder until the next run).
    if (m_run)
        m_run->package = nullptr;
    delete evalPackage;
}

void TDownloadForm::buildControls()
{
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    buildButtonPanels(central);

    Panel1 = new QWidget(central);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Label1 = LanguageSelect::keyed(new QLabel(QStringLiteral("File:"), Panel1), "main.label.file");
    Label1->setObjectName(QStringLiteral("Label1"));
    Label2 = new QLabel(Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    ListBox1 = new QListWidget(Panel1);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setUniformItemSizes(true);
    ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    mMonitor = new TMyMemo(central);
    mMonitor->setObjectName(QStringLiteral("mMonitor"));
    QPalette pal = mMonitor->palette();
    pal.setColor(QPalette::Base, QColor(0xE8, 0xE8, 0xE8)); // 15263976
    mMonitor->setPalette(pal);
    mMonitor->setFrameShape(QFrame::NoFrame);
    mMonitor->OnChar = [this](TMyMemo*, QChar& c) { monitorKey(c); };

    layout->addWidget(pControl);
    layout->addWidget(Panel2);
    layout->addWidget(Panel1, 1);
    ResultLine = new QLabel(central);
    ResultLine->setObjectName(QStringLiteral("ResultLine"));
    ResultLine->setWordWrap(true);
    // Selected and copied as a technician passes it on: by the mouse, or a click and Ctrl+A, Ctrl+C.
    ResultLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ResultLine->setContentsMargins(8, 4, 8, 4);
    QFont resultFont = ResultLine->font();
    resultFont.setBold(true);
    ResultLine->setFont(resultFont);
    ResultLine->hide();
    layout->addWidget(ResultLine);
    layout->addWidget(mMonitor);

    connect(BitBtn1, &QPushButton::clicked, this, &TDownloadForm::BitBtn1Click);
    connect(DownloadBtn, &QPushButton::clicked, this, &TDownloadForm::DownloadBtnClick);
    connect(ResumeBtn, &QPushButton::clicked, this, &TDownloadForm::ResumeBtnClick);
    connect(Button1, &QPushButton::clicked, this, &TDownloadForm::Button1Click);
    connect(ListBox1, &QListWidget::currentRowChanged, this, [this] { ListBox1Click(); });
    connect(ListBox1, &QListWidget::itemClicked, this, [this] { ListBox1Click(); });
}

// The full face's three buttons and the simple face's one large button.
void TDownloadForm::buildButtonPanels(QWidget* central)
{
    pControl = new QWidget(central);
    pControl->setObjectName(QStringLiteral("pControl"));
    pControl->setFixedHeight(52);
    DownloadBtn = LanguageSelect::keyed(new QPushButton(QStringLiteral("&Firmware Download"), pControl), "main.button.download");
    DownloadBtn->setObjectName(QStringLiteral("DownloadBtn"));
    DownloadBtn->setEnabled(false);
    ResumeBtn = LanguageSelect::keyed(new QPushButton(QStringLiteral("&Resume Download"), pControl), "main.button.resume");
    ResumeBtn->setObjectName(QStringLiteral("ResumeBtn"));
    ResumeBtn->setEnabled(false);
    BitBtn1 = LanguageSelect::keyed(new QPushButton(QStringLiteral("&Load File"), pControl), "main.button.loadfile");
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    auto* pl = new QHBoxLayout(pControl);
    pl->setContentsMargins(8, 8, 8, 8);
    pl->addWidget(BitBtn1);
    pl->addWidget(DownloadBtn);
    pl->addWidget(ResumeBtn);
    for (QPushButton* b : {BitBtn1, DownloadBtn, ResumeBtn})
        b->setMinimumHeight(34);
    // The caption a download is started with stays the English one whatever the face's language:
    // the run decides by it (the LPC boot mode).
    DownloadBtn->setProperty(kSenderCaption, DownloadBtn->text());
    ResumeBtn->setProperty(kSenderCaption, ResumeBtn->text());

    Panel2 = new QWidget(central);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(61);
    Button1 = LanguageSelect::keyed(new QPushButton(QStringLiteral("Firmware Download"), Panel2), "main.button.simple");
    Button1->setObjectName(QStringLiteral("Button1"));
    QFont big = Button1->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    Button1->setFont(big);
    Button1->setProperty(kSenderCaption, Button1->text());
    Button1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* p2 = new QVBoxLayout(Panel2);
    p2->setContentsMargins(8, 6, 8, 6);
    p2->addWidget(Button1);
}

void TDownloadForm::buildMenus()
{
    MenuFile = menuBar()->addMenu(QStringLiteral("&File"));
    LanguageSelect::setCaptionKey(MenuFile, "menu.file");
    MenuFile->setObjectName(QStringLiteral("MenuFile"));
    MenuFile->setProperty("helpContext", 1004);
    Exit1 = MenuFile->addAction(QStringLiteral("&Exit"), this, &TDownloadForm::Exit1Click);
    Exit1->setObjectName(QStringLiteral("Exit1"));
    LanguageSelect::setCaptionKey(Exit1, "menu.file.exit");

    MenuOptions = menuBar()->addMenu(QStringLiteral("&Options"));
    LanguageSelect::setCaptionKey(MenuOptions, "menu.options");
    MenuOptions->setObjectName(QStringLiteral("MenuOptions"));
    MenuOptions->setProperty("helpContext", 1024);
    Settings1 = MenuOptions->addAction(QStringLiteral("&Settings"), this, &TDownloadForm::Settings1Click);
    Settings1->setObjectName(QStringLiteral("Settings1"));
    LanguageSelect::setCaptionKey(Settings1, "menu.options.settings");
    Settings1->setProperty("helpContext", 1032);
    FTP_Settings1 = MenuOptions->addAction(QStringLiteral("FTP_Settings"), this, &TDownloadForm::FTP_Settings1Click);
    FTP_Settings1->setObjectName(QStringLiteral("FTP_Settings1"));
    LanguageSelect::setCaptionKey(FTP_Settings1, "menu.options.ftp");
    FTP_Settings1->setVisible(false);

    MenuConnection = menuBar()->addMenu(QStringLiteral("Connection state"));
    LanguageSelect::setCaptionKey(MenuConnection, "menu.connection");
    MenuConnection->setObjectName(QStringLiteral("MenuConnection"));
    Connected = MenuConnection->addAction(QStringLiteral("Connected"));
    Connected->setObjectName(QStringLiteral("Connected"));
    LanguageSelect::setCaptionKey(Connected, "menu.connection.connected");
    Connected->setCheckable(true);
    connect(Connected, &QAction::triggered, this, &TDownloadForm::ConnectedClick);

    MenuHelp = menuBar()->addMenu(QStringLiteral("Help"));
    LanguageSelect::setCaptionKey(MenuHelp, "menu.help");
    MenuHelp->setObjectName(QStringLiteral("MenuHelp"));
    Help1 = MenuHelp->addAction(QStringLiteral("Help"), this, &TDownloadForm::Help1Click);
    Help1->setObjectName(QStringLiteral("Help1"));
    LanguageSelect::setCaptionKey(Help1, "menu.help.help");
    Help1->setShortcut(QKeySequence(Qt::Key_F1));
    Help1->setShortcutContext(Qt::WindowShortcut);
    addAction(Help1);
    About1 = MenuHelp->addAction(QStringLiteral("About"), this, &TDownloadForm::About1Click);
    About1->setObjectName(QStringLiteral("About1"));
    LanguageSelect::setCaptionKey(About1, "menu.help.about");
}

void TDownloadForm::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    StatusPanel0 = new ElidedLabel(QStringLiteral("status"), bar);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setMinimumWidth(200);
    StatusPanel1 = new QLabel(QStringLiteral("Version"), bar);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setFixedWidth(150);
    StatusPanel2 = new PortPanel(this, bar);
    StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
    StatusPanel2->setFixedWidth(50);
    StatusPanel2->setMinimumHeight(QFontMetrics(StatusPanel2->font()).height() + 2);
    m_portText = QStringLiteral("Port");
    bar->addWidget(StatusPanel0, 1);
    bar->addWidget(StatusPanel1);
    bar->addWidget(StatusPanel2);
    FStatusText = StatusPanel0->text();
}

void TDownloadForm::applyFace()
{
    pControl->setVisible(KestrovaVersion);
    Panel1->setVisible(KestrovaVersion);
    Panel2->setVisible(!KestrovaVersion);
    auto* layout = static_cast<QVBoxLayout*>(centralWidget()->layout());
    if (KestrovaVersion) {
        mMonitor->setFixedHeight(84);
        layout->setStretchFactor(mMonitor, 0);
    } else {
        // The simple face: the monitor area fills the window below the large button.
        mMonitor->setMinimumHeight(0);
        mMonitor->setMaximumHeight(QWIDGETSIZE_MAX);
        layout->setStretchFactor(mMonitor, 1);
    }
    layoutPanel1();
}

void TDownloadForm::layoutPanel1()
{
    const int h = Panel1->height();
    // "File:" as wide as the language's word for it; the path follows.
    const int labelWidth = std::max(30, Label1->sizeHint().width());
    Label1->setGeometry(8, 5, labelWidth, 16);
    Label2->setGeometry(labelWidth + 12, 5, qMax(0, Panel1->width() - labelWidth - 20), 16);
    // The list fills the panel below the file line: its height follows the panel's.
    ListBox1->setGeometry(0, 25, Panel1->width(), qMax(0, h - 25));
}

// ---------------------------------------------------------------------------------------------------
// Small helpers

void TDownloadForm::log(const QString& line) const
{
    if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog())
        l->logStringOnly(line);
}

void TDownloadForm::logWithTime(const QString& line) const
{
    if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog())
        l->logStringWithTime(line);
}

QString TDownloadForm::text(const char* key, const char* english) const
{
    return LanguageSelect::textOr(language, QString::fromLatin1(key), QString::fromUtf8(english));
}

QString TDownloadForm::senderCaptionOf(const QPushButton* button) { return button->property(kSenderCaption).toString(); }

void TDownloadForm::showMessage(const QString& text) { MessageBox::show(this, QMessageBox::NoIcon, QStringLiteral("Quorvane"), text); }

void TDownloadForm::setStatusText(const QString& text)
{
    FStatusText = text;
    StatusPanel0->setText(text);
    StatusPanel0->repaint();
}

QString TDownloadForm::resultText() const { return ResultLine->text(); }

void TDownloadForm::showRunResult(const JobResult& result)
{
    const auto tr = [this](const char* key) { return language->translate(QLatin1String(key)); };
    // The line says what happened in one line of text: a reason of several lines (the advice
    // after a verify error) shows its first line there and the whole of it in the tooltip.
    const QString reason = result.error.simplified();
    const QString headline = result.error.trimmed().section(QRegularExpression(QStringLiteral("[\r\n]+")), 0, 0).simplified();
    QString text;
    QString whole;
    bool good = false;
    switch (result.outcome) {
    case JobResult::Outcome::Done:
        good = true;
        text = tr(result.verified ? "result.done.verified" : "result.done.not.verified");
        break;
    case JobResult::Outcome::Failed:
        text = tr("result.failed").arg(headline);
        whole = tr("result.failed").arg(reason);
        break;
    case JobResult::Outcome::Declined:
    case JobResult::Outcome::Stopped:
        text = reason.isEmpty() ? tr("result.stopped") : tr("result.stopped.because").arg(headline);
        whole = reason.isEmpty() ? text : tr("result.stopped.because").arg(reason);
        break;
    }
    if (whole.isEmpty())
        whole = text;
    ResultLine->setText(text);
    ResultLine->setToolTip(whole);
    ResultLine->setStyleSheet(good ? QStringLiteral("color: #006400;") : QStringLiteral("color: #b00000;"));
    ResultLine->show();
    // A run that did not complete leaves no "Download running" (or an earlier run's success) in
    // the status panel beside its result; a status that already gives the reason stays.
    if (!good && (result.error.isEmpty() || !StatusText().contains(reason)))
        setStatusText(whole);
}

void TDownloadForm::clearRunResult()
{
    ResultLine->clear();
    ResultLine->setToolTip(QString());
    ResultLine->hide();
}

void TDownloadForm::showStatusLog()
{
    if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog()) {
        l->show();
        l->raise();
    }
}

// ---------------------------------------------------------------------------------------------------
// First show and first activation

void TDownloadForm::FormShow()
{
    log(QStringLiteral("--------- FORM SHOW"));

    // Bounds given by hand (left, top, width, height); nothing in the program writes them.
    const QString bounds = Reg->readString(subKey("Quorvane"), QString());
    if (!bounds.isEmpty()) {
        int v[4];
        bool all = true;
        for (int i = 0; i < 4 && all; ++i)
            v[i] = getField(bounds, QLatin1Char(','), i + 1).trimmed().toInt(&all, 10);
        if (all)
            setGeometry(v[0], v[1], v[2], v[3]);
        else
            log(QStringLiteral("Window bounds not readable: ") + bounds);
    }

    iList.clear();
    const int count = Reg->readInteger(subKey("Files"), QStringLiteral("count"), 0);
    for (int i = 0; i < count; ++i) {
        const QString path = Reg->readString(subKey("Files"), QString::number(i));
        if (!path.isEmpty())
            addFile(path);
    }
    fillList();
    Label2->clear();
    selectIndex(Reg->readInteger(subKey("Files"), QStringLiteral("ActiveIndex"), 0));
    ListBox1Click();
    ListBox1->setFocus();

    lastDownloadFile = Reg->readString(subKey("File"), QStringLiteral("LastDownloadFile"));
    if (FirmwareDownload) {
        FirmwareDownload->FileNameEdit->setText(lastDownloadFile);
        FirmwareDownload->FileNameEdit->setToolTip(lastDownloadFile);
    }
    nimboIp = Reg->readString(subKey("NIMBOSET"), QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
    if (Nimbo_download)
        Nimbo_download->setAddress(nimboIp);
    if (!usedForTest) {
        nimboCiIp = Reg->readString(subKey("NIMBO_CI_SET"), QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
        nimboCiBootmode = Reg->readBool(subKey("NIMBO_CI_SET"), QStringLiteral("Bootmode"), nimboCiBootmode);
    }
    if (nimbo_down2) {
        nimbo_down2->setAddress(nimboCiIp);
        nimbo_down2->setBootmode(nimboCiBootmode);
    }
    if (FTP_Set) {
        FTP_Set->Edit1->setText(Reg->readString(TFTP_Set::sectionKey(), QStringLiteral("IP"), FTP_Set->Edit1->text()));
        FTP_Set->CheckBox1->setChecked(Reg->readBool(TFTP_Set::sectionKey(), QStringLiteral("Defaultip"), FTP_Set->CheckBox1->isChecked()));
    }
}

void TDownloadForm::FormActivate()
{
    if (!firstActivation)
        return;
    firstActivation = false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        portFromCommandLine = false;
        autflag = 0;
        if (FirmwareDownload) {
            FirmwareDownload->xpos = -1;
            FirmwareDownload->ypos = -1;
            FirmwareDownload->snapToMainWindow();
        }

        if (!evaluateCommandLine())
            throw EQvtError(QStringLiteral("command line"));

        if (doRestorePos)
            restoreWindowProps();

        // Beside the main window and within the screen, not over the window it logs: placed once
        // the main window has its own place.
        if (TStatusFenster* statusWindow = StatusFenster ? StatusFenster : statusLog()) {
            placeOnScreen(statusWindow, this, QSize(600, 1000));
            if (logLevel > 4)
                statusWindow->show();
        }

        applyFace();

        setStatusText(text("status.initializing", "initializing"));
        StatusPanel1->setText(QStringLiteral("V ") + versionValue(programVersionResource(), QStringLiteral("ProductVersion")));
        StatusPanel1->setFixedWidth(std::min(150, StatusPanel1->fontMetrics().horizontalAdvance(StatusPanel1->text()) + 12));

        connectWindows();
        loadLanguage();
        installMainHandler();
        openPortAtStart();
        setStatusText(text("status.ready", "ready"));
        offerCommandLineFile();

        if (autflag == 1) {
            log(QStringLiteral("FW Main Enable Timer1"));
            for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
                b->setEnabled(false);
            TimerAutoStart->start(Timing::lengthMs(pauses::run::autoStart));
            mMonitor->appendPlainText(text("main.automatic.download", "Automatic download, please wait"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Start-up stopped: ") + QString::fromLocal8Bit(e.what()));
    }
    QApplication::restoreOverrideCursor();
}

// The windows the main window owns learn of each other and of the language service.
void TDownloadForm::connectWindows()
{
    if (Options) {
        Options->setFieldBusName(QStringLiteral("Quorvane"));
        if (COMSheets)
            Options->RegisterSheet(COMSheets->serialSheet(), {});
    }
    if (COM) {
        COM->optionsHandle = Options;
        COM->callerHandle = this;
        COM->language = language;
    }
    log(QStringLiteral("CALLER Handle ") + QString::number(InstanceBus::handleOf(this)));

    if (Options)
        Options->language = language;
    if (HelpAbout) {
        HelpAbout->language = language;
        HelpAbout->setWindowIcon(windowIcon());
        HelpAbout->setContentFile(QStringLiteral("help.readme"));
        HelpAbout->setEulaText(QStringLiteral("help.eula"));
        HelpAbout->PageControlVersionInfo->setCurrentIndex(0);
    }
    if (Progress) {
        Progress->language = language;
        // Cancel in the progress window stops the transfer under way (its job ends stopped).
        connect(Progress, &TProgress::cancelRequested, this, [this] {
            if (runUnderWay())
                downloadRun()->abort();
        });
    }
    if (TFTPupdate) {
        TFTPupdate->setLanguage(language);
        TFTPupdate->setOptions(Options);
    }
    if (FirmwareDownload)
        FirmwareDownload->language = language;
    if (nimbo_down2)
        nimbo_down2->language = language;
    // The Ethernet window and the LPC session get the language service here once they exist.
}

// The installed language files are listed first, so that the user's locale can choose one of them
// (a German locale the German file); anything else stays English. Every window then shows it.
void TDownloadForm::loadLanguage()
{
    language->initLangs();
    language->readDefaultLang();

    if ((KestrovaVersion || usedForTest) && FWDownloadOptions && Options)
        FWDownloadOptions->registerIn(Options, *language, COM);

    if (Options)
        Options->Read();
    if (COMSheets) {
        language->initCaptions(COMSheets, {});
        // The port sheet now lives in the settings window: its captions and its tab follow.
        language->initCaptions(COMSheets->serialSheet(), {});
        if (Options)
            if (const int i = Options->OptionPages->indexOf(COMSheets->serialSheet()); i >= 0)
                Options->OptionPages->setTabText(i, language->translate(COMSheets->serialSheet()->objectName()));
    }
    language->applyCaptionKeys(this);
    layoutPanel1();
    if (FWDownloadOptions)
        language->applyCaptionKeys(FWDownloadOptions);
    if (FTP_Set)
        language->applyCaptionKeys(FTP_Set);
    if (FirmwareDownload)
        FirmwareDownload->applyLanguage();
    m_helpFile = qvtDataDir() + QStringLiteral("/help/") + text("help.index", "index.html");
    // The resume button's caption follows the file chosen before the language was known.
    if (selectedIndex() >= 0)
        ListBox1Click();
}

void TDownloadForm::openPortAtStart()
{
    try {
        if (COM) {
            log(QStringLiteral("--------- COM.StandardSerialOptions"));
            COM->StandardSerialOptions();
            if (!portFromCommandLine) {
                Connected->setChecked(false);
                log(QStringLiteral("--------- COM.ApplySettings"));
                COM->ApplySettings();
            }
            // The panel shows the port from the start, not only once its state changes.
            setPortPanelText(COM->isOpen() ? portLabel() : QStringLiteral("offline"));
        }
    } catch (const std::exception&) {
        // The port stays as it is; the user can choose another in the settings.
    }
}

// A file named with /F for no automatic run is listed and chosen for the user to start, or the
// window says that it is not there.
void TDownloadForm::offerCommandLineFile()
{
    if (autflag != 0 || autoFileName.isEmpty() || usedForTest)
        return;
    if (QFileInfo(autoFileName).isFile()) {
        // The full face lists it; the simple one offers it on the wizard's Select File page.
        if (KestrovaVersion)
            loadFiles({autoFileName});
        else if (FirmwareDownload)
            FirmwareDownload->FileNameEdit->setText(autoFileName);
        return;
    }
    const QString missing = text("status.file.not.found", "File not found: %1").arg(autoFileName);
    log(missing);
    setStatusText(missing);
    MessageBox::warning(this, QStringLiteral("Quorvane"),
                        missing + QStringLiteral("\r\n") + text("main.check.parameter.f", "Please check the command line parameter /F"));
}

void TDownloadForm::installMainHandler()
{
    if (COM)
        COM->setDataHandler([this](int count) { COMTriggerAvail(COM, count); });
}

// ---------------------------------------------------------------------------------------------------
// File list

void TDownloadForm::addFile(const QString& path)
{
    if (iList.contains(path))
        return;
    const auto before = [](const QString& a, const QString& b) {
        const int c = QString::compare(a, b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    };
    iList.insert(std::lower_bound(iList.begin(), iList.end(), path, before), path);
}

void TDownloadForm::fillList()
{
    const QSignalBlocker block(ListBox1);
    ListBox1->clear();
    for (const QString& path : std::as_const(iList))
        ListBox1->addItem(QFileInfo(path).fileName());
}

int TDownloadForm::selectedIndex() const
{
    const auto rows = ListBox1->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TDownloadForm::selectIndex(int index)
{
    const QSignalBlocker block(ListBox1);
    if (index >= 0 && index < ListBox1->count()) {
        ListBox1->setCurrentRow(index);
    } else {
        ListBox1->clearSelection();
        ListBox1->setCurrentRow(-1);
    }
}

void TDownloadForm::ListBox1Click()
{
    if (iList.isEmpty())
        return;
    const int i = selectedIndex();
    if (i < 0 || i >= iList.size()) {
        setStatusText(text("status.file.does.not.exist", "File does not exist"));
        return;
    }
    const QString path = iList.at(i);
    Label2->setText(path);
    Label2->setToolTip(path);
    const bool exists = QFileInfo(path).isFile();
    DownloadBtn->setEnabled(exists);
    // The status speaks of the file now chosen: a missing one says so, an earlier word goes.
    const QString missing = text("status.file.does.not.exist", "File does not exist");
    if (!exists)
        setStatusText(missing);
    else if (FStatusText == missing)
        setStatusText(QString());
    setResumeCaption("Resume download", "main.button.resume.download");
    // Only the 8051-family loader can take up a download where it broke off (a ".bin" with the
    // Ethernet image marker is no 8051 image); the LPC loader offers its boot-mode start instead.
    switch (methodForFile(path)) {
    case TransferMethod::C51Serial:
        ResumeBtn->setEnabled(exists);
        break;
    case TransferMethod::Lpc:
        ResumeBtn->setEnabled(exists);
        setResumeCaption("Bootmode download", "main.button.bootmode.download");
        break;
    default:
        ResumeBtn->setEnabled(false);
        break;
    }
}

void TDownloadForm::setResumeCaption(const char* caption, const char* key)
{
    ResumeBtn->setProperty(kSenderCaption, QString::fromLatin1(caption));
    ResumeBtn->setText(text(key, caption));
}

void TDownloadForm::BitBtn1Click() { loadFiles(chooseFiles ? chooseFiles() : QStringList()); }

void TDownloadForm::loadFiles(const QStringList& chosen)
{
    if (chosen.isEmpty())
        return;
    const QString path = chosen.first();
    DownloadBtn->setEnabled(true);
    ResumeBtn->setEnabled(true);
    if (!KestrovaVersion)
        return;
    addFile(path);
    fillList();
    selectIndex(static_cast<int>(iList.indexOf(path)));
    Label2->setText(path);
    Label2->setToolTip(path);
    // The buttons follow the chosen file as they do for a click in the list.
    ListBox1Click();
}

// ---------------------------------------------------------------------------------------------------
// Serial port: handler, monitor, port panel, "Connected" and the settings

void TDownloadForm::COMTriggerAvail(TCOM* port, int count)
{
    log(QStringLiteral("Main COMTriggerAvail - open: ") + boolToText(port->isOpen()) + QStringLiteral(" baud ") +
        QString::number(port->baudRate()));
    b = port->readAvailable(count);
    for (char c : std::as_const(b)) {
        DisplayChar(port, c);
        charIn += QChar::fromLatin1(c);
    }
    log(QStringLiteral("serial receive: ") + charIn);
}

void TDownloadForm::DisplayChar(QObject*, char c)
{
    if (mMonitor->isVisible())
        mMonitor->Output(QByteArray(1, c));
}

bool TDownloadForm::isOffline()
{
    if (!COM || COM->portName().compare(QLatin1String("offline"), Qt::CaseInsensitive) != 0)
        return false;
    MessageBox::information(this, text("port.settings.caption", "Apply port settings"),
                            text("port.offline", "The serial port is set to \"offline\", serial communication will not be available. "
                                                 "Please change the port settings."));
    return true;
}

void TDownloadForm::monitorKey(QChar& c)
{
    if (!COM || isOffline())
        return;
    if (COM->isOpen()) {
        if (waitingForCom <= 0)
            COM->sendByte(static_cast<quint8>(c.toLatin1()));
        return;
    }
    // A key that cannot go out is not dropped without a word: the user learns why.
    if (m_portNotAllowed) {
        setStatusText(text("port.may.not.be.opened", "Port %1 may not be opened").arg(portLabel()));
        MessageBox::error(this, QStringLiteral("Quorvane"), portNotAllowedText());
    } else if (m_portHeldElsewhere) {
        setStatusText(text("port.already.opened", "Port %1 already opened!").arg(portLabel()));
        MessageBox::error(this, QStringLiteral("Quorvane"), text("port.still.in.use", "Port %1 is still in use by another application!").arg(portLabel()));
    } else if (waitingForCom <= 0) {
        setStatusText(text("port.not.open", "Port %1 is not open").arg(portLabel()));
    }
}

QString TDownloadForm::portNotAllowedText() const
{
    if (COM && !COM->portRefusal.isEmpty())
        return COM->portRefusal;
    return text("port.permission.denied", "Port %1 may not be opened: permission denied for this user.").arg(portLabel());
}

QString TDownloadForm::portLabel() const
{
    if (!COM)
        return QStringLiteral("offline");
    if (const int n = COM->portNumber(); n > 0)
        return QStringLiteral("COM") + QString::number(n);
    const QString name = COM->portName();
    return name.isEmpty() ? QStringLiteral("offline") : name;
}

QString TDownloadForm::portPanelShownText() const { return shortPortName(m_portText); }

void TDownloadForm::setPortPanelText(const QString& text)
{
    m_portText = text;
    // The name blinks while the program waits for the port to come (an adapter plugged in again).
    StatusPanel2->setToolTip(waitingForCom > 0 ? this->text("port.waiting", "Waiting for port %1").arg(text) : text);
    // 50 pixels hold "COM12" and "offline"; a kernel name such as ttyUSB0 may need a few more, and
    // a name cut short identifies nothing. Very long names are elided where they are drawn.
    const int needed = StatusPanel2->fontMetrics().horizontalAdvance(portPanelShownText()) + 6;
    StatusPanel2->setFixedWidth(std::clamp(needed, 50, 160));
    StatusPanel2->repaint();
}

QColor TDownloadForm::portPanelColour() const
{
    return waitingForCom > 0 && waitingForCom % 2 == 1 ? QColor(Qt::gray) : QColor(Qt::black);
}

void TDownloadForm::StatusBar1DrawPanel(QPainter& p, const QRect& r)
{
    p.fillRect(r, palette().window());
    p.setPen(portPanelColour());
    const QRect text = r.adjusted(2, 1, 0, 0);
    p.drawText(text, Qt::AlignLeft | Qt::AlignTop, p.fontMetrics().elidedText(portPanelShownText(), Qt::ElideMiddle, text.width()));
}

void TDownloadForm::ConnectedClick()
{
    if (!COM)
        return;
    if (Connected->isChecked()) {
        logWithTime(QStringLiteral("Connected click - Open COM"));
        // Opened afresh on the port now chosen (an open port of an earlier choice is left); a port
        // held by another program, or refused to this user, has been said by the port's own message.
        COM->openCOM();
        if (!COM->isOpen() && !m_portHeldElsewhere && !m_portNotAllowed) {
            const QString text = portProblemText(LineResult::failure(QString()));
            log(text);
            setStatusText(text);
            MessageBox::warning(this, QStringLiteral("Quorvane"), text);
        }
    } else {
        logWithTime(QStringLiteral("Close COM"));
        COM->closeCOM();
        sendWinMessage(COM, WM_COM_REOPEN, 1, 0);
    }
    Connected->setChecked(COM->isOpen());
    setPortPanelText(COM->isOpen() ? portLabel() : QStringLiteral("offline"));
}

void TDownloadForm::Settings1Click()
{
    if (!Options)
        return;
    if (COMSheets)
        Options->setActiveSheet(COMSheets->serialSheet());
    const bool connected = Connected->isChecked();
    Options->ShowModal();
    if (!COM)
        return;
    bool applied = true;
    try {
        COM->ApplySettings();
    } catch (const EQvtError& e) {
        // The user has just confirmed these settings: a value the port cannot take is said, not
        // left to a closed port without a word.
        MessageBox::error(this, text("port.settings.caption", "Apply port settings"), e.text());
        applied = false;
    }
    // A window that was connected stays so on the port just chosen, or says why it cannot.
    if (applied && connected && !COM->isOpen()) {
        if (const LineResult r = COM->openLine(); !r) {
            const QString text = portProblemText(r);
            log(text);
            setStatusText(text);
            MessageBox::warning(this, this->text("port.settings.caption", "Apply port settings"), text);
        }
    }
    Connected->setChecked(COM->isOpen());
    setPortPanelText(COM->isOpen() ? COM->portName() : QStringLiteral("offline"));
}

QString TDownloadForm::portProblemText(const LineResult& r) const
{
    const QString dev = COM ? COM->portDevice() : QString();
    if (!dev.isEmpty() && !QFileInfo::exists(dev))
        return text("port.not.found", "Port %1 not found").arg(dev);
    const QString name = dev.isEmpty() ? (COM ? COM->portName() : QString()) : dev;
    return r.reason.isEmpty() ? text("port.cannot.be.opened", "The port %1 cannot be opened").arg(name)
                              : text("port.cannot.be.opened.because", "The port cannot be opened: %1").arg(r.reason);
}

void TDownloadForm::onComState(qint64 wParam, qint64 lParam)
{
    log(QStringLiteral("Msg.wparam waiting no. of times ") + QString::number(wParam) + QStringLiteral(" ms.lParam ") +
        QString::number(lParam));
    waitingForCom = static_cast<int>(wParam);
    m_portHeldElsewhere = lParam == comStateInUse;
    m_portNotAllowed = lParam == comStateNotAllowed;
    // While the program waits for the port it is not open: "Connected" is ticked for an open port only.
    Connected->setChecked(lParam == comStateConnected && COM && COM->isOpen());
    setPortPanelText(lParam >= comStateInUse ? QStringLiteral("offline") : portLabel());
    if (lParam == comStateInUse) {
        QString inUse = text("port.in.use", "Port %1 is in use by another application").arg(portLabel());
        if (COM && COM->portHolder.known())
            inUse += QStringLiteral(": ") + PortAccess::holderText(COM->portHolder);
        showMessage(inUse);
    } else if (lParam == comStateNotAllowed) {
        showMessage(portNotAllowedText());
    }
    statusBar()->repaint();
}

// ---------------------------------------------------------------------------------------------------
// Menus

void TDownloadForm::FTP_Settings1Click()
{
    if (FTP_Set)
        FTP_Set->exec();
}

void TDownloadForm::Help1Click()
{
    if (!m_help) {
        m_help = std::make_unique<THelpViewer>(language);
        placeOnScreen(m_help.get(), this, m_help->size());
    }
    m_help->showContents(m_helpFile);
    m_help->show();
    m_help->raise();
}

void TDownloadForm::showHelpTopic(const QString& page)
{
    if (!m_help) {
        m_help = std::make_unique<THelpViewer>(language);
        placeOnScreen(m_help.get(), this, m_help->size());
    }
    m_help->showContents(QFileInfo(m_helpFile).dir().filePath(page));
    m_help->show();
    m_help->raise();
}

void TDownloadForm::About1Click()
{
    if (HelpAbout)
        HelpAbout->exec();
}

void TDownloadForm::Exit1Click() { close(); }

// ---------------------------------------------------------------------------------------------------
// Window positions

void TDownloadForm::saveWindowProps()
{
    if (!Options || !Options->Reg)
        return;
    try {
        RegistryStore::Batch batch(*Options->Reg);
        WindowPlacement::save(*Options->Reg, kKey, this, kMainPlacement);
        // The Ethernet windows save their own positions here when they are visible (once they
        // exist).
        if (FirmwareDownload)
            WindowPlacement::save(*Options->Reg, kKey, FirmwareDownload, kWizardPlacement);
        batch.commit();
        if (nimbo_down2 && nimbo_down2->isVisible())
            nimbo_down2->SaveWindowPos();
        if (Nimbo_download && Nimbo_download->isVisible())
            Nimbo_download->SaveWindowPos();
    } catch (const EQvtError&) {
        showMessage(text("main.window.position.not.stored", "The window position and size cannot be stored in the settings."));
    }
}

void TDownloadForm::restoreWindowProps()
{
    if (!Options || !Options->Reg)
        return;
    WindowPlacement::restore(*Options->Reg, kKey, this, kMainPlacement);
    if (FirmwareDownload &&
        WindowPlacement::restore(*Options->Reg, kKey, FirmwareDownload, kWizardPlacement) == WindowPlacement::Restore::Missing)
        FirmwareDownload->move(x() + 40, y() + 40);
    // The Ethernet windows: their stored places, else beside the main window where it now is.
    if (nimbo_down2)
        nimbo_down2->RestoreWindowPos(this);
    if (Nimbo_download)
        Nimbo_download->RestoreWindowPos(this);
}

// ---------------------------------------------------------------------------------------------------
// Exit

void TDownloadForm::storeFields()
{
    RegistryStore::Batch batch(*Reg);
    const QString files = subKey("Files");
    Reg->writeInteger(files, QStringLiteral("count"), iList.size());
    for (int i = 0; i < iList.size(); ++i)
        Reg->writeString(files, QString::number(i), iList.at(i));
    const int selected = selectedIndex();
    if (selected >= 0)
        Reg->writeInteger(files, QStringLiteral("ActiveIndex"), selected);
    else if (!iList.isEmpty())
        Reg->writeInteger(files, QStringLiteral("ActiveIndex"), 0);

    if (FTP_Set) {
        Reg->writeString(TFTP_Set::sectionKey(), QStringLiteral("IP"), FTP_Set->Edit1->text());
        Reg->writeBool(TFTP_Set::sectionKey(), QStringLiteral("Defaultip"), FTP_Set->CheckBox1->isChecked());
    }
    // An address given with /I is for that run only: the stored default stays as it was.
    if (ipFromCommandLine.isEmpty() || nimboIp != ipFromCommandLine)
        Reg->writeString(subKey("NIMBOSET"), QStringLiteral("IP"), nimboIp);
    if (ipFromCommandLine.isEmpty() || nimboCiIp != ipFromCommandLine)
        Reg->writeString(subKey("NIMBO_CI_SET"), QStringLiteral("IP"), nimboCiIp);
    Reg->writeBool(subKey("NIMBO_CI_SET"), QStringLiteral("Bootmode"), nimboCiBootmode);
    if (FirmwareDownload)
        lastDownloadFile = FirmwareDownload->FileNameEdit->text();
    Reg->writeString(subKey("File"), QStringLiteral("LastDownloadFile"), lastDownloadFile);
    batch.commit();
}

int TDownloadForm::FormClose()
{
    try {
        storeFields();
    } catch (const EQvtError& e) {
        MessageBox::error(this, QStringLiteral("Quorvane"), e.text());
    }

    logWithTime(QStringLiteral("Close COM"));
    if (COM)
        COM->closeCOM();

    if (doRestorePos)
        saveWindowProps();

    if (logLevel == 99) {
        if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog()) {
            QString format = QLocale::system().timeFormat(QLocale::LongFormat);
            format.remove(QLatin1Char('t')); // no time zone in a file name
            l->saveWithDialog(QLocale::system().toString(QTime::currentTime(), format.trimmed()) + QStringLiteral("VKD.log"));
        }
    }

    if (usedForTestBootJumperSet)
        showMessage(text("main.remove.jumper", "Please remove the jumper again"));
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Events

void TDownloadForm::showEvent(QShowEvent* e)
{
    QMainWindow::showEvent(e);
    if (m_shown)
        return;
    m_shown = true;
    FormShow();
    // The first activation follows the first show; a desktop without window activation (the
    // offscreen platform) gets it from here.
    QTimer::singleShot(0, this, &TDownloadForm::FormActivate);
}

void TDownloadForm::closeEvent(QCloseEvent* e)
{
    const int code = FormClose();
    e->accept();
    ProgramExit::endProcess(this, code);
}

bool TDownloadForm::isCtrlQ(QEvent* e) const
{
    if (e->type() != QEvent::KeyRelease)
        return false;
    const auto* k = static_cast<QKeyEvent*>(e);
    return k->key() == Qt::Key_Q && k->modifiers() == Qt::ControlModifier;
}

void TDownloadForm::keyReleaseEvent(QKeyEvent* e)
{
    if (isCtrlQ(e)) {
        showStatusLog();
        return;
    }
    QMainWindow::keyReleaseEvent(e);
}

bool TDownloadForm::eventFilter(QObject* watched, QEvent* e)
{
    if (isCtrlQ(e)) {
        showStatusLog();
        return true;
    }
    if (watched == ListBox1 && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete) {
        const int i = selectedIndex();
        if (i >= 0 && i < iList.size()) {
            iList.removeAt(i);
            fillList();
        }
        return true;
    }
    if (watched == Panel1 && e->type() == QEvent::Resize)
        layoutPanel1();
    if (e->type() == QEvent::MouseButtonDblClick && (watched == statusBar() || watched->parent() == statusBar())) {
        if (logLevel > 4)
            showStatusLog();
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

bool TDownloadForm::event(QEvent* e)
{
    if (WinMessageEvent* m = asWinMessage(e)) {
        switch (m->msg) {
        case WM_COM_STATE:
            onComState(m->wParam, m->lParam);
            return true;
        case WM_COM_WAITING:
            return true; // the port manager's own business
        default:
            return dispatchMessage(m);
        }
    }
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return QMainWindow::event(e);
}
