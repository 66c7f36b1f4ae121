#include "SerialTransport.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Velquin {

QString serialDevicePath(const QString& portName)
{
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    if (portName.startsWith(QLatin1String("COM"))) {
        bool ok = false;
        const int n = portName.mid(3).toInt(&ok);
        if (ok && n >= 1 && n <= 256)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    return {};
}

QString serialLockFilePath(const QString& devicePath)
{
    // Where QSerialPort keeps its lock (UUCP style): the path without "/dev/", slashes as "_".
    QString name = devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("/var/lock/LCK..") + name;
}

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The termios constant of a rate; B0 for a rate the terminal interface has no constant for.
speed_t speedConstant(qint32 baud)
{
    static constexpr struct {
        qint32 rate;
        speed_t constant;
    } rates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                 {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                 {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                 {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                 {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& r : rates)
        if (r.rate == baud)
            return r.constant;
    return B0;
}

} // namespace

SerialTransport::SerialTransport(const QString& devicePath, qint32 baudRate)
    : m_path(devicePath)
    , m_baud(baudRate)
{
}

SerialTransport::~SerialTransport() { close(); }

QString SerialTransport::heldBy() const
{
    QLockFile lock(serialLockFilePath(m_path));
    qint64 pid = 0;
    QString host, app;
    if (lock.getLockInfo(&pid, &host, &app) && pid > 0)
        return QStringLiteral("%1 is in use by another process (process %2%3)")
            .arg(m_path)
            .arg(pid)
            .arg(app.isEmpty() ? QString() : QStringLiteral(", ") + app);
    return QStringLiteral("%1 is in use by another process").arg(m_path);
}

QString SerialTransport::openError(int error, OpenFailure& kind) const
{
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        kind = OpenFailure::NotFound;
        return QStringLiteral("cannot open %1: %2").arg(m_path, systemError(error));
    }
    if (error == EBUSY) {
        kind = OpenFailure::InUse;
        return heldBy();
    }
    if (error == EACCES || error == EPERM) {
        // Not "in use": the system does not let this user open the device. Name the group.
        kind = OpenFailure::Permission;
        struct stat st{};
        QString group;
        if (::stat(QFile::encodeName(m_path).constData(), &st) == 0)
            if (const struct group* g = ::getgrgid(st.st_gid))
                group = QString::fromLocal8Bit(g->gr_name);
        if (group.isEmpty() || group == QLatin1String("root"))
            return QStringLiteral("not allowed to open %1: the system refuses this user access to the device "
                                  "(it belongs to %2)")
                .arg(m_path, group.isEmpty() ? QStringLiteral("another user") : QStringLiteral("root only"));
        return QStringLiteral("not allowed to open %1: the device belongs to the group %2, which this user is not "
                              "in; add your user to the group %2: sudo usermod -aG %2 $USER, then log in again")
            .arg(m_path, group);
    }
    kind = OpenFailure::Other;
    return QStringLiteral("cannot open %1: %2").arg(m_path, systemError(error));
}

bool SerialTransport::open(QString* error)
{
    close();
    m_failure = OpenFailure::None;
    const auto refuse = [&](OpenFailure kind, const QString& why) {
        m_failure = kind;
        close();
        if (error)
            *error = why;
        return false;
    };
    if (m_path.isEmpty())
        return refuse(OpenFailure::NotFound, QStringLiteral("invalid serial port name"));
    const speed_t speed = speedConstant(m_baud);
    if (speed == B0)
        return refuse(OpenFailure::Other, QStringLiteral("cannot set %1 baud on %2: not a rate of the serial driver")
                                              .arg(m_baud).arg(m_path));

    // The device first: a missing or forbidden one says so, whoever holds a lock.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        OpenFailure kind = OpenFailure::Other;
        const QString why = openError(e, kind);
        return refuse(kind, why);
    }
    m_fd = fd;
    m_lock = std::make_unique<QLockFile>(serialLockFilePath(m_path));
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return refuse(OpenFailure::InUse, heldBy());
    }
    if (::ioctl(m_fd, TIOCEXCL) != 0 && errno != ENOTTY)
        return refuse(OpenFailure::Other, QStringLiteral("cannot open %1: %2").arg(m_path, systemError(errno)));

    termios& tio = m_settings;
    if (::tcgetattr(m_fd, &tio) != 0)
        return refuse(OpenFailure::Other, QStringLiteral("%1 is no serial port: %2").arg(m_path, systemError(errno)));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // With VMIN 1 or more a read without data fails with EAGAIN (the descriptor is non-blocking),
    // so that 0 means what it says: the line was hung up. A poll reports the descriptor readable
    // once VMIN characters are there (VTIME 0); a read gives what there is.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(m_fd, TCSANOW, &tio) != 0)
        return refuse(OpenFailure::Other,
                      QStringLiteral("cannot set %1 baud 8N1 on %2: %3").arg(m_baud).arg(m_path, systemError(errno)));
    ::tcflush(m_fd, TCIFLUSH);
    return true;
}

void SerialTransport::setReadableAfter(unsigned bytes)
{
    const cc_t vmin = cc_t(std::clamp(bytes, 1u, 255u));
    if (m_fd < 0 || m_settings.c_cc[VMIN] == vmin)
        return;
    m_settings.c_cc[VMIN] = vmin;
    ::tcsetattr(m_fd, TCSANOW, &m_settings);   // a failure leaves a wake-up for each character
}

bool SerialTransport::failed(QString* error, const QString& what)
{
    if (error)
        *error = QStringLiteral("%1: %2").arg(m_path, what);
    close();
    return false;
}

bool SerialTransport::exchange(TeleQueue& send, TeleQueue& receive, QString* error)
{
    if (m_fd < 0)
        return failed(error, QStringLiteral("port closed"));

    std::uint8_t buf[TeleQueue::Positions];
    // Out: what the driver takes now; the rest stays queued for the next cycle.
    if (const std::uint32_t pending = std::min<std::uint32_t>(send.size(), sizeof buf); pending > 0) {
        send.peek(std::span(buf, pending));
        const ssize_t written = ::write(m_fd, buf, pending);
        if (written > 0)
            send.drop(std::uint32_t(written));
        else if (written < 0 && errno != EAGAIN && errno != EINTR)
            return failed(error, systemError(errno));
    }
    // In: what the driver holds, as far as the receive queue has room.
    if (const std::uint32_t room = std::min<std::uint32_t>(receive.room(), sizeof buf); room > 0) {
        const ssize_t got = ::read(m_fd, buf, room);
        if (got > 0)
            receive.put(std::span(buf, std::size_t(got)));
        else if (got == 0)
            return failed(error, QStringLiteral("the line was hung up"));
        else if (errno != EAGAIN && errno != EINTR)
            return failed(error, systemError(errno));
    }
    return true;
}

void SerialTransport::close()
{
    if (m_fd >= 0) {
        ::tcflush(m_fd, TCOFLUSH);   // what did not go out is dropped, as the queue was
        ::close(m_fd);
        m_fd = -1;
    }
    m_lock.reset();
}

} // namespace Velquin
