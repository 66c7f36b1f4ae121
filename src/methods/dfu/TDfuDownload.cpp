#include "methods/dfu/TDfuDownload.h"

#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "methods/dfu/DfuMessages.h"
#include "methods/dfu/TDFUutil.h"
#include "serial/SerialLine.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

namespace {

// The firmware's question before it restarts into a loader; the receive routine drops the blanks
// of "new firmware [y/N]?".
bool hasPrompt(const QByteArray& text)
{
    const QByteArray lower = text.toLower();
    return lower.contains("download(j/n)?") || lower.contains("newfirmware[y/n]?");
}

const QString kErrorPage = QStringLiteral("An error occured during the update \r\n");

// A download of the data cannot take longer; dfu-util's own USB time-outs end it much earlier.
constexpr int kWriteLimitMs = 30 * 60 * 1000;

} // namespace

TDfuDownload::TDfuDownload(SerialLine* line, TDFUView* view, QObject* mainWindow, QObject* parent)
    : QObject(parent), m_line(line), m_view(view ? view : &m_noView), m_mainWindow(mainWindow)
{
    TimerUSBDFUTimeout = new QTimer(this);
    TimerUSBDFUTimeout->setSingleShot(true);
    TimerUSBDFUTimeout->setInterval(kTimeoutMs);
    connect(TimerUSBDFUTimeout, &QTimer::timeout, this, &TDfuDownload::onTimeout);
    m_inactivity = new QTimer(this);
    m_inactivity->setSingleShot(true);
    connect(m_inactivity, &QTimer::timeout, this, &TDfuDownload::onInactive);
}

TDfuDownload::~TDfuDownload()
{
    if (m_handlerSaved && m_line)
        m_line->setDataHandler(m_savedHandler);
    // The runner reaps its child before it goes.
    dfu.reset();
}

void TDfuDownload::log(const QString& line) const { LogSink::withTime(line); }

TDfuDownload::TResult TDfuDownload::dfuWriteToDevice(const TDownlaodFileInfo& entry, const QString& program)
{
    m_entry = entry;
    m_result = resultNone;
    m_errorText.clear();
    if (!m_view->confirmWarning()) {
        finish(resultDeclined);
        return m_result;
    }
    m_view->showDownloadPage();

    dfu = std::make_unique<TDFUutil>(QString(), program);
    dfu->callerHandle = this;

    // A count that cannot be trusted ends the attempt: the program is missing, the device may not
    // be opened, or there is more than one device (the serial hand-over would not help).
    const auto countIsDecisive = [this](int n) {
        if (dfu->programMissing() || dfu->accessDenied() || n > 1) {
            fail(kErrorPage + dfu->getErrorText());
            return true;
        }
        return false;
    };

    int n = dfu->dfuCountDevices();
    if (countIsDecisive(n))
        return m_result;
    if (n == 1) {
        log(QStringLiteral("DFU Download über Bootmode"));
        writeFile();
    } else if (InitDFUDownload(QStringLiteral("StartISPok"))) {
        log(QStringLiteral("DFU Download über Configmode"));
        TimerUSBDFUTimeout->start();
        givePortBack();
        Timing::pause(pauses::dfu::reenumerate, reenumerateMs);
        if (m_result != resultNone)
            return m_result;
        n = dfu->dfuCountDevices();
        if (m_result != resultNone || countIsDecisive(n))
            return m_result;
        if (n == 1) {
            writeFile();
            log(QStringLiteral("DFU Download über Configmode fertig"));
        } else {
            // The device left its serial line but is not on USB yet: the timer decides.
            waitUntil([this] { return m_result != resultNone; }, qMax(TimerUSBDFUTimeout->remainingTime(), 0) + 1000);
            if (m_result == resultNone)
                onTimeout();
        }
    } else {
        n = dfu->dfuCountDevices();
        if (countIsDecisive(n))
            return m_result;
        if (n == 1) {
            writeFile();
        } else {
            m_errorText = TDfuOutput::noDeviceText();
            m_view->hideWindow();
            finish(resultNoResponse);
        }
    }
    return m_result;
}

bool TDfuDownload::writeFile()
{
    const bool autoRestart = m_entry.onSuccess == dmRestart;
    m_copying = false;
    dfu->dfuWriteToDevice(m_entry.filename, autoRestart);
    // From the start of the process: a dfu-util that stays silent is stopped long before the limit
    // of the whole write. Every line it prints starts the wait again.
    if (m_result == resultNone)
        m_inactivity->start(inactivityMs);
    // The runner's outcome arrives as a message; its handler ends the attempt.
    if (!waitUntil([this] { return m_result != resultNone; }, kWriteLimitMs)) {
        dfu->kill();
        const QString text = QStringLiteral("dfu-util did not end within %1 minutes").arg(kWriteLimitMs / 60000);
        fail(text, text);
    }
    m_inactivity->stop();
    return m_result == resultDone;
}

void TDfuDownload::onInactive()
{
    if (m_result != resultNone)
        return;
    const int seconds = inactivityMs / 1000;
    const QString text =
        m_copying ? QStringLiteral("dfu-util reported no progress for %1 s during the transfer and was stopped; the device stays in "
                                   "its loader and can be written again")
                        .arg(seconds)
                  : QStringLiteral("dfu-util printed nothing for %1 s before the transfer and was stopped; check the device's USB "
                                   "connection and try again")
                        .arg(seconds);
    log(QStringLiteral("dfu-util inactive"));
    if (dfu)
        dfu->kill();  // its own report of the kill comes later and is not the reason
    fail(text, text);
}

bool TDfuDownload::event(QEvent* e)
{
    if (WinMessageEvent* m = asWinMessage(e)) {
        if (m->msg == SX_DFU_UPDATE_STATE)
            onDfuStateUpdate(m->wParam, m->lParam, dfuMessageText(m));
        else if (m->msg == SX_DFU_UPDATE_DONE)
            onDfuDone();
        else
            return QObject::event(e);
        return true;
    }
    return QObject::event(e);
}

void TDfuDownload::onDfuStateUpdate(qint64 wParam, qint64 lParam, const QString& text)
{
    log(QStringLiteral("!!!!!!!!!! DFU update State wparam ") + QString::number(quint64(wParam)) + QStringLiteral(" lparam ") +
        QString::number(lParam));
    if (m_result != resultNone)
        return;  // late lines of a run that was given up
    TimerUSBDFUTimeout->stop();
    if (m_inactivity->isActive())
        m_inactivity->start(inactivityMs);
    if (text.contains(QLatin1String("Copying data"), Qt::CaseInsensitive))
        m_copying = true;
    if (lParam < 0) {
        fail(kErrorPage + text);
        return;
    }
    reportProgress(wParam, text);
    if (!m_view->windowVisible())
        return;
    if (wParam > 0) {
        m_view->setTotalsizeLabel(QStringLiteral("Total size ") + QString::number(wParam) + QStringLiteral(" kB"));
        TimerUSBDFUTimeout->start();
    }
    if (!text.isEmpty()) {
        if (text.contains(QLatin1String("Download"))) {
            QString line = text;
            line.remove(QLatin1Char('\r'));
            line.remove(QLatin1Char('\n'));
            m_view->memoReplaceLast(line);
        } else {
            m_view->memoAdd(text);
        }
    }
}

void TDfuDownload::onDfuDone()
{
    if (m_result != resultNone)
        return;
    log(QStringLiteral("DFU UPDATE DONE"));
    if (m_handlerSaved && m_line) {
        m_line->setDataHandler(m_savedHandler);
        m_handlerSaved = false;
    }
    TimerUSBDFUTimeout->stop();
    m_inactivity->stop();
    const bool restarted = m_entry.onSuccess == dmRestart;
    const bool waitForUser = m_entry.filemethod == fmLegacy || !restarted;
    m_view->showFinishPage(restarted, m_entry.successMsg, waitForUser);
    if (waitForUser) {
        m_view->statusText(QStringLiteral("Download success"));
        m_view->hideWindow();
    }
    finish(resultDone);
}

void TDfuDownload::onTimeout()
{
    TimerUSBDFUTimeout->stop();
    if (m_result != resultNone)
        return;
    const QString text = QStringLiteral("It seems that the device is not ready to take the firmware.\r\n\r\n Please restart the "
                                        "device and try again.");
    log(QStringLiteral("TimerUSBDFUTimeout"));
    // A dfu-util that has been silent that long is given up; the device stays in its loader.
    if (dfu)
        dfu->kill();  // its own report of the kill comes later and is not the reason
    fail(text, text);
}

void TDfuDownload::fail(const QString& pageText, const QString& errorText)
{
    if (m_result != resultNone)
        return;
    TimerUSBDFUTimeout->stop();
    m_inactivity->stop();
    m_errorText = !errorText.isEmpty() ? errorText : dfu ? dfu->getErrorText() : QString();
    if (m_errorText.isEmpty())
        m_errorText = pageText;
    if (m_handlerSaved && m_line) {
        m_line->setDataHandler(m_savedHandler);
        m_handlerSaved = false;
    }
    m_view->statusText(QStringLiteral("Download error"));
    m_view->showErrorPage(pageText);
    m_view->hideWindow();
    finish(resultFailed);
}

// dfu-util announces the transfer size, then rewrites "Download [===   ]  40%" as it goes.
// The transfer size is the device's USB block size (wTransferSize), not the amount of data: the
// phase counts the file's bytes.
void TDfuDownload::reportProgress(qint64 transferSize, const QString& text)
{
    if (transferSize > 0) {
        const qint64 fileSize = QFileInfo(m_entry.filename).size();
        m_transferSize = fileSize > 0 ? fileSize : transferSize;
        progress->lineRate(0);
        progress->phase(QStringLiteral("download"), m_transferSize);
    }
    if (m_transferSize <= 0 || !text.contains(QLatin1String("Download")))
        return;
    static const QRegularExpression percent(QStringLiteral("(\\d{1,3})%"));
    const QRegularExpressionMatch m = percent.match(text);
    if (m.hasMatch())
        progress->advance(m_transferSize * std::min(m.captured(1).toInt(), 100) / 100);
}

void TDfuDownload::finish(TResult r)
{
    if (m_result != resultNone)
        return;
    m_result = r;
    waitConditionsChanged();
    switch (r) {
    case resultDone:
        // dfu-util wrote the whole file (it reported completion after the data).
        if (m_transferSize > 0)
            progress->advance(m_transferSize);
        progress->written(QFileInfo(m_entry.filename).size());
        sendDfuMessage(m_mainWindow, WM_NEXT_ENTRY, 0, nextEntryKind, QString());
        break;
    case resultFailed:
        sendDfuMessage(m_mainWindow, WM_DFU_FAILED, 0, 0, m_errorText);
        break;
    case resultNoResponse:
        log(QStringLiteral("No DFU device, no answer to the hand-over"));
        sendDfuMessage(m_mainWindow, WM_DEVICE_NO_RESPONSE, 0, 0, m_errorText);
        break;
    case resultDeclined:
    case resultNone:
        break;
    }
    emit ended(r, m_errorText);
}

void TDfuDownload::givePortBack()
{
    if (m_handlerSaved && m_line) {
        m_line->setDataHandler(m_savedHandler);
        m_handlerSaved = false;
    }
    sendDfuMessage(m_mainWindow, WM_PORT_BACK, 0, 0, QString());
}

void TDfuDownload::receive(int /*count*/)
{
    if (!m_line)
        return;
    for (char c : m_line->readAvailable()) {
        const auto u = quint8(c);
        if (c == '\r' || c == '\n' || (u >= 0x21 && u <= 0x7F))
            receivedText.append(c);
    }
}

bool TDfuDownload::InitDFUDownload(const QString& expected)
{
    log(QStringLiteral("InitDFUDownload executing"));
    if (!m_line) {
        log(QStringLiteral("InitDFUDownload: no serial port"));
        return false;
    }
    if (!m_line->isOpen()) {
        const LineResult opened = m_line->openLine();
        if (!opened) {
            log(QStringLiteral("InitDFUDownload: ") + m_line->portName() + QStringLiteral(" ") + opened.reason);
            return false;
        }
    }
    if (!m_handlerSaved) {
        m_savedHandler = m_line->dataHandler();
        m_handlerSaved = true;
    }
    m_line->setDataHandler([this](int count) { receive(count); });
    m_line->readAvailable();
    m_line->flushInput();
    m_line->flushOutput();
    receivedText.clear();

    const auto restore = [this] {
        m_line->setDataHandler(m_savedHandler);
        m_handlerSaved = false;
    };
    // The whole prompt is awaited, not its first characters: they arrive in pieces.
    const auto prompted = [this] { return hasPrompt(receivedText); };
    m_line->sendByte(0x06);
    waitUntil(prompted, kAnswerMs);
    log(QStringLiteral("Antwort auf Ctrl+F    ") + QString::fromLatin1(receivedText));
    if (!prompted()) {
        receivedText.clear();
        m_line->sendByte(0x01);
        waitUntil(prompted, kAnswerMs);
        log(QStringLiteral("Antwort auf Ctrl+A ") + QString::fromLatin1(receivedText));
        if (!prompted()) {
            restore();
            return false;
        }
    }
    receivedText.clear();
    m_line->sendByte('J');
    if (expected.isEmpty())
        return true;
    const QByteArray want = expected.toLatin1().toLower();
    const auto confirmed = [&] { return receivedText.toLower().contains(want); };
    waitUntil(confirmed, confirmMs);
    if (!confirmed()) {
        log(QStringLiteral("InitDFUDownload: no ") + expected);
        restore();
        return false;
    }
    return true;
}

TDfuDownload* startDfuDownload(const TDownlaodFileInfo& entry, SerialLine* line, TDFUView* view, QObject* mainWindow,
                               qint64 nextEntryKind, const QString& program, QObject* parent)
{
    auto* job = new TDfuDownload(line, view, mainWindow, parent);
    job->nextEntryKind = nextEntryKind;
    QTimer::singleShot(0, job, [job, entry, program] {
        job->dfuWriteToDevice(entry, program);
        job->deleteLater();
    });
    return job;
}
