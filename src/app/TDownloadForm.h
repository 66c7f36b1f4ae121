#pragma once

#include "core/TransferJob.h"
#include "serial/SerialLine.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class CommandLine;
class LanguageSelect;
class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QPainter;
class QPushButton;
class QTimer;
class QWidget;
class RegistryStore;
class TCOM;
class TCOMSheets;
class TFTP_Set;
class TFWDownloadOptions;
class THelpAbout;
class THelpViewer;
class TMyMemo;
class TOptions;
class TProgress;
class TStatusFenster;
class WinMessageEvent;

// Windows of the transfer methods; they join as they are written.
class TEvalPackage;
class TFirmwareDownload;
class TNimbo_download;
class Tnimbo_down2;
class TARMDownload;
class TFormSectorSelect;
class TTFTPupdate;
class TDfuDownload;
class TDfuMessageBoxView;

// The main window "Quorvane": the file list and its buttons (full face) or the one large button
// (simple face), the monitor area, the status bar with the port panel, the menus, and the state
// that survives a restart through the registry.
//
// The download dispatch and the command line live in their own source files
// (TDownloadForm_Dispatch.cpp, TDownloadForm_CommandLine.cpp); the fields they share are public.
class TDownloadFormHost;
class TFirmwareDownloadHost;
class DownloadRun;
class DownloadRunView;
class MainRunView;
class RunReport;
struct TDownlaodFileInfo;
struct JobResult;
class TDFUView;

class TDownloadForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TDownloadForm(QWidget* parent = nullptr, RegistryStore* registry = nullptr);
    ~TDownloadForm() override;

    // --- State ------------------------------------------------------------------------------
    bool doRestorePos = true;       // restore window positions at start and save them at exit
    LanguageSelect* language;       // owned
    int waitingForCom = 0;          // half-second ticks waited for the port; 0 = not waiting
    bool wrs232 = false;            // the current single-file download goes over the serial line
    QByteArray b;                   // receive buffer of the main window's serial handler
    QString FStatusText;
    QStringList iList;              // full paths of the file list, kept sorted
    bool bWarningFlag = false;
    TEvalPackage* evalPackage = nullptr;
    QString senderCaption;
    RegistryStore* Reg;
    int logLevel = 0;
    bool KestrovaVersion = false;   // full face
    int autflag = 0;                // 1 = unattended run
    bool usedForTest = false;
    bool usedForTestBootJumperSet = false;
    QString charIn;                 // received by the main window's handler since last cleared

    QString autoFileName;
    int autoBaudrate = 0;
    bool portFromCommandLine = false;
    bool firstActivation = true;

    // The Ethernet windows' addresses (the legacy window's is typed there too) and the wizard's
    // last file, kept so that they survive a restart; the Ethernet package window's values stay
    // unchanged until that window exists.
    QString lastDownloadFile;
    QString nimboIp = QStringLiteral("127.0.0.1");
    QString nimboCiIp = QStringLiteral("127.0.0.1");
    bool nimboCiBootmode = false;
    QString ipFromCommandLine;      // the address of /I: for this run, never stored as the default

    // --- Windows created at start (set by the start-up code) --------------------------------
    TFirmwareDownload* FirmwareDownload = nullptr;
    TNimbo_download* Nimbo_download = nullptr;
    TFTP_Set* FTP_Set = nullptr;
    TFWDownloadOptions* FWDownloadOptions = nullptr;
    TOptions* Options = nullptr;
    TCOM* COM = nullptr;
    TCOMSheets* COMSheets = nullptr;   // the port manager's settings sheets
    Tnimbo_down2* nimbo_down2 = nullptr;
    TARMDownload* ARMDownload = nullptr;
    TFormSectorSelect* FormSectorSelect = nullptr;
    THelpAbout* HelpAbout = nullptr;
    TStatusFenster* StatusFenster = nullptr;
    TTFTPupdate* TFTPupdate = nullptr;
    TProgress* Progress = nullptr;

    // --- Interfaces -------------------------------------------------------------------------
    QString StatusText() const { return FStatusText; }
    void setStatusText(const QString& text);   // status panel 0, repainted at once
    // The text for `key` in the window's language; `english` before a language is loaded.
    QString text(const char* key, const char* english) const;
    // The caption a download started by this button is known by (English in every language).
    static QString senderCaptionOf(const QPushButton* button);
    // The result line: how the last run ended (in both faces, from the run's end until the next
    // start). Empty (hidden) while a run is under way and before the first one.
    // Why the port cannot be opened, in words a technician can act on ("Port /dev/ttyUSB9 not found").
    QString portProblemText(const LineResult& r) const;
    QString resultText() const;
    void showRunResult(const JobResult& result);
    void clearRunResult();

    // Shows the face KestrovaVersion chooses: the file list with its buttons, or the one large
    // button with the monitor area filling the window.
    void applyFace();

    void FormShow();      // first show: file list and stored fields
    void FormActivate();  // first activation: command line, windows, settings, port
    // The steps of closing up to the broadcast; answers the exit code. closeEvent runs it and
    // then ends the process.
    int FormClose();

    void saveWindowProps();
    void restoreWindowProps();

    void DisplayChar(QObject* sender, char c);
    bool isOffline();
    void COMTriggerAvail(TCOM* port, int count);
    void installMainHandler();   // COMTriggerAvail becomes the port's "data available" handler

    // The file list.
    void fillList();                      // ListBox1 from iList (file names only)
    void addFile(const QString& path);    // into iList (kept sorted, no duplicates)
    int selectedIndex() const;
    void selectIndex(int index);
    void loadFiles(const QStringList& chosen);   // what "&Load File" does with the chosen files
    // Shows the open dialog; tests replace it.
    std::function<QStringList()> chooseFiles;

    // The port panel (status panel 2): it shows the port's short name (shortPortName) and has the
    // full text as its tooltip.
    QString portPanelText() const { return m_portText; }
    QString portPanelShownText() const;
    void setPortPanelText(const QString& text);
    QString portLabel() const;            // "COM" + number, the device path, or "offline"
    // What the window says for a port the system refused this user (the port manager's text).
    QString portNotAllowedText() const;
    QColor portPanelColour() const;
    void StatusBar1DrawPanel(QPainter& p, const QRect& r);

    // Window messages: the port state here; everything else goes to dispatchMessage.
    void onComState(qint64 wParam, qint64 lParam);

    // --- Controls ---------------------------------------------------------------------------
    QWidget* pControl;
    QPushButton* DownloadBtn;
    QPushButton* ResumeBtn;
    QPushButton* BitBtn1;
    QWidget* Panel2;
    QPushButton* Button1;
    QWidget* Panel1;
    QLabel* Label1;
    QLabel* Label2;
    QListWidget* ListBox1;
    TMyMemo* mMonitor;
    QLabel* ResultLine;
    QLabel* StatusPanel0;
    QLabel* StatusPanel1;
    QWidget* StatusPanel2;
    QMenu* MenuFile;
    QAction* Exit1;
    QMenu* MenuOptions;
    QAction* Settings1;
    QAction* FTP_Settings1;
    QMenu* MenuConnection;
    QAction* Connected;
    QMenu* MenuHelp;
    QAction* Help1;
    QAction* About1;
    QTimer* TimerAutoStart;
    THelpViewer* helpViewer() const { return m_help.get(); }
    // What the legacy wizard uses of the main window.
    TFirmwareDownloadHost* wizardHost() const;
    QString helpFile() const { return m_helpFile; }

public slots:
    void ListBox1Click();
    // "Resume download" or "Bootmode download", shown in the window's language.
    void setResumeCaption(const char* caption, const char* key);
    // The steps of the first activation.
    void buildButtonPanels(QWidget* central);
    void connectWindows();
    void loadLanguage();
    void openPortAtStart();
    void offerCommandLineFile();
    void BitBtn1Click();
    void ConnectedClick();
    void Settings1Click();
    void FTP_Settings1Click();
    void Help1Click();
    // Opens the help viewer on one page of the help folder (a file name, e.g. from "help.packet_dll").
    void showHelpTopic(const QString& page);
    void About1Click();
    void Exit1Click();
    void showStatusLog();

    // Download starts and the automatic timer (TDownloadForm_Dispatch.cpp).
    void DownloadBtnClick();
    void ResumeBtnClick();
    void Button1Click();
    void TimerAutoStartTimer();

public:
    // Evaluates the command line (TDownloadForm_CommandLine.cpp); false when it cannot be read,
    // which skips the rest of the first activation.
    bool evaluateCommandLine();
private:
    void startReport(const CommandLine& c, const QStringList& args);
    void applyCommandLine(const CommandLine& c);
    void prepareForTestProgram();
public:
    // The switches the program was started with (without the program name), given by main()
    // before the first show; a window given none keeps the fields as they are.
    void setCommandLine(const QStringList& arguments)
    {
        commandLineArguments = arguments;
        commandLineGiven = true;
    }
    QStringList commandLineArguments;
    bool commandLineGiven = false;
    // Messages of the download dispatch (TDownloadForm_Dispatch.cpp); true when handled.
    bool dispatchMessage(WinMessageEvent* m);

    // --- Download dispatch (TDownloadForm_Dispatch.cpp) -------------------------------------
    // Begins a run: false (and a log line) while one is under way, which nothing interrupts.
    bool beginRun();
    bool runUnderWay() const;
    // Turns `fileName` into the entries of the run begun (a package is unpacked, its device asked
    // and matched) and sends WM_NEXT_ENTRY with `startKind`; false when the run stopped before any
    // entry (it has ended then).
    bool startRun(const QString& fileName, int startKind);
    // "&Firmware Download" (resume false) and "&Resume Download" (resume true) on the listed file.
    void startFromList(bool resume);
    // The 8051-family entry through the wizard: normal, resume, unattended. Throws nothing; a port
    // that cannot open ends the entry with its text.
    JobResult runC51Entry(const QString& file, int startKind);
    JobResult loadLegacy(const QString& file);
    JobResult loadLegacyResume(const QString& file);
    JobResult autoLoadLegacy(const QString& file);
    JobResult runWizard(bool resume, const QString& file, int baud);
    void takePortBack();
    // A run that stops before its first entry ends as stopped.
    void endRunBeforeEntries();
    // Every unattended exit: the broadcast "CloseQVT" with the code and the end of the process.
    void automaticExit(int exitCode, const QString& why = QString());
    // The current run comes from a package.
    bool packageRun = false;
    // The file of the current entry (the package's entry, or the single file).
    QString currentEntryFile() const;
    // The package run this window presents (created at first use; its methods are the ones this
    // program carries, MethodJobs.cpp). Its package, port and language follow the window's current ones.
    DownloadRun* downloadRun();
    // The report of a run started from the command line (progress, summary, --result-json); null
    // for a start without switches.
    RunReport* runReport() const { return m_report.get(); }
    // "Firmware Download", "&Load File" and both list buttons, once no run is under way.
    void enableStartButtons();
    void disableStartButtons();
    // The view of a USB DFU download when the wizard is not there: message boxes and the status bar.
    TDFUView* dfuMessageBoxView();

    void log(const QString& line) const;
    void logWithTime(const QString& line) const;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    friend class MainRunView;

    // Waits for the wizard's page to be answered; true for "Yes".
    bool waitForWizardAnswer();

    // The message table of the dispatch (TDownloadForm_Dispatch.cpp), one handler per message.
    void onPackageEvaluated(const WinMessageEvent& m);
    void onPackageReopenCom(const WinMessageEvent& m);
    void onPortBack(const WinMessageEvent& m);
    void onNextEntry(const WinMessageEvent& m);
    void onEntrySucceeded(const WinMessageEvent& m);
    void onEntryFailed(const WinMessageEvent& m);
    void onRunFinished(const WinMessageEvent& m);
    void onTpsLog(const WinMessageEvent& m);
    void onProgress(const WinMessageEvent& m);
    void onFirmwareDownloadClosed(const WinMessageEvent& m);
    void onEthWindowClosed(const WinMessageEvent& m);

    void buildControls();
    void buildMenus();
    void buildStatusBar();
    void layoutPanel1();
    void storeFields();
    void monitorKey(QChar& c);
    void showMessage(const QString& text);
    bool isCtrlQ(QEvent* e) const;

    std::unique_ptr<LanguageSelect> m_language;
    std::unique_ptr<THelpViewer> m_help;
    std::unique_ptr<TDownloadFormHost> m_wizardHost;
    std::unique_ptr<DownloadRunView> m_runView;
    std::unique_ptr<DownloadRun> m_run;
    std::unique_ptr<RunReport> m_report;
    // The USB DFU download: its view (message boxes and the status bar) and the running job, which
    // deletes itself when it has reported.
    std::unique_ptr<TDfuMessageBoxView> m_dfuView;

    QString m_helpFile;
    QString m_portText = QStringLiteral("offline");
    bool m_portHeldElsewhere = false;  // the port manager last reported the port in use by another application
    bool m_portNotAllowed = false;     // ... or that the system refused this user the port
    bool m_shown = false;
};
