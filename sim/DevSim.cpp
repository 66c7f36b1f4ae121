#include "DevSim.h"

#include "DeviceModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedEntry {
    speed_t code;
    int baud;
};
const SpeedEntry kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

int baudOf(speed_t code)
{
    for (const SpeedEntry& e : kSpeeds)
        if (e.code == code)
            return e.baud;
    return 0;
}

speed_t codeOf(int baud)
{
    for (const SpeedEntry& e : kSpeeds)
        if (e.baud == baud)
            return e.code;
    return B9600;
}

// Raw mode at the given rate: no echo, no line editing, no translation of characters.
bool makeRaw(int fd, int baud)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, codeOf(baud));
    cfsetospeed(&t, codeOf(baud));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

} // namespace

DevSim::DevSim(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &DevSim::resume);
    m_comeBackTimer = new QTimer(this);
    m_comeBackTimer->setSingleShot(true);
    connect(m_comeBackTimer, &QTimer::timeout, this, [this] { comeBack(); });
}

DevSim::~DevSim() { stop(); }

bool DevSim::start(QString* error)
{
    if (!m_options.flashFile.isEmpty()) {
        QFile f(m_options.flashFile);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read flash file %1: %2").arg(m_options.flashFile, f.errorString());
            return false;
        }
        m_flash = f.readAll();
    }
    if (m_options.device.isEmpty()) {
        if (m_options.linkPath.isEmpty()) {
            m_tempDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/qvt-devsim-XXXXXX"));
            if (!m_tempDir->isValid()) {
                if (error)
                    *error = QStringLiteral("cannot create a temporary folder: %1").arg(m_tempDir->errorString());
                return false;
            }
            m_linkPath = m_tempDir->filePath(QStringLiteral("ttySIM"));
        } else {
            m_linkPath = QFileInfo(m_options.linkPath).absoluteFilePath();
            // Only a link we may replace: never write through or over another file.
            const QFileInfo existing(m_linkPath);
            if (existing.exists() && !existing.isSymLink()) {
                if (error)
                    *error = QStringLiteral("%1 exists and is no symbolic link").arg(m_linkPath);
                return false;
            }
        }
    }
    if (!openLine(error))
        return false;
    if (!switchModel(m_options.model, QStringLiteral("power-on"))) {
        if (error)
            *error = QStringLiteral("unknown device model \"%1\" (known: %2)")
                         .arg(m_options.model, DeviceModelRegistry::names().join(QStringLiteral(", ")));
        closeLine();
        return false;
    }
    return true;
}

void DevSim::stop()
{
    m_comeBackTimer->stop();
    closeLine();
    if (m_model) {
        delete m_model.data();
        m_model = nullptr;
    }
}

QString DevSim::portPath() const { return m_options.device.isEmpty() ? m_linkPath : m_options.device; }

QString DevSim::slavePath() const { return m_slavePath; }

bool DevSim::openLine(QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (m_fd)
        return true;
    // The line is built in these owners and taken over only when it is complete; a failure on
    // the way closes what was opened.
    UniqueFd line;
    UniqueFd slaveHold;
    if (!m_options.device.isEmpty()) {
        const QByteArray path = QFile::encodeName(m_options.device);
        line.reset(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!line)
            return fail(QStringLiteral("cannot open %1: %2").arg(m_options.device, errnoText()));
        if (!makeRaw(line.get(), m_options.baudRate > 0 ? m_options.baudRate : 9600))
            return fail(QStringLiteral("cannot set up %1: %2").arg(m_options.device, errnoText()));
        m_slavePath = m_options.device;
    } else {
        line.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!line)
            return fail(QStringLiteral("cannot open a pseudo-terminal: %1").arg(errnoText()));
        char name[128] = {};
        if (::grantpt(line.get()) != 0 || ::unlockpt(line.get()) != 0 || ::ptsname_r(line.get(), name, sizeof name) != 0)
            return fail(QStringLiteral("cannot set up the pseudo-terminal: %1").arg(errnoText()));
        m_slavePath = QString::fromLocal8Bit(name);
        slaveHold.reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!slaveHold || !makeRaw(slaveHold.get(), m_options.baudRate > 0 ? m_options.baudRate : 9600))
            return fail(QStringLiteral("cannot set up %1: %2").arg(m_slavePath, errnoText()));
        if (!pointLink(error))
            return false;
    }
    UniqueFd pace(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!pace)
        return fail(QStringLiteral("cannot create the line clock: %1").arg(errnoText()));
    m_fd = std::move(line);
    m_slaveHold = std::move(slaveHold);
    m_paceFd = std::move(pace);
    m_readNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &DevSim::onReadable);
    m_writeNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &DevSim::onWritable);
    m_paceNotifier = new QSocketNotifier(m_paceFd.get(), QSocketNotifier::Read, this);
    connect(m_paceNotifier, &QSocketNotifier::activated, this, &DevSim::onPaceTimer);
    // The kernel may otherwise let this thread's wake-ups slip by up to 50 us to group them; a
    // character at 115200 baud lasts 87 us.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    m_rxFree = m_txFree = nowNs();
    return true;
}

bool DevSim::pointLink(QString* error)
{
    // A new link beside the old one, renamed over it: the path never points nowhere while the
    // line is up, and nothing but our own link is ever replaced.
    const QByteArray target = QFile::encodeName(m_slavePath);
    const QByteArray link = QFile::encodeName(m_linkPath);
    const QByteArray tmp = link + ".new";
    ::unlink(tmp.constData());
    if (::symlink(target.constData(), tmp.constData()) != 0 || ::rename(tmp.constData(), link.constData()) != 0) {
        if (error)
            *error = QStringLiteral("cannot create the port link %1: %2").arg(m_linkPath, errnoText());
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

void DevSim::closeLine()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_paceNotifier;
    m_paceNotifier = nullptr;
    // The notifiers go before the descriptors they watch.
    m_fd.reset();
    m_paceFd.reset();
    m_paceArmedNs = 0;
    m_slaveHold.reset();
    if (!m_linkPath.isEmpty() && QFileInfo(m_linkPath).isSymLink())
        ::unlink(QFile::encodeName(m_linkPath).constData());
    m_rx.clear();
    m_tx.clear();
    m_outBuffer.clear();
    m_fifo.clear();
}

void DevSim::hangUp(int comeBackAfterMs)
{
    if (m_options.trace)
        std::fprintf(stderr, "devsim: hang-up\n");
    m_hangUpPending = false;
    closeLine();
    if (m_model)
        m_model->lineDown();
    emit lineWentDown();
    if (comeBackAfterMs >= 0)
        m_comeBackTimer->start(comeBackAfterMs);
}

bool DevSim::comeBack(QString* error)
{
    m_comeBackTimer->stop();
    if (m_fd)
        return true;
    if (!openLine(error))
        return false;
    if (m_options.trace)
        std::fprintf(stderr, "devsim: back on %s\n", qPrintable(m_slavePath));
    if (m_model)
        m_model->lineUp();
    emit lineCameUp();
    return true;
}

// --- The line ------------------------------------------------------------------------------------

int DevSim::hostBaudRate() const
{
    if (!m_fd)
        return 0;
    termios t{};
    if (tcgetattr(m_fd.get(), &t) != 0)
        return 0;
    return baudOf(cfgetospeed(&t));
}

int DevSim::lineRate() const
{
    if (m_options.baudRate > 0)
        return m_options.baudRate;
    const int host = hostBaudRate();
    return host > 0 ? host : 9600;
}

qint64 DevSim::charNs() const
{
    if (!m_options.pace)
        return 0;
    return qint64(m_options.bitsPerChar) * 1000000000LL / qMax(lineRate(), 1);
}

bool DevSim::garbled() const
{
    if (m_deviceBaud <= 0 || !m_options.device.isEmpty())
        return false;
    const int host = hostBaudRate();
    return host > 0 && host != m_deviceBaud;
}

void DevSim::send(const QByteArray& bytes)
{
    if (!m_fd || bytes.isEmpty())
        return; // nobody on the line
    const qint64 now = nowNs();
    for (char c : bytes)
        m_tx.push_back(Pending{c, now, false, true, now});
    pump();
}

void DevSim::onReadable()
{
    char buf[4096];
    const qint64 now = nowNs();
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                m_rx.push_back(Pending{buf[i], now, false, true, now});
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The attached device went away (or the terminal broke): the line is down.
        hangUp();
        return;
    }
    pump();
}

void DevSim::onWritable() { writeOut(); }

void DevSim::writeOut()
{
    while (!m_outBuffer.isEmpty() && m_fd) {
        const ssize_t n = ::write(m_fd.get(), m_outBuffer.constData(), size_t(m_outBuffer.size()));
        if (n > 0) {
            m_outBuffer.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // full: wait until the host reads
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_outBuffer.isEmpty());
}

bool DevSim::applyFault(Direction dir, char& byte, qint64& delayNs, qint64 queuedNs)
{
    const qint64 index = ++m_count[dir];
    bool keep = true;
    auto& list = m_faults[dir];
    const auto until = [this](int ms) { return ms < 0 ? qint64(-1) : nowNs() + qint64(ms) * 1000000LL; };
    for (auto it = list.begin(); it != list.end();) {
        if (it->index != index) {
            ++it;
            continue;
        }
        switch (it->kind) {
        case Drop:
            keep = false;
            break;
        case Corrupt:
            byte = char(quint8(byte) ^ it->mask);
            break;
        case Delay:
            delayNs += qint64(it->delayMs) * 1000000LL;
            break;
        case HangUp:
            // Not from inside the pump, which is walking the queues the hang-up empties; until
            // then nothing more crosses.
            if (!m_hangUpPending) {
                m_hangUpPending = true;
                m_hangUpSinceNs = nowNs();
                // What the device had already handed to its line still leaves before the line goes.
                const qint64 txEndNs = qMax(m_txFree, m_hangUpSinceNs) + qint64(m_tx.size()) * charNs();
                const int afterMs = int((txEndNs - m_hangUpSinceNs + 999999) / 1000000) + (m_tx.empty() ? 0 : 20);
                const int back = it->delayMs;
                QTimer::singleShot(afterMs, this, [this, back] {
                    if (m_hangUpPending)
                        hangUp(back);
                });
            }
            break;
        case Silent:
            m_silentUntilNs = until(it->delayMs);
            m_silentSinceNs = nowNs();
            break;
        case Garbage:
            m_garbageUntilNs = until(it->delayMs);
            m_garbageSinceNs = nowNs();
            break;
        }
        it = list.erase(it);
    }
    // Answers the device had already given when it fell silent or started to babble still go out
    // as they were; everything it hears from then on, and everything it says, is affected.
    if (m_hangUpPending && (dir == ToDevice || queuedNs >= m_hangUpSinceNs))
        return false;
    if (silent() && !m_hangUpPending && (dir == ToDevice || queuedNs >= m_silentSinceNs))
        return false;
    if (dir == ToHost && answersGarbage() && queuedNs >= m_garbageSinceNs) {
        m_noise ^= m_noise << 13;
        m_noise ^= m_noise >> 17;
        m_noise ^= m_noise << 5;
        byte = char(m_noise & 0xFF);
    }
    return keep;
}

bool DevSim::lastingFaultNext(Direction dir) const
{
    for (const Fault& f : m_faults[dir])
        if (f.index == m_count[dir] + 1 && (f.kind == HangUp || f.kind == Silent || f.kind == Garbage))
            return true;
    return false;
}

qint64 DevSim::nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool DevSim::silent() const
{
    return m_hangUpPending || m_silentUntilNs < 0 || (m_silentUntilNs > 0 && nowNs() < m_silentUntilNs);
}

bool DevSim::answersGarbage() const
{
    return m_garbageUntilNs < 0 || (m_garbageUntilNs > 0 && nowNs() < m_garbageUntilNs);
}

void DevSim::schedule(qint64 dueNs)
{
    if (!m_paceNotifier || (m_paceArmedNs != 0 && m_paceArmedNs <= dueNs))
        return; // an earlier wake-up comes anyway and schedules again
    itimerspec when{};
    when.it_value.tv_sec = time_t(dueNs / 1000000000LL);
    when.it_value.tv_nsec = long(dueNs % 1000000000LL);
    if (::timerfd_settime(m_paceFd.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        m_paceArmedNs = dueNs;
}

void DevSim::disarmPaceTimer()
{
    const itimerspec off{};
    if (m_paceFd)
        ::timerfd_settime(m_paceFd.get(), 0, &off, nullptr);
    m_paceArmedNs = 0;
}

void DevSim::onPaceTimer()
{
    quint64 expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_paceFd.get(), &expirations, sizeof expirations);
    m_paceArmedNs = 0;
    pump();
}

QByteArray DevSim::drain(std::deque<Pending>& queue, qint64& lineFree, Direction dir)
{
    const qint64 frame = charNs();
    const bool garble = garbled();
    QByteArray out;
    while (!queue.empty()) {
        Pending& p = queue.front();
        if (!p.checked) {
            // A hang-up, silence or noise begins with this byte: the device first deals with what
            // it has already heard, so the bytes before it go to the model in a round of their own.
            if (dir == ToDevice && !out.isEmpty() && lastingFaultNext(dir)) {
                m_pumpAgain = true;
                break;
            }
            p.checked = true;
            qint64 delay = 0;
            p.keep = applyFault(dir, p.byte, delay, p.queuedNs);
            if (delay > 0) {
                // The line stands still before this byte; everything after it waits too.
                const qint64 at = qMax(lineFree, p.earliestNs) + delay;
                for (Pending& q : queue)
                    q.earliestNs = qMax(q.earliestNs, at);
            }
        }
        const qint64 finish = qMax(lineFree, p.earliestNs) + frame;
        if (finish > nowNs()) {
            schedule(finish);
            break;
        }
        const Pending done = p;
        queue.pop_front();
        lineFree = finish;
        m_wireNs[dir] += frame;
        if (m_lastEndNs == 0)
            m_firstStartNs = finish - frame;
        else if (finish - frame - m_lastEndNs >= 50000000LL)
            m_pausedNs += finish - frame - m_lastEndNs;
        m_lastEndNs = qMax(m_lastEndNs, finish);
        if (!done.keep)
            continue;
        out.append(garble ? char((quint8(done.byte) >> 1) | 0x80) : done.byte);
    }
    return out;
}

void DevSim::pump()
{
    // A model answers from inside received(); that send() must not hand it the next bytes before
    // it has finished with the current ones, so nested calls only ask for another round.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        pumpOnce();
    } while (m_pumpAgain);
    m_pumping = false;
}

void DevSim::pumpOnce()
{
    if (m_stalled || !m_fd)
        return;
    const QByteArray out = drain(m_tx, m_txFree, ToHost);
    if (!out.isEmpty()) {
        m_sentLog += out;
        trace("tx", out);
    }
    m_fifo += out;
    const QByteArray in = drain(m_rx, m_rxFree, ToDevice);
    if (!in.isEmpty()) {
        m_receivedLog += in;
        trace("rx", in);
        // A device's receiver takes one character at a time: when this thread woke late and several
        // are due, the model still gets them one by one, and a model that hands the line on with
        // one character leaves the next ones to its successor.
        for (char c : in)
            if (m_model)
                m_model->received(QByteArray(1, c));
        emit bytesReceived(in);
    }
    handOnFifo();
}

void DevSim::handOnFifo()
{
    if (m_fifo.isEmpty())
        return;
    // The host's FIFO hands on at its trigger level, or once no character has come for four
    // character times. What the device has already queued counts as coming, and so does what it
    // queued for at once (an answer to what it has just heard): this thread may run late, the line
    // does not.
    const qint64 now = nowNs();
    const qint64 quietNs = m_txFree + 4 * charNs();
    const bool more = !m_tx.empty() && (m_tx.front().earliestNs <= now || qMax(m_txFree, m_tx.front().earliestNs) < quietNs);
    if (m_options.hostFifo <= 0 || m_fifo.size() >= m_options.hostFifo || (!more && now >= quietNs)) {
        m_outBuffer += m_fifo;
        m_fifo.clear();
        writeOut();
    } else if (!more) {
        schedule(quietNs);
    }
}

void DevSim::trace(const char* dir, const QByteArray& bytes) const
{
    if (m_options.trace)
        std::fprintf(stderr, "devsim %s %s\n", dir, bytes.toHex(' ').constData());
}

// --- Faults --------------------------------------------------------------------------------------

void DevSim::addFault(Direction dir, FaultKind kind, int nth, int delayMs, quint8 mask)
{
    m_faults[dir].push_back(Fault{kind, m_count[dir] + qMax(nth, 1), delayMs, mask});
}

void DevSim::clearFaults()
{
    m_faults[ToDevice].clear();
    m_faults[ToHost].clear();
    m_hangUpPending = false;
    m_silentUntilNs = 0;
    m_garbageUntilNs = 0;
}

void DevSim::stall(int ms)
{
    m_stalled = true;
    disarmPaceTimer();
    if (ms >= 0)
        m_stallTimer->start(ms);
    else
        m_stallTimer->stop();
}

void DevSim::resume()
{
    m_stallTimer->stop();
    if (!m_stalled)
        return;
    m_stalled = false;
    pump();
}

// --- The device ----------------------------------------------------------------------------------

void DevSim::resizeFlash(int size, char fill)
{
    const int old = m_flash.size();
    m_flash.resize(qMax(size, 0));
    if (size > old)
        std::memset(m_flash.data() + old, fill, size_t(size - old));
}

bool DevSim::dumpFlash(const QString& path, QString* error) const
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(m_flash) != m_flash.size() || !f.flush()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

bool DevSim::switchModel(const QString& name, const QString& reason)
{
    DeviceModel* next = DeviceModelRegistry::create(name, this);
    if (!next)
        return false;
    if (m_model)
        m_model->deleteLater(); // may be the caller
    m_model = next;
    m_modelName = name.toLower();
    if (m_options.trace)
        std::fprintf(stderr, "devsim: model %s (%s)\n", qPrintable(m_modelName), qPrintable(reason));
    emit modelChanged(m_modelName);
    next->start(reason);
    return true;
}

void DevSim::restartDevice()
{
    if (m_model)
        m_model->restart();
}

QString DevSim::configValue(const QString& key, const QString& def) const
{
    for (auto it = m_options.config.cbegin(); it != m_options.config.cend(); ++it)
        if (it.key().compare(key, Qt::CaseInsensitive) == 0)
            return it.value();
    return def;
}

void DevSim::clearLogs()
{
    m_receivedLog.clear();
    m_sentLog.clear();
}

DeviceModel* DevSim::model() const { return m_model.data(); }
