#pragma once

#include "core/TransferProgress.h"
#include "methods/c51/TC51RunState.h"
#include "serial/SerialLine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// What the bootloader protocol and the download job show and ask while they run. The wizard
// implements it with its pages and the main window's status bar; every method has a default, so a
// test or a console program can drive a download without any window.
class TC51View {
public:
    virtual ~TC51View() = default;

    // The user cancelled (the window's modal result is set) / the window is still shown. Whoever
    // changes either calls waitConditionsChanged(), so that a running wait looks again.
    virtual bool cancelled() const { return false; }
    virtual bool windowVisible() const { return true; }
    // From here on only a new answer counts as a cancel (the run clears the page result).
    virtual void clearAnswer() {}

    virtual void showLoadPage() {}     // the image is being loaded and converted
    virtual void showDownloadPage() {}
    // The run failed with `text`: the error page.
    virtual void showError(const QString& /*text*/) {}
    // The baud rate was not confirmed: the baud-rate failure page.
    virtual void showBaudrateFailed() {}
    // The labels with the size and the time of the download (hidden while erasing).
    virtual void showSizeLabels(bool /*on*/) {}
    virtual void showFinishPage() {}  // the finish texts without the restart remark
    virtual void setFinishButtonEnabled(bool /*on*/) {}
    virtual void memoClear() {}
    virtual void memoAdd(const QString& /*line*/) {}
    virtual void setTotalsizeLabel(const QString& /*text*/) {}
    virtual void setProgressLabel(const QString& /*text*/) {}
    virtual void setProgressRange(int /*minimum*/, int /*maximum*/) {}
    virtual void setProgress(int /*position*/) {}

    // Panel 0 of the main window's status bar.
    virtual void statusText(const QString& /*text*/) {}
    // The text a person reads for `key`, in the window's language; `english` without one (tests,
    // the console). Log lines and what the device or other programs read never come from here.
    virtual QString text(const char* /*key*/, const char* english) const { return QString::fromUtf8(english); }

    // The main window's log level and the log window.
    virtual int logLevel() const { return 0; }
    virtual void showStatusLog() {}
    // The production test adapter (only in test-adapter mode).
    virtual bool testAdapterMode() const { return false; }
    virtual void startTestAdapter(const QString& /*prefix*/, bool /*resume*/) {}

    // A warning the user must acknowledge (a modal box in the wizard, so unattended runs and tests
    // answer it); `yesButton`: the box has "Yes" instead of "OK". Without a window: a log line.
    virtual void message(const QString& text, bool yesButton = false);
};

// What tells the 8051 loaders apart on the wire. The RD2 echoes every character before it
// answers and shows 16 bytes a display line; the RE2 does not echo, shows 128 bytes a line, has two
// banks of 64 KiB and skips records of 0xFF (its flash is erased). TRVA_M devices run an RD2 loader
// in binary record mode (TC51RunState::binaryRecordMode).
struct TC51Variant {
    const char* name;          // "RD" / "RE2", for messages
    bool echo;                 // the loader echoes the record before its answer
    int bytesPerDisplayLine;   // data bytes of one display line
    int verifyFactor;          // Timer1 factor of a verify block
    int banks;                 // 64 KiB banks of flash
    int recordTimeoutMs;       // for the answer to one data record
    bool skipBlankRecords;     // records that hold only 0xFF are not sent
    int logRecordsAbove;       // log level from which each record's answer is logged

    static const TC51Variant& rd2();
    static const TC51Variant& re2();
    static const TC51Variant& of(const TC51RunState& state) { return state.re2Mode ? re2() : rd2(); }
};

// The serial exchanges with the boot loader of an 8051-family gateway controller (RD2 or RE2
// variant): baud-rate test, the firmware's download handshake, identification, reading the
// configuration area and EN number, erasing, programming the record text, read-back verify and
// the finishing commands. Also the TRVA_M's binary record mode.
//
// The class is spread over files by concern: TC51Bootloader.cpp (helpers, single-value reads,
// erase, finish), …Receive.cpp (the receive path and the display-line assembler), …Baud.cpp
// (baud-rate test, hand-over, processor check), …Device.cpp (configuration area, EN number,
// identification), …Program.cpp (programming) and …Verify.cpp (reading flash back in blocks).
//
// Every operation blocks while the event loop runs: the port's "data available" handler
// (COMTriggerAvail) collects the replies and the waits (waitUntil) end as soon as the awaited reply
// is there. It talks to the line only through SerialLine.
//
// Protocol notes. Commands are Intel HEX records sent as ASCII with their checksum and no line
// end. The RD2 loader echoes every character before it answers, the RE2 loader does not. A
// command that worked answers '.' CR LF; a data record '.', 'X' (checksum wrong) or 'P' (not
// programmed); a display command lines "AAAA=" + data bytes + CR LF (16 bytes a line on an RD2,
// 128 on an RE2).
class TC51Bootloader : public QObject {
    Q_OBJECT
public:
    TC51Bootloader(SerialLine* line, TC51RunState& state, TC51View* view = nullptr, QObject* parent = nullptr);
    ~TC51Bootloader() override;

    // Programming results (prCancelled: the user cancelled; no message).
    enum TProgramResult { prCancelled = -1, prOk = 0, prChecksum = 1, prProgram = 2, prTimeout = 3, prUnknown = 4 };
    // VerifyError values.
    enum { veComplete = 0, veWaiting = 1, veDifference = 2, veTimeout = 5 };

    // --- The receive path ------------------------------------------------------------------
    // Saves the port's current handler and installs COMTriggerAvail; restoreHandler gives the
    // saved one back. Installing again while installed keeps the first saved handler.
    void installReceiveHandler();
    void restoreHandler();
    bool handlerInstalled() const { return m_handlerSaved; }
    void COMTriggerAvail(int count);
    // One character of a display reply; the line is taken when its LF arrives.
    void charInput(char c, const TC51Variant& variant);
    void CharInput(char c) { charInput(c, TC51Variant::rd2()); }
    void CharInputRE2(char c) { charInput(c, TC51Variant::re2()); }

    // --- Operations ------------------------------------------------------------------------
    // False with portError() set when the port cannot be used; false with it empty when the device
    // did not echo the 'U'.
    bool BaudrateTest(int baudrate);
    const QString& portError() const { return m_portError; }
    // What the device sent by itself before the next baud-rate test (the main window's receive
    // text; the test adds what it drops before its probe) and clears it. When it shows the
    // firmware running, the fast profile does not wait the 'U' out.
    QByteArray deviceOutput;
    static bool showsRunningFirmware(const QByteArray& output);
    bool DownloadSupport();
    void checkProcessor();  // sets re2Mode
    void checkProcold();    // sets procold
    bool ReadByteValue(const QByteArray& record, int timeout, quint8* value = nullptr);
    bool ReadByteValueRE(const QByteArray& record, int timeout, quint8* value = nullptr);
    bool ReadStringValueRE2(const QByteArray& record, QByteArray* reply = nullptr);
    // Finds the configuration area (StartFlashConfig; the RD2's SerialNo, the RE2's configAreaLength).
    void checkFlashConfig(const TC51Variant& variant);
    void CheckFlashConfig() { checkFlashConfig(TC51Variant::rd2()); }
    void CheckFlashConfigRE2() { checkFlashConfig(TC51Variant::re2()); }
    // Reads the configuration area into fVerifyMem (an RE2's at +0x10000).
    bool readConfigArea(const TC51Variant& variant);
    bool PerformRead() { return readConfigArea(TC51Variant::rd2()); }
    bool PerformReadRE2() { return readConfigArea(TC51Variant::re2()); }
    // The RE2 configuration area's checksum after a read; on a mismatch it is read once more.
    void checkConfigChecksumRE2();
    // Reads the EN number into EN_Number.
    bool readEN(const TC51Variant& variant);
    bool Read_EN() { return readEN(TC51Variant::rd2()); }
    bool Read_ENRE2() { return readEN(TC51Variant::re2()); }
    // Shows the controller's identification on the download page.
    void readDeviceInfo(const TC51Variant& variant);
    void readDeviceInfo() { readDeviceInfo(TC51Variant::rd2()); }
    void readDeviceInfoRE2() { readDeviceInfo(TC51Variant::re2()); }
    bool eraseDevice();
    bool globalEraseRE2();
    bool ReadProcvalDummy();
    // Sends the record text (or the binary frames); a TProgramResult.
    int program(const TC51Variant& variant);
    int programImage() { return program(TC51Variant::rd2()); }
    int programImageRE2() { return program(TC51Variant::re2()); }
    // Reads the programmed range back and compares it with the image (both banks on an RE2).
    bool verify(const TC51Variant& variant);
    bool PerformVerify() { return verify(TC51Variant::rd2()); }
    bool PerformVerifyRE2() { return verify(TC51Variant::re2()); }
    // The finishing commands that start the new firmware; the port is given back.
    bool finish(const TC51Variant& variant);
    bool finishDownload() { return finish(TC51Variant::rd2()); }
    bool finishDownloadRE2() { return finish(TC51Variant::re2()); }

    // The port went away (hung up, read error) since the run began: every wait ends at once, and
    // the run is told as a vanished port, not as the time-outs that follow.
    bool lineLost() const { return m_lineLost; }
    void beginRun() { m_lineLost = false; }

    static QString programErrorText(int result, bool re2);
    static QByteArray withChecksum(const QByteArray& record);
    static QByteArray displayRecord(quint32 start, quint32 end);  // without checksum
    // Timer1's interval for a block of n bytes (factor 22,000, RD2 verify 44,000).
    static int blockTimeoutMs(int n, int factor, int baud);

    // Ends the current waits early when their condition now holds (the wizard calls it when the
    // user cancels or the window is hidden).
    static void wakeWaits();

    // --- State -------------------------------------------------------------------------------
    QByteArray firmwaredownloadDataReceived;  // reply text (CR, LF and 0x21-0x7F)
    QByteArray answerBuffer;                   // what the baud-rate test received (at most 41)
    QByteArray lineBuffer;
    bool fReceiving = false;
    bool fonlyread = false;
    int VerifyError = veComplete;
    quint32 fVerifyAddress = 0;
    quint32 fVerifyEndAddress = 0;
    int linecounter = 0;
    int moduleNumber = 15;  // < 10: a module was chosen for the handshake (0 = all)
    bool DoVerify = true;
    quint8 fManufacturer = 0;
    quint8 fFamily = 0;
    QTimer* Timer1;

    // Byte counts of the programming phase (for the throughput figures).
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;

    // Where the phases of programming and verifying are reported (never null).
    TransferProgress* progress = &TransferProgress::none();

private:
    bool waitFor(const std::function<bool()>& done, int ms);
    bool portUsable(const QString& step);
    void discard();
    void send(const QByteArray& data);
    void armTimer1(int ms);
    // The answer to what was just sent is `chars` characters long (0: unknown): the line wakes the
    // receive path once for them (in chunks of what the line can count) instead of once per
    // character. Should fewer come, the guard lets each character wake it again after twice their
    // time on the line. Every wait for the answer ends with expectAnswer(0).
    void expectAnswer(int chars);
    void applyExpected();
    void onTimer1();
    bool sendRecord(const char*& cursor, const char* end, int& result, const TC51Variant& variant);
    bool sendRecordLine(const char*& cursor, const char* end, int& result) { return sendRecord(cursor, end, result, TC51Variant::rd2()); }
    bool sendRecordLineRE2(const char*& cursor, const char* end, int& result) { return sendRecord(cursor, end, result, TC51Variant::re2()); }
    int sendBinaryRecord(const char*& cursor, const char* end);
    bool sendCommandRecord(const QByteArray& record);
    bool selectRE2(const QByteArray& record, int timeout = 4000) { return ReadByteValueRE(record, timeout); }
    quint32 configPointerRD2();
    void checkConfigMarkerRD2(quint32 start);
    void findConfigAreaRE2();
    void readConfigLengthRE2();
    bool readInfoByte(const TC51Variant& variant, const QByteArray& record, quint8* value = nullptr);
    int displayAnswerLength(quint32 start, quint32 end, qsizetype recordLength) const;
    bool readBlocks(quint32 first, quint32 limit, int blockSize, int factor, bool verify, const QString& logPrefix);
    void displayLine(const QByteArray& line, const TC51Variant& variant);
    // The bar and the per cent in its labels come from one figure: `done` of `total` in whole per
    // cent, never above 100 (the bar's range is 0..100).
    static int percentOf(qint64 done, qint64 total);
    // Puts `done` of `total` on the bar; answers the per cent shown.
    int showPercent(qint64 done, qint64 total);
    void updateProgress(int position, int maximum, const QElapsedTimer& started, int& estimate);
    // Whether a label that changes with every record is due again: at most every
    // kLabelIntervalMs (redrawing the window for each record costs more than the record).
    static bool due(QElapsedTimer& shown);
    static constexpr int kLabelIntervalMs = 100;
    qint64 verifyRange() const;
    qint64 verifyProgress(qint64 compared) const;
    void finishPort();

    void log(const QString& line) const;
    void logTime(const QString& line) const;
    int logLevel() const { return m_view->logLevel(); }
    void status(const QString& text) { m_view->statusText(text); }
    QString text(const char* key, const char* english) const { return m_view->text(key, english); }
    void showMessage(const QString& text);
    void onLineLost();

    SerialLine* m_com;
    TC51RunState& s;
    TC51View* m_view;
    TC51View m_noView;
    SerialLine::DataHandler fTriggerAvail;
    bool m_handlerSaved = false;
    bool m_stopSent = false;
    bool m_lineLost = false;
    int m_expected = 0;  // characters of the awaited answer still to come
    // When the bar with its labels and the record's status were shown last (invalid: not yet in
    // this phase, so the first is shown at once).
    QElapsedTimer m_labelsShown;
    QElapsedTimer m_statusShown;
    QTimer* m_expectGuard;
    QString m_portError;
};
