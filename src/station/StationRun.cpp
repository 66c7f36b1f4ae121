/*
 * Runs one download after another on a single port, as a state machine driven by a timer, a child
 * process and signals. tick() moves from waiting for arrival to startDownload(), and
 * downloadEnded() reads the child's result file, counts it and switches to waiting for departure,
 * after which tick() starts over. Signals reach the event loop through a pipe and end in
 * stopRequested(). exec() keeps turning the loop until finish() sets m_finished.
 */
#include "station/StationRun.h"

#include "station/DeviceQuery.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Shared by the process-wide handlers and the station object. -1 in the first slot means that
// nothing is installed yet.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so the
// real work is left to the notifier. errno is put back because the interrupted code may be about
// to read it.
void onSignal(int)
{
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

// One decimal place: 12345 ms becomes "12.3 s".
QString seconds(qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s"); }

} // namespace

void StationRun::installSignalHandlers()
{
    if (g_signalPipe[0] >= 0)
        return;
    // Non-blocking at both ends: a full pipe cannot hang the signal handler, and the read loop in
    // the constructor ends when the pipe is empty. The pipe has to exist before sigaction() lets
    // the handler write to it.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

StationRun::StationRun(Setup setup, QObject* parent) : QObject(parent), m_setup(std::move(setup))
{
    m_timer = new QTimer(this);
    m_timer->setInterval(kPollMs);
    connect(m_timer, &QTimer::timeout, this, &StationRun::tick);
    installSignalHandlers();
    if (g_signalPipe[0] >= 0) {
        m_signals = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signals, &QSocketNotifier::activated, this, [this] {
            char buf[16];
            // Each successful read counts as one request, however many bytes it took. Two signals
            // that arrive while the loop is busy therefore come out together and count once.
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0)
                stopRequested();
        });
    }
}

StationRun::~StationRun()
{
    // Gives a download still running up to 10 s to end after the terminate request, before the
    // members are destroyed.
    if (m_child && m_child->state() != QProcess::NotRunning) {
        m_child->terminate();
        m_child->waitForFinished(10000);
    }
}

void StationRun::line(const QString& text) const
{
    std::fprintf(stderr, "station: %s\n", qPrintable(text));
    std::fflush(stderr);
}

int StationRun::exec()
{
    line(QStringLiteral("waiting for a device on %1 (Ctrl+C ends)").arg(m_setup.port));
    // A port already there at the start does not count as a new arrival: its device must answer
    // the probe. A silent one is taken only after the port has gone and come back.
    m_seenAbsent = !portPresent();
    m_timer->start();
    QEventLoop loop;
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Looks at the port at once, without waiting out the first 250 ms interval.
    QTimer::singleShot(0, this, &StationRun::tick);
    while (!m_finished)
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    return m_exitCode;
}

bool StationRun::portPresent() const { return QFileInfo::exists(m_setup.portPath); }

bool StationRun::probeOnce()
{
    QSerialPort port;
    port.setPortName(m_setup.portPath);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    port.setBaudRate(9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    const bool answered = DeviceQuery::probe(port, kProbeWaitMs);
    port.waitForBytesWritten(100);
    port.close();
    return answered;
}

void StationRun::tick()
{
    switch (m_state) {
    case State::WaitArrival: {
        if (!portPresent()) {
            m_seenAbsent = true;
            return;
        }
        // A port that has just appeared brings its device with it, whether or not it answers.
        const bool appeared = m_seenAbsent;
        // A port that has just appeared is not probed at all, since the left side already decides.
        // Clearing m_seenAbsent uses the arrival up, so the same appearance cannot start a second
        // download.
        if (appeared || probeOnce()) {
            m_seenAbsent = false;
            startDownload();
        }
        return;
    }
    case State::WaitDeparture:
        if (!portPresent()) {
            m_seenAbsent = true;
        } else if (probeOnce()) {
            // One answer restarts the count, so only unbroken silence adds up to a departure.
            m_silentSince.invalidate();
            return;
        } else {
            // The first unanswered probe starts the clock. With probes failing at 0, 2000 and 4900
            // ms the device still counts as present; the first failure at 5000 ms or later lets it
            // go. m_seenAbsent stays false on this path, so on a port that never vanished the next
            // device has to answer the probe.
            if (!m_silentSince.isValid())
                m_silentSince.start();
            if (m_silentSince.elapsed() < kGoneSilenceMs)
                return;
        }
        line(QStringLiteral("device %1 is gone; waiting for the next one").arg(m_number));
        m_state = State::WaitArrival;
        if (m_stopRequests > 0)
            finish();
        return;
    case State::Flashing:
    case State::Stopping:
        return;
    }
}

void StationRun::startDownload()
{
    ++m_number;
    m_state = State::Flashing;
    // No polling while the child runs: a probe would open the same port the download is using.
    // downloadEnded() starts the timer again.
    m_timer->stop();
    m_work = std::make_unique<QTemporaryDir>();
    const QString result = m_work->filePath(QStringLiteral("result.json"));
    QStringList args = m_setup.childArgs;
    args << QStringLiteral("/A") << QStringLiteral("/N") << QStringLiteral("--result-json") << result;
    m_child = std::make_unique<QProcess>();
    // The download's own lines go to a log beside its result; the station keeps one line a device.
    m_child->setStandardOutputFile(m_work->filePath(QStringLiteral("out.log")));
    m_child->setStandardErrorFile(m_work->filePath(QStringLiteral("err.log")));
    connect(m_child.get(), &QProcess::finished, this, &StationRun::downloadEnded);
    // QProcess emits no finished() when the program cannot be started, so that case is passed on
    // here. A crash while running does emit finished(), and forwarding it as well would report the
    // device twice.
    connect(m_child.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            downloadEnded(-1, QProcess::CrashExit);
    });
    // Its own process group: Ctrl+C on the station's terminal reaches the station, which lets the
    // device under way finish, and not the download.
    m_child->setChildProcessModifier([] { ::setpgid(0, 0); });
    m_deviceClock.start();
    line(QStringLiteral("device %1 arrived on %2 at %3; downloading").arg(m_number).arg(m_setup.port, QTime::currentTime().toString(Qt::ISODate)));
    m_child->start(m_setup.program, args);
}

void StationRun::downloadEnded(int exitCode, QProcess::ExitStatus status)
{
    // Accepts one report for each download: the state has moved on by the time a second one could
    // come.
    if (m_state != State::Flashing && m_state != State::Stopping)
        return;
    QJsonObject result;
    QFile file(m_work ? m_work->filePath(QStringLiteral("result.json")) : QString());
    if (file.open(QIODevice::ReadOnly))
        result = QJsonDocument::fromJson(file.readAll()).object();
    // The result file decides, not the exit code: a child that exits with 0 but leaves no readable
    // result counts as failed, with "no result (exit code 0)". One failure sets the station's exit
    // code to 1 for good.
    const bool ok = status == QProcess::NormalExit && result.value(QStringLiteral("outcome")).toString() == QLatin1String("completed");
    ok ? ++m_done : ++m_failed;
    if (!ok)
        m_exitCode = 1;
    const QJsonObject device = result.value(QStringLiteral("device")).toObject();
    QString identity = device.value(QStringLiteral("type")).toString();
    if (!device.value(QStringLiteral("revision")).toString().isEmpty())
        identity += QStringLiteral(" rev ") + device.value(QStringLiteral("revision")).toString();
    if (identity.isEmpty())
        identity = QStringLiteral("(identity unknown)");
    QString outcome;
    if (ok)
        outcome = QStringLiteral("done");
    else if (status != QProcess::NormalExit)
        outcome = QStringLiteral("FAILED: the download crashed");
    else
        outcome = QStringLiteral("FAILED: ") +
                  (result.isEmpty() ? QStringLiteral("no result (exit code %1)").arg(exitCode) : result.value(QStringLiteral("message")).toString());
    line(QStringLiteral("#%1 %2 on %3: %4 in %5 | done %6, failed %7")
             .arg(m_number)
             .arg(identity, m_setup.port, outcome, seconds(m_deviceClock.elapsed()))
             .arg(m_done)
             .arg(m_failed));
    // This slot may be running inside a signal of that very QProcess, so the object must not be
    // deleted before control is back in the event loop. The folder can go now because the result
    // has been read; the two logs go with it.
    m_child.release()->deleteLater();
    m_work.reset();
    if (m_stopRequests > 0) {
        finish();
        return;
    }
    m_state = State::WaitDeparture;
    // Silence is measured afresh for each device.
    m_silentSince.invalidate();
    line(QStringLiteral("remove device %1").arg(m_number));
    m_timer->start();
}

void StationRun::stopRequested()
{
    ++m_stopRequests;
    if (m_state == State::Flashing) {
        // The first request only leaves m_stopRequests set, which downloadEnded() checks. A
        // further one terminates the child, and the station still ends through downloadEnded(), so
        // that device is counted in the summary.
        if (m_stopRequests == 1) {
            line(QStringLiteral("ending after the device under way (signal again to end it now)"));
        } else if (m_child) {
            line(QStringLiteral("ending the download under way"));
            m_child->terminate();
        }
        return;
    }
    finish();
}

void StationRun::finish()
{
    // Several requests may lead here; the summary is printed once.
    if (m_finished)
        return;
    m_state = State::Stopping;
    m_timer->stop();
    line(QStringLiteral("ended: %1 device(s), done %2, failed %3").arg(m_done + m_failed).arg(m_done).arg(m_failed));
    m_finished = true;
}
