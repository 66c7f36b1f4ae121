/*
 * Drives one download over the device's TCP shell: ping, connect, one command per file, a closing
 * command and the wait for the restart. Received bytes go through the keyword matcher, and its
 * hits become messages the object addresses to itself, so event() is where the dialogue moves on.
 * TFTP server events arrive alongside; they feed the watchdog and record which files were fetched.
 * m_armed marks a running session, and both fail() and restarted() end in endSession(), which
 * clears it. setFiles() and beginRun() must come before connectDevice(), which stops after the
 * ping when no run is armed.
 */
#include "methods/ethernet/CiShellSession.h"

#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "methods/ethernet/CiShellArchive.h"
#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"
#include "tftp/TftpServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

// A null view is replaced by the do-nothing m_noView, so m_view is never null and show() needs no
// check.
CiShellSession::CiShellSession(CiShellView* view, QObject* parent)
    : QObject(parent), m_view(view ? view : &m_noView), m_timer1(new QTimer(this)), m_connectLimit(new QTimer(this))
{
    m_connectLimit->setSingleShot(true);
    connect(m_timer1, &QTimer::timeout, this, &CiShellSession::onWatchdog);
    // An attempt still pending at the limit takes the path of a socket error. TelnetConnect is
    // false until onConnected(), so this ends the run instead of only showing a line.
    connect(m_connectLimit, &QTimer::timeout, this, [this] {
        if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState)
            onSocketError();
    });
}

CiShellSession::~CiShellSession()
{
    if (m_socket)
        m_socket->abort();
}

// Rewinds the file index, which beginRun() leaves alone: a further run needs this call again, or
// nextCommand() would go on from the old position.
void CiShellSession::setFiles(const QString& folder, const QStringList& files)
{
    zipOutPath = folder;
    filesToLoad = files;
    currentFileIndex = 0;
}

bool CiShellSession::validAddress(const QString& address)
{
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch m = re.match(address);
    if (!m.hasMatch())
        return false;
    bool allZero = true;
    for (int i = 1; i <= 4; ++i) {
        const int v = m.captured(i).toInt();
        if (v > 255)
            return false;
        allZero = allZero && v == 0;
    }
    return !allZero;
}

// Clears what an earlier run left behind, including a pending trigger and the set of fetched
// files. The file list, its index and adapterip are kept.
void CiShellSession::beginRun()
{
    m_armed = true;
    m_lastError.clear();
    m_finishing = false;
    m_nextPending = false;
    m_transferFailed = false;
    m_cancelled = false;
    m_transferred.clear();
    deviceRestart = false;
    TFTPError = false;
    prog_success = false;
    telnetempfang.clear();
    m_matcher.reset();
}

void CiShellSession::deleteTempFiles() { deleteLoadFiles(zipOutPath, filesToLoad); }

// Reports the result once per run: a second call finds m_armed false and merely stops the timers.
// The flag is cleared before the signal, so a slot that begins a new run does not have it disarmed
// afterwards.
void CiShellSession::endSession(bool ok)
{
    m_timer1->stop();
    m_connectLimit->stop();
    if (!m_armed)
        return;
    m_armed = false;
    // waitForRestart() waits on a condition that includes !m_armed, so the change is announced
    // here.
    waitConditionsChanged();
    LogSink::withTime(QStringLiteral("Ethernet download ") + (ok ? QStringLiteral("ended: device restarted") : QStringLiteral("failed")));
    emit sessionEnded(ok);
}

// Common way out for failures. The signal comes last, when the socket is closed, the files are
// deleted and the controls are enabled. Without an armed run the cleanup still happens, but no
// error is kept and nothing is emitted.
void CiShellSession::fail(const QString& text)
{
    if (!text.isEmpty()) {
        show(text);
        if (m_armed) {
            m_lastError = text;
            // "{Device not responding}" is kept as "Device not responding"; text without both
            // braces is stored as it is.
            if (m_lastError.startsWith(QLatin1Char('{')) && m_lastError.endsWith(QLatin1Char('}')))
                m_lastError = m_lastError.mid(1, m_lastError.size() - 2);
        }
    }
    closeSocket();
    deleteTempFiles();
    m_view->enableControls();
    endSession(false);
}

void CiShellSession::failRun(const QString& text) { fail(text); }

// The empty text means nothing is shown and lastError() stays empty, which tells a cancelled run
// from the failures that carry a text.
void CiShellSession::cancel()
{
    m_cancelled = true;
    if (m_armed)
        fail(QString());
}

void CiShellSession::closeSocket()
{
    TelnetConnect = false;
    if (!m_socket)
        return;
    QTcpSocket* s = m_socket;
    // The member is cleared and the signals are cut before closing. Otherwise the disconnect
    // caused here would reach onDisconnected() and be taken for the device hanging up.
    m_socket = nullptr;
    s->disconnect(this);
    // An open connection is flushed and closed in order, with up to a second's wait, so that a
    // command just written still goes out. A socket in another state has nothing to deliver and is
    // aborted.
    if (s->state() == QAbstractSocket::ConnectedState) {
        s->flush();
        s->disconnectFromHost();
        if (s->state() != QAbstractSocket::UnconnectedState)
            s->waitForDisconnected(1000);
    } else {
        s->abort();
    }
    // Deferred, because this can run inside a slot called by the same socket, for example from
    // onSocketError().
    s->deleteLater();
}

// --- Connecting --------------------------------------------------------------------------------

void CiShellSession::connectDevice(const QString& addressText)
{
    const QString address = addressText.trimmed();
    m_address = address;
    show(QStringLiteral("Connecting device"));
    if (!validAddress(address)) {
        fail(QStringLiteral("{No valid IP address}"));
        return;
    }
    TFTPError = false;
    // The run's files are fetched by the device over TFTP: that is the transfer there is to show.
    qint64 total = 0;
    // A file that does not exist has size 0 here and adds nothing to the expected total.
    for (const QString& f : filesToLoad)
        total += QFileInfo(QDir(zipOutPath).filePath(f)).size();
    m_bytesFetched = 0;
    progress->lineRate(0);
    progress->phase(QStringLiteral("transfer"), total);
    show(QStringLiteral("for IP ") + address, 5);
    QString reply;
    try {
        reply = icmpPing(address, pn, m_settings.pingTimeoutMs, TPingErrorTexts::shellSession());
    } catch (const EQvtError& e) {
        // A ping that throws is treated as a timeout, so both kinds of failure meet the same check
        // below.
        show(QLatin1Char('{') + e.text().trimmed() + QLatin1Char('}'));
        reply = QStringLiteral("TimeOut");
    }
    ++pn;
    show(QStringLiteral("Ping reply: ") + reply, 5);
    if (!m_armed)
        return;  // cancelled while the ping waited
    // Compared in upper case, so "TimeOut" from the handler above matches too. Any other reply
    // lets the connection attempt go ahead.
    if (reply.toUpper().contains(QLatin1String("TIMEOUT"))) {
        fail(QStringLiteral("{No connection established}"));
        return;
    }

    m_timer1->start(m_settings.watchdogMs);
    // Lets the first watchdog tick pass. With the default of 20000 ms, a shell that connects but
    // says nothing is given up at the second tick, about 40 s after the start.
    telentMessageReceived = true;
    m_matcher.reset();
    m_nextPending = false;
    auto* s = new QTcpSocket(this);
    m_socket = s;
    connect(s, &QTcpSocket::connected, this, &CiShellSession::onConnected);
    connect(s, &QTcpSocket::errorOccurred, this, &CiShellSession::onSocketError);
    connect(s, &QTcpSocket::readyRead, this, &CiShellSession::onReadyRead);
    connect(s, &QTcpSocket::disconnected, this, &CiShellSession::onDisconnected);
    m_connectLimit->start(m_settings.connectLimitMs);
    s->connectToHost(QHostAddress(address), m_settings.shellPort);
}

void CiShellSession::onConnected()
{
    m_connectLimit->stop();
    TelnetConnect = true;
    const QString local = m_socket ? m_socket->localAddress().toString() : QString();
    // An address set beforehand is kept. Otherwise the local end of this connection is taken,
    // since the device can evidently reach it, and it goes into the commands as the place to fetch
    // from.
    if (adapterip.isEmpty())
        adapterip = local;
    show(QStringLiteral("Connected, files are served from ") + adapterip, 5);
}

// Before the connection is up an error ends the run; afterwards it is only shown, and
// onDisconnected() decides. The error text is read before fail(), which clears m_socket.
void CiShellSession::onSocketError()
{
    if (!m_socket)
        return;
    if (!TelnetConnect) {
        show(QStringLiteral("Connection: ") + m_socket->errorString(), 5);
        fail(QStringLiteral("{No Telnet connection established}"));
        return;
    }
    // A connection that breaks while the session runs; the close itself is handled below.
    if (m_socket->error() != QAbstractSocket::RemoteHostClosedError)
        show(QStringLiteral("Connection: ") + m_socket->errorString(), 5);
}

void CiShellSession::onDisconnected()
{
    TelnetConnect = false;
    m_timer1->stop();
    // Once the finishing command is on its way, a closed connection belongs to the restart and is
    // no failure.
    if (m_finishing || !m_armed)
        return;
    // The device closed its shell in the middle of the session: nothing will follow.
    fail(QStringLiteral("{Connection closed by device}"));
}

// --- The shell dialogue --------------------------------------------------------------------------

void CiShellSession::onReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    telentMessageReceived = true;
    telnetempfang = QString::fromLatin1(bytes);
    show(telnetempfang, 0);
    const QList<CiShellMatcher::Hit> hits = m_matcher.feed(bytes);
    const auto kindKnown = [this] { return m_matcher.kind() != CiShellMatcher::ShellKind::Unknown; };
    // Serves a trigger from an earlier read that had to wait for the shell's kind. m_nextPending
    // is a flag, not a count, so several early triggers yield one command.
    if (m_nextPending && kindKnown()) {
        m_nextPending = false;
        postWinMessage(this, WM_CI_NEXT_COMMAND);
    }
    for (const CiShellMatcher::Hit& h : hits) {
        // After the end of the run or the finishing command, keywords must not cause further
        // commands.
        if (!m_armed || m_finishing)
            return;
        using K = CiShellMatcher::Keyword;
        if (CiShellMatcher::isNextTrigger(h.keyword)) {
            if (h.keyword == K::Successful || h.keyword == K::AddedToScript)
                prog_success = true;
            // Never a command without its file's text: until the shell has said what it is, the
            // trigger waits.
            if (kindKnown())
                postWinMessage(this, WM_CI_NEXT_COMMAND);
            else
                m_nextPending = true;
        } else if (CiShellMatcher::isDeviceError(h.keyword)) {
            TFTPError = true;
            sendWinMessage(this, WM_CI_DEVICE_ERROR);
            return;
        } else if (h.keyword == K::Timeout) {
            // A time-out is only noted; the dialogue continues and the watchdog decides whether
            // the device has gone silent.
            TFTPError = true;
        }
    }
}

bool CiShellSession::event(QEvent* e)
{
    if (WinMessageEvent* m = asWinMessage(e)) {
        switch (m->msg) {
        case WM_CI_NEXT_COMMAND: nextCommand(); return true;
        case WM_CI_FINISH: finish(); return true;
        case WM_CI_RESTARTED: restarted(); return true;
        case WM_CI_DEVICE_ERROR: deviceError(); return true;
        default: break;
        }
    }
    // Needed for more than unknown messages: queued signals, such as those of the TFTP server's
    // thread, are also delivered through QObject::event().
    return QObject::event(e);
}

// Without an open connection the command is dropped silently. The flush pushes it out at once,
// because finish() goes on to a long pause.
void CiShellSession::sendCommand(const QByteArray& cmd)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(cmd);
    m_socket->flush();
}

// Sends one command per trigger. With two files, the first two triggers send files 1 and 2, and
// the third finds index 2 equal to the size and asks for the finish; an empty list finishes at the
// first trigger. The state is checked again because the run may have ended since the message was
// posted.
void CiShellSession::nextCommand()
{
    if (!m_armed || m_finishing || !m_socket)
        return;
    if (currentFileIndex < filesToLoad.size()) {
        const QByteArray cmd = CiShellMatcher::fileCommand(m_matcher.kind(), adapterip, filesToLoad[currentFileIndex]);
        show(quoted(QStringLiteral("Processing file %1 of %2").arg(currentFileIndex + 1).arg(filesToLoad.size())));
        show(QString::fromLatin1(cmd));
        sendCommand(cmd);
        ++currentFileIndex;
    } else {
        postWinMessage(this, WM_CI_FINISH);
    }
    // From here only new data from the shell or TFTP activity counts as life at the next watchdog
    // tick.
    telentMessageReceived = false;
}

void CiShellSession::finish()
{
    if (!m_armed || m_finishing)
        return;
    // Set before the command goes out, so that later keywords, leftover next-command messages and
    // the device's hang-up are ignored.
    m_finishing = true;
    const bool microShell = m_matcher.kind() == CiShellMatcher::ShellKind::MicroShell;
    const QByteArray cmd = CiShellMatcher::finishCommand(m_matcher.kind(), adapterip);
    show(QString::fromLatin1(cmd));
    sendCommand(cmd);
    emit restartCommanded();
    show(QStringLiteral("All files loaded closing Telnetsocket"));
    // Outside the micro shell the restart is not probed: after the pause the run counts as
    // restarted, unless it ended meanwhile.
    if (!microShell) {
        m_timer1->stop();
        show(quoted(QStringLiteral("Device will restart now.")));
        Timing::pause(pauses::eth::exit, m_settings.exitPauseMs);
        if (m_armed)
            sendWinMessage(this, WM_CI_RESTARTED);
        return;
    }
    closeSocket();
    show(quoted(QStringLiteral("Please wait for device to restart")));
    Timing::pause(pauses::eth::exec, m_settings.execPauseMs);
    m_view->setCloseEnabled(false);
    if (!m_armed)
        return;
    if (waitForRestart())
        sendWinMessage(this, WM_CI_RESTARTED);
}

// After "blsc-exec" the boot loader fetches the files of its script and then restarts; the device
// answers pings all the while, so the restart only counts once every file of the run has been
// fetched completely. The watchdog stays on while the files are fetched; the whole wait is bounded
// by the restart limit.
bool CiShellSession::waitForRestart()
{
    QDeadlineTimer deadline(qint64(m_settings.restartLimitS) * 1000);
    telentMessageReceived = true;
    m_timer1->start(m_settings.watchdogMs);
    // An empty file list counts as fetched at once.
    const auto allFetched = [this] {
        for (const QString& f : std::as_const(filesToLoad))
            if (!m_transferred.contains(f))
                return false;
        return true;
    };
    // Fetching and pinging share one deadline: of the default 120 s, a fetch of 100 s leaves about
    // 20 s for the pings below.
    waitUntil([&] { return !m_armed || m_transferFailed || allFetched(); }, int(std::max<qint64>(0, deadline.remainingTime())));
    // A restarting device sends nothing, so the watchdog would end the run wrongly; from here the
    // deadline alone bounds the wait.
    m_timer1->stop();
    if (!m_armed)
        return false;
    if (m_transferFailed) {
        fail(QStringLiteral("{Transfer NOT completed}"));
        return false;
    }
    if (!allFetched()) {
        fail(QStringLiteral("{Device did not fetch all files}"));
        return false;
    }
    while (m_armed && !m_cancelled) {
        m_view->showProgressMark();
        QString reply;
        try {
            reply = icmpPing(m_address, pn, m_settings.pingTimeoutMs, TPingErrorTexts::shellSession());
        } catch (const EQvtError& e) {
            reply = e.text();
        }
        ++pn;
        // Only this phrase counts as an answer; timeouts and exception texts lead to another try.
        // m_armed is returned because the run may have been cancelled during the ping.
        if (reply.contains(QLatin1String("Antwort in")))
            return m_armed;
        // Checked after the ping, so at least one is sent even when fetching used up the time.
        if (deadline.hasExpired()) {
            fail(QStringLiteral("{Device did not restart}"));
            return false;
        }
        Timing::pause(pauses::eth::restartPing, m_settings.restartPingPauseMs);
    }
    return false;
}

// The deviceRestart check makes a repeated message harmless. Unlike fail(), this leaves the run's
// files in place.
void CiShellSession::restarted()
{
    if (deviceRestart || !m_armed)
        return;
    show(quoted(QStringLiteral("Device restarted")));
    m_view->enableControls();
    deviceRestart = true;
    closeSocket();
    endSession(true);
}

void CiShellSession::deviceError()
{
    if (!m_armed)
        return;
    fail(QStringLiteral("Closing telnet connection - try to restart device"));
}

void CiShellSession::onWatchdog()
{
    show(QStringLiteral("... Timer event - something received by telnet? - ") +
             (telentMessageReceived ? QStringLiteral("true") : QStringLiteral("false")),
         5);
    if (!telentMessageReceived) {
        fail(QStringLiteral("{Device not responding}"));
        return;
    }
    // Every tick demands fresh life: shell data or a TFTP event must set the flag again before the
    // next one.
    telentMessageReceived = false;
}

// --- The TFTP server's events ------------------------------------------------------------------------

void CiShellSession::connectFileServer(TftpServer* server)
{
    // To be called once per server: a second call would double the connections, and each
    // transfer's bytes would be counted twice.
    connect(server, &TftpServer::activity, this, &CiShellSession::tftpActivity);
    connect(server, &TftpServer::readRequest, this, &CiShellSession::tftpReadRequest);
    connect(server, &TftpServer::writeRefused, this, &CiShellSession::tftpWriteRefused);
    connect(server, &TftpServer::peerRefused, this, &CiShellSession::tftpPeerRefused);
    connect(server, &TftpServer::transferComplete, this, &CiShellSession::tftpTransferComplete);
    connect(server, &TftpServer::exception, this, &CiShellSession::tftpException);
}

void CiShellSession::tftpActivity() { telentMessageReceived = true; }

void CiShellSession::tftpReadRequest(const QString& peer, const QString& name, const QString& mode)
{
    telentMessageReceived = true;
    show(QStringLiteral("TFTP read file ") + name);
    show(QStringLiteral("from ") + peer + QStringLiteral(", mode ") + mode, 10);
    show(QString());
}

void CiShellSession::tftpWriteRefused(const QString& peer, const QString& name)
{
    telentMessageReceived = true;
    show(QStringLiteral("TFTP Write file - not implemented yet"), 5);
    show(QStringLiteral("refused: ") + name + QStringLiteral(" from ") + peer, 10);
}

void CiShellSession::tftpPeerRefused(const QString& peer, const QString& name)
{
    // The name comes from a host nobody vouches for: one line, no control characters.
    QString shown = name.left(100);
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    // One arg() call fills both places in a single pass, so a percent sequence inside a value
    // stays plain text.
    const QString text = QStringLiteral("TFTP request from %1 refused (not the device): %2").arg(peer, shown);
    show(QLatin1Char('{') + text + QLatin1Char('}'));
    LogSink::withTime(text);
}

void CiShellSession::tftpTransferComplete(const QString& name, bool ok, qint64 bytes, const QString& error)
{
    telentMessageReceived = true;
    if (ok) {
        // The server serves a name by its last component, so a device that asks for "dir/a.bin"
        // has fetched "a.bin".
        m_transferred.insert(name.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1));
        m_bytesFetched += bytes;
        progress->advance(m_bytesFetched);
        progress->written(m_bytesFetched);
        // nextCommand() has already advanced the index, so for a file fetched right after its
        // command it is the one-based number.
        show(quoted(QStringLiteral("Transfer completed for file %1 of %2").arg(currentFileIndex).arg(filesToLoad.size())));
        show(QStringLiteral("%1: %2 bytes").arg(name).arg(bytes), 5);
    } else {
        show(QStringLiteral("{Transfer NOT completed}"));
        if (!error.isEmpty())
            show(QLatin1Char('{') + name + QStringLiteral(": ") + error + QLatin1Char('}'), 5);
        // Before the finish a failed transfer is only shown and the shell dialogue decides;
        // afterwards no shell is left to report it, so waitForRestart() has to learn of it here.
        if (m_finishing)
            m_transferFailed = true;
    }
    show(QString());
    waitConditionsChanged();
}

void CiShellSession::tftpException(const QString& text)
{
    show(QStringLiteral("Exception"));
    if (!text.isEmpty())
        show(text, 5);
}
