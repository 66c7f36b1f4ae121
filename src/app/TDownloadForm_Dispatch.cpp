// The download dispatch of the main window: the starts from its buttons and from the automatic
// run, the methods this program carries as starters of the package run (DownloadRun), and the
// message table through which the methods report (next entry, entry succeeded or failed, run
// finished, progress, port hand-back).
#include "app/TDownloadForm.h"

#include "app/AppMessages.h"
#include "app/DownloadRun.h"
#include "app/ProgramExit.h"
#include "app/RunReport.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/ProgressMessages.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "dialogs/TProgress.h"
#include "methods/c51/C51Messages.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/dfu/DfuMessages.h"
#include "methods/dfu/TDfuDownload.h"
#include "methods/dfu/TDfuMessageBoxView.h"
#include "methods/ethernet/TNimbo_download.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "methods/lpc/LpcMessages.h"
#include "methods/lpc/LpcStart.h"
#include "methods/lpc/TARMDownload.h"
#include "methods/tps/TTFTPupdate.h"
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TpsMessages.h"
#include "package/PackageMessages.h"
#include "package/TEvalPackage.h"
#include "package/TransferMethod.h"
#include "serial/RestartWait.h"
#include "serial/TCOM.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <climits>
#include <cstdio>

namespace {

const QString kAutoCaption = QStringLiteral("QVT automatic download");

// The hardware revision in the device's configuration answer ("HWREV=<revision>"); empty when it
// names none.
QString reportedRevision(const QByteArray& answer)
{
    static const QRegularExpression field(QStringLiteral("HWREV=([A-Z0-9.\\-]+)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = field.match(QString::fromLatin1(answer));
    return m.hasMatch() ? m.captured(1) : QString();
}

// A page of the wizard waits for its user as long as it takes.
constexpr int kUserAnswerWait = INT_MAX;

void port9600(TCOM* com)
{
    if (!com)
        return;
    com->setBaudRate(9600);
    com->setStopBits(1);
}

void reopen9600(TCOM* com)
{
    if (!com)
        return;
    com->closeCOM();
    com->setBaudRate(9600);
    com->openCOM();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The main window as the package run's view

class MainRunView : public DownloadRunView {
public:
    explicit MainRunView(TDownloadForm* form) : f(form) {}

    void log(const QString& line) override { f->log(line); }
    void setStatus(const QString& text) override { f->setStatusText(text); }
    bool askGoOn(const QString& caption, const QString& text) override
    {
        return MessageBox::show(f, QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
               QMessageBox::Yes;
    }
    void information(const QString& caption, const QString& text) override { MessageBox::information(f, caption, text); }
    void warning(const QString& caption, const QString& text) override { MessageBox::warning(f, caption, text); }
    void error(const QString& caption, const QString& text) override { MessageBox::error(f, caption, text); }
    void portToMain() override { f->installMainHandler(); }
    QString received() const override { return f->charIn; }
    void clearReceived() override { f->charIn.clear(); }
    bool automaticRun() const override { return f->autflag > 0; }
    void entryFailedShown() override { f->enableStartButtons(); }
    void runEndedShown() override
    {
        f->enableStartButtons();
        if (f->FirmwareDownload)
            f->FirmwareDownload->hide();
    }
    void endAutomaticRun(int exitCode) override { f->automaticExit(exitCode); }

private:
    TDownloadForm* f;
};

DownloadRun* TDownloadForm::downloadRun()
{
    if (!m_run) {
        m_runView = std::make_unique<MainRunView>(this);
        m_run = std::make_unique<DownloadRun>(m_runView.get());
        m_run->messageTarget = this;
        // The methods this program carries. A method joins with one line here and its starter.
        m_run->setStarter(TransferMethod::C51Serial, [this](const TDownlaodFileInfo&, int kind) { startLegacyEntry(kind); });
        m_run->setStarter(TransferMethod::Tps, [this](const TDownlaodFileInfo& entry, int) { startTpsEntry(entry); });
        // A ".bin" file starts like every single file of the wizard, which sends a marked image to the
        // legacy Ethernet download and any other to the 8051-family loader.
        m_run->setStarter(TransferMethod::LegacyEthernet, [this](const TDownlaodFileInfo&, int kind) { startLegacyEntry(kind); });
        m_run->setStarter(TransferMethod::Lpc, [this](const TDownlaodFileInfo&, int) { startLpcEntry(); });
        m_run->setStarter(TransferMethod::Dfu, [this](const TDownlaodFileInfo& entry, int) { startDfuEntry(entry); });
        // A single load file goes through the wizard's hand-over; a package's "CI" entry to the
        // Ethernet window directly.
        m_run->setStarter(TransferMethod::EthernetShell, [this](const TDownlaodFileInfo& entry, int kind) {
            if (entry.filemethod == fmLegacy)
                startLegacyEntry(kind);
            else
                startEthernetShellEntry(entry);
        });
    }
    m_run->line = COM;
    m_run->language = language;
    m_run->package = evalPackage;
    m_run->report = m_report.get();
    // The engines that report their phases themselves report into the run.
    if (FirmwareDownload)
        FirmwareDownload->job()->setProgress(&m_run->progress());
    if (Nimbo_download)
        Nimbo_download->engine()->progress = &m_run->progress();
    if (nimbo_down2)
        nimbo_down2->session()->progress = &m_run->progress();
    return m_run.get();
}

// ---------------------------------------------------------------------------------------------------
// Helpers

QString TDownloadForm::currentEntryFile() const
{
    if (!evalPackage || evalPackage->currentDownloadFileInfo < 0)
        return Label2->text();
    return evalPackage->getCurrent().filename;
}

void TDownloadForm::enableStartButtons()
{
    for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
        b->setEnabled(true);
}

bool TDownloadForm::endReportedEntry(bool ok, const QString& error)
{
    if (!m_report || !m_report->entryOpen())
        return false;
    m_report->entryEnded(ok, error);
    return true;
}

void TDownloadForm::automaticExit(int exitCode, const QString& why)
{
    // A single file that the wizard downloaded ends here, not through the run's messages.
    QString error = !why.isEmpty() ? why : m_run ? m_run->errorMessageEvents : QString();
    if (error.isEmpty() && FirmwareDownload)
        error = FirmwareDownload->errorMessage;
    endReportedEntry(exitCode == 1, error);
    autflag = 0;
    if (usedForTestBootJumperSet)
        showMessage(QStringLiteral("Jumper bitte wieder entfernen"));
    logWithTime(QStringLiteral("Automatic run ends with exit code ") + QString::number(exitCode));
    ProgramExit::endProcess(this, exitCode);
}

bool TDownloadForm::waitForWizardAnswer()
{
    // Unattended, nobody answers a page: it counts as not confirmed.
    if (!MessageBox::nonInteractive())
        waitUntil([this] { return FirmwareDownload->ModalResult() != TFirmwareDownload::mrNone; }, kUserAnswerWait);
    return FirmwareDownload->ModalResult() == TFirmwareDownload::mrYes;
}

// ---------------------------------------------------------------------------------------------------
// Starts

bool TDownloadForm::startRun(const QString& fileName, int startKind)
{
    // A new package object for every download; the previous one (and its folder, emptied by the new
    // one) goes.
    if (FirmwareDownload && FirmwareDownload->evalPackage == evalPackage)
        FirmwareDownload->evalPackage = nullptr;
    if (m_run)
        m_run->package = nullptr;
    delete evalPackage;
    evalPackage = nullptr;
    packageRun = false;

    if (!isPackageFile(fileName)) {
        log(QStringLiteral("vorbereiten für die \"alten\" Verfahren, nur die eine Datei mit der filemethod legacy"));
        evalPackage = new TEvalPackage(COM, fileName, this);
        evalPackage->language = language;
        evalPackage->prepareLegacy(fileName);
    } else {
        packageRun = true;
        setStatusText(language->translate(QStringLiteral("package.format")));
        evalPackage = new TEvalPackage(COM, fileName, this);
        evalPackage->language = language;
        try {
            // The manifest is read and checked whole before the device is asked what it is; the
            // evaluation has finished (`evaluated`) when this returns or raises.
            evalPackage->evaluateDeviceType();
        } catch (const EQvtError& e) {
            const QString text = language->translate(QStringLiteral("error.reading.firmware.package")) + QLatin1Char(' ') +
                                 language->translate(e.text());
            log(text);
            setStatusText(text);
            if (m_report)
                m_report->refused(text);
            if (FirmwareDownload) {
                FirmwareDownload->Error(text);
                if (!MessageBox::nonInteractive())
                    FirmwareDownload->show();
            }
            enableStartButtons();
            if (autflag > 0) {
                // Unattended, nobody reads the wizard's error page: the run ends with its code.
                MessageBox::error(this, kAutoCaption, text);
                automaticExit(0);
            }
            return false;
        }
        log(QStringLiteral("Weiter geht es mit dem Match oder nicht"));
        const TDeviceMatch match = evalPackage->matchDevice;
        if (m_report)
            m_report->deviceMatched(match == mMatchOk ? QStringLiteral("match") : match == mBoot ? QStringLiteral("bootmode") : QStringLiteral("no-match"),
                                    evalPackage->manifest.deviceType, reportedRevision(evalPackage->deviceAnswer));
        if ((match == mBoot || match == mMatchFail) && !evalPackage->bootmodeAllowed) {
            postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
            const QString text = language->translate(match == mMatchFail ? QStringLiteral("evaluate.file.does.not.match.the.device")
                                                                          : QStringLiteral("evaluate.file.device.did.not.respond"));
            log(text);
            setStatusText(text);
            if (m_report)
                m_report->refused(text);
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            return false;
        }
        log(QStringLiteral("Get package files"));
        try {
            evalPackage->getFiles();
        } catch (const EQvtError& e) {
            const QString text = language->translate(QStringLiteral("error.reading.firmware.package")) + QLatin1Char(' ') +
                                 language->translate(e.text());
            downloadRun()->errorMessageEvents = text;
            if (m_report)
                m_report->refused(text);
            postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            return false;
        }
    }
    DownloadRun* run = downloadRun();
    run->errorMessageEvents.clear();
    if (FirmwareDownload)
        FirmwareDownload->engine()->installReceiveHandler();
    sendWinMessage(this, WM_NEXT_ENTRY, 0, startKind);
    return true;
}

void TDownloadForm::DownloadBtnClick() { startFromList(false); }

void TDownloadForm::ResumeBtnClick() { startFromList(true); }

void TDownloadForm::startFromList(bool resume)
{
    DownloadBtn->setEnabled(false);
    ResumeBtn->setEnabled(false);
    log(QStringLiteral("------ DownloadBtnClick"));
    senderCaption = (resume ? ResumeBtn : DownloadBtn)->text();
    port9600(COM);
    if (selectedIndex() < 0) {
        setStatusText(QStringLiteral("No file selected"));
        return;
    }
    setStatusText(QStringLiteral("Download ..."));
    if (FirmwareDownload)
        FirmwareDownload->Warning = bWarningFlag;
    if (COM)
        COM->installOwnHandler();
    startRun(Label2->text(), resume ? skResume : skNormal);
}

void TDownloadForm::Button1Click()
{
    if (!FirmwareDownload)
        return;
    log(QStringLiteral("------ UsrDownload"));
    senderCaption = Button1->text();
    port9600(COM);
    FirmwareDownload->engine()->installReceiveHandler();
    wrs232 = true;
    FirmwareDownload->setModalResult(TFirmwareDownload::mrNone);
    FirmwareDownload->show();
    FirmwareDownload->snapToMainWindow();
    FirmwareDownload->showPage(FirmwareDownload->SelectFileSheet);
    Button1->setEnabled(false);
    const bool confirmed = waitForWizardAnswer();
    Button1->setEnabled(true);
    if (!confirmed) {
        FirmwareDownload->hide();
        if (COM)
            installMainHandler();
        return;
    }
    const QString file = FirmwareDownload->FileNameEdit->text();
    Label2->setText(file);
    if (COM)
        COM->installOwnHandler();
    startRun(file, skNormal);
}

// ---------------------------------------------------------------------------------------------------
// The single legacy file

// Runs the wizard's download with the window locked and gives the port back to the main window
// afterwards, at 9600 baud with its own handler, whatever the outcome.
bool TDownloadForm::runWizard(bool resume, const QString& file, int baud)
{
    setEnabled(false);
    bool ok = false;
    try {
        ok = FirmwareDownload->execute(resume, file, baud);
    } catch (const std::exception& e) {
        log(QStringLiteral("Download stopped: ") + QString::fromLocal8Bit(e.what()));
    }
    setEnabled(true);
    setStatusText(QString());
    Button1->setEnabled(true);
    port9600(COM);
    installMainHandler();
    return ok;
}

void TDownloadForm::loadLegacy()
{
    log(QStringLiteral("------  loadLegacy"));
    if (!FirmwareDownload)
        return;
    // An 8051-family image, or a ".bin" file: a marked one goes to the legacy Ethernet download
    // without a baud rate, any other is the serial wizard's.
    const QString file = currentEntryFile();
    const bool ethernet = legacyMethodForFile(file) == TransferMethod::LegacyEthernet &&
                          TNimboDownloadEngine::routeOf(file) == NimboProtocol::TBinRoute::LegacyEthernet;
    wrs232 = !ethernet;
    if (ethernet) {
        // An entry of a package is sent at once, so that its result decides how the run goes on; a
        // single file waits in the window for "Start Download".
        const bool ok = runWizard(packageRun, file, 0);
        if (packageRun)
            reportLegacyEntry(ok, skNormal);
        return;
    }
    setStatusText(QStringLiteral("Download running"));

    // The baud rate: the wizard's page, unless an earlier package entry or the settings chose it.
    FirmwareDownload->setModalResult(TFirmwareDownload::mrNone);
    FirmwareDownload->show();
    FirmwareDownload->snapToMainWindow();
    FirmwareDownload->showPage(FirmwareDownload->BaudrateSheet);
    FirmwareDownload->RestartBtn->setEnabled(true);
    if (!waitForWizardAnswer()) {
        FirmwareDownload->hide();
        installMainHandler();
        if (packageRun)
            downloadRun()->methodFailed(language->translate(QStringLiteral("download.lpc.canceled")), rrStopped);
        return;
    }
    const int baud = FirmwareDownload->chosenBaudrate();
    FirmwareDownload->answerBuffer().fill('\0', 41);
    bool resume = FirmwareDownload->BaudrateTest(19200);
    if (resume) {
        setStatusText(QStringLiteral("Resume-Download running"));
        showMessage(QStringLiteral("Restart the device then press OK"));
    } else {
        if (QString::fromLatin1(FirmwareDownload->answerBuffer()).toUpper().contains(QLatin1String("RESTART ZORVEX")))
            showMessage(QStringLiteral("Restart the device then press OK"));
        setStatusText(QStringLiteral("Download running"));
    }

    const bool ok = runWizard(resume, file, baud);
    DownloadBtn->setEnabled(true);
    ResumeBtn->setEnabled(true);
    if (packageRun)
        reportLegacyEntry(ok, skNormal);
}

// A legacy entry of a package reports like any other method, so the run goes on.
void TDownloadForm::reportLegacyEntry(bool ok, int startKind)
{
    if (ok)
        sendWinMessage(this, WM_NEXT_ENTRY, 0, startKind);
    else
        downloadRun()->methodFailed(FirmwareDownload->errorMessage, rrFileError);
}

void TDownloadForm::loadLegacyResume()
{
    log(QStringLiteral("------  loadLegacyResume"));
    if (!FirmwareDownload)
        return;
    const QString file = currentEntryFile();
    bool ok = false;
    int baud = 0;
    if (legacyMethodForFile(file) == TransferMethod::LegacyEthernet) {
        // Resumed, a marked image is sent at once to the stored address.
        setStatusText(QStringLiteral("NIMBO download running"));
        port9600(COM);
        installMainHandler();
    } else if (Options && Options->GetBoolProp(QStringLiteral("DefaultBaud"))) {
        try {
            baud = Options->GetProp(QStringLiteral("DownloadBaudrate")).trimmed().toInt();
        } catch (const EQvtError&) {
            baud = 0;
        }
    }
    try {
        ok = FirmwareDownload->execute(true, file, baud);
    } catch (const std::exception& e) {
        log(QStringLiteral("Download stopped: ") + QString::fromLocal8Bit(e.what()));
    }
    setStatusText(QString());
    port9600(COM);
    installMainHandler();
    setEnabled(true);
    if (packageRun)
        reportLegacyEntry(ok, skNormal);
}

void TDownloadForm::autoLoadLegacy()
{
    if (!FirmwareDownload)
        return;
    // A legacy entry of a package is downloaded from its own file; a single file is the /F file.
    const QString file = packageRun ? currentEntryFile() : autoFileName;
    int result = 0;
    QString why;
    const int baud = autoBaudrate;
    if (!packageRun && legacyMethodForFile(file) == TransferMethod::EthernetShell) {
        // An Ethernet load file: the wizard hands it to its window at once; the run ends when the
        // window's session reports ($0786 / $0787).
        try {
            FirmwareDownload->execute(true, file, 0);
        } catch (const std::exception& e) {
            log(QString::fromLocal8Bit(e.what()));
            automaticExit(0);
        }
        return;
    }
    // Is the loader listening? What the device has said by itself since the port opened tells the
    // probe whether its firmware runs.
    const auto probeLoader = [&] {
        FirmwareDownload->engine()->deviceOutput = charIn.toLatin1();
        return FirmwareDownload->BaudrateTest(baud);
    };
    try {
        const bool ethernetImage = legacyMethodForFile(file) == TransferMethod::LegacyEthernet &&
                                   TNimboDownloadEngine::routeOf(file) == NimboProtocol::TBinRoute::LegacyEthernet;
        if ((!packageRun && !FirmwareDownload->IP_Adress.isEmpty()) || (packageRun && ethernetImage)) {
            // A single file with an IP address (/I), or a marked ".bin" entry of a package: the
            // wizard sends a marked image to the legacy Ethernet download at once (to the address of
            // /I, else the stored one).
            log(QStringLiteral("Standard NIMBO download: geresume true, baud 0"));
            result = FirmwareDownload->execute(true, file, 0) ? 1 : 0;
        } else if (probeLoader()) {
            log(QStringLiteral("Autoload bootmode"));
            setStatusText(QStringLiteral("Autoload bootmode"));
            result = FirmwareDownload->execute(true, file, baud) ? 1 : 0;
        } else {
            log(QStringLiteral("Autoload configmode"));
            setStatusText(QStringLiteral("Autoload configmode"));
            result = FirmwareDownload->execute(false, file, baud) ? 1 : 0;
        }
    } catch (const std::exception& e) {
        const QString text = QString::fromLocal8Bit(e.what());
        log(text);
        if (logLevel > 9)
            MessageBox::error(this, kAutoCaption, text);
        result = 0;
        why = text;
    }
    if (packageRun) {
        installMainHandler();
        reportLegacyEntry(result == 1, skAutomatic);
        return;
    }
    if (logLevel > 9)
        MessageBox::information(this, kAutoCaption, QStringLiteral("Finished with exitCode ") + QString::number(result));
    // Whoever started the run learns why it failed, whatever the log level.
    if (result == 0) {
        if (why.isEmpty())
            why = FirmwareDownload->errorMessage;
        if (why.isEmpty())
            why = QStringLiteral("the download did not complete");
        std::fprintf(stderr, "qvt: %s failed: %s\n", qPrintable(QFileInfo(file).fileName()),
                     qPrintable(why.simplified()));
        std::fflush(stderr);
    }
    automaticExit(result);
}

// ---------------------------------------------------------------------------------------------------
// The unattended start

void TDownloadForm::TimerAutoStartTimer()
{
    log(QStringLiteral("TimerAutoStart LoadFromFile  ") + autoFileName + QStringLiteral("!"));
    TimerAutoStart->stop();
    if (FirmwareDownload)
        FirmwareDownload->Warning = true;

    if (COM) {
        log(QStringLiteral("TimerAutoStart com.com.open  ") + portLabel() + QStringLiteral("!"));
        if (!COM->isOpen())
            COM->openCOM();
        log(QStringLiteral("ATimerAutoStart serail open?"));
        Connected->setChecked(COM->isOpen());
        setPortPanelText(COM->isOpen() ? portLabel() : QStringLiteral("offline"));
        if (!COM->isOpen())
            MessageBox::error(this, kAutoCaption,
                              QStringLiteral("Ungüliger Comport\r\n") + portLabel() + QStringLiteral("\r\n") +
                                  QStringLiteral("not found please check command line parameter for /F"));
    }
    if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog())
        l->resize(800, l->height());

    if (!QFileInfo(autoFileName).isFile()) {
        if (m_report)
            m_report->failed(QStringLiteral("File not found: ") + autoFileName);
        MessageBox::error(this, kAutoCaption,
                          QStringLiteral("File\r\n") + autoFileName + QStringLiteral("\r\n") +
                              QStringLiteral("not found please check command line parameter for /F"));
        automaticExit(0);
        return;
    }
    log(QStringLiteral("AUTO Package!"));
    if (COM)
        COM->installOwnHandler();
    startRun(autoFileName, skAutomatic);
}

// ---------------------------------------------------------------------------------------------------
// The methods this program carries, as starters of the run

void TDownloadForm::startLegacyEntry(int startKind)
{
    if (startKind == skResume)
        loadLegacyResume();
    else if (startKind == skAutomatic)
        autoLoadLegacy();
    else
        loadLegacy();
    DownloadBtn->setEnabled(true);
    ResumeBtn->setEnabled(true);
}

void TDownloadForm::startTpsEntry(const TDownlaodFileInfo& entry)
{
    if (!TFTPupdate || !COM) {
        downloadRun()->methodFailed(QStringLiteral("The TPS update is not available"), rrFileError);
        return;
    }
    COM->setDataHandler(TFTPupdate->dataHandler());
    m_tpsTransferReported = false;
    log(QStringLiteral("------ UsrDownload Start TPS Download"));
    // The progress window comes up over the main window: a third across, half way down.
    if (Progress) {
        Progress->xpos = x() + width() / 3;
        Progress->ypos = y() + height() / 2;
        Progress->doPositioning();
    }
    TFTPupdate->processTpsUpdate(entry.filename, this, false, false);
}

void TDownloadForm::startLpcEntry()
{
    wrs232 = false;
    log(QStringLiteral("------ fmLPC UsrDownload Start ARM Download senderCaption ") + senderCaption);
    if (!ARMDownload) {
        downloadRun()->methodNotAvailable(TransferMethod::Lpc);
        return;
    }
    if (FirmwareDownload)
        FirmwareDownload->hide();
    LpcStartContext ctx;
    ctx.window = ARMDownload;
    ctx.com = COM;
    ctx.mainWindow = this;
    ctx.language = language;
    ctx.logLevel = logLevel;
    ctx.productionRate = KestrovaVersion;
    if (Options) {
        try {
            ctx.productionBaudrate = int(Options->GetIntProp(QStringLiteral("DownloadBaudrateLPC")));
        } catch (const EQvtError&) {
            ctx.productionBaudrate = 0;
        }
    }
    if (usedForTest) {
        // A test program drives the adapter: port, supply, reset and boot lines for the ARM part.
        ctx.startTestAdapter = [this](const QString& prefix) { wizardHost()->startTestAdapter(prefix, false); };
        ctx.bootJumperHint = usedForTestBootJumperSet;
    }
    ctx.log = [this](const QString& line) { logWithTime(line); };
    // The session opens the port itself when it is closed; "Connected" shows it.
    if (COM && !COM->isOpen()) {
        Connected->setChecked(true);
        ConnectedClick();
    }
    if (!startLpcDownload(evalPackage, senderCaption, ctx)) {
        // The session could not begin (no port, no file): its report follows with the reason and
        // ends the entry through the error path.
        log(QStringLiteral("ARM download not started: ") + ARMDownload->session->lastError);
        setStatusText(language->translate(QStringLiteral("download.error.lpc.stopped")));
    }
}

void TDownloadForm::startDfuEntry(const TDownlaodFileInfo& entry)
{
    // A single ".DFU" file gets its own status text; a package's entry got the translated one from
    // the run.
    if (entry.filemethod == fmLegacy)
        setStatusText(QStringLiteral("DFU mode download"));
    else
        setStatusText(language->translate(QStringLiteral("DFU.mode.download")));
    // The wizard shows the download on its pages, with the package it belongs to; without the
    // wizard, message boxes and the status bar do.
    TDFUView* view = nullptr;
    if (FirmwareDownload) {
        FirmwareDownload->evalPackage = evalPackage;
        view = FirmwareDownload->dfuView();
    } else {
        if (!m_dfuView) {
            m_dfuView = std::make_unique<TDfuMessageBoxView>(this, language);
            m_dfuView->onStatusText = [this](const QString& text) { setStatusText(text); };
        }
        view = m_dfuView.get();
    }
    // The job reports by message: WM_DFU_NEXT_ENTRY, WM_DFU_FAILED or WM_DFU_NO_RESPONSE, and hands
    // the port back with WM_DFU_PORT_BACK after the serial hand-over. It deletes itself once it has
    // reported; it is nobody's child, so that it never outlives the port it borrows from within a
    // window's teardown.
    m_dfuJob = startDfuDownload(entry, COM, view, this, autflag > 0 ? skAutomatic : skNormal);
    if (m_dfuJob)
        m_dfuJob->progress = &downloadRun()->progress();
    // A warning page answered with "Stop" transfers nothing and the job reports nothing: the run
    // ends there, as stopped, so that the buttons come back.
    connect(m_dfuJob, &TDfuDownload::ended, this, [this](TDfuDownload::TResult r, const QString&) {
        if (r != TDfuDownload::resultDeclined)
            return;
        log(QStringLiteral("DFU download not started: the warning was not confirmed"));
        postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
    });
    installMainHandler();
}

// ---------------------------------------------------------------------------------------------------
// The message table: one handler for each message of the dispatch

namespace {

using DispatchHandler = void (TDownloadForm::*)(const WinMessageEvent&);

struct DispatchEntry {
    int msg;
    DispatchHandler handler;
};

} // namespace

bool TDownloadForm::dispatchMessage(WinMessageEvent* m)
{
    static const DispatchEntry table[] = {
        {WM_PACKAGE_EVALUATED, &TDownloadForm::onPackageEvaluated},
        {WM_PACKAGE_REOPEN_COM, &TDownloadForm::onPackageReopenCom},
        {WM_PORT_BACK, &TDownloadForm::onPortBack},
        {WM_NEXT_ENTRY, &TDownloadForm::onNextEntry},
        {WM_ENTRY_SUCCEEDED, &TDownloadForm::onEntrySucceeded},
        {WM_ENTRY_FAILED, &TDownloadForm::onEntryFailed},
        {WM_RUN_FINISHED, &TDownloadForm::onRunFinished},
        {WM_DFU_FAILED, &TDownloadForm::onDfuFailed},
        {WM_TPS_NO_RESPONSE, &TDownloadForm::onTpsNoResponse},
        {WM_TPS_REOPEN_FAILED, &TDownloadForm::onTpsReopenFailed},
        {WM_TPS_ERROR, &TDownloadForm::onTpsError},
        {WM_TPS_LOG, &TDownloadForm::onTpsLog},
        {WM_PROGRESS_START, &TDownloadForm::onProgress},
        {WM_PROGRESS_STEP, &TDownloadForm::onProgress},
        {WM_PROGRESS_END, &TDownloadForm::onProgress},
        {WM_PROGRESS_MARQUEE, &TDownloadForm::onProgress},
        {WM_PROGRESS_COMPLETE, &TDownloadForm::onProgress},
        {WM_FIRMWARE_DOWNLOAD_CLOSED, &TDownloadForm::onFirmwareDownloadClosed},
        {WM_ETH_WINDOW_CLOSED, &TDownloadForm::onEthWindowClosed},
        {WM_ETH_RESTARTED, &TDownloadForm::onEthRestarted},
        {WM_ETH_SESSION_CLOSED, &TDownloadForm::onEthSessionClosed},
        {WM_LPC_ENDED, &TDownloadForm::onLpcEnded},
    };
    for (const DispatchEntry& d : table) {
        if (d.msg != m->msg)
            continue;
        // A failure inside a handler ends that handler, never the program.
        try {
            (this->*d.handler)(*m);
        } catch (const std::exception& e) {
            log(QStringLiteral("Download dispatch: ") + QString::fromLocal8Bit(e.what()));
        }
        return true;
    }
    return false;
}

void TDownloadForm::onPackageEvaluated(const WinMessageEvent&)
{
    // The start reads the evaluation's result itself once evaluateDeviceType has returned.
}

void TDownloadForm::onPackageReopenCom(const WinMessageEvent&)
{
    reopen9600(COM);
    installMainHandler();
}

void TDownloadForm::onPortBack(const WinMessageEvent&)
{
    installMainHandler();
    log(QStringLiteral(" ??????????????????????? TRIGGER wieder zurück"));
}

void TDownloadForm::onNextEntry(const WinMessageEvent& m) { downloadRun()->nextEntry(int(m.lParam)); }

void TDownloadForm::onEntrySucceeded(const WinMessageEvent&)
{
    // The TPS update reports success once the device has taken every block and confirmed the end.
    if (TFTPupdate && evalPackage && evalPackage->currentDownloadFileInfo >= 0 && evalPackage->getCurrent().filemethod == fmTPS) {
        const qint64 size = TFTPupdate->engine->streamin.size();
        TransferProgress& progress = downloadRun()->progress();
        progress.advance(size);
        progress.written(size);
    }
    downloadRun()->entrySucceeded();
}

void TDownloadForm::onEntryFailed(const WinMessageEvent& m) { downloadRun()->entryFailed(int(m.wParam)); }

void TDownloadForm::onRunFinished(const WinMessageEvent& m) { downloadRun()->finished(int(m.wParam)); }

void TDownloadForm::onDfuFailed(const WinMessageEvent& m) { downloadRun()->methodFailed(dfuMessageText(&m), rrFileError); }

// The TPS update's "device does not respond", and the DFU download's: no DFU device and no answer
// to the serial hand-over, whose own text says so.
void TDownloadForm::onTpsNoResponse(const WinMessageEvent& m)
{
    log(QStringLiteral("No Response Error - resetting com"));
    QString text = dfuMessageText(&m);
    if (text.isEmpty())
        text = language->translate(QStringLiteral("device.not.responding"));
    downloadRun()->methodFailed(text, rrCommunicationError);
}

void TDownloadForm::onTpsReopenFailed(const WinMessageEvent&)
{
    // Its WM_TPS_ERROR follows with the text.
}

void TDownloadForm::onTpsError(const WinMessageEvent&)
{
    const QString text = TFTPupdate ? TFTPupdate->tftpErrorMessage() : QString();
    log(QStringLiteral("TFTP Error - resetting com ") + text);
    downloadRun()->methodFailed(text, rrFileError);
}

void TDownloadForm::onTpsLog(const WinMessageEvent& m)
{
    if (TFTPupdate && logLevel >= m.wParam)
        log(TFTPupdate->logstring());
}

void TDownloadForm::reportProgress(const WinMessageEvent& m)
{
    TransferProgress& progress = downloadRun()->progress();
    if (m.lParam == progressTps && TFTPupdate) {
        const TpsUpdateEngine* tps = TFTPupdate->engine;
        const qint64 size = tps->streamin.size();
        switch (m.msg) {
        case WM_PROGRESS_START:
            if (!m_tpsTransferReported)
                progress.phase(QStringLiteral("connect"), 0);
            break;
        case WM_PROGRESS_MARQUEE:
            progress.phase(QStringLiteral("baud rate"), 0);
            break;
        case WM_PROGRESS_STEP:
            // Block n goes out once the device has acknowledged the n-1 before it.
            if (tps->currentBlock < 1)
                break;
            if (!m_tpsTransferReported) {
                m_tpsTransferReported = true;
                progress.lineRate(tps->baudrate);
                progress.phase(QStringLiteral("transfer"), size);
            }
            progress.advance(std::min<qint64>(qint64(tps->currentBlock - 1) * TftpFrame::kBlockSize, size));
            break;
        default:
            break;
        }
        return;
    }
    if (m.lParam == progressLpc && ARMDownload) {
        const LpcIspSession* lpc = ARMDownload->session;
        switch (m.msg) {
        case WM_PROGRESS_START:
            if (lpc->transferStarted()) {
                progress.lineRate(lpc->baudrate);
                progress.phase(QStringLiteral("program"), lpc->image().size());
            } else {
                progress.phase(QStringLiteral("synchronise"), 0);
            }
            break;
        case WM_PROGRESS_MARQUEE:
            progress.phase(QStringLiteral("connect"), 0);
            break;
        case WM_PROGRESS_STEP:
            if (lpc->transferStarted())
                progress.advance(lpc->transferPosition());
            break;
        default:
            break;
        }
    }
}

void TDownloadForm::onProgress(const WinMessageEvent& m)
{
    reportProgress(m);
    if (!Progress)
        return;
    TProgressTexts texts;
    if (TFTPupdate) {
        texts.tpsTransferText = TFTPupdate->tftpTransferMessage();
        texts.tpsBlockCount = TFTPupdate->blockCount();
    }
    if (m.msg == WM_PROGRESS_START && m.lParam == progressLpc)
        log(QStringLiteral("Progress anzahl ") + QString::number(m.wParam));
    if (m.msg == WM_PROGRESS_END)
        log(QStringLiteral("Progress schließen"));
    Progress->applyMessage(m.msg, m.wParam, m.lParam, texts);
    if (m.msg == WM_PROGRESS_START) {
        log(QStringLiteral("Progress öffnen auf top ") + QString::number(y()) + QStringLiteral(" left ") + QString::number(x()));
        log(QStringLiteral("Progress öffnen auf top ") + QString::number(Progress->y()) + QStringLiteral(" left ") +
            QString::number(Progress->x()));
    }
    if (logLevel >= 5 && m.msg == WM_PROGRESS_STEP)
        log(Progress->lAction->text());
}

// $04D3: the LPC session ended (done, failed or cancelled, window closed).
void TDownloadForm::onLpcEnded(const WinMessageEvent& m)
{
    DownloadRun* run = downloadRun();
    TDownlaodFileInfo entry;
    if (evalPackage && evalPackage->currentDownloadFileInfo >= 0)
        entry = evalPackage->getCurrent();
    takePortBack();
    if (COM) {
        COM->flushInput();
        COM->flushOutput();
    }
    const int kind = autflag > 0 ? skAutomatic : skNormal;
    if (m.wParam >= lpcClosed) {
        // The user closed the LPC window: the run stops there.
        setStatusText(QString());
        postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
        return;
    }
    if (m.wParam == lpcFailed) {
        setStatusText(language->translate(QStringLiteral("download.lpc.canceled")));
        for (QPushButton* b : {Button1, BitBtn1, DownloadBtn})
            b->setEnabled(true);
        // The failure goes through the entry's error action like every method's, so that the run
        // (and an unattended run with its exit code) ends or goes on as the entry says.
        QString text = ARMDownload ? ARMDownload->session->lastError : QString();
        if (text.isEmpty())
            text = language->translate(QStringLiteral("download.lpc.canceled"));
        run->methodFailed(text, rrFileError);
        return;
    }
    // The session wrote the whole image; on the binary path it compared each sector's flash
    // checksum with the block it sent.
    if (ARMDownload) {
        const LpcIspSession* lpc = ARMDownload->session;
        TransferProgress& progress = run->progress();
        progress.advance(lpc->image().size());
        progress.written(lpc->image().size());
        progress.verified(lpc->part() && !lpc->part()->uuPath);
    }
    bool restartWaited = false;
    bool restarted = false;
    if (entry.onSuccess == dmRestart && COM) {
        log(QStringLiteral("Wait for device restart in ARM Download completet"));
        // Only what the device says after its start counts: an "OKOK" of an earlier answer must not.
        charIn.clear();
        const RestartWaitBuffer received{[this] { return charIn.toLatin1(); }, {}};
        restarted = waitForDeviceRestart(*COM, received, 2000, 500, 100, RestartWaitLog::withPrefix(QStringLiteral("Main ")));
        restartWaited = true;
    }
    if (autflag == 0) {
        if (restartWaited && !restarted)
            MessageBox::information(this, QStringLiteral("ARM Download"),
                                    language->translate(QStringLiteral("device.did.not.restart.automatically")));
        else if (!restartWaited)
            MessageBox::information(this, QStringLiteral("ARM Download"), language->translate(entry.successMsg));
        setStatusText(language->translate(QStringLiteral("download.lpc.success")));
    } else if (usedForTestBootJumperSet) {
        showMessage(QStringLiteral("Jumper bitte wieder entfernen"));
    }
    sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
}

// After a method that borrowed the port: the main window's handler and the settings of the
// settings sheets again, with the "Connected" box cleared until the port reports itself open.
void TDownloadForm::takePortBack()
{
    installMainHandler();
    Connected->setChecked(false);
    if (!COM)
        return;
    try {
        COM->ApplySettings();
    } catch (const std::exception& e) {
        log(QStringLiteral("Port settings not applied: ") + QString::fromLocal8Bit(e.what()));
    }
}

void TDownloadForm::onFirmwareDownloadClosed(const WinMessageEvent&)
{
    enableStartButtons();
    setStatusText(language->translate(QStringLiteral("download.lpc.canceled")));
    takePortBack();
}

void TDownloadForm::onEthWindowClosed(const WinMessageEvent&) { setStatusText(QStringLiteral("Nimbo Download finishd")); }

void TDownloadForm::startEthernetShellEntry(const TDownlaodFileInfo& entry)
{
    if (!nimbo_down2) {
        downloadRun()->methodNotAvailable(TransferMethod::EthernetShell);
        return;
    }
    log(QStringLiteral("------ Start Ethernet download (common interface) ") + entry.filename);
    m_ethernetShellEntry = true;
    nimbo_down2->handOver(entry.filename, true, false);
}

// The Ethernet window's session ended: a package entry reports to the run; a single load file of an
// unattended run ends the program ($0786 / $0787).
void TDownloadForm::ethernetShellEnded(bool restarted, bool automatic)
{
    if (m_ethernetShellEntry) {
        m_ethernetShellEntry = false;
        if (restarted)
            postWinMessage(this, WM_ENTRY_SUCCEEDED, 0, 0);
        else
            downloadRun()->methodFailed(nimbo_down2->session()->lastError().isEmpty() ? QStringLiteral("The Ethernet download did not complete")
                                                                                    : nimbo_down2->session()->lastError(),
                                        rrCommunicationError);
        return;
    }
    if (automatic)
        postWinMessage(this, restarted ? WM_ETH_RESTARTED : WM_ETH_SESSION_CLOSED, 0, 0);
}

// $0786: the Ethernet download restarted the device (unattended run): the run has succeeded when
// the device's banner arrives on the serial line.
void TDownloadForm::onEthRestarted(const WinMessageEvent&)
{
    if (usedForTestBootJumperSet)
        showMessage(QStringLiteral("Jumper bitte wieder entfernen"));
    takePortBack();
    mMonitor->appendPlainText(QStringLiteral("Waiting for restart of device"));
    if (usedForTest) {
        automaticExit(1);
        return;
    }
    charIn.clear();
    const bool banner = waitUntil([this] { return charIn.contains(QLatin1String("(c)Kq")); }, 30000);
    automaticExit(banner ? 1 : 0);
}

// $0787: the Ethernet download's session closed (unattended run).
// The session's last text says what went wrong (the device closed its shell, stopped answering...).
void TDownloadForm::onEthSessionClosed(const WinMessageEvent&)
{
    automaticExit(0, nimbo_down2 ? nimbo_down2->session()->lastError() : QString());
}
