// The download dispatch of the main window: the starts from its buttons and from the automatic
// run, the entries of a package handed to their transfer methods one after another, and the
// messages the methods report with (next entry, entry succeeded or failed, run finished, progress,
// port hand-back).
#include "app/TDownloadForm.h"

#include "app/AppMessages.h"
#include "app/ProgramExit.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "core/ProgressMessages.h"
#include "dialogs/TProgress.h"
#include "methods/c51/C51Messages.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/tps/TTFTPupdate.h"
#include "methods/tps/TpsMessages.h"
#include "package/PackageMessages.h"
#include "package/TEvalPackage.h"
#include "serial/TCOM.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

namespace {

const QString kAutoCaption = QStringLiteral("QVT automatic download");

// The transfer methods this version does not carry. Their entries end through the error path with
// these texts, so a run never passes over a file it did not transfer.
const QString kNoLpc = QStringLiteral("The LPC serial download is not available in this version");
const QString kNoDfu = QStringLiteral("The USB DFU download is not available in this version");
const QString kNoEthernet = QStringLiteral("The Ethernet download (common interface) is not available in this version");
const QString kNoLegacyEthernet = QStringLiteral("The legacy Ethernet download (.bin) is not available in this version");

bool hasAny(const QString& upper, std::initializer_list<const char*> parts)
{
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return upper.contains(QLatin1String(p)); });
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Helpers

QString TDownloadForm::currentEntryFile() const
{
    if (!evalPackage || evalPackage->currentDownloadFileInfo < 0)
        return Label2->text();
    return evalPackage->getCurrent().filename;
}

void TDownloadForm::automaticExit(int exitCode)
{
    autflag = 0;
    if (usedForTestBootJumperSet)
        showMessage(QStringLiteral("Jumper bitte wieder entfernen"));
    logWithTime(QStringLiteral("Automatic run ends with exit code ") + QString::number(exitCode));
    ProgramExit::endProcess(this, exitCode);
}

bool TDownloadForm::waitForCharIn(const QString& text, int ms, Qt::CaseSensitivity cs)
{
    QElapsedTimer t;
    t.start();
    while (!charIn.contains(text, cs)) {
        if (t.elapsed() >= ms)
            return false;
        waitMs(20);
    }
    return true;
}

bool TDownloadForm::waitForRestart(int maxWait, int initialWait, int lastWait)
{
    waitMs(initialWait);
    QElapsedTimer t;
    t.start();
    log(QStringLiteral("Main Waitfordevicerestart ") + QString::number(maxWait));
    const QString okok = QStringLiteral("OKOK");
    do {
        waitMs(500);
        log(QStringLiteral("Main Waitfordevicerestart ") + charIn);
        if (!charIn.isEmpty() && COM && COM->isOpen()) {
            COM->sendByte(0x14);
            log(QStringLiteral("Main Wait for String \"OKOK\" in ") + charIn);
        }
    } while (!charIn.contains(okok) && t.elapsed() < maxWait);
    if (!charIn.contains(okok)) {
        log(QStringLiteral("Zeit ist abgelaufen, es ist nichts eingegangen"));
        return false;
    }
    log(QStringLiteral("----- noch auf den letzten Rest warten -----  ") + QString::number(maxWait));
    QElapsedTimer quiet;
    quiet.start();
    QString remembered;
    do {
        remembered = charIn;
        waitMs(lastWait);
        waitMs(lastWait);
    } while (remembered != charIn && quiet.elapsed() < maxWait);
    log(QStringLiteral("get out of it"));
    return charIn.contains(okok);
}

namespace {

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

void TDownloadForm::methodNotAvailable(const QString& text)
{
    log(QStringLiteral("ERROR - ") + text);
    setStatusText(text);
    errorMessageEvents = text;
    sendWinMessage(this, WM_ENTRY_FAILED, rrFileError, 0);
}

// ---------------------------------------------------------------------------------------------------
// Starts

bool TDownloadForm::startRun(const QString& fileName, int startKind)
{
    // A new package object for every download; the previous one (and its folder, emptied by the new
    // one) goes.
    if (FirmwareDownload && FirmwareDownload->evalPackage == evalPackage)
        FirmwareDownload->evalPackage = nullptr;
    delete evalPackage;
    evalPackage = nullptr;
    packageRun = false;

    if (!fileName.toUpper().contains(QLatin1String(".DFP"))) {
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
            evalPackage->evaluateDeviceType();
            for (int i = 0; i < 3000 && !evalPackage->evaluated; ++i)
                waitMs(10);
        } catch (const EQvtError& e) {
            const QString text = language->translate(QStringLiteral("error.reading.firmware.package")) + QLatin1Char(' ') +
                                 language->translate(e.text());
            log(text);
            setStatusText(text);
            if (FirmwareDownload) {
                FirmwareDownload->Error(text);
                if (!MessageBox::nonInteractive())
                    FirmwareDownload->show();
            }
            for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
                b->setEnabled(true);
            if (autflag > 0) {
                // Unattended, nobody reads the wizard's error page: the run ends with its code.
                MessageBox::error(this, kAutoCaption, text);
                automaticExit(0);
            }
            return false;
        }
        log(QStringLiteral("Weiter geht es mit dem Match oder nicht"));
        const TDeviceMatch match = evalPackage->matchDevice;
        if ((match == mBoot || match == mMatchFail) && !evalPackage->bootmodeAllowed) {
            postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
            const QString text = language->translate(match == mMatchFail ? QStringLiteral("evaluate.file.does.not.match.the.device")
                                                                          : QStringLiteral("evaluate.file.device.did.not.respond"));
            log(text);
            setStatusText(text);
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            return false;
        }
        log(QStringLiteral("Get package files"));
        try {
            evalPackage->getFiles();
        } catch (const EQvtError& e) {
            const QString text = language->translate(QStringLiteral("error.reading.firmware.package")) + QLatin1Char(' ') +
                                 language->translate(e.text());
            errorMessageEvents = text;
            postWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
            MessageBox::error(this, QStringLiteral("Quorvane"), text);
            return false;
        }
    }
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
    while (FirmwareDownload->ModalResult() == TFirmwareDownload::mrNone && !MessageBox::nonInteractive())
        waitMs(10);
    Button1->setEnabled(true);
    if (FirmwareDownload->ModalResult() != TFirmwareDownload::mrYes) {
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

void TDownloadForm::loadLegacy()
{
    log(QStringLiteral("------  loadLegacy"));
    if (!FirmwareDownload)
        return;
    const QString file = currentEntryFile();
    const QString upper = file.toUpper();
    if (upper.contains(QLatin1String(".DFU"))) {
        installMainHandler();
        methodNotAvailable(kNoDfu);
        return;
    }
    if (hasAny(upper, {".ZIP", ".LDZ"})) {
        installMainHandler();
        methodNotAvailable(kNoEthernet);
        return;
    }
    if (upper.contains(QLatin1String(".BIN"))) {
        installMainHandler();
        methodNotAvailable(kNoLegacyEthernet);
        return;
    }
    wrs232 = true;
    setStatusText(QStringLiteral("Download running"));

    // The baud rate: the wizard's page, unless an earlier package entry or the settings chose it.
    FirmwareDownload->setModalResult(TFirmwareDownload::mrNone);
    FirmwareDownload->show();
    FirmwareDownload->snapToMainWindow();
    FirmwareDownload->showPage(FirmwareDownload->BaudrateSheet);
    FirmwareDownload->RestartBtn->setEnabled(true);
    while (FirmwareDownload->ModalResult() == TFirmwareDownload::mrNone && !MessageBox::nonInteractive())
        waitMs(10);
    if (FirmwareDownload->ModalResult() != TFirmwareDownload::mrYes) {
        FirmwareDownload->hide();
        installMainHandler();
        if (packageRun) {
            errorMessageEvents = language->translate(QStringLiteral("download.lpc.canceled"));
            sendWinMessage(this, WM_ENTRY_FAILED, rrStopped, 0);
        }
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
    DownloadBtn->setEnabled(true);
    ResumeBtn->setEnabled(true);
    if (packageRun)
        reportLegacyEntry(ok, skNormal);
}

// A legacy entry of a package reports like any other method, so the run goes on.
void TDownloadForm::reportLegacyEntry(bool ok, int startKind)
{
    if (ok) {
        sendWinMessage(this, WM_NEXT_ENTRY, 0, startKind);
    } else {
        errorMessageEvents = FirmwareDownload->errorMessage;
        sendWinMessage(this, WM_ENTRY_FAILED, rrFileError, 0);
    }
}

void TDownloadForm::loadLegacyResume()
{
    log(QStringLiteral("------  loadLegacyResume"));
    if (!FirmwareDownload)
        return;
    const QString file = currentEntryFile();
    const QString upper = file.toUpper();
    bool ok = false;
    if (hasAny(upper, {".ABIN", ".AHEX"})) {
        setStatusText(QStringLiteral("ARM download running"));
        log(QStringLiteral("------ DownloadBtnClick Start ARM Download"));
        installMainHandler();
        setEnabled(true);
        methodNotAvailable(kNoLpc);
        return;
    }
    if (hasAny(upper, {".BIN", ".LDZ", ".ZIP"}) || upper.contains(QLatin1String(".DFU"))) {
        installMainHandler();
        setEnabled(true);
        methodNotAvailable(upper.contains(QLatin1String(".DFU")) ? kNoDfu
                           : upper.contains(QLatin1String(".BIN")) ? kNoLegacyEthernet
                                                                    : kNoEthernet);
        return;
    }
    int baud = 0;
    if (Options && Options->GetBoolProp(QStringLiteral("DefaultBaud"))) {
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
    const QString upper = file.toUpper();
    if (hasAny(upper, {".ABIN", ".AHEX"})) {
        setStatusText(QStringLiteral("ARM download running"));
        log(QStringLiteral("------ auto Start ARM Download"));
        senderCaption.clear();
        methodNotAvailable(kNoLpc);
        return;
    }
    if (hasAny(upper, {".ZIP", ".LDZ"})) {
        methodNotAvailable(kNoEthernet);
        return;
    }
    if (upper.contains(QLatin1String(".DFU"))) {
        methodNotAvailable(kNoDfu);
        return;
    }
    if (upper.contains(QLatin1String(".BIN")) || (!packageRun && !FirmwareDownload->IP_Adress.isEmpty())) {
        log(QStringLiteral("Standard NIMBO download: geresume true, baud 0"));
        methodNotAvailable(kNoLegacyEthernet);
        return;
    }

    int result = 0;
    const int baud = autoBaudrate;
    try {
        if (FirmwareDownload->BaudrateTest(baud)) {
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
    }
    if (packageRun) {
        installMainHandler();
        reportLegacyEntry(result == 1, skAutomatic);
        return;
    }
    if (logLevel > 9)
        MessageBox::information(this, kAutoCaption, QStringLiteral("Finished with exitCode ") + QString::number(result));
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
// Messages

bool TDownloadForm::dispatchMessage(WinMessageEvent* m)
{
    // A failure inside a handler ends that handler, never the program.
    const auto body = [this, m]() -> bool {
    const auto tr = [this](const QString& key) { return language->translate(key); };
    switch (m->msg) {
    case WM_PACKAGE_EVALUATED:
        return true; // the start waits for `evaluated` itself

    case WM_PACKAGE_REOPEN_COM:
        reopen9600(COM);
        installMainHandler();
        return true;

    case WM_PORT_BACK:
        installMainHandler();
        log(QStringLiteral(" ??????????????????????? TRIGGER wieder zurück"));
        return true;

    case WM_NEXT_ENTRY: {
        log(QStringLiteral("Messag erhalten, es kann losgehen"));
        if (!evalPackage) {
            sendWinMessage(this, WM_RUN_FINISHED, rrDone, 0);
            return true;
        }
        TDownlaodFileInfo entry;
        try {
            do {
                entry = evalPackage->getNext();
            } while (entry.processed && entry.filemethod == fmNotApplicable);
        } catch (const ENoMoreElementsException&) {
            log(QStringLiteral("es gibt kein nächstes File mehr"));
            sendWinMessage(this, WM_RUN_FINISHED, rrDone, 0);
            return true;
        }
        log(QStringLiteral("File: ") + entry.filename);
        switch (entry.filemethod) {
        case fmTPS:
            setStatusText(tr(QStringLiteral("tps.downlaod.running")));
            if (!TFTPupdate || !COM) {
                methodNotAvailable(QStringLiteral("The TPS update is not available"));
                break;
            }
            COM->setDataHandler(TFTPupdate->dataHandler());
            log(QStringLiteral("------ UsrDownload Start TPS Download"));
            if (Progress) {
                Progress->xpos = x() + width() / 3;
                Progress->ypos = y() + height() / 2;
            }
            TFTPupdate->processTpsUpdate(entry.filename, this, false, false);
            break;
        case fmLPC_DFU:
            setStatusText(tr(QStringLiteral("DFU.mode.download")));
            methodNotAvailable(kNoDfu);
            break;
        case fmLPC:
            setStatusText(tr(QStringLiteral("lpc.downoad.running")));
            wrs232 = false;
            log(QStringLiteral("------ fmLPC UsrDownload Start ARM Download senderCaption ") + senderCaption);
            methodNotAvailable(kNoLpc);
            break;
        case fmCommonInterface:
            methodNotAvailable(kNoEthernet);
            break;
        case fmNotApplicable:
            // An entry no method applies to: on with the next one.
            log(QStringLiteral("ERROR - no transfer method for ") + entry.filename);
            postWinMessage(this, WM_NEXT_ENTRY, 0, m->lParam);
            break;
        case fmLegacy:
            if (m->lParam == skResume)
                loadLegacyResume();
            else if (m->lParam == skAutomatic)
                autoLoadLegacy();
            else
                loadLegacy();
            DownloadBtn->setEnabled(true);
            ResumeBtn->setEnabled(true);
            break;
        }
        return true;
    }

    case WM_ENTRY_SUCCEEDED: {
        if (!evalPackage)
            return true;
        const TDownlaodFileInfo entry = evalPackage->getCurrent();
        installMainHandler();
        const qint64 kind = autflag > 0 ? skAutomatic : skNormal;
        if (entry.onSuccess == dmRestart) {
            log(QStringLiteral("------ onPackageDownloadSuccess"));
            charIn.clear();
            COM->sendByte(0x13);
            waitForCharIn(QStringLiteral("zorvex $"), 5000, Qt::CaseInsensitive);
            log(QStringLiteral("com.open? ") + (COM->isOpen() ? QStringLiteral("true") : QStringLiteral("false")));
            log(QStringLiteral("com.baud? ") + QString::number(COM->baudRate()));
            log(QStringLiteral("--> send reset "));
            COM->Send("reset\n");
            waitMs(500);
            reopen9600(COM);
            log(QStringLiteral("------------------------ "));
            log(QStringLiteral("com.open? ") + (COM->isOpen() ? QStringLiteral("true") : QStringLiteral("false")));
            log(QStringLiteral("com.baud? ") + QString::number(COM->baudRate()));
            log(QStringLiteral(" wait for restart "));
            if (waitForRestart(5000, 1000, 100)) {
                if (!entry.successMsg.isEmpty() && autflag == 0)
                    MessageBox::information(this, QStringLiteral("Success"), tr(entry.successMsg));
            } else {
                MessageBox::warning(this, QStringLiteral("Warning"), tr(QStringLiteral("device.did.not.restart.automatically")));
            }
            sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
        } else if (entry.onSuccess == dmNop) {
            charIn.clear();
            reopen9600(COM);
            if (entry.filemethod != fmLegacy && autflag == 0)
                MessageBox::information(this, QStringLiteral("Success"), tr(entry.successMsg));
            sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
        } else {
            // Another action after a success: the run goes on with the next entry.
            sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
        }
        return true;
    }

    case WM_DFU_FAILED:
        sendWinMessage(this, WM_ENTRY_FAILED, rrFileError, 0);
        return true;

    case WM_TPS_NO_RESPONSE:
        log(QStringLiteral("No Response Error - resetting com"));
        errorMessageEvents = tr(QStringLiteral("device.not.responding"));
        sendWinMessage(this, WM_ENTRY_FAILED, rrCommunicationError, 0);
        return true;

    case WM_TPS_REOPEN_FAILED:
        return true; // its WM_TPS_ERROR follows

    case WM_TPS_ERROR:
        errorMessageEvents = TFTPupdate ? TFTPupdate->tftpErrorMessage() : QString();
        log(QStringLiteral("TFTP Error - resetting com ") + errorMessageEvents);
        sendWinMessage(this, WM_ENTRY_FAILED, rrFileError, 0);
        return true;

    case WM_TPS_LOG:
        if (TFTPupdate && logLevel >= m->wParam)
            log(TFTPupdate->logstring());
        return true;

    case WM_ENTRY_FAILED: {
        for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
            b->setEnabled(true);
        reopen9600(COM);
        installMainHandler();
        if (!evalPackage)
            return true;
        const TDownlaodFileInfo entry = evalPackage->getCurrent();
        const qint64 kind = autflag > 0 ? skAutomatic : skNormal;
        switch (entry.onError) {
        case dmAbort:
            log(errorMessageEvents + QStringLiteral("\n\r") + tr(entry.errorMsg) + QStringLiteral("\n\r") +
                tr(QStringLiteral("donwload.error.abort")));
            sendWinMessage(this, WM_RUN_FINISHED, m->wParam, 0);
            break;
        case dmContinue:
            log(QStringLiteral("ERROR - ") + tr(entry.errorMsg));
            sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
            break;
        case dmAsk: {
            const auto answer = MessageBox::show(this, QMessageBox::Warning, tr(QStringLiteral("error.on.download")),
                                                 errorMessageEvents + QStringLiteral("\n\r\n\r") + tr(entry.errorMsg),
                                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
            if (answer == QMessageBox::Yes) {
                sendWinMessage(this, WM_NEXT_ENTRY, 0, kind);
            } else {
                sendWinMessage(this, WM_RUN_FINISHED, rrStopped, 0);
                setStatusText(errorMessageEvents);
            }
            break;
        }
        case dmRestart:
        case dmNop:
            // No error action: the run ends here, as a failure.
            sendWinMessage(this, WM_RUN_FINISHED, m->wParam, 0);
            break;
        }
        return true;
    }

    case WM_RUN_FINISHED: {
        for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
            b->setEnabled(true);
        if (FirmwareDownload)
            FirmwareDownload->hide();
        const bool automatic = autflag > 0;
        switch (m->wParam) {
        case rrDone:
            if (automatic) {
                automaticExit(1);
                return true;
            }
            if (evalPackage && evalPackage->filesCount() > 1)
                MessageBox::information(this, QStringLiteral("Quorvane"), tr(evalPackage->getCurrent().successMsg));
            setStatusText(tr(QStringLiteral("donwload.success.default")));
            break;
        case rrFileError: {
            const QString errorMsg = evalPackage ? tr(evalPackage->getCurrent().errorMsg) : QString();
            MessageBox::error(this, QStringLiteral("Quorvane"), errorMessageEvents + QStringLiteral("\n\r\n\r") + errorMsg);
            setStatusText(errorMsg);
            break;
        }
        case rrCommunicationError:
            MessageBox::warning(this, tr(QStringLiteral("communication.error")), errorMessageEvents);
            setStatusText(errorMessageEvents);
            break;
        default:
            break;
        }
        // An unattended run that did not complete ends too, so that a production line always gets
        // its exit code.
        if (automatic)
            automaticExit(0);
        QCoreApplication::processEvents();
        return true;
    }

    case WM_PROGRESS_START:
    case WM_PROGRESS_STEP:
    case WM_PROGRESS_END:
    case WM_PROGRESS_MARQUEE:
    case WM_PROGRESS_COMPLETE: {
        if (!Progress)
            return true;
        TProgressTexts texts;
        if (TFTPupdate) {
            texts.tpsTransferText = TFTPupdate->tftpTransferMessage();
            texts.tpsBlockCount = TFTPupdate->blockCount();
        }
        if (m->msg == WM_PROGRESS_START && m->lParam == progressLpc)
            log(QStringLiteral("Progress anzahl ") + QString::number(m->wParam));
        if (m->msg == WM_PROGRESS_END)
            log(QStringLiteral("Progress schließen"));
        Progress->applyMessage(m->msg, m->wParam, m->lParam, texts);
        if (m->msg == WM_PROGRESS_START) {
            log(QStringLiteral("Progress öffnen auf top ") + QString::number(y()) + QStringLiteral(" left ") + QString::number(x()));
            log(QStringLiteral("Progress öffnen auf top ") + QString::number(Progress->y()) + QStringLiteral(" left ") +
                QString::number(Progress->x()));
        }
        if (logLevel >= 5 && m->msg == WM_PROGRESS_STEP)
            log(Progress->lAction->text());
        return true;
    }

    case WM_FIRMWARE_DOWNLOAD_CLOSED:
        for (QPushButton* b : {Button1, BitBtn1, DownloadBtn, ResumeBtn})
            b->setEnabled(true);
        setStatusText(tr(QStringLiteral("download.lpc.canceled")));
        installMainHandler();
        Connected->setChecked(false);
        if (COM) {
            try {
                COM->ApplySettings();
            } catch (const std::exception&) {
            }
        }
        return true;

    case WM_ETH_WINDOW_CLOSED:
        setStatusText(QStringLiteral("Nimbo Download finishd"));
        return true;

    case WM_ETH_RESTARTED:
    case WM_ETH_SESSION_CLOSED:
    case WM_LPC_ENDED:
        // Reports of methods this version does not carry; nothing sends them.
        return true;

    default:
        return false;
    }
    };
    try {
        return body();
    } catch (const std::exception& e) {
        log(QStringLiteral("Download dispatch: ") + QString::fromLocal8Bit(e.what()));
        return true;
    }
}
