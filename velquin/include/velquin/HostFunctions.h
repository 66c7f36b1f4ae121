#pragma once

#include <velquin/Export.h>
#include <velquin/HostConst.h>

#include <QString>

class QCoreApplication;

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace Velquin {

// For a console program that shows windows only when asked to (velquin-cli update --gui): with
// `windows`, a QApplication made by libvelquin-widgets, which is loaded from beside this library
// only then; without, a QCoreApplication. Null when the widgets library cannot be loaded
// (`why` says why). Either way the program links no GUI library.
VELQUIN_EXPORT std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv, bool windows,
                                                                 QString* why = nullptr);

class FirmwareUpdate;
class FirmwareUpdateEngine;
struct HostFunctionsAccess;

// One connection to an AS-Interface master. The application chooses a port, calls DataExchange
// cyclically from the thread that owns the object, sends telegrams and reads the answers from the
// host table, its local copy of the master's data.
//
//     Velquin::HOSTfunctions host;
//     host.SetComPort("COM1");                 // or "USB", or a device path such as "/dev/ttyUSB0"
//     host.DataExchange(HOSTconst::DATA_MODE_NORMAL);   // every few milliseconds
//     host.SendTele(HOSTconst::KENNER_IDI, 0, 32);
//     if (host.GetTeleStatus(HOSTconst::KENNER_IDI, 0)) value = host.GetSlaveData(HOSTconst::KENNER_IDI, 5);
//
// Nothing here throws or blocks without bound: bad arguments give 0, false or no effect, transport
// failures show only in GetComPortStatus (and, as text, in GetComPortError).
class VELQUIN_EXPORT HOSTfunctions {
public:
    // Why a call of the blocking layer (or a refused SendTele) failed; 0 is success. lastError()
    // and lastErrorText() keep the last one.
    enum class Error : int {
        Ok = 0,
        NoPort,             // no port chosen, or a name that is none ("USB", "COMn", "/dev/...")
        PortNotFound,       // the device does not exist (unplugged, mistyped)
        PermissionDenied,   // the system does not allow this user to open the device
        PortInUse,          // another process holds the port (its lock file)
        OpenFailed,         // any other reason the port could not be opened or set up
        PortLost,           // the line went away during the call (hang-up, unplugged)
        Timeout,            // the master did not answer in time
        OutOfRange,         // an identifier, index, length, address or value outside its range
        WrongDirection,     // a read of an even (write) identifier or a write of an odd (read) one
        OutputsUnknown,     // the other slave of an output byte has not been set by this program
        QueueFull,          // the send queue has no room for the telegram
        FileError,          // the firmware file is missing or is no firmware file
        UpdateFailed,       // the master did not go through the update sequence
        Busy,               // an update is running on this connection
    };
    Error lastError() const;
    QString lastErrorText() const;
    static QString errorName(Error e);

    // --- Blocking layer ----------------------------------------------------------------------
    // Each call runs the telegram exchange itself (no SendTele/DataExchange/GetTeleStatus loop in
    // the program) until its answer came or `timeoutMs` passed, and returns Error::Ok or why not
    // (also kept in lastError()/lastErrorText()). It waits on the port's descriptor for the
    // answer, not for a tick, so it costs no CPU while the master is silent. Needs no
    // QCoreApplication; call it from the thread that owns this object.
    //
    //     Velquin::HOSTfunctions host;
    //     if (host.open("/dev/ttyUSB0", 1000) != Velquin::HOSTfunctions::Error::Ok)
    //         std::fprintf(stderr, "%s\n", qPrintable(host.lastErrorText()));
    //     std::uint64_t in = 0;
    //     host.readSlaveData(HOSTconst::KENNER_IDI, 5, in, 500);
    //
    // Opens the port ("USB", "COMn" or a device path) at `baud`; fails at once with the system's
    // reason (not found, not allowed, in use by another process).
    Error open(const QString& port, int timeoutMs, std::int32_t baud = 38400);
    // Requests a block (odd identifier): `length` bytes from element `index`, into the host table.
    Error requestBlock(std::uint8_t id, std::uint8_t index, std::uint8_t length, int timeoutMs);
    // Writes `data` into a block (even identifier) from element `index` and sends it; waits for
    // the master's acknowledgement.
    Error writeBlock(std::uint8_t id, std::uint8_t index, std::span<const std::uint8_t> data, int timeoutMs);
    // Sets one slave's outputs (address 0-31, +32 for a B slave; value 0-15) and sends its byte.
    // The byte also carries the other slave of the pair: without `otherValue` the call is refused
    // (OutputsUnknown) until this program has set that slave, because the master's output image
    // cannot be read back.
    Error setOutputs(std::uint8_t address, std::uint8_t value, int timeoutMs);
    Error setOutputs(std::uint8_t address, std::uint8_t value, std::uint8_t otherValue, int timeoutMs);
    // Requests the block that holds a slave's value of this kind (IDI, SST, CDI, CAXD, PCDH, AIDI)
    // and returns the value as GetSlaveData does.
    Error readSlaveData(std::uint8_t id, std::uint8_t address, std::uint64_t& value, int timeoutMs,
                        std::uint8_t channel = 0);
    // Runs the whole firmware update from a .fdat file; `timeoutMs` bounds all of it.
    Error updateFirmware(const QString& file, int timeoutMs);
    // For a program with its own event loop: the port's file descriptor (serial ports; -1 for USB
    // or no port). When it is readable, call DataExchange.
    int pollDescriptor() const;

    HOSTfunctions();
    ~HOSTfunctions();   // closes the port
    HOSTfunctions(const HOSTfunctions&) = delete;
    HOSTfunctions& operator=(const HOSTfunctions&) = delete;

    // --- Connection --------------------------------------------------------------------------
    // "USB"; "COMn" (/dev/ttyS(n-1)); a device path beginning with "/"; anything else is no port.
    void SetComPort(const QString& sSchnittstelle);
    void SetComPortBaudrate(std::int32_t iBaudrate);
    std::int32_t GetComPortBaudrate() const;
    void SetComPortIP(const QString& sIPadresse);
    QString GetActiveComPort() const;
    // COM_PORT_*: KEINE not connected, ERROR the port failed (GetComPortError says why), CONNECT
    // open, ACTIVE good telegrams arriving (falls back to CONNECT 10 cycles and 2 s after the last).
    std::int32_t GetComPortStatus() const;
    // Why the last open attempt or the last cycle failed, or empty.
    QString GetComPortError() const;
    void Disconnect();
    void DataExchange(std::uint32_t DataMode);
    std::int32_t GetDataMode() const;
    std::int32_t GetDataStatus() const;

    // How long one USB cycle waits for the master's packet (milliseconds, default 50).
    void SetUsbReadTimeout(std::uint32_t ms);
    std::uint32_t GetUsbReadTimeout() const;
    // Called with every whole telegram that is queued for the master (toMaster) or received with
    // a good checksum, start byte and checksum included.
    using TelegramTrace = std::function<void(bool toMaster, const QByteArray& telegram)>;
    void SetTelegramTrace(TelegramTrace trace);

    // --- Telegrams and raw bytes -------------------------------------------------------------
    bool SendTele(std::uint8_t ucKennung, std::uint8_t ucIndex, std::uint8_t ucLaenge);
    bool SendCommand(std::uint8_t ucCommand, std::uint8_t ucComD0, std::uint8_t ucComD1, std::uint8_t ucComD2,
                     std::uint8_t ucComD3);
    // TELE_EMPFANGEN when a telegram of this identifier arrived since the last call, else 0; the
    // call clears the flag, so a second call answers 0 (ucIndex is not used).
    std::uint8_t GetTeleStatus(std::uint8_t ucKennung, std::uint8_t ucIndex);
    void TeleAuswerten();
    bool SendRawData(std::span<const std::uint8_t> ucSendDaten, std::uint32_t uiDatenLaenge);
    bool ReadRawData(std::uint8_t& ucDatum);
    void FlushEmpfFiFo();
    std::uint32_t GetSendFiFoIn() const;

    // --- Host table --------------------------------------------------------------------------
    // ucDatenIndex is a byte offset into the block, except for GetDataString with a text, where it
    // is an element number (35-byte texts of SERH/SERM, 32-byte texts of VERS).
    std::uint8_t GetData(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex) const;
    void SetData(std::uint8_t DatenArt, std::uint8_t DatenIndex, std::uint8_t Datum);
    bool GetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, QString& sDatenZeile) const;
    bool GetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, std::uint8_t ucDatenAnzahl,
                       std::span<std::uint8_t> ucDaten) const;
    bool SetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, std::uint8_t ucDatenAnzahl,
                       std::span<const std::uint8_t> ucDaten);
    std::uint64_t GetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveAdresse, std::uint8_t ucKanalNr);
    std::uint64_t GetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveAdresse);
    std::uint32_t GetSlaveDataStatus() const;
    // 1 after storing, 3 (SLAVE_DATEN_FEHL_CTTX) without an analogue configuration, 0 when the
    // data kind takes no slave values or the configured size is unknown (nothing stored).
    std::int32_t SetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveNr, std::uint64_t ulSlaveDatum);
    std::uint32_t GetSlaveIndex(std::uint32_t ucSlaveAdresse) const;
    std::uint8_t GetSlaveIndex(std::uint8_t ucSlaveAdresse) const;
    std::uint32_t GetSlaveIndex(int ucSlaveAdresse) const { return GetSlaveIndex(std::uint32_t(ucSlaveAdresse)); }
    std::uint32_t GetSlaveAdresse(std::uint32_t ucSlaveIndex) const;
    std::uint8_t GetSlaveAdresse(std::uint8_t ucSlaveIndex) const;
    std::uint32_t GetSlaveAdresse(int ucSlaveIndex) const { return GetSlaveAdresse(std::uint32_t(ucSlaveIndex)); }

    // --- Firmware update ---------------------------------------------------------------------
    // Automatic mode: loads the file and runs the update, then returns a FIRM_UPDATE_* value. With
    // a QApplication the update dialog shows it; without one (a command-line program) it runs
    // without a window. Either way the application keeps calling DataExchange from its timer
    // while this waits.
    std::int32_t UpdateFirmware(std::int32_t Sparache, const QString& sDateiname);
    // Manual mode: the dialog, where the user picks the file and starts (needs a QApplication;
    // without one FIRM_UPDATE_ERROR_PFAD).
    std::int32_t UpdateFirmware(std::int32_t Sparache);
    bool UpdateFirmwareActive() const;
    // The update machine that DataExchange drives (for programs that show progress themselves).
    FirmwareUpdateEngine& UpdateEngine();

    void InfoMenue();

    struct Impl;   // the library's own; opaque here

private:
    friend struct HostFunctionsAccess;
    std::unique_ptr<Impl> d;
};

} // namespace Velquin
