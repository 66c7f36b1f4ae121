#pragma once

#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51RunState.h"
#include "methods/c51/THexImageLoader.h"

#include <QObject>
#include <QString>

#include <memory>

// One firmware download to an 8051-family gateway controller, without a window: the line is
// opened, the running firmware asked to hand over to its loader, the baud rate tested, the
// controller identified, what must survive (configuration area, EN number) read, the image loaded,
// the flash erased, programmed, verified and the loader finished. The RD2 and RE2 sequences differ
// in the steps the loaders need; the wire differences are TC51Variant's.
//
// It reports through TC51View (pages, progress, status bar, messages) and THexLoadObserver (the
// load progress); the wizard shows them, a test or a console program leaves them out. Every step
// is a call of its own, so the wizard can show its pages between them; run() does them all.
class TC51Download : public QObject {
    Q_OBJECT
public:
    TC51Download(SerialLine* line, TC51View* view = nullptr, THexLoadObserver* observer = nullptr, QObject* parent = nullptr);
    ~TC51Download() override;

    // --- Settings of the next run (the wizard's fields) --------------------------------------
    bool DoVerify = true;
    bool DoRestore = true;
    bool SetSaveEN = false;        // keep the EN number whatever the file is called
    int moduleNumber = 15;         // < 10: the module that answers the handshake (0 = all)
    bool automaticMode = false;    // unattended: with `resume` the caller has tested the rate

    // --- The steps of one run ------------------------------------------------------------------
    // A new run: the run state reset, the error text cleared, the port's handler the run's.
    void begin(bool resume);
    // The firmware file. A TRVA_M device has a binary record loader that is already running:
    // `resume` becomes true, `baudrate` 9600 and verify is off.
    void takeFile(const QString& fileName, bool& resume, int& baudrate);
    // Opens the line; false with the port-in-use text when it cannot be used.
    bool openLine();
    // The running firmware hands over to its loader; false (error page) when it does not offer it.
    bool handshake();
    // The loader confirms `baudrate`; false with the reason in errorMessage() (the port-in-use
    // text when the port failed, then portFailed() is true).
    bool baudrateTest(int baudrate);
    bool portFailed() const { return m_portFailed; }
    // The baud-rate test is needed for this run (not binary mode, not an unattended resume).
    bool needsBaudrateTest(bool resume) const;
    // From the processor check to the finishing commands: true when the loader has finished.
    bool download();
    // After the finish page: 9600 baud, pending input dropped.
    void end();
    // The port's handler back to the one in force before begin().
    void giveHandlerBack() { m_bootloader->restoreHandler(); }

    // All steps for `fileName`, as an unattended run does them. `baudrate` 0 is 9600.
    bool run(const QString& fileName, bool resume, int baudrate);

    // --- Outcome -------------------------------------------------------------------------------
    // Why the last run failed ("" while it has not failed).
    const QString& errorMessage() const { return m_errorMessage; }
    // Fails the run with `text` (error page, 9600 baud); false for `return fail(...)`.
    bool fail(const QString& text);
    // Erased and not yet finished: the device must stay in its loader (no finishing commands).
    bool downloading() const { return m_downloading; }
    // The last run read the programmed image back and found it equal (false without verify).
    bool verified() const { return m_verified; }
    const QString& fileName() const { return m_fileName; }

    // Where the phases of the next runs are reported (null: nowhere).
    void setProgress(TransferProgress* progress) { m_bootloader->progress = progress ? progress : &TransferProgress::none(); }

    TC51Bootloader& bootloader() { return *m_bootloader; }
    TC51RunState& state() { return m_state; }
    THexImageLoader& loader() { return *m_loader; }
    SerialLine* line() const { return m_line; }

    // The texts of the failures this job reports itself.
    static const QString kPortInUseText;
    static const QString kNoDownloadSupportText;
    static const QString kBaudrateFailedText;
    static const QString kVerifyErrorText;
    static const QString kConfigReadErrorText;
    // A cancel's reason as callers compare it; a person reads it in the window's language under
    // kCancelledKey.
    static const QString kCancelledText;
    static constexpr const char* kCancelledKey = "c51.cancelled";
    static const QString kNoLoaderAnswerText;
    static QString portVanishedText(const QString& port);
    // A failure text as `view` shows it: in its language under `key`, else the English above.
    static QString said(const TC51View& view, const char* key, const QString& english)
    {
        return view.text(key, english.toUtf8().constData());
    }
    // Why `line` could not be used: the system's refusal when it gave one, else the port in use.
    static QString portRefusedText(const TC51View& view, const SerialLine* line)
    {
        return line && !line->openRefusal().isEmpty() ? line->openRefusal() : said(view, "c51.error.port.in.use", kPortInUseText);
    }
    static QString portVanishedText(const TC51View& view, const QString& port)
    {
        return said(view, "c51.error.port.vanished", portVanishedText(QStringLiteral("%1"))).arg(port);
    }

private:
    bool runRD2();
    bool runRE2();
    bool loadImage(bool re2);
    void enterDownloadPage();
    void erase(const TC51Variant& variant);
    bool loadEraseAndProgram(const TC51Variant& variant, const QString& erasing, const QString& programming);
    bool verifyAndFinish(int programmed, const TC51Variant& variant);
    void setSaveENFromName();
    bool lineLost();
    void log(const QString& line) const;
    QString text(const char* key, const char* english) const { return m_view->text(key, english); }

    SerialLine* m_line;
    TC51View m_noView;
    TC51View* m_view;
    THexLoadObserver* m_observer;
    TC51RunState m_state;
    std::unique_ptr<TC51Bootloader> m_bootloader;
    std::unique_ptr<THexImageLoader> m_loader;
    QString m_fileName;
    QString m_errorMessage;
    bool m_downloading = false;
    bool m_verified = false;
    bool m_portFailed = false;
    bool m_saveEN = false;
};
