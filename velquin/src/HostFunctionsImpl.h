#pragma once

#include "HostTable.h"
#include "TeleQueue.h"
#include "TeleReceiver.h"
#include "Transport.h"
#include "UsbBackend.h"

#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace Velquin {

struct VELQUIN_HIDDEN HOSTfunctions::Impl {
    enum class PortKind { None, Usb, Serial };

    explicit Impl(HOSTfunctions& q);

    PortKind portKind() const;
    bool reconnectDue();
    void openTransport();
    void exchange();
    void closeTransport();
    void resetReceiver();
    void ReadTele();
    void onTelegram(std::span<const std::uint8_t> telegram);
    // The bytes of a block that GetDataString/SetDataString copy: `count` from byte `start`, when
    // the caller's buffer holds `callerBytes` and the block exists and reaches that far.
    std::optional<std::span<std::uint8_t>> dataRange(std::uint8_t id, std::uint8_t start, std::uint8_t count,
                                                     std::size_t callerBytes);
    // Bytes written into the output data image by the program: both slaves of each byte known.
    void outputsSet(std::uint8_t id, std::uint32_t start, std::uint32_t count)
    {
        if (id != HOSTconst::KENNER_ODI)
            return;
        for (std::uint32_t a = start; a < start + count && a < 32; ++a)
            odiKnown |= std::uint64_t(3) << (2 * a);
    }
    using Error = HOSTfunctions::Error;
    bool refuse(Error code, const QString& text)
    {
        setError(code, text);
        return false;
    }
    void setError(Error code, const QString& text)
    {
        errorCode = code;
        errorText = text;
    }

    HOSTfunctions& q;
    QString sPort = QStringLiteral("USB");
    std::int32_t iBaud = 38400;
    QString sIP = QStringLiteral("192.168.0.10");
    std::int32_t iStatus = HOSTconst::COM_PORT_KEINE;
    std::int32_t iDataMode = HOSTconst::DATA_MODE_NORMAL;
    std::uint32_t uiStatusGetSlaveData = HOSTconst::SLAVE_DATEN_OK;
    std::uint32_t uiTeleEmpfOK = 0;
    unsigned usbReadTimeoutMs = 50;
    QString lastError;
    Transport::OpenFailure lastOpenFailure = Transport::OpenFailure::None;
    Error errorCode = Error::Ok;
    QString errorText;
    // Which slaves' outputs (bit = slave index) this program has set: an output byte carries an A
    // and a B slave, and the master's image cannot be read back.
    std::uint64_t odiKnown = 0;
    // "Active" holds at least this long after the last good telegram.
    static constexpr std::int64_t ActiveHoldMs = 2000;
    std::int64_t lastTelegramAt = 0;
    std::uint64_t telegramsReceived = 0;

    TeleQueue sendQueue;
    TeleQueue receiveQueue;
    HostTable table;
    TeleReceiver receiver;
    std::unique_ptr<Transport> transport;

    // The reconnect delay: an open is tried at most once per 100 ms of this monotonic clock.
    static constexpr std::int64_t ReconnectMs = 100;
    std::function<std::int64_t()> clock;
    std::int64_t lastOpenAttempt = 0;
    bool attempted = false;

    std::function<std::unique_ptr<UsbBackend>()> usbBackendFactory;
    HOSTfunctions::TelegramTrace trace;

    FirmwareUpdateEngine engine;
    std::unique_ptr<QObject> dialog;   // the update dialog, from libvelquin-widgets
};

// What tests and the tools may set that an application does not need.
struct HostFunctionsAccess {
    static HOSTfunctions::Impl& impl(HOSTfunctions& h) { return *h.d; }
    static void setUsbBackendFactory(HOSTfunctions& h, std::function<std::unique_ptr<UsbBackend>()> f)
    {
        h.d->usbBackendFactory = std::move(f);
    }
    static void setClock(HOSTfunctions& h, std::function<std::int64_t()> clock) { h.d->clock = std::move(clock); }
};

} // namespace Velquin
