#include "SerialTransport.h"

#include <QFile>
#include <QLockFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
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

QString SerialTransport::diagnoseOpenFailure(OpenFailure& kind) const
{
    // QSerialPort reports a device the system will not open for this user and a port another
    // process has locked as one and the same "permission error": tell them apart.
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            kind = OpenFailure::NotFound;
            return QStringLiteral("cannot open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(e)));
        }
        if (e == EACCES || e == EPERM) {
            kind = OpenFailure::Permission;
            struct stat st{};
            QString group;
            if (::stat(path.constData(), &st) == 0)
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
        return QStringLiteral("cannot open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(e)));
    }
    ::close(fd);
    QLockFile lock(serialLockFilePath(m_path));
    qint64 pid = 0;
    QString host, app;
    if (lock.getLockInfo(&pid, &host, &app) && pid > 0) {
        kind = OpenFailure::InUse;
        return QStringLiteral("%1 is in use by another process (process %2%3)")
            .arg(m_path)
            .arg(pid)
            .arg(app.isEmpty() ? QString() : QStringLiteral(", ") + app);
    }
    kind = OpenFailure::InUse;
    return QStringLiteral("%1 is in use by another process").arg(m_path);
}

SerialTransport::SerialTransport(const QString& devicePath, qint32 baudRate)
    : m_path(devicePath)
    , m_baud(baudRate)
{
    // With an event loop running, a hung-up terminal reports read errors over and over: close at
    // the first one and let the next cycle report it.
    // The close is queued: the port may be inside its own read when it reports.
    QObject::connect(&m_port, &QSerialPort::errorOccurred, &m_port, [this](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::NoError || e == QSerialPort::TimeoutError || e == QSerialPort::UnsupportedOperationError
            || !m_port.isOpen() || m_closeQueued)
            return;
        m_lastError = m_port.errorString();
        m_closeQueued = true;
        QMetaObject::invokeMethod(&m_port, [this] { close(); }, Qt::QueuedConnection);
    });
}

SerialTransport::~SerialTransport() { close(); }

bool SerialTransport::open(QString* error)
{
    close();
    m_lastError.clear();
    if (m_path.isEmpty()) {
        m_failure = OpenFailure::NotFound;
        if (error)
            *error = QStringLiteral("invalid serial port name");
        return false;
    }
    m_port.setPortName(m_path);
    m_port.clearError();
    m_failure = OpenFailure::None;
    if (!m_port.open(QIODevice::ReadWrite)) {
        const auto e = m_port.error();
        QString why;
        if (e == QSerialPort::PermissionError || e == QSerialPort::DeviceNotFoundError) {
            why = diagnoseOpenFailure(m_failure);
        } else {
            m_failure = OpenFailure::Other;
            why = QStringLiteral("cannot open %1: %2").arg(m_path, m_port.errorString());
        }
        if (error)
            *error = why;
        m_port.clearError();
        return false;
    }
    const bool settings = m_port.setBaudRate(m_baud) && m_port.setDataBits(QSerialPort::Data8)
        && m_port.setStopBits(QSerialPort::OneStop) && m_port.setParity(QSerialPort::NoParity)
        && m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!settings) {
        m_failure = OpenFailure::Other;
        const QString why = QStringLiteral("cannot set %1 baud 8N1 on %2: %3").arg(m_baud).arg(m_path, m_port.errorString());
        m_port.close();
        m_port.clearError();
        if (error)
            *error = why;
        return false;
    }
    m_port.clear(QSerialPort::Input);
    return true;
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
    if (!m_port.isOpen())
        return failed(error, m_lastError.isEmpty() ? QStringLiteral("port closed") : m_lastError);

    std::uint8_t buf[TeleQueue::Positions];
    const std::uint32_t pending = send.size();
    if (pending > 0) {
        const qint64 room = DriverBuffer - m_port.bytesToWrite();
        const std::uint32_t n = std::uint32_t(std::clamp<qint64>(room, 0, pending));
        if (n > 0) {
            send.peek(std::span(buf, n));
            const qint64 written = m_port.write(reinterpret_cast<const char*>(buf), n);
            if (written < 0)
                return failed(error, m_port.errorString());
            send.drop(std::uint32_t(written));
        }
    }
    if (m_port.bytesToWrite() > 0)
        m_port.flush();
    m_port.waitForReadyRead(0);   // takes in what the driver holds, without waiting
    if (m_closeQueued)
        return failed(error, m_lastError);
    const auto e = m_port.error();
    if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError)
        return failed(error, m_port.errorString());
    m_port.clearError();

    const qint64 n = std::min<qint64>({m_port.bytesAvailable(), qint64(sizeof buf), qint64(receive.room())});
    if (n > 0) {
        const qint64 got = m_port.read(reinterpret_cast<char*>(buf), n);
        if (got < 0)
            return failed(error, m_port.errorString());
        receive.put(std::span(buf, std::size_t(got)));
    }
    return true;
}

void SerialTransport::close()
{
    m_closeQueued = false;
    if (m_port.isOpen()) {
        m_port.clear(QSerialPort::Output);
        m_port.close();
    }
    m_port.clearError();
}

} // namespace Velquin
