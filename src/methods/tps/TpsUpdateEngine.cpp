#include "methods/tps/TpsUpdateEngine.h"

#include "core/LanguageSelect.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"
#include "core/ProgressMessages.h"
#include "methods/tps/TftpFrame.h"
#include "methods/tps/TftpRepetition.h"
#include "methods/tps/TpsMessages.h"
#include "platform/QvtError.h"

#include <QScopedValueRollback>
#include <QTimer>

namespace {

constexpr char kWake = 0x13;         // Ctrl+S wakes the shell
constexpr char kLeaveShell = 0x04;   // Ctrl+D
constexpr char kAskOk = 0x14;        // Ctrl+T, answered "OK"
constexpr int kProductionDefaultRate = 115200;
constexpr int kMaxBlocks = 0xFFFF;   // block numbers are 16 bits; block 0 is the write request

QString latin1(const QByteArray& b) { return QString::fromLatin1(b); }
QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

}  // namespace

// Keeps the update's handlers from running inside each other. The line never calls a handler inside
// itself, but the update's time-out and its own messages run from the event loop, and the pauses
// the protocol asks for run it too; data that arrives meanwhile is taken up afterwards, in arrival
// order.
class TpsUpdateEngine::BusyScope {
public:
    explicit BusyScope(TpsUpdateEngine* e) : m_e(e), m_outer(!e->m_busy) { e->m_busy = true; }
    ~BusyScope()
    {
        if (!m_outer)
            return;
        m_e->m_busy = false;
        if (m_e->m_missedArrival) {
            m_e->m_missedArrival = false;
            QTimer::singleShot(0, m_e, [e = m_e] { e->redeliverMissed(); });
        }
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TpsUpdateEngine* m_e;
    bool m_outer;
};

QString TpsUpdateEngine::stateName(TCommunicationState s)
{
    switch (s) {
    case STATE_WAIT_SHELL_RESPONSE: return QStringLiteral("STATE_WAIT_SHELL_RESPONSE");
    case STATE_WAIT_BAUDRATE_RESPONSE: return QStringLiteral("STATE_WAIT_BAUDRATE_RESPONSE");
    case STATE_WAIT_BAUDQUERY_RESPONSE: return QStringLiteral("STATE_WAIT_BAUDQUERY_RESPONSE");
    case STATE_WAIT_FWUPDATE_RESPONSE: return QStringLiteral("STATE_WAIT_FWUPDATE_RESPONSE");
    case STATE_DATA_TRANSFER: return QStringLiteral("STATE_DATA_TRANSFER");
    case STATE_WAIT_SHELL_LEAVE: return QStringLiteral("STATE_WAIT_SHELL_LEAVE");
    case STATE_WAIT_FINISH: return QStringLiteral("STATE_WAIT_FINISH");
    case STATE_WAIT_OK: return QStringLiteral("STATE_WAIT_OK");
    case STATE_RESET: return QStringLiteral("STATE_RESET");
    case STATE_NONE: return QStringLiteral("STATE_NONE");
    }
    return QString::number(int(s));
}

TpsUpdateEngine::TpsUpdateEngine(SerialLine* com, QObject* parent)
    : QObject(parent), toSendFix(TftpFrame::kMaxFrame, '\0'), ReceiveTimoutTimer(new QTimer(this)), com(com)
{
    ReceiveTimoutTimer->setInterval(kReceiveTimeoutMs);
    ReceiveTimoutTimer->setSingleShot(true);
    ReceiveTimoutTimer->setTimerType(Qt::PreciseTimer);
    connect(ReceiveTimoutTimer, &QTimer::timeout, this, &TpsUpdateEngine::ReceiveTimoutTimerTimer);
    if (com) {
        // A port that goes away ends the update at once and says so, instead of waiting for the
        // receive time-out. The update's own closing (to change the rate) is no loss.
        connect(com->events(), &SerialLineEvents::hungUp, this, &TpsUpdateEngine::portLost);
        connect(com->events(), &SerialLineEvents::closed, this, [this] {
            if (!m_reopening)
                portLost();
        });
        connect(com->events(), &SerialLineEvents::lineError, this, [this](int code, const QString&) {
            if (m_reopening)
                return;  // a refused reopening has its own report
            if (code == SerialLine::ecBadId || code == SerialLine::ecDeviceRead || code == SerialLine::ecDeviceWrite)
                portLost();
        });
    }
}

TpsUpdateEngine::~TpsUpdateEngine() = default;

SerialLine::DataHandler TpsUpdateEngine::dataHandler()
{
    QPointer<TpsUpdateEngine> self(this);
    return [self](int count) {
        if (self)
            self->TftpCOMTriggerAvail(count);
    };
}

// ---------------------------------------------------------------------------------------------------
// Start

int TpsUpdateEngine::processTpsUpdate(const QString& fileName, QObject* callerH, bool kestrovaVersion, bool usedForTst)
{
    ++m_generation;
    ++m_negotiation;
    ReceiveTimoutTimer->stop();
    m_finished = false;
    m_missedArrival = false;
    BusyScope busy(this);
    callerHandle = callerH;

    transcript(QStringLiteral("processTpsUpdate ") + fileName, 5);
    errorStrings = language ? language->translateToList(QStringLiteral("tftp.error")) : QStringList();
    baudrates = language ? language->translateToList(QStringLiteral("baudrateTPS")) : QStringList();

    streamin.clear();
    KestrovaVersion = kestrovaVersion;
    usedForTest = usedForTst;
    CommunicationState = STATE_NONE;
    dataInBuffer.clear();
    dataInLength = 0;
    currentBlock = 0;
    lastBlock = false;
    tftpErrorMessage.clear();
    tftpTransferMessage.clear();
    try {
        streamin.LoadFromfile(fileName);
    } catch (const EQvtError& e) {
        transcript(e.text(), 0);
        failWith(tpsErrorFile, translate(QStringLiteral("tps.error.file.unreadable")).arg(fileName));
        return 0;
    }

    baudrateIndex = 0;
    blockCount = TftpFrame::blockCount(streamin.size());
    blockRetry = 0;
    if (blockCount > kMaxBlocks) {
        failWith(tpsErrorFile, translate(QStringLiteral("tps.error.file.too.big")).arg(fileName));
        return 0;
    }
    postWinMessage(callerHandle, WM_PROGRESS_START, blockCount, progressTps);

    transcript(QStringLiteral("---------------------- "), 0);
    transcript(QStringLiteral("File size for transfer ") + QString::number(streamin.size()), 0);
    transcript(QStringLiteral("Blocks                 ") + QString::number(blockCount), 0);
    transcript(QStringLiteral("---------------------- "), 0);

    transcript(QStringLiteral("--> STRG + S"), 0);
    CommunicationState = STATE_WAIT_SHELL_RESPONSE;
    dataInAsString.clear();
    m_receivedSinceCommand = false;
    send(QByteArray(1, kWake));
    armReceiveTimer();
    tftpErrorMessage.clear();
    tftpTransferMessage.clear();
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Arrivals

void TpsUpdateEngine::TftpCOMTriggerAvail(int /*count*/)
{
    // After its report the update takes nothing more: what still comes is for the port's next owner.
    if (m_finished)
        return;
    if (m_busy) {
        m_missedArrival = true;
        return;
    }
    BusyScope busy(this);
    // The receive timer runs on: it watches the answer's deadline, which only a new command moves.
    const QByteArray in = com->readAvailable();
    if (!in.isEmpty())
        handleArrival(in);
}

void TpsUpdateEngine::redeliverMissed()
{
    if (!m_finished && com->bytesWaiting() > 0)
        TftpCOMTriggerAvail(com->bytesWaiting());
}

void TpsUpdateEngine::handleArrival(const QByteArray& in)
{
    const quint64 generation = m_generation;
    m_receivedSinceCommand = true;
    dataInAsString += latin1(in);
    transcript(QStringLiteral("TFTP in data as string: ") + dataInAsString, 0);
    transcript(QStringLiteral("State: ") + stateName(CommunicationState), 0);
    transcript(QStringLiteral("<-- count ") + QString::number(in.size()), 5);

    if (deviceErrorCheck())
        return;

    switch (CommunicationState) {
    case STATE_WAIT_SHELL_RESPONSE:
        if (textContains(kPrompt)) {
            send("send set baudrate\n");
            dataInAsString.clear();
            negotiateBaudrate();
            return;
        }
        break;

    case STATE_WAIT_BAUDRATE_RESPONSE:
        if (textContains(QStringLiteral("OK"))) {
            if (!reopenAt(baudrate))
                return;
            dataInAsString.clear();
            sendBaudQuery();
            return;
        }
        break;

    case STATE_WAIT_BAUDQUERY_RESPONSE:
        if (baudQueryArrival())
            return;
        break;

    case STATE_WAIT_FWUPDATE_RESPONSE:
        if (textContains(QStringLiteral("tpsfwupdate"))) {
            transcript(QStringLiteral("<-- tpsfwupdat bestätigt"), 5);
            dataInAsString.clear();
            sendWriteRequest();
            return;
        }
        break;

    case STATE_DATA_TRANSFER:
        dataTransferArrival(in);
        break;

    case STATE_WAIT_SHELL_LEAVE:
        transcript(QStringLiteral("Shell sollte verlassen sein"), 5);
        sendFinish(1);
        return;

    case STATE_WAIT_FINISH:
        if (finishArrival())
            return;
        break;

    case STATE_WAIT_OK:
        if (okArrival(generation))
            return;
        break;

    case STATE_RESET:
        break;

    case STATE_NONE:
        dataInAsString.clear();
        break;
    }
    if (generation == m_generation)
        rearmReceiveTimer();
}

// The answer to "get baudrate" at the new rate. True when the arrival was taken.
bool TpsUpdateEngine::baudQueryArrival()
{
    if (textContains(QString::number(baudrate))) {
        transcript(QStringLiteral("baudrate akzepiert"), 5);
        dataInAsString.clear();
        startUpdateCommand();
        postWinMessage(callerHandle, WM_PROGRESS_START, blockCount, progressTps);
        return true;
    }
    // The answer is complete once the shell shows its prompt again; until then the rate may still
    // be on its way (the echo of the query often arrives on its own).
    if (!textContains(kPrompt))
        return false;
    if (Timing::fast() && !textContains(QStringLiteral("get baudrate"))) {
        // No echo of the query: the device did not hear it at the new rate.
        transcript(QStringLiteral("baudrate-Abfrage nicht gehört"), 5);
        failRateChange();
        return true;
    }
    transcript(QStringLiteral("baudrate nicht akzeptiert"), 5);
    sendWinMessage(this, WM_TPS_NEXT_BAUDRATE);
    return true;
}

// After the last block: the shell's prompt says the device is back in its shell. Until it shows, a
// line feed asks for it again. True when the arrival was taken.
bool TpsUpdateEngine::finishArrival()
{
    transcript(QStringLiteral("erwarte ein shell prompt in dataInAsSTring:"), 5);
    transcript(QStringLiteral("--> ") + dataInAsString, 5);
    if (textContains(kPrompt)) {
        transcript(QStringLiteral("send_finish in communicationstate WAIT_FINISH"), 5);
        sendFinish(0);
        return true;
    }
    transcript(QStringLiteral("kein shell prompt identifiziert"), 5);
    transcript(QStringLiteral("--> #10  und noch mal das Prompt haben wollen "), 5);
    send("\n");
    return false;
}

// The device's "OK" after Ctrl+T ends the update. Only "OK" completes the answer; the rest of the
// shell's goodbye may still come first. True when the arrival was taken.
bool TpsUpdateEngine::okArrival(quint64 generation)
{
    if (!textContains(QStringLiteral("OK")))
        return false;
    transcript(QStringLiteral("Gerät ist aus der Shell zurück"), 5);
    CommunicationState = STATE_NONE;
    Timing::pause(pauses::tps::shellOk);
    if (generation == m_generation)
        finish(WM_ENTRY_SUCCEEDED, 0, progressTps);
    return true;
}

bool TpsUpdateEngine::deviceErrorCheck()
{
    for (const QString& entry : std::as_const(errorStrings)) {
        const QString text = entry.trimmed();
        // An empty text would be found in every answer.
        if (text.isEmpty() || !dataInAsString.contains(text, Qt::CaseInsensitive))
            continue;
        transcript(QStringLiteral("Error message erhalten - ") + dataInAsString, 5);
        tftpErrorMessage = QStringLiteral("Error ") + entry;
        com->flushInput();
        com->flushOutput();
        if (CommunicationState == STATE_WAIT_BAUDRATE_RESPONSE) {
            // The device refused the rate: try the next one.
            sendWinMessage(this, WM_TPS_NEXT_BAUDRATE);
            return true;
        }
        finish(WM_TPS_ERROR, tpsErrorDeviceText, 0, 1);
        return true;
    }
    return false;
}

void TpsUpdateEngine::dataTransferArrival(const QByteArray& in)
{
    const quint16 k = currentBlock;
    // The text holds what came since the last frame went out (handleArrival added this arrival),
    // so a prompt split over two arrivals is still seen.
    transcript(QStringLiteral("<--as str ") + latin1(in), 5);

    const bool prompt = textContains(kPrompt);
    if (prompt && !lastBlock) {
        tftpErrorMessage = translate(QStringLiteral("tftp.error.data.transfer.abortet.at.block")) + QLatin1Char(' ') +
                           QString::number(k);
        finish(WM_TPS_ERROR, tpsErrorShellReturned, k);
        return;
    }
    m_lastBlockText.clear();
    if (prompt) {
        m_lastBlockText = dataInAsString;
        transcript(QStringLiteral("<-- lastBlock data ") + m_lastBlockText, 5);
    }
    transcript(QStringLiteral("<--       ") + hex(in), 5);
    transcript(QStringLiteral("<-- count ") + QString::number(in.size()), 5);

    if (dataInBuffer.size() > 50) {
        tftpErrorMessage = translate(QStringLiteral("tftp.error.data.transfer.not.confirmed"));
        finish(WM_TPS_ERROR, tpsErrorNotConfirmed, 0);
        return;
    }
    const TftpFrame::Answer a = gatherAnswer(in);
    if (a.kind != TftpFrame::Answer::NeedLength && a.kind != TftpFrame::Answer::NeedMore)
        takeAnswer(a);
}

TftpFrame::Answer TpsUpdateEngine::gatherAnswer(const QByteArray& in)
{
    const qsizetype oldLength = dataInBuffer.size();
    dataInBuffer += in;
    transcript(QStringLiteral("recent data length ") + QString::number(oldLength), 5);
    transcript(QStringLiteral("data in buf length ") + QString::number(dataInBuffer.size()), 5);
    transcript(QStringLiteral("dataInBuffer: ") + hex(dataInBuffer), 5);
    // An answer frame is at most 520 bytes long, so its first byte is 0, 1 or 2. Anything else in
    // front of it is the tail of the shell's echo of "tpsfwupdate" (its line end can follow the
    // echo that started the transfer) and is passed over.
    qsizetype skip = 0;
    while (skip < dataInBuffer.size() && quint8(dataInBuffer[skip]) > (TftpFrame::kMaxFrame >> 8))
        ++skip;
    if (skip > 0) {
        dataInBuffer.remove(0, skip);
        transcript(QStringLiteral("skipped before the frame ") + QString::number(skip), 5);
    }

    const TftpFrame::Answer a = TftpFrame::parseAnswer(dataInBuffer);
    if (a.kind == TftpFrame::Answer::NeedLength) {
        transcript(QStringLiteral("only first length byte received"), 5);
        dataInLength = 0;
        return a;  // the rest of the answer's time runs on
    }
    dataInLength = a.length;
    transcript(QStringLiteral("erwartete länge ") + QString::number(dataInLength), 5);
    if (a.kind == TftpFrame::Answer::NeedMore) {
        transcript(QStringLiteral("Fehlt noch was im eingang dataInLength ") + QString::number(dataInLength) +
                       QStringLiteral(" bufferlength ") + QString::number(dataInBuffer.size()),
                   5);
        return a;
    }
    transcript(QStringLiteral("Length OK"), 0);
    transcript(QStringLiteral("Calcutalted Checksum ") +
                   QString::number(TftpFrame::onesComplementSum(dataInBuffer.constData(), qMax(0, dataInLength))),
               0);
    return a;
}

// A whole answer frame to the block in transfer (or to the write request): the block's result is
// taken in this same call, so the next block goes out before the handler returns.
void TpsUpdateEngine::takeAnswer(const TftpFrame::Answer& a)
{
    const quint16 k = currentBlock;
    if (a.kind == TftpFrame::Answer::BadChecksum) {
        sendWinMessage(this, WM_TPS_BLOCK_RESULT, TftpRepetition::resultBadChecksum);
        return;
    }
    if (a.kind == TftpFrame::Answer::TooShort) {
        // A valid frame without a whole TFTP header: as good as a lost answer.
        transcript(QStringLiteral("frame too short for a TFTP packet"), 5);
        sendWinMessage(this, WM_TPS_BLOCK_RESULT,
                       k != 0 ? TftpRepetition::resultOtherBlock : TftpRepetition::resultOtherBlockOnInit);
        return;
    }
    transcript(QStringLiteral("Request type ") + QString::number(a.requestType), 5);
    switch (a.kind) {
    case TftpFrame::Answer::Ack:
        takeAcknowledgement(a.block);
        return;
    case TftpFrame::Answer::Error:
        transcript(QStringLiteral("REQUEST TYPE ACK - ERROR "), 0);
        tftpErrorMessage = QStringLiteral("Code: ") + QString::number(a.code) + QStringLiteral(" - ") + latin1(a.message);
        finish(WM_TPS_ERROR, a.code, 0);
        return;
    case TftpFrame::Answer::Ignored:
        return;
    default:
        // An answer of no known kind: nothing more will come for this block.
        tftpErrorMessage = translate(QStringLiteral("tftp.error.invalid.request.type"));
        finish(WM_TPS_ERROR, tpsErrorNotConfirmed, 0);
        return;
    }
}

void TpsUpdateEngine::takeAcknowledgement(quint16 b)
{
    const quint16 k = currentBlock;
    transcript(QStringLiteral("REQUEST TYPE ACK "), 5);
    transcript(QStringLiteral("REQUEST TYPE ACK für Block ") + QString::number(b), 0);
    if (lastBlock && b == k) {
        transcript(QStringLiteral("last Block"), 5);
        if (m_lastBlockText.contains(QLatin1String(kPrompt), Qt::CaseInsensitive)) {
            transcript(QStringLiteral("--> ") + m_lastBlockText, 5);
            transcript(QStringLiteral("send finish"), 5);
            sendFinish(0);
        } else {
            dataInAsString.clear();
            transcript(QStringLiteral("<-- #10  noch mal das Prompt haben wollen "), 5);
            send("\n");
            CommunicationState = STATE_WAIT_FINISH;
            armReceiveTimer();
        }
    } else if (b == k) {
        sendWinMessage(this, WM_TPS_BLOCK_RESULT, TftpRepetition::resultAcknowledged);
    } else if (k != 0) {
        sendWinMessage(this, WM_TPS_BLOCK_RESULT, TftpRepetition::resultOtherBlock);
    } else {
        transcript(QStringLiteral("Send Block 2, 0, sendInit"), 0);
        sendWinMessage(this, WM_TPS_BLOCK_RESULT, TftpRepetition::resultOtherBlockOnInit);
    }
}

// ---------------------------------------------------------------------------------------------------
// The transfer

void TpsUpdateEngine::sendWriteRequest()
{
    CommunicationState = STATE_DATA_TRANSFER;
    currentBlock = 0;
    lastBlock = false;
    dataInBuffer.clear();
    dataInAsString.clear();
    const QByteArray frame = TftpFrame::writeRequest();
    toSendFix.fill('\0');
    toSendFix.replace(0, frame.size(), frame);
    transcript(QStringLiteral("--> write request"), 0);
    transcript(QStringLiteral("-->") + hex(frame), 5);
    send(frame);
    armReceiveTimer();
}

void TpsUpdateEngine::sendDataBlock()
{
    const quint16 k = currentBlock;
    tftpTransferMessage = translate(QStringLiteral("tps.download.tranfser.data"));
    postWinMessage(callerHandle, WM_PROGRESS_STEP, blockRetry, progressTps);

    const qint64 at = qint64(k - 1) * TftpFrame::kBlockSize;
    streamin.seek(at);
    QByteArray data;
    if (at >= streamin.size()) {
        lastBlock = true;
        transcript(QStringLiteral(" #### Last Block LEER"), 5);
    } else if (streamin.size() - at < TftpFrame::kBlockSize) {
        data = streamin.read(streamin.size() - at);
        lastBlock = true;
        transcript(QStringLiteral(" #### Last Block, data length ") + QString::number(data.size()), 5);
    } else {
        data = streamin.read(TftpFrame::kBlockSize);
        lastBlock = false;
    }
    const QByteArray frame = TftpFrame::dataBlock(k, data);
    toSendFix.fill('\0');
    toSendFix.replace(0, frame.size(), frame);

    // The block goes out before it is written to the transcript, so the line does not wait for
    // the log; the device's answer is taken up only after this handler has returned.
    com->flushInput();
    dataInAsString.clear();
    send(toSendFix.left(frame.size()));
    dataInBuffer.clear();
    armReceiveTimer();  // a device that never answers a block must not hold the update for ever

    transcript(QStringLiteral("--> Fixed send block no     ") + QString::number(k), 0);
    transcript(QStringLiteral("--> Fixed send block dataln ") + QString::number(frame.size()), 5);
    transcript(QStringLiteral("--> Fixed send block ln     ") + QString::number(TftpFrame::kMaxFrame), 5);
    transcript(QStringLiteral("--> Fixed send block        ") + hex(frame), 5);
}

void TpsUpdateEngine::onBlockResult(int result)
{
    const quint16 k = currentBlock;
    const TftpRepetition::Action action = TftpRepetition::onResult(result, blockRetry);
    // After an answer that could not be read, or none, the rest of it may still be on its way:
    // the block goes out again only once the line is quiet, so that the next answer starts clean.
    if (action == TftpRepetition::Action::Resend &&
        (result == TftpRepetition::resultBadChecksum || result == TftpRepetition::resultNoAnswer)) {
        resynchronise();
        if (m_finished)
            return;
    }
    switch (action) {
    case TftpRepetition::Action::Next:
        ++currentBlock;
        sendDataBlock();
        return;
    case TftpRepetition::Action::Resend:
        if (currentBlock != 0) {
            transcript(QStringLiteral("Re-Send data request block ") + QString::number(k), 5);
            sendDataBlock();
        } else {
            transcript(QStringLiteral("Re-Send write request block 0"), 5);
            dataInAsString.clear();
            sendWriteRequest();
        }
        return;
    case TftpRepetition::Action::GiveUp:
        break;
    }
    QString reason;
    if (result == TftpRepetition::resultOtherBlock || result == TftpRepetition::resultOtherBlockOnInit) {
        transcript(QStringLiteral("Max retry  - Invalid data / packet lost."), 5);
        reason = translate(TftpRepetition::reasonKey(result)) + QLatin1Char(' ');
    } else if (result == TftpRepetition::resultBadChecksum) {
        transcript(QStringLiteral("Max retry  - UDP Checksum ERROR."), 5);
        reason = translate(TftpRepetition::reasonKey(result));
    } else if (result == TftpRepetition::resultNoAnswer) {
        transcript(QStringLiteral("Max retry  - no answer."), 5);
        reason = translate(TftpRepetition::reasonKey(result));
    }
    // The text names the limit that was passed: more than three repetitions.
    tftpErrorMessage = translate(QStringLiteral("tftp.error.sending.block.failed.for.times.aborting"))
                           .arg(QString::number(k), QString::number(3), reason);
    // A device that answered none of the sendings does not respond, as after any other command.
    if (result == TftpRepetition::resultNoAnswer)
        finish(WM_DEVICE_NO_RESPONSE, 0, 0);
    else
        finish(WM_TPS_ERROR, result, k);
}

// ---------------------------------------------------------------------------------------------------
// Finishing

void TpsUpdateEngine::onSendFinish(qint64 lParam)
{
    if (lParam == 0) {
        CommunicationState = STATE_WAIT_SHELL_LEAVE;
        transcript(QStringLiteral("onSendFinish, jetzt die Shell verlassen"), 5);
        transcript(QStringLiteral("-> ^D "), 5);
        send(QByteArray(1, kLeaveShell));
        armReceiveTimer();
        return;
    }
    transcript(QStringLiteral("onSendFinish, ein OK vom Gerät haben wollen"), 5);
    CommunicationState = STATE_WAIT_OK;
    dataInAsString.clear();
    transcript(QStringLiteral("-> ^T"), 5);
    send(QByteArray(3, kAskOk));
    tftpTransferMessage = translate(QStringLiteral("tps.download.finishing"));
    postWinMessage(callerHandle, WM_PROGRESS_STEP, blockRetry, progressTps);
    armReceiveTimer();
}

// ---------------------------------------------------------------------------------------------------
// The baud rate

void TpsUpdateEngine::onNextBaudrate()
{
    ++baudrateIndex;
    transcript(QStringLiteral("nächste Baudrate suchen ") + QString::number(baudrateIndex), 5);
    postWinMessage(callerHandle, WM_PROGRESS_MARQUEE, 0, progressTps);
    negotiateBaudrate();
}

void TpsUpdateEngine::negotiateBaudrate()
{
    const quint64 negotiation = ++m_negotiation;
    const quint64 generation = m_generation;
    const int oldRate = com->baudRate();
    // The production rate is the only one: once refused, nothing is left to try.
    const bool production = KestrovaVersion || usedForTest;
    baudrate = production && baudrateIndex > 0 ? 0 : searchBaudrate();
    if (baudrate <= 0) {
        transcript(QStringLiteral("keine Baudrate mehr uebrig"), 5);
        failWith(tpsErrorNoBaudrate, translate(QStringLiteral("tps.error.no.baudrate.accepted")));
        return;
    }
    if (!reopenAt(oldRate))
        return;

    dataInAsString.clear();
    CommunicationState = STATE_WAIT_BAUDRATE_RESPONSE;
    const QByteArray command = "set baudrate " + QByteArray::number(baudrate) + "\n";
    transcript(QStringLiteral("--> ") + latin1(command), 0);
    send(command);

    // The device acknowledges at the old rate and then changes over. Its "OK" is normally taken
    // here: whatever came during the pause is handled before the port changes its rate.
    Timing::pause(pauses::tps::baudrateAnswer);
    if (generation != m_generation || negotiation != m_negotiation || m_finished)
        return;
    if (com->bytesWaiting() > 0) {
        m_missedArrival = false;
        handleArrival(com->readAvailable());
        if (generation != m_generation || negotiation != m_negotiation || m_finished)
            return;
    }
    if (CommunicationState != STATE_WAIT_BAUDRATE_RESPONSE)
        return;  // the "OK" came: the port runs at the new rate and the query has gone out
    armReceiveTimer();

    if (!reopenAt(baudrate))
        return;
    sendBaudQuery();
}

int TpsUpdateEngine::searchBaudrate()
{
    transcript(QStringLiteral(" ---------- Start suche baudrate "), 5);
    int result = 0;
    if (KestrovaVersion || usedForTest) {
        int rate = 0;
        QString problem;
        transcript(QStringLiteral("Setze Baudrate Produktion aus der registry"), 5);
        const QString value = downloadBaudrateTPS ? downloadBaudrateTPS().trimmed() : QString::number(kProductionDefaultRate);
        bool ok = false;
        rate = value.toInt(&ok);
        if (!ok) {
            problem = QStringLiteral("'%1' is not a number").arg(value);
        } else {
            baudrate = rate;
            transcript(QStringLiteral("Setze Baudrate Produktion aus der registry ") + QString::number(baudrate), 5);
            if (rate == 0) {
                transcript(QStringLiteral("Registry lesen hat nich geklappt dann die hier nutzen ") + QString::number(baudrate), 5);
                rate = kProductionDefaultRate;
            }
            if (const LineResult opened = setRateAndOpen(rate); !opened)
                problem = opened.reason;
            else
                transcript(QStringLiteral("Baudrate Produktion ") + QString::number(rate), 5);
        }
        if (!problem.isEmpty()) {
            transcript(QStringLiteral("invalid settings for production: baudrate ") + QString::number(rate) + QLatin1Char(' ') + problem, 5);
            rate = kProductionDefaultRate;
            transcript(QStringLiteral("invalid settings for production: nutze ") + QString::number(rate), 5);
            transcript(QStringLiteral("invalid settings for production: port ") + com->portName(), 5);
            if (const LineResult opened = setRateAndOpen(rate); !opened)
                transcript(QStringLiteral("invalid settings for production: ") + opened.reason, 5);
        }
        result = rate;
    } else {
        for (int i = baudrateIndex; i < baudrates.size(); ++i) {
            bool ok = false;
            const int candidate = baudrates[i].trimmed().toInt(&ok);
            if (ok && candidate > 0) {
                if (const LineResult opened = setRateAndOpen(candidate); opened) {
                    transcript(QStringLiteral("baudreate for use ") + QString::number(candidate), 0);
                    result = candidate;
                    break;
                } else {
                    transcript(QStringLiteral("invalid baudrate ") + baudrates[i] + QStringLiteral(": ") + opened.reason, 5);
                    continue;
                }
            }
            transcript(QStringLiteral("invalid baudrate ") + baudrates[i], 5);
        }
    }
    transcript(QStringLiteral(" ---------- Ende suche baudrate "), 5);
    return result;
}

LineResult TpsUpdateEngine::setRateAndOpen(int rate)
{
    const QScopedValueRollback reopening(m_reopening, true);
    if (const LineResult set = com->setBaudRate(rate); !set)
        return set;
    return com->openLine();
}

bool TpsUpdateEngine::reopenAt(int rate)
{
    const QScopedValueRollback reopening(m_reopening, true);
    com->closeLine();
    if (const LineResult set = com->setBaudRate(rate); !set)
        transcript(QStringLiteral("set baudrate: ") + set.reason, 5);
    if (const LineResult opened = com->openLine(); !opened) {
        transcript(opened.reason, 5);
        transcript(QStringLiteral("com konnte mit der gewünschten Baud nicht mehr geöffnet werden"), 5);
        sendWinMessage(callerHandle, WM_TPS_REOPEN_FAILED);
        // Nobody acts on the message above: the update ends as any failed update does.
        failWith(tpsErrorPortReopen, translate(QStringLiteral("tps.error.port.reopen.failed")).arg(rate));
        return false;
    }
    logPortState();
    return true;
}

void TpsUpdateEngine::logPortState()
{
    transcript(QStringLiteral("Status com open?: ") + (com->isOpen() ? QStringLiteral("TRUE") : QStringLiteral("FALSE")), 5);
    transcript(QStringLiteral("Active baud     : ") + QString::number(com->baudRate()), 5);
}

void TpsUpdateEngine::sendBaudQuery()
{
    CommunicationState = STATE_WAIT_BAUDQUERY_RESPONSE;
    transcript(QStringLiteral("--> get baudrate\n"), 0);
    send("get baudrate\n");
    armReceiveTimer();
    dataInAsString.clear();
    m_receivedSinceCommand = false;
}

void TpsUpdateEngine::startUpdateCommand()
{
    transcript(QStringLiteral("--> tpsfwupdate#10"), 0);
    send("tpsfwupdate\n");
    CommunicationState = STATE_WAIT_FWUPDATE_RESPONSE;
    armReceiveTimer();
}

// ---------------------------------------------------------------------------------------------------
// Time-out and reports

void TpsUpdateEngine::armReceiveTimer()
{
    if (m_finished)
        return;
    // Each block moves the deadline; the timer itself is started only when it is not running (when
    // it fires before the deadline it waits on for the rest), so a block costs no timer of its own.
    m_answerDeadline.setRemainingTime(kReceiveTimeoutMs, Qt::PreciseTimer);
    if (!ReceiveTimoutTimer->isActive())
        ReceiveTimoutTimer->start(kReceiveTimeoutMs);
}

void TpsUpdateEngine::rearmReceiveTimer()
{
    if (m_finished || !awaitingAnswer() || ReceiveTimoutTimer->isActive())
        return;
    ReceiveTimoutTimer->start(int(qMax<qint64>(0, m_answerDeadline.remainingTime())));
}

bool TpsUpdateEngine::awaitingAnswer() const
{
    return CommunicationState != STATE_NONE && CommunicationState != STATE_RESET;
}

void TpsUpdateEngine::ReceiveTimoutTimerTimer()
{
    if (m_finished || !awaitingAnswer())
        return;
    if (!m_answerDeadline.hasExpired()) {
        ReceiveTimoutTimer->start(int(qMax<qint64>(1, m_answerDeadline.remainingTime())));
        return;
    }
    BusyScope busy(this);
    ReceiveTimoutTimer->stop();
    dataInBuffer.clear();
    dataInLength = 0;
    const TCommunicationState state = CommunicationState;
    if (state == STATE_WAIT_BAUDQUERY_RESPONSE && Timing::fast()) {
        transcript(QStringLiteral(" -- Receive Timeout Timer hat zugeschlagen, keine Antwort nach dem Wechsel der Baudrate"), 5);
        failRateChange();
        return;
    }
    if (state == STATE_WAIT_BAUDQUERY_RESPONSE && m_receivedSinceCommand) {
        // The device talked but never named the rate: it did not take it.
        transcript(QStringLiteral(" -- Receive Timeout Timer hat zugeschlagen, baudrate nicht akzeptiert"), 5);
        sendWinMessage(this, WM_TPS_NEXT_BAUDRATE);
        return;
    }
    if (state == STATE_DATA_TRANSFER) {
        // A lost or garbled answer to a block (or to the write request): the block goes out again,
        // as TFTP does on a time-out; it counts among the block's sendings.
        transcript(QStringLiteral(" -- Receive Timeout Timer hat zugeschlagen, Block ") + QString::number(currentBlock) +
                       QStringLiteral(" ohne Antwort"),
                   5);
        sendWinMessage(this, WM_TPS_BLOCK_RESULT, TftpRepetition::resultNoAnswer);
        return;
    }
    if (state == STATE_WAIT_OK) {
        transcript(QStringLiteral("Gerät hat kein OK gesendet, also NICHT aus der Shell zurück"), 5);
        tftpErrorMessage = translate(QStringLiteral("tftp.error.data.transfer.not.confirmed"));
        finish(WM_TPS_ERROR, tpsErrorNotConfirmed, 0);
        return;
    }
    CommunicationState = STATE_NONE;
    transcript(QStringLiteral(" -- Receive Timeout Timer hat zugeschlagen"), 5);
    finish(WM_DEVICE_NO_RESPONSE, 0, 0);
}

void TpsUpdateEngine::resynchronise()
{
    ReceiveTimoutTimer->stop();
    QDeadlineTimer limit(kReceiveTimeoutMs);
    qint64 dropped = 0;
    for (;;) {
        dropped += com->readAvailable().size();
        waitMs(kQuietMs);
        if (m_finished)
            return;
        if (com->bytesWaiting() == 0)
            break;
        if (limit.hasExpired()) {
            transcript(QStringLiteral("line not quiet after ") + QString::number(kReceiveTimeoutMs) + QStringLiteral(" ms"), 5);
            break;
        }
    }
    com->flushInput();
    dataInBuffer.clear();
    dataInLength = 0;
    dataInAsString.clear();
    transcript(QStringLiteral("line quiet, dropped ") + QString::number(dropped), 5);
}

void TpsUpdateEngine::finish(int msg, qint64 wParam, qint64 lParam, qint64 progressEndW)
{
    m_finished = true;
    ReceiveTimoutTimer->stop();
    CommunicationState = STATE_NONE;
    postWinMessage(callerHandle, WM_PROGRESS_END, progressEndW, progressTps);
    // Posted, not sent: the caller takes the port back and may wait for the device, which it
    // could not do inside this update's data handler.
    postWinMessage(callerHandle, msg, wParam, lParam);
}

// The fast profile changes the port's rate after its own setting of the pause; a device that changes
// later hears the query garbled. That is said as such, instead of trying the other rates, which
// would fail the same way.
void TpsUpdateEngine::failRateChange()
{
    failWith(tpsErrorRateChange, translate(QStringLiteral("tps.error.rate.change.unanswered"))
                                     .arg(baudrate)
                                     .arg(Timing::lengthMs(pauses::tps::baudrateAnswer)));
}

void TpsUpdateEngine::portLost()
{
    if (m_finished)
        return;
    transcript(QStringLiteral(" -- Schnittstelle weg: ") + com->portName(), 5);
    failWith(tpsErrorPortLost, translate(QStringLiteral("tps.error.port.lost")).arg(com->portName()), currentBlock);
}

void TpsUpdateEngine::failWith(int code, const QString& text, qint64 lParam)
{
    tftpErrorMessage = text;
    finish(WM_TPS_ERROR, code, lParam);
}

bool TpsUpdateEngine::event(QEvent* e)
{
    WinMessageEvent* m = asWinMessage(e);
    if (!m)
        return QObject::event(e);
    BusyScope busy(this);
    switch (m->msg) {
    case WM_TPS_BLOCK_RESULT:
        if (!m_finished)
            onBlockResult(int(m->wParam));
        return true;
    case WM_TPS_NEXT_BAUDRATE:
        if (!m_finished)
            onNextBaudrate();
        return true;
    default:
        return QObject::event(e);
    }
}

// The end of the transfer (leave the shell, or ask for the OK): called at once, as a message sent to
// itself would be handled.
void TpsUpdateEngine::sendFinish(qint64 askForOk)
{
    BusyScope busy(this);
    if (!m_finished)
        onSendFinish(askForOk);
}

// ---------------------------------------------------------------------------------------------------
// Helpers

void TpsUpdateEngine::transcript(const QString& line, int level)
{
    logstring = line;
    emit transcriptLine(line, level);
    if (callerHandle)
        sendWinMessage(callerHandle, WM_TPS_LOG, level, 0);
}

void TpsUpdateEngine::send(const QByteArray& bytes) { com->Send(bytes); }

QString TpsUpdateEngine::translate(const QString& key) const { return language ? language->translate(key) : key; }

bool TpsUpdateEngine::textContains(const QString& what) const
{
    return dataInAsString.contains(what, Qt::CaseInsensitive);
}
