#pragma once

#include "core/TIndexStream.h"
#include "methods/tps/TftpFrame.h"
#include "serial/SerialLine.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class LanguageSelect;
class QTimer;

// The TPS update without a window: wakes the device's shell, agrees a baud rate with it, starts
// "tpsfwupdate", sends the firmware as TFTP frames over the serial line and leaves the shell again.
//
// Everything is driven by the serial port's "data available" handler (dataHandler()), the update's
// own messages and its receive timer; the outcome reaches `callerHandle` only as messages
// (TpsMessages.h). It talks to the line only through SerialLine, so it links no widgets; a test
// drives it to its end by installing dataHandler() on a line whose port is the simulator's
// pseudo-terminal and calling processTpsUpdate.
class TpsUpdateEngine : public QObject {
    Q_OBJECT
public:
    enum TCommunicationState {
        STATE_WAIT_SHELL_RESPONSE,
        STATE_WAIT_BAUDRATE_RESPONSE,
        STATE_WAIT_BAUDQUERY_RESPONSE,
        STATE_WAIT_FWUPDATE_RESPONSE,
        STATE_DATA_TRANSFER,
        STATE_WAIT_SHELL_LEAVE,
        STATE_WAIT_FINISH,
        STATE_WAIT_OK,
        STATE_RESET,
        STATE_NONE,
    };
    static QString stateName(TCommunicationState s);

    static constexpr int kReceiveTimeoutMs = 4000;
    // The line counts as quiet when nothing arrived for this long (resynchronising after a lost or
    // garbled answer).
    static constexpr int kQuietMs = 100;
    static constexpr const char* kPrompt = "zorvex $";

    explicit TpsUpdateEngine(SerialLine* com, QObject* parent = nullptr);
    ~TpsUpdateEngine() override;

    // Prepares and starts one update of `fileName`; returns 0 at once, before the device answered.
    // `kestrovaVersion` / `usedForTst`: production or test-adapter mode (the rate comes from the
    // setting DownloadBaudrateTPS instead of a search). The download dispatch passes false for both.
    int processTpsUpdate(const QString& fileName, QObject* callerH, bool kestrovaVersion, bool usedForTst);

    // The serial "data available" handler for the whole exchange, and a handler for the line.
    void TftpCOMTriggerAvail(int count);
    SerialLine::DataHandler dataHandler();

    void sendWriteRequest();
    void sendDataBlock();
    void ReceiveTimoutTimerTimer();

    // Whether an update is under way (started and not yet reported).
    bool running() const { return !m_finished; }

    // --- Fields ------------------------------------------------------------------------------
    TCommunicationState CommunicationState = STATE_NONE;
    TIndexStream streamin;          // the whole firmware file
    QByteArray dataInBuffer;        // the answer frame being assembled
    QString dataInAsString;         // received characters, one per byte
    int dataInLength = 0;           // the length the answer frame announces
    quint16 currentBlock = 0;       // 0 = the write request
    int blockRetry = 0;             // repetitions of the current block
    bool lastBlock = false;
    QByteArray toSendFix;           // the frame being sent (520 bytes)
    QPointer<QObject> callerHandle; // receives every report
    bool KestrovaVersion = false;
    bool usedForTest = false;

    QString tftpErrorMessage;       // the text of the last error, read by the caller
    QString tftpTransferMessage;    // the translated progress caption, read by the caller
    QStringList errorStrings;       // device answers that mean failure
    LanguageSelect* language = nullptr;
    // The setting DownloadBaudrateTPS (production and test-adapter mode), read when the update
    // needs it; its window or caller sets it. Unset: the production default rate.
    std::function<QString()> downloadBaudrateTPS;
    QStringList baudrates;          // candidate rates, in order
    int baudrate = 0;               // the rate agreed or being tried
    int baudrateIndex = 0;          // index of the next candidate
    QString logstring;              // the last transcript line
    int blockCount = 0;             // number of data blocks of the file

    QTimer* ReceiveTimoutTimer;

signals:
    // Every transcript line (the window shows them in its memo).
    void transcriptLine(const QString& line, int level);

protected:
    bool event(QEvent* e) override;

private:
    class BusyScope;

    void handleArrival(const QByteArray& in);
    void dataTransferArrival(const QByteArray& in);
    TftpFrame::Answer gatherAnswer(const QByteArray& in);
    void takeAnswer(const TftpFrame::Answer& a);
    void takeAcknowledgement(quint16 block);
    bool deviceErrorCheck();
    bool baudQueryArrival();
    bool finishArrival();
    bool okArrival(quint64 generation);
    void onBlockResult(int result);
    // Drops what arrives until the line has been quiet for kQuietMs (at most one receive time).
    void resynchronise();
    void onSendFinish(qint64 lParam);
    void sendFinish(qint64 askForOk);
    void onNextBaudrate();

    void negotiateBaudrate();
    int searchBaudrate();
    LineResult setRateAndOpen(int rate);
    bool reopenAt(int rate);
    void logPortState();
    void sendBaudQuery();
    void startUpdateCommand();

    // Ends the update: state STATE_NONE, no more time-outs, progress window closed, then `msg`
    // posted to the caller. Nothing of the update may run after it.
    void finish(int msg, qint64 wParam, qint64 lParam, qint64 progressEndW = 0);
    void failWith(int code, const QString& text, qint64 lParam = 0);
    void failRateChange();
    void portLost();

    // The receive time-out: armReceiveTimer gives a new answer its full time; rearmReceiveTimer
    // waits on for the rest of the current answer's time (after an arrival that did not complete it).
    void armReceiveTimer();
    void rearmReceiveTimer();
    bool awaitingAnswer() const;

    void transcript(const QString& line, int level);
    void send(const QByteArray& bytes);
    QString translate(const QString& key) const;
    bool textContains(const QString& what) const;
    void redeliverMissed();

    SerialLine* com;
    bool m_finished = true;
    bool m_busy = false;              // one of the update's handlers is running
    bool m_missedArrival = false;     // data arrived while it ran
    bool m_receivedSinceCommand = false;
    bool m_reopening = false;         // the update closes the port itself (to change its rate)
    quint64 m_generation = 0;         // counts updates, to notice one started inside a report
    quint64 m_negotiation = 0;        // counts rate negotiations
    QDeadlineTimer m_answerDeadline;
    QString m_lastBlockText;
};
