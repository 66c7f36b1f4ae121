#pragma once

#include "Transport.h"

#include <QSerialPort>

namespace Velquin {

// The serial transport: 8 data bits, 1 stop bit, no parity, no handshake. A cycle writes what the
// driver's 1024-byte output buffer still takes, flushes, and polls for input itself, so it works
// without a running event loop. The port is closed on its first error (a hung-up pseudo-terminal
// would otherwise report read errors without end) and opened again by a later cycle.
class SerialTransport : public Transport {
public:
    static constexpr qint64 DriverBuffer = 1024;

    SerialTransport(const QString& devicePath, qint32 baudRate);
    ~SerialTransport() override;

    bool open(QString* error) override;
    bool exchange(TeleQueue& send, TeleQueue& receive, QString* error) override;
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }
    OpenFailure openFailure() const override { return m_failure; }
    int descriptor() const override { return m_port.isOpen() ? int(m_port.handle()) : -1; }

private:
    bool failed(QString* error, const QString& what);
    QString diagnoseOpenFailure(OpenFailure& kind) const;

    QSerialPort m_port;
    QString m_path;
    qint32 m_baud;
    QString m_lastError;
    bool m_closeQueued = false;
    OpenFailure m_failure = OpenFailure::None;
};

// The lock file QSerialPort takes for a port (/var/lock/LCK..name), which names its holder.
QString serialLockFilePath(const QString& devicePath);

// "COMn" is /dev/ttyS(n-1); a name beginning with "/" is a device path; empty for anything else.
QString serialDevicePath(const QString& portName);

} // namespace Velquin
