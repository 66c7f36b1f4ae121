// The command line of the main window, evaluated once at the first activation: the switches go to
// the main window, the wizard and the port; the checks of an unattended run end a run that lacks
// a parameter; the unattended start itself is TimerAutoStartTimer (TDownloadForm_Dispatch.cpp).
#include "app/TDownloadForm.h"

#include "app/CommandLine.h"
#include "app/ProgramExit.h"
#include "app/RunRecording.h"
#include "app/RunReport.h"
#include "core/ConsoleLine.h"
#include "core/MessageBox.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/Timing.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "package/TransferMethod.h"
#include "serial/TCOM.h"
#include "serial/TCOMSheets.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>

namespace {

// Unattended, the status log is also written to standard error, so that a production script sees
// how far the run got.
void mirrorLogToStderr(TStatusFenster* log)
{
    if (!log || log->property("mirrored").toBool())
        return;
    log->setProperty("mirrored", true);
    QTextDocument* doc = log->memo()->document();
    QObject::connect(doc, &QTextDocument::contentsChange, log, [doc](int position, int, int added) {
        if (added <= 0)
            return;
        QTextCursor c(doc);
        c.setPosition(position);
        c.setPosition(qMin(position + added, doc->characterCount() - 1), QTextCursor::KeepAnchor);
        QString text = c.selectedText();
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        if (text.trimmed().isEmpty())
            return;
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        ConsoleLine::writeLine(QStringLiteral("qvt: ") + text.trimmed());
    });
}

bool mentionsAutomatic(const QStringList& args)
{
    return std::any_of(args.begin(), args.end(), [](const QString& a) {
        return a.compare(QLatin1String("/A"), Qt::CaseInsensitive) == 0 || a.compare(QLatin1String("-A"), Qt::CaseInsensitive) == 0;
    });
}

} // namespace

bool TDownloadForm::evaluateCommandLine()
{
    // The timing profile and the device's times from the settings; --timing overrides the profile.
    Timing::loadSettings(*Reg);
    if (!commandLineGiven)
        return true;
    const QStringList args = commandLineArguments;
    const CommandLine c = CommandLine::parse(args);
    if (c.nonInteractive)
        MessageBox::setNonInteractive(true);
    for (const QString& line : c.logLines)
        log(line);
    startReport(c, args);

    if (!c.ok) {
        m_report->usageError(c.parseError);
        log(QStringLiteral("Command line not readable: ") + c.parseError);
        MessageBox::error(this, QString::fromLatin1(CommandLine::kCheckCaption), c.parseError);
        // An unattended run must end with its code, not wait with a half-started window.
        if (c.nonInteractive || mentionsAutomatic(args))
            ProgramExit::endProcess(this, 0);
        return false;
    }

    applyCommandLine(c);
    if (MessageBox::nonInteractive() && logLevel > 0)
        mirrorLogToStderr(StatusFenster ? StatusFenster : statusLog());

    const CommandLine::Check check = c.check();
    if (!check.passed) {
        m_report->usageError(check.message);
        log(check.message);
        MessageBox::error(this, QString::fromLatin1(CommandLine::kCheckCaption), check.message);
        autflag = 0;
        close();
        return false;
    }

    if (usedForTest)
        prepareForTestProgram();
    KestrovaVersion = bWarningFlag;
    return true;
}

// The run's report: progress and summary on standard error for an unattended run, the result file on
// every way out from here on.
void TDownloadForm::startReport(const CommandLine& c, const QStringList& args)
{
    m_report = std::make_unique<RunReport>();
    m_report->console = c.ok ? c.autflag == 1 : mentionsAutomatic(args);
    m_report->resultFile = c.resultJson;
    m_report->posixExit = c.posixExit;
    m_report->runStarted(c.autoFileName, !c.autoFileName.isEmpty() && isPackageFile(c.autoFileName));
    ProgramExit::setFinalStep([report = m_report.get()](int exitCode) { return report->finish(exitCode); });
    // Every entry of every run, unattended or not, is recorded.
    RunRecording::attach(*m_report, {c.stationName, c.resultsDb, [this] { return COM ? COM->portName() : QString(); },
                                     [this](const QString& line) {
                                         if (m_report && m_report->console)
                                             ConsoleLine::writeLine(QStringLiteral("qvt: ") + line);
                                         log(line);
                                     }});
}

// What a readable command line sets: the profile, the form's fields, the wizard's and the port's.
void TDownloadForm::applyCommandLine(const CommandLine& c)
{
    if (const auto profile = Timing::parseProfile(c.timing))
        Timing::setProfile(*profile);
    log(QStringLiteral("Timing profile ") + Timing::profileName());
    m_report->timingProfile = Timing::profileName();
    doRestorePos = c.doRestorePos;
    autoFileName = c.autoFileName;
    autoBaudrate = c.autoBaudrate;
    portFromCommandLine = c.portFromCommandLine;
    bWarningFlag = c.bWarningFlag;
    usedForTest = c.usedForTest;
    usedForTestBootJumperSet = c.usedForTestBootJumperSet;
    autflag = c.autflag;
    logLevel = c.logLevel;
    if (!c.senderCaption.isEmpty())
        senderCaption = c.senderCaption;
    if (!c.IP_Adress.isEmpty()) {
        ipFromCommandLine = c.IP_Adress;
        nimboIp = c.IP_Adress;
        nimboCiIp = c.IP_Adress;
        if (nimbo_down2)
            nimbo_down2->setAddress(c.IP_Adress);
    }
    if (!c.captionSuffix.isEmpty())
        setWindowTitle(windowTitle() + c.captionSuffix);
    if (c.hasPosition)
        move(c.left, c.top);

    if (FirmwareDownload) {
        FirmwareDownload->DoVerify = c.DoVerify;
        FirmwareDownload->DoRestore = c.DoRestore;
        FirmwareDownload->SetSaveEN = c.SetSaveEN;
        FirmwareDownload->IP_Adress = c.IP_Adress;
        FirmwareDownload->xpos = c.xpos;
        FirmwareDownload->ypos = c.ypos;
        if (!c.captionSuffix.isEmpty())
            FirmwareDownload->setWindowTitle(FirmwareDownload->windowTitle() + c.captionSuffix);
    }

    if (COM) {
        // A port given here is not overridden by the stored settings.
        if (c.portExcludedFromSettings && Options && COMSheets)
            Options->addExcludeControl(COMSheets->PortNumber);
        if (c.portFromCommandLine) {
            COM->setPortName(c.portSelection);
            log(QStringLiteral("Port from the command line: ") + c.portSelection);
        }
    }
}

// Started by the test program: the start controls stay off, the window says why.
void TDownloadForm::prepareForTestProgram()
{
    if (FirmwareDownload && FirmwareDownload->xpos != -1)
        move(FirmwareDownload->xpos, FirmwareDownload->ypos);
    for (QPushButton* b : {DownloadBtn, BitBtn1, Button1})
        b->setEnabled(false);
    mMonitor->appendPlainText(QStringLiteral("Download by the test program, please wait ... "));
    if (usedForTestBootJumperSet)
        showMessage(QStringLiteral("Please put the jumper on the boot pins"));
}
