/*
 * Reaches USB devices through libusb and turns its return codes into UsbBackend results. Listing
 * and opening share one walk over the current device list, steered by a callback that either
 * passes on or ends the walk with a result. A successful open leaves one claimed handle, which
 * both transfer directions use until close() or the next open().
 */
#include "UsbBackend.h"

#include <libusb.h>

#include <functional>
#include <optional>

namespace Velquin {

namespace {

UsbBackend::Result mapResult(int r)
{
    switch (r) {
    case LIBUSB_SUCCESS: return UsbBackend::Ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbBackend::Timeout;
    case LIBUSB_ERROR_NO_DEVICE: return UsbBackend::NoDevice;
    case LIBUSB_ERROR_IO: return UsbBackend::Io;
    case LIBUSB_ERROR_PIPE: return UsbBackend::Pipe;
    case LIBUSB_ERROR_ACCESS: return UsbBackend::Access;
    case LIBUSB_ERROR_BUSY: return UsbBackend::Busy;
    case LIBUSB_ERROR_NOT_FOUND: return UsbBackend::NotFound;
    case LIBUSB_ERROR_OVERFLOW: return UsbBackend::Overflow;
    default: return UsbBackend::Other;
    }
}

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
// The 1 also drops the list's reference on each device; a device opened meanwhile stays valid
// because its handle holds its own.
struct DeviceListDeleter {
    void operator()(libusb_device** l) const { libusb_free_device_list(l, 1); }
};

// libusb-1.0 with a context of its own, so that other users of libusb in the program are not
// disturbed.
class LibUsbBackend : public UsbBackend {
public:
    LibUsbBackend()
    {
        // A failed init leaves m_context null, and enumerate() and open() then give Other.
        libusb_context* c = nullptr;
        if (libusb_init(&c) == LIBUSB_SUCCESS)
            m_context.reset(c);
    }
    // The handle must go before the context; the members, m_context among them, are destroyed only
    // after this body has run.
    ~LibUsbBackend() override { close(); }

    Result enumerate(std::vector<Device>& devices) override
    {
        devices.clear();
        return eachDevice([&](libusb_device* d) -> std::optional<Result> {
            libusb_device_descriptor desc{};
            // A device whose descriptor cannot be read is left out, without failing the listing.
            if (libusb_get_device_descriptor(d, &desc) == LIBUSB_SUCCESS)
                devices.push_back({desc.idVendor, desc.idProduct, libusb_get_bus_number(d), libusb_get_device_address(d)});
            return std::nullopt;
        }).value_or(Ok);
    }

    Result open(const Device& want) override
    {
        close();
        return eachDevice([&](libusb_device* d) -> std::optional<Result> {
            // Bus and address alone pick the device; vendor and product are not compared.
            if (libusb_get_bus_number(d) != want.bus || libusb_get_device_address(d) != want.address)
                return std::nullopt;
            libusb_device_handle* h = nullptr;
            int r = libusb_open(d, &h);
            if (r != LIBUSB_SUCCESS)
                return mapResult(r);
            // Only 1 means a driver is bound; 0 and negative error codes go straight on to the
            // claim, whose result decides.
            if (libusb_kernel_driver_active(h, 0) == 1)
                libusb_detach_kernel_driver(h, 0);
            r = libusb_claim_interface(h, 0);
            if (r != LIBUSB_SUCCESS) {
                libusb_close(h);
                return mapResult(r);
            }
            // Stored only after the claim succeeded, so close() can take a set handle to mean that
            // interface 0 is claimed.
            m_handle = h;
            return Ok;
        }).value_or(NoDevice);
    }

    Result bulkRead(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred, unsigned timeoutMs) override
    {
        return bulk(endpoint, data, length, transferred, timeoutMs);
    }

    Result bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override
    {
        // libusb takes one buffer for both directions; an OUT endpoint only reads it.
        return bulk(endpoint, const_cast<std::uint8_t*>(data), length, transferred, timeoutMs);
    }

    void close() override
    {
        if (!m_handle)
            return;
        libusb_release_interface(m_handle, 0);
        libusb_close(m_handle);
        m_handle = nullptr;
    }

private:
    // Calls `visit` with each device on the buses until it gives a result; none when none did.
    std::optional<Result> eachDevice(const std::function<std::optional<Result>(libusb_device*)>& visit)
    {
        if (!m_context)
            return Other;
        libusb_device** raw = nullptr;
        const ssize_t n = libusb_get_device_list(m_context.get(), &raw);
        if (n < 0)
            return mapResult(int(n));
        std::unique_ptr<libusb_device*, DeviceListDeleter> list(raw);
        // This tests whether a result is present, not its value: Ok, although 0, ends the walk
        // too.
        for (ssize_t i = 0; i < n; ++i)
            if (const std::optional<Result> r = visit(raw[i]))
                return r;
        return std::nullopt;
    }

    Result bulk(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred, unsigned timeoutMs)
    {
        // Set first, so that the return without a handle also reports 0 bytes.
        transferred = 0;
        if (!m_handle)
            return NoDevice;
        // A time-out can come with transferred above 0, so callers must look at both. To libusb a
        // timeoutMs of 0 means no limit.
        return mapResult(libusb_bulk_transfer(m_handle, endpoint, data, length, &transferred, timeoutMs));
    }

    std::unique_ptr<libusb_context, ContextDeleter> m_context;
    libusb_device_handle* m_handle = nullptr;
};

} // namespace

std::unique_ptr<UsbBackend> makeLibUsbBackend() { return std::make_unique<LibUsbBackend>(); }

} // namespace Velquin
