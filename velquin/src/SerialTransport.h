#pragma once

#include "Transport.h"

#include <QLockFile>

#include <termios.h>

#include <memory>

namespace Velquin {

// The serial transport: 8 data bits, 1 stop bit, no parity, no handshake, raw. It works on the
// device's descriptor itself (non-blocking reads and writes, no event loop, no notifier), so it
// runs on any thread - one started with std::thread too - and a cycle costs two system calls. The
// port is taken as other Qt programs take one (a lock file in /var/lock naming the holder, and
// exclusive use of the terminal), and closed on its first error (a hung-up line), to be opened
// again by a later cycle.
class SerialTransport : public Transport {
public:
    SerialTransport(const QString& devicePath, qint32 baudRate);
    ~SerialTransport() override;

    bool open(QString* error) override;
    bool exchange(TeleQueue& send, TeleQueue& receive, QString* error) override;
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    OpenFailure openFailure() const override { return m_failure; }
    int descriptor() const override { return m_fd; }
    void setReadableAfter(unsigned bytes) override;

private:
    bool failed(QString* error, const QString& what);
    QString openError(int error, OpenFailure& kind) const;
    QString heldBy() const;

    QString m_path;
    qint32 m_baud;
    int m_fd = -1;
    termios m_settings{};   // as set at open; VMIN changes with setReadableAfter
    std::unique_ptr<QLockFile> m_lock;
    OpenFailure m_failure = OpenFailure::None;
};

// The lock file a Qt program takes for a port (/var/lock/LCK..name), which names its holder.
QString serialLockFilePath(const QString& devicePath);

// "COMn" is /dev/ttyS(n-1); a name beginning with "/" is a device path; empty for anything else.
QString serialDevicePath(const QString& portName);

} // namespace Velquin
