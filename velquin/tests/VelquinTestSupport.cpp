/*
 * Stands in for the USB device and drives the host's cycles in the tests. A factory given to the
 * host builds a scripted device, and the setup callback fills it with reads, writes and failures
 * before the host uses it. Scripted reads are served first; after them come the answers of a
 * simulated master, if one is attached, to the bytes the host wrote. Counts and written bytes go
 * to a shared log, which lasts beyond a single device, so a test can follow closing and reopening.
 */
#include "VelquinTestSupport.h"

#include "HostFunctionsImpl.h"

#include <QRandomGenerator>
#include <QThread>

namespace VelquinTest {

using Velquin::HOSTfunctions;

// The length byte is the size less one; empty data gives 0, the same as a single byte.
QByteArray tele(std::uint8_t id, std::uint8_t index, const QByteArray& data)
{
    return AsiMasterCore::frame(id, index, std::uint8_t(data.isEmpty() ? 0 : data.size() - 1), data);
}

// Asks done after each exchange and once more after the last sleep. A true result is returned at
// once, which matters for conditions that use up what they read.
bool runUntil(HOSTfunctions& host, const std::function<bool()>& done, int maxTicks, int tickMs, std::uint32_t mode)
{
    for (int i = 0; i < maxTicks; ++i) {
        host.DataExchange(mode);
        if (done())
            return true;
        if (tickMs > 0)
            QThread::msleep(tickMs);
    }
    return done();
}

ScriptedUsb::Result ScriptedUsb::enumerate(std::vector<Device>& out)
{
    ++m_log->enumerations;
    out = devices;
    return Ok;
}

ScriptedUsb::Result ScriptedUsb::open(const Device& device)
{
    if (openResult == Ok) {
        ++m_log->opens;
        m_log->openedAddress = device.address;
        m_open = true;
    }
    return openResult;
}

ScriptedUsb::Result ScriptedUsb::bulkRead(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                                          unsigned)
{
    transferred = 0;
    ++m_log->reads;
    m_log->readLengths.push_back(length);
    // The read has been counted by now, even if it is refused.
    if (endpoint != 0x84 || !m_open)
        return Pipe;
    if (noDeviceOnRead > 0 && m_log->reads == noDeviceOnRead)
        return NoDevice;
    if (!reads.empty()) {
        Read r = reads.front();
        reads.pop_front();
        // The chunk has left the script, so anything beyond length is lost; scripted chunks should
        // not exceed the 512 bytes the host asks for.
        transferred = int(std::min<qsizetype>(r.data.size(), length));
        std::memcpy(data, r.data.constData(), size_t(transferred));
        return r.result;
    }
    if (m_fromMaster.isEmpty())
        return Timeout;
    transferred = int(std::min<qsizetype>({m_fromMaster.size(), qsizetype(length), qsizetype(packetSize)}));
    std::memcpy(data, m_fromMaster.constData(), size_t(transferred));
    // Unlike a scripted chunk, the rest of an answer waits for the next read.
    m_fromMaster.remove(0, transferred);
    return Ok;
}

ScriptedUsb::Result ScriptedUsb::bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length,
                                           int& transferred, unsigned)
{
    transferred = 0;
    ++m_log->writes;
    if (endpoint != 0x01 || !m_open)
        return Pipe;
    Write w;
    if (!writes.empty()) {
        w = writes.front();
        writes.pop_front();
    }
    transferred = w.accept < 0 ? length : std::min(w.accept, length);
    const QByteArray taken(reinterpret_cast<const char*>(data), transferred);
    // Only the accepted bytes reach the log and the master, so a partial write looks the same to
    // both.
    m_log->written += taken;
    if (master)
        m_fromMaster += master->received(taken);
    return w.result;
}

void ScriptedUsb::close()
{
    if (m_open)
        ++m_log->closes;
    m_open = false;
}

void useScriptedUsb(HOSTfunctions& host, std::function<void(ScriptedUsb&)> setup, std::shared_ptr<ScriptedUsb::Log> log)
{
    Velquin::HostFunctionsAccess::setUsbBackendFactory(host, [setup, log]() -> std::unique_ptr<Velquin::UsbBackend> {
        auto usb = std::make_unique<ScriptedUsb>(log);
        setup(*usb);
        return usb;
    });
}

UsbConnection::UsbConnection(std::deque<ScriptedUsb::Read> r)
    : reads(std::move(r))
{
    // Copies the script, so each new device starts from whatever reads holds at that moment.
    useScriptedUsb(host, [this](ScriptedUsb& u) { u.reads = reads; }, log);
    // Every look at the clock moves it on by a second, so the pause before a new search never
    // holds a test up.
    Velquin::HostFunctionsAccess::setClock(host, [this] { return now += 1000; });
    host.SetComPort(QStringLiteral("USB"));
}

QByteArray fdatText(const QByteArray& image)
{
    QByteArray text = "Morlendax firmware\r\nV2.15\r\n2026-12-01\r\n";
    // 200 bytes make a line of 400 hex digits; a last, shorter piece gets a line of its own.
    for (qsizetype i = 0; i < image.size(); i += 200)
        text += image.mid(i, 200).toHex().toUpper() + "\r\n";
    return text;
}

QByteArray randomImage(int lines, quint32 seed)
{
    // The same seed gives the same image, so a failure can be repeated.
    QRandomGenerator rng(seed);
    QByteArray image(lines * 200, '\0');
    for (auto& c : image)
        c = char(rng.bounded(256));
    return image;
}

} // namespace VelquinTest
