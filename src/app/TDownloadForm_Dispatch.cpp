// The download dispatch of the main window: the starts from its buttons and from the automatic
// run, the methods this program carries as starters of the package run (DownloadRun), and the
// message table through which the methods report (next entry, entry succeeded or failed, run
// finished, progress, port hand-back).
#include "app/TDownloadForm.h"

#include "app/AppMessages.h"
#include "app/DownloadRun.h"
#include "app/MethodJobs.h"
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

// The device type in the device's configuration answer: its first word ("ZV1A2B HWREV=3").
QString reportedDeviceType(const QByteArray& answer)
{
    const QString first = QString::fromLatin1(answer).section(QRegularExpression(QStringLiteral("[\\r\\n]")), 0, 0).trimmed();
    const QString type = first.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    return type.isEmpty() ? QStringLiteral("?") : type;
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
        // While a run is under way, no start control can start a second one.
        connect(m_run.get(), &DownloadRun::runningChanged, this, [this](bool running) {
            if (running)
                disableStartButtons();
            else
                enableStartButtons();
        });
        // The run's end stays on the window until the next start.
        connect(m_run.get(), &DownloadRun::runEnded, this, &TDownloadForm::showRunResult);
        registerMethods(*m_run, *this);
    }
    m_run->line = COM;
    m_run->language = language;
    m_run->package = evalPackage;
    m_run->report = m_report.get();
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

bool TDownloadForm::runUnderWay() const { return m_run && m_run->running(); }

void TDownloadForm::enableStartButtons()
{
    // The start controls come back only with the end of the run.
    if (runUnderWay())
        return;
    for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
        b->setEnabled(true);
    // What the listed file allows ("Resume download" only for kinds that can resume).
    if (selectedIndex() >= 0)
        ListBox1Click();
}

void TDownloadForm::disableStartButtons()
{
    for (QPushButton* b : {Button1, DownloadBtn, ResumeBtn})
        b->setEnabled(false);
}

void TDownloadForm::automaticExit(int exitCode, const QString& why)
{
    QString error = !why.isEmpty() ? why : m_run ? m_run->errorMessageEvents : QString();
    if (error.isEmpty() && FirmwareDownload)
        error = FirmwareDownload->errorMessage;
    if (m_report && m_report->entryOpen())
        m_report->entryEnded(exitCode == 1, error);
    // Whoever started an unattended single file learns why it failed, whatever the log level and
    // whichever method it went to.
    if (exitCode == 0 && !packageRun && !autoFileName.isEmpty() && !error.isEmpty()) {
        std::fprintf(stderr, "qvt: %s failed: %s\n", qPrintable(QFileInfo(autoFileName).fileName()), qPrintable(error.simplified()));
        std::fflush(stderr);
    }
    autflag = 0;
    if (usedForTestBootJumperSet)
        showMessage(text("main.remove.jumper", "Please remove the jumper again"));
    logWithTime(QStringLiteral("Automatic run ends with exit code ") + QString::number(exitCode));
    ProgramExit::endProcess(this, exitCode);
}

TDFUView* TDownloadForm::dfuMessageBoxView()
{
    if (!m_dfuView) {
        m_dfuView = std::make_unique<TDfuMessageBoxView>(this, language);
        m_dfuView->onStatusText = [this](const QString& text) { setStatusText(text); };
    }
    return m_dfuView.get();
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

bool TDownloadForm::beginRun()
{
    if (!downloadRun()->begin()) {
        log(QStringLiteral("A download is under way: no second one is started"));
        return false;
    }
    clearRunResult();
    return true;
}

// A run that stops before its first entry: the box (if any) has been shown; the run ends as
// stopped, which in an unattended run ends the program.
void TDownloadForm::endRunBeforeEntries() { downloadRun()->finished(rrStopped); }

bool TDownloadForm::startRun(const QString& fileName, int startKind)
{
    // The caller has begun the run: no job holds the package of the last one any more. A new
    // package object for every download; the previous one (and its folder, emptied by the new one)
    // goes.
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
            // Unattended, nobody reads the wizard's error page: the box says it.
            if (autflag > 0)
                MessageBox::error(this, kAutoCaption, text);
            downloadRun()->errorMessageEvents = text;
            endRunBeforeEntries();
            return false;
        }
        log(QStringLiteral("Weiter geht es mit dem Match oder nicht"));
        const TDeviceMatch match = evalPackage->matchDevice;
        if (m_report)
            m_report->deviceMatched(match == mMatchOk ? QStringLiteral("match") : match == mBoot ? QStringLiteral("bootmode") : QStringLiteral("no-match"),
                                    evalPackage->manifest.deviceType, reportedRevision(evalPackage->deviceAnswer));
        if ((match == mBoot || match == mMatchFail) && !evalPackage->bootmodeAllowed) {
            QString text = language->translate(match == mMatchFail ? QStringLiteral("evaluate.file.does.not.match.the.device")
                                                                    : QStringLiteral("evaluate.file.device.did.not.respond"));
            // A technician can only act on a mismatch when both types are named.
            if (match == mMatchFail)
                text += QLatin1Char('\n') + language->translate(QStringLiteral("evaluate.package.and.device.type"))
                                                  .arg(evalPackage->manifest.deviceType, reportedDeviceType(evalPackage->deviceAnswer));
            log(text);
            setStatusText(text);
            if (m_report)
                m_report->refused(text);
            // The box first: the run ends (and an unattended one exits) only once it was answered.
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            downloadRun()->errorMessageEvents = text;
            endRunBeforeEntries();
            setStatusText(text);
            return false;
        }
        log(QStringLiteral("Get package files"));
        try {
            evalPackage->getFiles();
        } catch (const EQvtError& e) {
            const QString text = language->translate(QStringLiteral("error.reading.firmware.package")) + QLatin1Char(' ') +
                                 language->translate(e.text());
            if (m_report)
                m_report->refused(text);
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            downloadRun()->errorMessageEvents = text;
            endRunBeforeEntries();
            return false;
        }
    }
    downloadRun();
    if (FirmwareDownload)
        FirmwareDownload->engine()->installReceiveHandler();
    sendWinMessage(this, WM_NEXT_ENTRY, 0, startKind);
    return true;
}

void TDownloadForm::DownloadBtnClick() { startFromList(false); }

void TDownloadForm::ResumeBtnClick() { startFromList(true); }

void TDownloadForm::startFromList(bool resume)
{
    if (runUnderWay())
        return;
    DownloadBtn->setEnabled(false);
    ResumeBtn->setEnabled(false);
    log(QStringLiteral("------ DownloadBtnClick"));
    senderCaption = senderCaptionOf(resume ? ResumeBtn : DownloadBtn);
    port9600(COM);
    if (selectedIndex() < 0) {
        setStatusText(text("status.no.file.selected", "No file selected"));
        enableStartButtons();
        return;
    }
    if (!beginRun())
        return;
    setStatusText(text("status.download.starting", "Download ..."));
    if (FirmwareDownload)
        FirmwareDownload->Warning = bWarningFlag;
    if (COM)
        COM->installOwnHandler();
    startRun(Label2->text(), resume ? skResume : skNormal);
}

void TDownloadForm::Button1Click()
{
    if (!FirmwareDownload || runUnderWay())
        return;
    // The run begins with the choice of the file: nothing starts a second one meanwhile.
    if (!beginRun())
        return;
    log(QStringLiteral("------ UsrDownload"));
    senderCaption = senderCaptionOf(Button1);
    port9600(COM);
    FirmwareDownload->engine()->installReceiveHandler();
    wrs232 = true;
    FirmwareDownload->setModalResult(TFirmwareDownload::mrNone);
    FirmwareDownload->resetPages();
    FirmwareDownload->show();
    FirmwareDownload->snapToMainWindow();
    FirmwareDownload->showPage(FirmwareDownload->SelectFileSheet);
    const bool confirmed = waitForWizardAnswer();
    if (!confirmed) {
        FirmwareDownload->hide();
        if (COM)
            installMainHandler();
        endRunBeforeEntries();
        return;
    }
    const QString file = FirmwareDownload->FileNameEdit->text();
    Label2->setText(file);
    if (COM)
        COM->installOwnHandler();
    startRun(file, skNormal);
}

// ---------------------------------------------------------------------------------------------------
// The 8051-family entry

// Runs the wizard's download with the window locked and gives the port back to the main window
// afterwards, at 9600 baud with its own handler, whatever the outcome. An exception of the wizard
// ends the entry with its text.
JobResult TDownloadForm::runWizard(bool resume, const QString& file, int baud)
{
    setEnabled(false);
    bool ok = false;
    QString thrown;
    try {
        ok = FirmwareDownload->execute(resume, file, baud);
    } catch (const EQvtError& e) {
        thrown = e.text();
    } catch (const std::exception& e) {
        thrown = QString::fromLocal8Bit(e.what());
    }
    setEnabled(true);
    port9600(COM);
    installMainHandler();
    if (!thrown.isNull()) {
        log(QStringLiteral("Download stopped: ") + thrown);
        return JobResult::failed(thrown, rrFileError);
    }
    if (FirmwareDownload->declined)
        return JobResult::declined(QStringLiteral("The download was declined on the warning page"));
    if (ok)
        return JobResult::done(-1, FirmwareDownload->job()->verified());
    const QString why = FirmwareDownload->errorMessage;
    if (why == TC51Download::kCancelledText)
        return JobResult::stopped(text(TC51Download::kCancelledKey, "Firmware Download Operation cancelled."));
    JobResult r = JobResult::failed(why.isEmpty() ? QStringLiteral("The download did not complete") : why, rrFileError);
    // The wizard's error page has said it to a person at the window.
    r.shown = autflag == 0;
    return r;
}

JobResult TDownloadForm::runC51Entry(const QString& file, int startKind)
{
    if (!FirmwareDownload)
        return JobResult::failed(DownloadRun::notAvailableText(TransferMethod::C51Serial));
    wrs232 = true;
    if (startKind == skAutomatic)
        return autoLoadLegacy(file);
    if (startKind == skResume)
        return loadLegacyResume(file);
    return loadLegacy(file);
}

JobResult TDownloadForm::loadLegacy(const QString& file)
{
    log(QStringLiteral("------  loadLegacy"));
    setStatusText(text("status.download.running", "Download running"));

    // The baud rate: the wizard's page.
    FirmwareDownload->setModalResult(TFirmwareDownload::mrNone);
    FirmwareDownload->resetPages();
    FirmwareDownload->show();
    FirmwareDownload->snapToMainWindow();
    FirmwareDownload->showPage(FirmwareDownload->BaudrateSheet);
    FirmwareDownload->RestartBtn->setEnabled(true);
    if (!waitForWizardAnswer()) {
        FirmwareDownload->hide();
        installMainHandler();
        return JobResult::stopped(language->translate(QStringLiteral("download.lpc.canceled")));
    }
    const int baud = FirmwareDownload->chosenBaudrate();
    FirmwareDownload->answerBuffer().fill('\0', 41);
    // A port that cannot open throws here: the entry ends with its text.
    const bool resume = FirmwareDownload->BaudrateTest(19200);
    if (resume) {
        setStatusText(text("status.resume.running", "Resume download running"));
        showMessage(text("main.restart.device.press.ok", "Restart the device, then press OK"));
    } else {
        if (QString::fromLatin1(FirmwareDownload->answerBuffer()).toUpper().contains(QLatin1String("RESTART ZORVEX")))
            showMessage(text("main.restart.device.press.ok", "Restart the device, then press OK"));
        setStatusText(text("status.download.running", "Download running"));
    }
    return runWizard(resume, file, baud);
}

JobResult TDownloadForm::loadLegacyResume(const QString& file)
{
    log(QStringLiteral("------  loadLegacyResume"));
    int baud = 0;
    if (Options && Options->GetBoolProp(QStringLiteral("DefaultBaud"))) {
        try {
            baud = Options->GetProp(QStringLiteral("DownloadBaudrate")).trimmed().toInt();
        } catch (const EQvtError&) {
            baud = 0;
        }
    }
    return runWizard(true, file, baud);
}

JobResult TDownloadForm::autoLoadLegacy(const QString& file)
{
    const int baud = autoBaudrate;
    JobResult result;
    // Is the loader listening? What the device has said by itself since the port opened tells the
    // probe whether its firmware runs.
    const auto probeLoader = [&] {
        FirmwareDownload->engine()->deviceOutput = charIn.toLatin1();
        return FirmwareDownload->BaudrateTest(baud);
    };
    try {
        // A port that cannot open throws from the baud-rate test: the entry ends with its text.
        if (probeLoader()) {
            log(QStringLiteral("Autoload bootmode"));
            setStatusText(QStringLiteral("Autoload bootmode"));
            result = runWizard(true, file, baud);
        } else {
            log(QStringLiteral("Autoload configmode"));
            setStatusText(QStringLiteral("Autoload configmode"));
            result = runWizard(false, file, baud);
        }
    } catch (const EQvtError& e) {
        log(e.text());
        result = JobResult::failed(e.text(), rrFileError);
    }
    const bool ok = result.outcome == JobResult::Outcome::Done;
    if (!ok && logLevel > 9)
        MessageBox::error(this, kAutoCaption, result.error);
    if (!packageRun && logLevel > 9)
        MessageBox::information(this, kAutoCaption, QStringLiteral("Finished with exitCode ") + QString::number(ok ? 1 : 0));
    return result;
}

// ---------------------------------------------------------------------------------------------------
// The unattended start

void TDownloadForm::TimerAutoStartTimer()
{
    log(QStringLiteral("TimerAutoStart LoadFromFile  ") + autoFileName + QStringLiteral("!"));
    TimerAutoStart->stop();
    // A run started by hand before the timer fired ends first.
    if (runUnderWay()) {
        log(QStringLiteral("TimerAutoStart waits for the download under way"));
        waitUntil([this] { return !runUnderWay(); }, INT_MAX);
    }
    if (FirmwareDownload)
        FirmwareDownload->Warning = true;

    if (COM) {
        log(QStringLiteral("TimerAutoStart com.com.open  ") + portLabel() + QStringLiteral("!"));
        const LineResult opened = COM->openLine();
        log(QStringLiteral("ATimerAutoStart serail open?"));
        Connected->setChecked(COM->isOpen());
        setPortPanelText(COM->isOpen() ? portLabel() : QStringLiteral("offline"));
        if (!COM->isOpen() && portFromCommandLine && !COM->portRefusal.isEmpty()) {
            // The system refuses this user the port this run was given (the window has said why):
            // nothing can use it, and waiting would not change that.
            if (m_report)
                m_report->failed(COM->portRefusal);
            automaticExit(0, COM->portRefusal);
            return;
        }
        if (!opened)
            MessageBox::error(this, kAutoCaption,
                              portProblemText(opened) + QStringLiteral("\r\n") +
                                  text("main.check.parameter.c", "Please check the command line parameter /C"));
    }
    if (TStatusFenster* l = StatusFenster ? StatusFenster : statusLog())
        l->resize(800, l->height());

    if (!QFileInfo(autoFileName).isFile()) {
        if (m_report)
            m_report->failed(QStringLiteral("File not found: ") + autoFileName);
        MessageBox::error(this, kAutoCaption,
                          text("main.auto.file.not.found", "File#13#10%1#13#10not found please check command line parameter for /F")
                              .replace(QStringLiteral("#13#10"), QStringLiteral("\r\n"))
                              .arg(autoFileName));
        automaticExit(0);
        return;
    }
    if (!beginRun())
        return;
    log(QStringLiteral("AUTO Package!"));
    if (COM)
        COM->installOwnHandler();
    startRun(autoFileName, skAutomatic);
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
        {WM_TPS_LOG, &TDownloadForm::onTpsLog},
        {WM_PROGRESS_START, &TDownloadForm::onProgress},
        {WM_PROGRESS_STEP, &TDownloadForm::onProgress},
        {WM_PROGRESS_END, &TDownloadForm::onProgress},
        {WM_PROGRESS_MARQUEE, &TDownloadForm::onProgress},
        {WM_PROGRESS_COMPLETE, &TDownloadForm::onProgress},
        {WM_FIRMWARE_DOWNLOAD_CLOSED, &TDownloadForm::onFirmwareDownloadClosed},
        {WM_ETH_WINDOW_CLOSED, &TDownloadForm::onEthWindowClosed},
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

void TDownloadForm::onEntrySucceeded(const WinMessageEvent&) { downloadRun()->entrySucceeded(); }

void TDownloadForm::onEntryFailed(const WinMessageEvent& m) { downloadRun()->entryFailed(int(m.wParam)); }

void TDownloadForm::onRunFinished(const WinMessageEvent& m) { downloadRun()->finished(int(m.wParam)); }

void TDownloadForm::onTpsLog(const WinMessageEvent& m)
{
    if (TFTPupdate && logLevel >= m.wParam)
        log(TFTPupdate->logstring());
}

// The progress window shows the TPS update's and the LPC session's progress messages, which their
// jobs pass on; the progress of the run itself is the jobs' own.
void TDownloadForm::onProgress(const WinMessageEvent& m)
{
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

void TDownloadForm::onEthWindowClosed(const WinMessageEvent&) { setStatusText(text("status.ethernet.finished", "Nimbo download finished")); }
