#pragma once

#include "Transport.h"
#include "UsbBackend.h"

#include <memory>

namespace Velquin {

// The USB transport to the master (04d8:0052): bulk IN 0x84, bulk OUT 0x01. A cycle reads one
// packet of up to 512 bytes (waiting at most the read time-out) when the receive queue has room
// for it, then writes what is queued; only what the device took leaves the send queue. A vanished
// device or a broken pipe in either direction closes the transport.
class UsbTransport : public Transport {
public:
    static constexpr std::uint16_t VendorId = 0x04d8;
    static constexpr std::uint16_t ProductId = 0x0052;
    static constexpr std::uint8_t PipeIn = 0x84;
    static constexpr std::uint8_t PipeOut = 0x01;
    static constexpr int ReadSize = 512;

    UsbTransport(std::unique_ptr<UsbBackend> backend, unsigned readTimeoutMs);
    ~UsbTransport() override;

    bool open(QString* error) override;
    bool exchange(TeleQueue& send, TeleQueue& receive, QString* error) override;
    void close() override;
    bool isOpen() const override { return m_open; }

private:
    bool failed(QString* error, const QString& what);

    std::unique_ptr<UsbBackend> m_backend;
    unsigned m_timeoutMs;
    bool m_open = false;
};

} // namespace Velquin
