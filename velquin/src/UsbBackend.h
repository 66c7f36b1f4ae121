#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Velquin {

// The few USB operations the transport needs, so that tests can script them. LibUsbBackend is the
// real one (libusb-1.0 with a private context); its results map onto these codes.
class UsbBackend {
public:
    enum Result { Ok, Timeout, NoDevice, Io, Pipe, Access, Busy, NotFound, Overflow, Other };

    struct Device {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        int bus = 0;
        int address = 0;
    };

    virtual ~UsbBackend() = default;
    // The devices on the buses now.
    virtual Result enumerate(std::vector<Device>& devices) = 0;
    // Opens the device, detaches a kernel driver from interface 0 and claims it.
    virtual Result open(const Device& device) = 0;
    // One bulk transfer; `transferred` holds what moved, also on a time-out.
    virtual Result bulkRead(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                            unsigned timeoutMs) = 0;
    virtual Result bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int& transferred,
                             unsigned timeoutMs) = 0;
    // Releases the interface and closes the device; harmless when nothing is open.
    virtual void close() = 0;

    static QString text(Result r);
};

std::unique_ptr<UsbBackend> makeLibUsbBackend();

} // namespace Velquin
