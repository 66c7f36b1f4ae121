#pragma once

#include "core/Pauses.h"
#include "core/TransferProgress.h"
#include "package/PackageTypes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QTimer;
class SerialLine;
class TDFUutil;

// What the DFU download shows and asks while it runs. The legacy wizard implements it with its
// pages (DownloadSheet, ErrorSheet, FinishSheet) and the main window's status bar; every method has
// a default, so that a test or an unattended run drives the download without a window. The waits
// for the user (the warning, error and finish pages) return when the page was closed, at once when
// nobody is asked.
class TDFUView {
public:
    virtual ~TDFUView() = default;

    // The warning page, unless the wizard's Warning flag skips it: true when the user pressed OK.
    virtual bool confirmWarning() { return true; }
    // DownloadSheet with its memo cleared and the progress bar and label hidden; the window shown.
    virtual void showDownloadPage() {}
    virtual void hideWindow() {}
    virtual bool windowVisible() const { return true; }

    virtual void memoAdd(const QString& /*line*/) {}
    // The progress line is rewritten in place: it replaces the memo's last line.
    virtual void memoReplaceLast(const QString& /*line*/) {}
    virtual void setTotalsizeLabel(const QString& /*text*/) {}
    // Panel 0 of the main window's status bar.
    virtual void statusText(const QString& /*text*/) {}

    // The error page with `text` as its only line; returns when the user closed it.
    virtual void showErrorPage(const QString& /*text*/) {}
    // The finish page (the restart variant when `restarted`, with the file's success message key);
    // with `waitForUser` it returns when the user closed it.
    virtual void showFinishPage(bool /*restarted*/, const QString& /*successKey*/, bool /*waitForUser*/) {}
};

// The USB DFU download of one file, from the decision whether the device already waits in its DFU
// loader to the report to the main window:
//
//  1. the warning page (unless skipped); declined: nothing is done and nothing reported;
//  2. one DFU device listed: the file is written at once ("DFU Download über Bootmode");
//  3. none: the running device is told over its serial line to restart into its loader (Ctrl+F,
//     falling back to Ctrl+A, confirmed with 'J' and answered "StartISPok"); after the hand-over the
//     main window gets the serial line back, the device has 2.5 s to appear on USB and
//     TimerUSBDFUTimeout (10 s) catches one that never becomes ready;
//  4. no hand-over and still no device: the main window hears that the device does not respond.
//
// The timer is disarmed by every line dfu-util prints and armed again by the transfer size, so it
// watches the wait for the device and the gap before the data; when it fires during a write, that
// dfu-util is ended (the device stays in its loader and can be written again). Apart from it, a
// dfu-util that prints nothing for kInactivityMs, before the data or during them, is ended with a
// text of its own.
//
// Every attempt ends with exactly one report to `mainWindow` (sent, so its handler can read
// errorText()): WM_NEXT_ENTRY after the finish page, WM_DFU_FAILED after the error page (at
// once when nobody is asked), WM_DEVICE_NO_RESPONSE; and with the signal ended().
class TDfuDownload : public QObject {
    Q_OBJECT
public:
    enum TResult { resultNone, resultDone, resultFailed, resultNoResponse, resultDeclined };

    static constexpr int kTimeoutMs = 10000;        // TimerUSBDFUTimeout
    static constexpr int kReenumerateMs = pauses::dfu::reenumerate.ms;     // after the hand-over, before the device is counted
    static constexpr int kAnswerMs = 2000;          // for the device's prompt after Ctrl+F / Ctrl+A
    static constexpr int kConfirmMs = 200;          // for "StartISPok" after 'J'
    static constexpr int kInactivityMs = 60000;     // dfu-util silent before or during the transfer

    // `line` may be null (no serial port: no hand-over). `view` may be null (nobody is asked).
    TDfuDownload(SerialLine* line, TDFUView* view, QObject* mainWindow, QObject* parent = nullptr);
    ~TDfuDownload() override;

    // The whole download of `entry.filename`; returns when dfu-util has ended or the attempt was
    // given up, after the report. `program`: the dfu-util to run (empty: the setting, else PATH).
    TResult dfuWriteToDevice(const TDownlaodFileInfo& entry, const QString& program = QString());

    // Asks the running device over the serial line to enter its DFU loader; true when it confirmed
    // with `expected` (always true for an empty `expected`).
    bool InitDFUDownload(const QString& expected);

    // The receive routine during the hand-over: CR, LF and '!'..DEL go to receivedText (the device's
    // blanks and other control characters are dropped, so prompts are matched without blanks).
    void receive(int count);

    QString errorText() const { return m_errorText; }
    TResult result() const { return m_result; }
    TDFUutil* runner() const { return dfu.get(); }

    // lParam of WM_NEXT_ENTRY (how the run was started, as the dispatch counts it).
    qint64 nextEntryKind = 0;
    // The fixed times, shortened by tests.
    int reenumerateMs = kReenumerateMs;
    int confirmMs = kConfirmMs;
    int inactivityMs = kInactivityMs;
    QTimer* TimerUSBDFUTimeout;

    QByteArray receivedText;
    std::unique_ptr<TDFUutil> dfu;
    // Where the transfer's size and percentage are reported (never null).
    TransferProgress* progress = &TransferProgress::none();

signals:
    void ended(TDfuDownload::TResult result, const QString& errorText);

protected:
    bool event(QEvent* e) override;

private:
    bool writeFile();
    void onDfuStateUpdate(qint64 wParam, qint64 lParam, const QString& text);
    void reportProgress(qint64 transferSize, const QString& text);
    void onDfuDone();
    void onTimeout();
    void onInactive();
    // The error page with `pageText`, then WM_DFU_FAILED with `errorText` (the runner's when empty).
    void fail(const QString& pageText, const QString& errorText = QString());
    void finish(TResult r);
    void givePortBack();
    void log(const QString& line) const;

    SerialLine* m_line;
    TDFUView m_noView;
    TDFUView* m_view;
    QPointer<QObject> m_mainWindow;
    TDownlaodFileInfo m_entry;
    std::function<void(int)> m_savedHandler;
    bool m_handlerSaved = false;
    TResult m_result = resultNone;
    QString m_errorText;
    qint64 m_transferSize = 0;
    QTimer* m_inactivity;
    bool m_copying = false;  // dfu-util has announced the data ("Copying data")
};

// The one way to start a DFU download (the download dispatch for a ".DFU" file and for a package
// entry of method fmLPC_DFU; the wizard). Creates the job, starts it from the event loop (so the
// caller's handler returns first) and returns it; the job reports to `mainWindow` as TDfuDownload
// describes, emits ended() and then deletes itself (hold it in a QPointer). `line`: the program's
// serial port (null: offline); `view`: the window that shows the download (null: nobody is asked,
// as in an unattended run); `nextEntryKind`: lParam of WM_NEXT_ENTRY; `program`: the dfu-util to
// run (empty: the setting, else PATH).
TDfuDownload* startDfuDownload(const TDownlaodFileInfo& entry, SerialLine* line, TDFUView* view, QObject* mainWindow,
                               qint64 nextEntryKind = 0, const QString& program = QString(), QObject* parent = nullptr);
