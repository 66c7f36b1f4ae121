#pragma once

#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51Download.h"
#include "methods/c51/TC51RunState.h"
#include "methods/c51/TFirmwareDownloadHost.h"
#include "methods/c51/THexImageLoader.h"

#include <QDialog>
#include <QStringList>

#include <memory>
#include <vector>

class LanguageSelect;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TCOM;
class TDFUView;
class TEvalPackage;

// The legacy download wizard: runs one firmware download to an 8051-family gateway controller from
// start to end, one page per stage (warning, file, loading, baud rate, download, finish, errors).
// Created once and reused; every execute() is a new run.
//
// The run itself is the job TC51Download (protocol TC51Bootloader, image THexImageLoader); this
// window owns it, shows its pages between the job's steps and its progress, and answers its
// questions.
class TFirmwareDownload : public QDialog, private TC51View, private THexLoadObserver {
    Q_OBJECT
public:
    // The window's modal result (the page buttons set it; the run waits for it).
    enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

    TFirmwareDownload(TCOM* com, TFirmwareDownloadHost* host = nullptr, QWidget* parent = nullptr);
    ~TFirmwareDownload() override;

    // Runs one download. `resume`: the device already runs its boot loader (no handshake).
    // `FirmwareFileName` empty: the user picks one. `Baudrate` 0: the user chooses. True when the
    // download finished, when the user stopped at the warning page or cancelled the file page of a
    // K57RU file (declined tells these); false on every failure and other cancels. Only the
    // 8051-family serial download: which method a file needs is decided before the wizard is asked.
    bool execute(bool resume, const QString& FirmwareFileName, int Baudrate);

    // Shows the error page with `Msg` and sets the port back to 9600 baud.
    void Error(const QString& Msg);
    void showFinishText(bool restarted, const QString& key = QString());
    // Every page as at its first showing: no label, bar or text of an earlier run stays.
    void resetPages();
    // Where the baud-rate page keeps the rate chosen last ("LastBaudrate").
    static QString kBaudrateKey();
    void snapToMainWindow();

    // Throws EQvtError with the port-in-use text when the port cannot be used.
    bool BaudrateTest(int baudrate);
    // What the last baud-rate test received (the main window looks for "RESTART ZORVEX").
    QByteArray& answerBuffer() { return m_job->bootloader().answerBuffer; }

    // The rate chosen on the baud-rate page.
    int chosenBaudrate() const;

    int ModalResult() const { return m_modalResult; }
    void setModalResult(int result);

    void setHost(TFirmwareDownloadHost* host) { m_host = host ? host : &m_noHost; }
    TC51Bootloader* engine() const { return &m_job->bootloader(); }
    TC51Download* job() const { return m_job.get(); }
    TC51RunState& runState() { return m_job->state(); }
    TCOM* com() const { return m_com; }
    // The wizard's pages as the view of a USB DFU download (warning, download, error and finish
    // pages, the main window's status bar).
    TDFUView* dfuView() const;

    // Public fields set by the main window and the command line before execute().
    bool Warning = false;      // skip the warning page and the final wait for "&Finish"
    bool DoVerify = true;
    bool DoRestore = true;
    bool SetSaveEN = false;
    QString IP_Adress;
    int xpos = -1;
    int ypos = -1;
    LanguageSelect* language = nullptr;
    TEvalPackage* evalPackage = nullptr;

    // The last run was declined: the warning page was answered with "Stop" (or the module choice
    // of a K57RU file was cancelled); nothing was sent to the device.
    bool declined = false;
    // Why the last run failed: the text of its error page, or of the failure it ended with (baud
    // rate not confirmed, port in use, cancelled). Cleared when a run starts.
    QString errorMessage;

    // Run state.
    int fBaudrate = 9600;
    bool dodownload = false;
    bool DoSaveEN = false;
    bool DoFlashProtect = false;
    int moduleNumber = 15;  // 15 = none; 0 = all modules
    bool resumeMode = false;
    QByteArray FSourceHexFile;

    // --- Pages and controls (names as the users' documentation knows them) ---------------------
    QStackedWidget* PageControl;
    QWidget* WarnSheet;
    QWidget* SelectFileSheet;
    QWidget* CheckFileSheet;
    QWidget* BaudrateSheet;
    QWidget* DownloadSheet;
    QWidget* FinishSheet;
    QWidget* ErrorSheet;
    QWidget* BaudrateFailSheet;

    QPushButton* Button2;   // warning: "OK"
    QPushButton* Button4;   // warning: "Stop"
    QLineEdit* FileNameEdit;
    QPushButton* LoadFileBtn;
    QPushButton* SelectFileBtn;
    QPushButton* SelectFileCancelBtn;  // the run ends without a file
    QLabel* FileProblemLabel;          // why OK cannot be pressed
    QGroupBox* RadioGroup1;
    QButtonGroup* RadioGroup1Buttons;
    QLabel* Label5;
    QLabel* Label4;
    QProgressBar* ProgressBar2;
    QProgressBar* ProgressBar3;
    QComboBox* ComboBox1;
    QLabel* DownloadBaudrateLabel;
    QPushButton* RestartBtn;
    QPlainTextEdit* Memo1;
    QLabel* TotalsizeLabel;
    QLabel* ProgressLabel;
    QProgressBar* ProgressBar1;
    QPlainTextEdit* MemoFinishSheet;
    QPushButton* FinishBtn;
    QPlainTextEdit* Memo7;
    QPushButton* CloseBtn;
    QPushButton* Button1;   // baud-rate failure: "N&ext"

    void showPage(QWidget* page);
    QWidget* currentPage() const;

    // The text for `key` in the language given to the wizard; `english` without one.
    QString text(const char* key, const char* english) const override;
    // Captions of every page in the wizard's language (done again at each start and showing).
    void applyLanguage();

    // One page of the wizard as data: caption, heading and explanatory text.
    struct PageText;

protected:
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void reject() override;  // Esc
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void buildPages();
    QWidget* addPage(const PageText& text);
    QPushButton* resultButton(const char* key, const char* english, const char* name, QWidget* page, int result);
    void buildSelectFilePage();
    void buildLoadPage();
    void buildBaudratePage();
    void buildDownloadPage();
    void buildEndPages();
    int waitForModalResult();
    void onFileNameEdited(const QString& text);
    void onLoadFile();
    void onEscape();
    void showDownloadSheetF3();
    bool bringPortOnline();
    void applyPortSettings();
    bool portInUse();
    bool failed(const QString& text);
    // The steps of execute().
    enum class FileChoice { Taken, Declined, Failed };
    void beginRun(bool resume, const QString& FirmwareFileName);
    FileChoice takeGivenFile(const QString& name, bool resume, int Baudrate);
    FileChoice askForFile(bool resume, int Baudrate);
    bool prepareSerialFile(const QString& name, bool resume, int Baudrate);
    void showBaudrateOrLoadPage(int Baudrate);
    void takeModule();
    bool serialDownload(bool resume, int Baudrate);
    void endOfRun();
    void giveHandlerBack();

    // TC51View
    bool cancelled() const override { return m_modalResult != mrNone; }
    bool windowVisible() const override { return isVisible(); }
    void clearAnswer() override { m_modalResult = mrNone; }
    void showLoadPage() override;
    void showDownloadPage() override { showPage(DownloadSheet); }
    void showError(const QString& text) override { Error(text); }
    void showBaudrateFailed() override { showPage(BaudrateFailSheet); }
    void showSizeLabels(bool on) override;
    void showFinishPage() override;
    void setFinishButtonEnabled(bool on) override;
    void memoClear() override;
    void memoAdd(const QString& line) override;
    void setTotalsizeLabel(const QString& text) override;
    void setProgressLabel(const QString& text) override;
    void setProgressRange(int minimum, int maximum) override;
    void setProgress(int position) override;
    void statusText(const QString& text) override { m_host->setStatusText(0, text); }
    int logLevel() const override { return m_host->logLevel(); }
    void showStatusLog() override;
    bool testAdapterMode() const override { return m_host->testAdapterMode(); }
    void startTestAdapter(const QString& prefix, bool resume) override { m_host->startTestAdapter(prefix, resume); }
    void message(const QString& text, bool yesButton) override;

    // THexLoadObserver
    void loadStarted() override;
    void fileRead(int lineCount) override;
    void checkProgress(int position) override;
    void convertStarted(int maximum) override;
    void convertProgress(int position) override;
    void loadFinished() override;
    void information(const QString& text) override;

    void log(const QString& line) const;

    class DfuPages;
    std::unique_ptr<DfuPages> m_dfuPages;
    TCOM* m_com;
    TFirmwareDownloadHost m_noHost;
    TFirmwareDownloadHost* m_host;
    std::unique_ptr<TC51Download> m_job;
    int m_modalResult = mrNone;
    bool m_runActive = false;     // the wizard holds the port
    int m_defaultModule = 9;
    bool m_inEscape = false;
    QString m_caption = QStringLiteral("Firmware Download");  // the caption without a /TITLE suffix
};
