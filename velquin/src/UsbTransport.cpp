/*
 * Moves telegram bytes between two queues and a USB master through the backend it is given. open()
 * picks a device by vendor and product and turns a failure into a text for the user; each
 * exchange() then does at most one read followed by at most one write. A time-out counts as a
 * normal idle cycle, while another bad result goes through failed(), which closes the transport.
 * m_open ties them together: only a successful open() sets it, and exchange() refuses to work
 * without it.
 */
#include "UsbTransport.h"

namespace Velquin {

namespace {
const QString udevHint = QStringLiteral(
    "if the master is plugged in, install the udev rule 60-velquin.rules for 04d8:0052 (without it the "
    "device cannot be opened by a normal user and looks as if it were missing)");
}

QString UsbBackend::text(Result r)
{
    // The switch has no default label, so a compiler can warn when a new Result is missing here;
    // such a value would still get the general text below the switch.
    switch (r) {
    case Ok: return QStringLiteral("success");
    case Timeout: return QStringLiteral("time-out");
    case NoDevice: return QStringLiteral("device gone");
    case Io: return QStringLiteral("input/output error");
    case Pipe: return QStringLiteral("pipe error (endpoint halted)");
    case Access: return QStringLiteral("permission denied");
    case Busy: return QStringLiteral("interface busy");
    case NotFound: return QStringLiteral("not found");
    case Overflow: return QStringLiteral("overflow");
    case Other: break;
    }
    return QStringLiteral("USB error");
}

UsbTransport::UsbTransport(std::unique_ptr<UsbBackend> backend, unsigned readTimeoutMs)
    : m_backend(std::move(backend))
    , m_timeoutMs(readTimeoutMs)
{
}

UsbTransport::~UsbTransport() { close(); }

bool UsbTransport::open(QString* error)
{
    // Reopening starts from a closed backend, and every failure below leaves m_open false.
    close();
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_backend)
        return fail(QStringLiteral("USB is not available"));
    std::vector<UsbBackend::Device> devices;
    const auto r = m_backend->enumerate(devices);
    if (r != UsbBackend::Ok)
        return fail(QStringLiteral("cannot list USB devices: ") + UsbBackend::text(r));
    // The first matching device wins, as with several masters on the bus.
    const UsbBackend::Device* found = nullptr;
    for (const auto& d : devices) {
        if (d.vendor == VendorId && d.product == ProductId) {
            // This points into devices, so that vector must stay unchanged until the backend has
            // opened the device.
            found = &d;
            break;
        }
    }
    if (!found)
        return fail(QStringLiteral("no AS-Interface master on USB (04d8:0052); ") + udevHint);
    const QString where = QStringLiteral("USB device 04d8:0052 on bus %1 address %2").arg(found->bus).arg(found->address);
    switch (m_backend->open(*found)) {
    case UsbBackend::Ok:
        m_open = true;
        return true;
    case UsbBackend::Access:
        return fail(QStringLiteral("permission denied on %1; ").arg(where) + udevHint);
    case UsbBackend::Busy:
        return fail(QStringLiteral("%1 is in use by another program (interface 0 claimed)").arg(where));
    case UsbBackend::NoDevice:
        return fail(QStringLiteral("%1 went away while opening").arg(where));
    default:
        break;
    }
    return fail(QStringLiteral("cannot open %1").arg(where));
}

bool UsbTransport::failed(QString* error, const QString& what)
{
    if (error)
        *error = what;
    // After a failure exchange() answers "not open" until open() succeeds again.
    close();
    return false;
}

bool UsbTransport::exchange(TeleQueue& send, TeleQueue& receive, QString* error)
{
    if (!m_open)
        return failed(error, QStringLiteral("USB device not open"));
    // Serves the read and then the write, so it must hold a 512-byte packet as well as a full send
    // queue.
    std::uint8_t buf[TeleQueue::Positions + 1];

    // A packet that the receive queue cannot hold stays in the device until there is room.
    if (receive.room() >= std::uint32_t(ReadSize)) {
        int got = 0;
        const auto r = m_backend->bulkRead(PipeIn, buf, ReadSize, got, m_timeoutMs);
        // Bytes that came along with a time-out or an error are kept, which is why this precedes
        // the check of r.
        if (got > 0)
            receive.put(std::span(buf, std::size_t(got)));
        if (r != UsbBackend::Ok && r != UsbBackend::Timeout)
            return failed(error, QStringLiteral("USB read failed: ") + UsbBackend::text(r));
    }

    const std::uint32_t n = send.size();
    if (n > 0) {
        send.peek(std::span(buf, n));
        int sent = 0;
        const auto r = m_backend->bulkWrite(PipeOut, buf, int(n), sent, m_timeoutMs);
        // A partial write is no failure: with 10 bytes queued and 6 taken, 4 stay for the next
        // cycle.
        if (sent > 0)
            send.drop(std::uint32_t(sent));
        if (r != UsbBackend::Ok && r != UsbBackend::Timeout)
            return failed(error, QStringLiteral("USB write failed: ") + UsbBackend::text(r));
    }
    return true;
}

void UsbTransport::close()
{
    if (m_backend)
        m_backend->close();
    m_open = false;
}

} // namespace Velquin
