/*
 * Sends a firmware image over UDP as one blocking call. Download() checks the address and the
 * file, opens the socket and runs announce(), sendBlocks() and awaitProgramming() in that order,
 * each only if the one before succeeded. While a phase waits, onReadyRead() turns the device's
 * datagrams into reply flags and wakes the wait; abort() works the same way through its own flag.
 * Once started, a download leaves through end(), which closes the socket and reports the outcome
 * to the view and by signal.
 */
#include "methods/ethernet/TNimboDownloadEngine.h"

#include "core/LogSink.h"
#include "core/WaitMs.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QUdpSocket>

#include <algorithm>

using namespace NimboProtocol;

namespace {

constexpr int kFirstCountdown = 20;   // shown from 19 on, one less after every fifth announcement
constexpr int kFinishProgressStep = 65535;

const QString kAborted = QStringLiteral("Download aborted");

// Clears a flag when the scope ends, whichever way it ends.
class RunningScope {
public:
    explicit RunningScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~RunningScope() { m_flag = false; }
    // A copy would clear the flag at the end of its own scope, while the download still ran.
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    bool& m_flag;
};

} // namespace

// A null view is replaced by the engine's own do-nothing view, so m_view is never null and its
// uses need no test. The engine does not own a view passed in and never deletes it.
TNimboDownloadEngine::TNimboDownloadEngine(TNimboView* view, QObject* parent)
    : QObject(parent), m_view(view ? view : &m_noView)
{
}

// The socket is a child object and would be deleted by QObject's destructor anyway, but only after
// this class's members are gone; closing it here disconnects it while they still exist.
TNimboDownloadEngine::~TNimboDownloadEngine() { closeSocket(); }

void TNimboDownloadEngine::setView(TNimboView* view) { m_view = view ? view : &m_noView; }

bool TNimboDownloadEngine::Check_File(const QString& filename)
{
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(128);
    return head.size() >= kImageMarker.size() && head.startsWith(kImageMarker);
}

// The route is first asked for with an empty head, so a file that is NotBin by that answer is
// never opened. For the rest the marker decides; a file that cannot be read fails Check_File() and
// goes to the serial wizard.
TBinRoute TNimboDownloadEngine::routeOf(const QString& filename)
{
    if (binFileRoute(filename, QByteArray()) == TBinRoute::NotBin)
        return TBinRoute::NotBin;
    return Check_File(filename) ? TBinRoute::LegacyEthernet : TBinRoute::SerialWizard;
}

void TNimboDownloadEngine::abort()
{
    if (!m_running)
        return;
    // Only a flag: the phase that is waiting sees it, returns and cleans up itself. The socket is
    // thus still open when abort() returns.
    aborted = true;
    LogSink::withTime(QStringLiteral("Nimbo download aborted by the user"));
    waitConditionsChanged();
}

void TNimboDownloadEngine::state(const QString& text)
{
    // Stored before the view and the signal are served, so a slot that asks lastStateText() gets
    // the new text.
    m_stateText = text;
    m_view->setStateText(text);
    emit stateTextChanged(text);
}

bool TNimboDownloadEngine::openSocket()
{
    closeSocket();
    m_socket = new QUdpSocket(this);
    if (!m_socket->bind(QHostAddress::AnyIPv4, m_localPort)) {
        // Copied first, because closeSocket() deletes the socket that holds the text.
        const QString why = m_socket->errorString();
        closeSocket();
        state(QStringLiteral("Can not open UDP port %1: %2").arg(m_localPort).arg(why));
        LogSink::withTime(m_stateText);
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &TNimboDownloadEngine::onReadyRead);
    return true;
}

void TNimboDownloadEngine::closeSocket()
{
    if (!m_socket)
        return;
    // Disconnected before closing, so nothing that happens during the close can call
    // onReadyRead().
    m_socket->disconnect(this);
    m_socket->close();
    delete m_socket;
    m_socket = nullptr;
}

bool TNimboDownloadEngine::send(const QByteArray& datagram)
{
    if (!m_socket)
        return false;
    // True means that the system took the whole datagram, not that it arrived. announce() and
    // sendBlocks() do not use the result: a failed send simply brings no dot and is repeated like
    // a lost one.
    if (m_socket->writeDatagram(datagram, m_device, m_devicePort) == datagram.size())
        return true;
    LogSink::withTime(QStringLiteral("Nimbo download: sending failed: ") + m_socket->errorString());
    return false;
}

void TNimboDownloadEngine::onReadyRead()
{
    bool changed = false;
    // Reads until nothing is pending, because QUdpSocket does not signal readyRead again while a
    // datagram is left unread.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        QByteArray data(kMaxDatagram, Qt::Uninitialized);
        QHostAddress from;
        quint16 port = 0;
        const qint64 n = m_socket->readDatagram(data.data(), data.size(), &from, &port);
        if (n < 0) {
            LogSink::withTime(QStringLiteral("Nimbo download: receive error: ") + m_socket->errorString());
            break;
        }
        // Cut to the received length, or parseReply() would see the uninitialized rest of the
        // buffer.
        data.truncate(n);
        // Only the device may acknowledge: a dot from another host (or another port of the device's
        // host) says nothing about our blocks.
        if (from.toIPv4Address() != m_device.toIPv4Address() || port != m_devicePort) {
            LogSink::withTime(QStringLiteral("Nimbo download: datagram from %1:%2 ignored").arg(from.toString()).arg(port));
            continue;
        }
        // Set after the filter, so an ignored datagram leaves the previous sender in place.
        Hsockadr = from;
        HsockPort = port;
        // Flags are only set here; clearing them is up to the phase that waits. One pass may set
        // several, for instance "O" and "F" when both are pending.
        switch (parseReply(data)) {
        case TReply::Dot: empfangen = true; break;
        case TReply::TransmitOk: transmitok = true; break;
        case TReply::Finished: finished = true; break;
        case TReply::Error: errorbit = true; break;
        case TReply::None:
            LogSink::withTime(QStringLiteral("Nimbo download: unknown answer ") + QString::fromLatin1(data.left(16).toHex(' ')));
            continue;
        }
        changed = true;
    }
    if (changed)
        waitConditionsChanged();
}

// An "E" or "F" does not end this wait; the callers look at those flags afterwards. Running out of
// time and an abort without a dot both leave fehler at 1.
void TNimboDownloadEngine::WaitforDot(int ms)
{
    waitUntil([this] { return empfangen || transmitok || aborted; }, ms);
    if (!empfangen && transmitok)
        empfangen = true;
    fehler = empfangen ? 0 : 1;
}

// The socket is closed before anything is reported. m_running is still true while downloadFinished
// is emitted, since Download() has not returned yet: a slot called directly from it cannot start
// the next download, which would return false.
bool TNimboDownloadEngine::end(bool ok, const QString& text)
{
    closeSocket();
    state(text);
    m_view->setCountdownText(QString());
    m_view->setStartEnabled(true);
    LogSink::withTime(QStringLiteral("Nimbo download: ") + text);
    emit downloadFinished(ok, text);
    return ok;
}

bool TNimboDownloadEngine::Download(const QString& filename, const QString& address)
{
    // The waits run the event loop, so a second call can arrive during a download. It is refused
    // before it touches the flags, the view or the socket of the running one.
    if (m_running)
        return false;
    RunningScope running(m_running);
    downfilename = filename;
    // The spelling matters: the window's close button aborts only while it reads exactly "ABORT".
    m_view->setCloseCaption(QStringLiteral("ABORT"));
    state(QStringLiteral("Downloading ..."));
    // Flags left from the previous run would end the first wait at once.
    errorbit = finished = empfangen = transmitok = aborted = false;
    fehler = 0;
    m_view->setStartEnabled(false);

    // The address before the socket: a refused address leaves nothing bound.
    if (!isValidIpAddress(address)) {
        m_view->setCloseCaption(QStringLiteral("CLOSE"));
        m_view->message(QStringLiteral("No valid IP address "));
        return end(false, QStringLiteral("No valid IP address "));
    }
    m_device = QHostAddress(ipv4Address(address));
    LogSink::withTime(QStringLiteral("Nimbo download  IP address: ") + address);

    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly))
        return stop(QStringLiteral("CLOSE"), QStringLiteral("Can not read the file ") + filename);
    // Read whole and closed before the transfer, so the sum and the blocks come from the same
    // bytes even if the file changes on disk meanwhile.
    const QByteArray image = file.readAll();
    file.close();
    if (image.size() < kImageMarker.size())
        return stop(QStringLiteral("CLOSE"), QStringLiteral("The file is too short for a download: ") + filename);
    const qint64 size = image.size();
    m_view->setProgressRange(0, int(size));
    m_view->setProgress(0);
    m_view->setFileSizeText(QStringLiteral("FileSize:") + QString::number(size) + QStringLiteral("Byte"));

    // openSocket() has already put its reason into m_stateText; it becomes the outcome text too.
    if (!openSocket())
        return stop(QStringLiteral("CLOSE"), m_stateText);
    Timing::pause(pauses::udp::settle, m_timing.settleMs);
    // A phase that returns false has already ended the download through stop() or end(), so
    // nothing is left to clean up here.
    return announce(startDatagram(quint32(size), imageSum(image))) && sendBlocks(image) && awaitProgramming(size);
}

// The caption is set before end(), so that slots on downloadFinished find the button in its final
// state.
bool TNimboDownloadEngine::stop(const QString& closeCaption, const QString& text)
{
    m_view->setCloseCaption(closeCaption);
    return end(false, text);
}

// Announces the image until the device's loader answers with its dot.
bool TNimboDownloadEngine::announce(const QByteArray& announcement)
{
    progress->lineRate(0);
    progress->phase(QStringLiteral("announce"), 0);
    state(QStringLiteral("Please restart Device in Configmode or Bootmode"));
    int countdown = kFirstCountdown;
    for (int attempt = 1; attempt <= m_timing.announceAttempts && !aborted; ++attempt) {
        LogSink::withTime(QStringLiteral("Nimbo download send char(4): ") + QChar(kAnnounce));
        LogSink::withTime(QStringLiteral("WaitForDot "));
        empfangen = false;
        send(announcement);
        WaitforDot(m_timing.announceWaitMs);
        if (empfangen || finished || aborted)
            break;
        // With the default timing five waits of 200 ms make one second: attempt 5 shows 19,
        // attempt 100 shows 0. Other timings change the pace but not the text.
        if (attempt % 5 == 0 && countdown > 0) {
            --countdown;
            m_view->setCountdownText(QString::number(countdown) + QStringLiteral("  seconds  to restart Device..."));
        }
    }
    m_view->setCountdownText(QString());
    // Tested before the dot, so an abort wins even when the device has just answered. An "F" at
    // this point, before any block was sent, ends the download with the same text.
    if (aborted || finished)
        return stop(QStringLiteral("OK"), kAborted);
    if (!empfangen)
        return stop(QStringLiteral("OK"), QStringLiteral("Download Error please try again"));
    return true;
}

// The blocks, each acknowledged before the next. The flag is cleared before every send, so only a
// dot that arrives after it counts for this block.
bool TNimboDownloadEngine::sendBlocks(const QByteArray& image)
{
    const qint64 size = image.size();
    state(QStringLiteral("Downloading..."));
    progress->phase(QStringLiteral("transfer"), size);
    // An "O" left from the announcement would pass for a dot in WaitforDot() and acknowledge
    // blocks the device never got.
    transmitok = false;
    qint64 sent = 0;
    for (qint64 offset = 0; offset < size; offset += kBlockSize) {
        const QByteArray datagram = dataDatagram(quint32(offset), image.mid(offset, kBlockSize));
        // Cleared per block, not per attempt: an "E" does not stop the repeats, but if none of
        // them gets a dot it turns the final text from "Device not responding" into "Data
        // corrupted".
        errorbit = false;
        bool acknowledged = false;
        for (int attempt = 0; attempt < m_timing.blockAttempts && !aborted; ++attempt) {
            Timing::pause(pauses::udp::block, m_timing.blockPauseMs);
            // The abort may have come during the pause; without this test the block would go out
            // once more.
            if (aborted)
                break;
            empfangen = false;
            send(datagram);
            WaitforDot(m_timing.blockWaitMs);
            if (empfangen) {
                acknowledged = true;
                break;
            }
            LogSink::withTime(QStringLiteral("Nimbo download: no acknowledgement for the block at %1").arg(offset));
        }
        if (aborted)
            return stop(QStringLiteral("CLOSE"), kAborted);
        if (!acknowledged)
            return stop(QStringLiteral("CLOSE"), errorbit ? QStringLiteral("Data corrupted") : QStringLiteral("Device not responding"));
        // Less the four bytes that are not image data, so the progress counts bytes of the image.
        sent += datagram.size() - 4;
        m_view->setProgress(int(sent));
        progress->advance(sent);
    }
    return true;
}

// The device checks the image ("O"), programs its flash and reports "F". An "E" ends the wait: the
// device will not program this image.
bool TNimboDownloadEngine::awaitProgramming(qint64 size)
{
    const int estimate = programmingEstimateSeconds(size);
    state(QStringLiteral("Download Finished"));
    // Returns at once if "O" already came with the last block. Running out of time here is no
    // failure: an "F" can still follow, and the missing "O" then shows up in verified().
    waitUntil([this] { return transmitok || errorbit || finished || aborted; }, m_timing.transmitOkWaitMs);
    if (transmitok && !aborted)
        state(QStringLiteral("Programming Flash ... ") + QString::number(estimate) + QStringLiteral(" sec"));
    // Starts after the wait for "O". An estimate of 10 seconds with the default margin gives 10 *
    // 1000 + 10000 = 20000 ms.
    const QDeadlineTimer deadline(qint64(estimate) * 1000 + m_timing.finishMarginMs);
    int position = 0;
    m_view->setProgress(0);
    progress->phase(QStringLiteral("program flash"), 0);
    while (!finished && !aborted && !errorbit && !deadline.hasExpired()) {
        empfangen = false;
        // The last step is cut to the time left: with 1500 ms to go it waits 1500, not 4000. The
        // lower bound of 0 keeps a deadline that has just passed from giving a negative wait.
        const int step = int(std::min<qint64>(m_timing.finishStepMs, std::max<qint64>(deadline.remainingTime(), 0)));
        waitUntil([this] { return finished || aborted || errorbit; }, step);
        // Only a sign of life, not a measure of the flash. For 200000 bytes the bar goes to 65535,
        // 131070, 196605 and then stays at 200000.
        position = int(std::min<qint64>(qint64(position) + kFinishProgressStep, size));
        m_view->setProgress(position);
    }
    m_view->setProgress(0);
    m_view->setCloseCaption(QStringLiteral("CLOSE"));
    // The order decides when several flags are set: an abort beats "F", and "F" beats "E".
    if (aborted)
        return end(false, kAborted);
    if (finished) {
        // The device took the whole image, checked its sum ("O") and programmed it ("F").
        progress->written(size);
        progress->verified(transmitok);
        return end(true, QStringLiteral("Finished"));
    }
    // An "E" and a silent device end with the same text; this log line tells them apart.
    if (errorbit)
        LogSink::withTime(QStringLiteral("Nimbo download: the device answered {E}"));
    return end(false, QStringLiteral("Download failed"));
}
