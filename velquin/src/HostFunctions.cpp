/*
 * Keeps a table of data blocks in step with an AS-Interface master over USB or a serial port, and
 * runs its firmware update. The application calls DataExchange periodically: it ticks a running
 * update, opens the port when needed, swaps queued bytes with the transport and, in normal mode,
 * feeds what arrived to the receiver. Each complete telegram comes back through onTelegram into
 * the table, which the getters read. The senders only fill the send queue, so nothing leaves
 * before a later DataExchange. Windows are reached through function pointers that a separately
 * loaded library supplies.
 */
#include "HostFunctionsImpl.h"

#include "SerialTransport.h"
#include "UsbTransport.h"

#include <velquin/WidgetHooks.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibrary>
#include <QTimer>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Velquin {

using K = HOSTconst;

namespace {
WidgetHooks& hooks()
{
    // Built on the first call, so setWidgetHooks may already run while a library's static objects
    // are being constructed.
    static WidgetHooks h;
    return h;
}

bool hasGuiApplication()
{
    // Asks by class name through the meta-object, which needs no link to Qt Widgets and also
    // accepts classes derived from QApplication.
    auto* app = QCoreApplication::instance();
    return app && app->inherits("QApplication");
}

// The windows live in libvelquin-widgets, so that a console program loads no GUI library. It is
// opened from beside this library, once, and lends its windows when it is loaded.
bool loadWidgets(QString* why = nullptr)
{
    if (hooks().execUpdateDialog)
        return true;
    Dl_info info{};
    // The address of a function in this library leads dladdr to the library's own file, and the
    // widgets library is looked for in the same directory.
    if (dladdr(reinterpret_cast<void*>(&hooks), &info) == 0 || !info.dli_fname) {
        if (why)
            *why = QStringLiteral("cannot tell where libvelquin lies");
        return false;
    }
    static QLibrary widgets;   // stays loaded
    widgets.setFileName(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath()
                        + QStringLiteral("/libvelquin-widgets.so.1"));
    if (!widgets.isLoaded() && !widgets.load()) {
        if (why)
            *why = widgets.errorString();
        return false;
    }
    // Loading alone is not enough: the library must also have registered its hooks through
    // setWidgetHooks.
    return hooks().execUpdateDialog != nullptr;
}

// A program with a QApplication that did not link the widgets library gets them all the same.
bool widgetsAvailable() { return hooks().execUpdateDialog || (hasGuiApplication() && loadWidgets()); }

// Monotonic, so a change of the system time neither blocks reconnecting nor ends the active state
// early.
std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Runs while the owner's d is still unset, so nothing constructed here may call back into the
// owner yet. The receiver's callback holds this, so an Impl must stay at its address; the owner
// keeps it on the heap.
HOSTfunctions::Impl::Impl(HOSTfunctions& owner)
    : q(owner)
    , receiver([this](std::span<const std::uint8_t> t) { onTelegram(t); })
    , clock(steadyMs)
    , usbBackendFactory(makeLibUsbBackend)
    , engine(owner)
{
    // Calls through to the clock member instead of copying it, so a clock replaced later through
    // HostFunctionsAccess reaches the engine too.
    engine.setClock([this] { return clock(); });
}

// The comparison is case-sensitive: "USB" is Usb, "COM3" and "/dev/ttyS0" are Serial, while "usb"
// and an empty name are None.
HOSTfunctions::Impl::PortKind HOSTfunctions::Impl::portKind() const
{
    if (sPort == QLatin1String("USB"))
        return PortKind::Usb;
    if (sPort.startsWith(QLatin1String("COM")) || sPort.startsWith(QLatin1Char('/')))
        return PortKind::Serial;
    return PortKind::None;
}

// Answering true also records the attempt, so ask only when an open will follow. After an attempt
// at 1000 ms, a call at 1099 is refused and one at 1100 goes through. The attempted flag lets the
// first try pass whatever the clock reads.
bool HOSTfunctions::Impl::reconnectDue()
{
    const std::int64_t now = clock();
    if (attempted && now - lastOpenAttempt < ReconnectMs)
        return false;
    attempted = true;
    lastOpenAttempt = now;
    return true;
}

void HOSTfunctions::Impl::openTransport()
{
    // Any earlier transport is released first, so the same device is not held twice.
    closeTransport();
    // Every kind but Usb is opened as serial, so None has to be ruled out beforehand, as
    // DataExchange does.
    if (portKind() == PortKind::Usb)
        transport = std::make_unique<UsbTransport>(usbBackendFactory ? usbBackendFactory() : nullptr, usbReadTimeoutMs);
    else
        transport = std::make_unique<SerialTransport>(serialDevicePath(sPort), iBaud);
    QString why;
    if (!transport->open(&why)) {
        // The reason is read before the reset, because it is kept in the transport object that the
        // reset destroys.
        lastOpenFailure = transport->openFailure();
        transport.reset();
        lastError = why;
        // A serial port that cannot be opened is an error; a missing USB device is just absent.
        iStatus = portKind() == PortKind::Usb ? K::COM_PORT_KEINE : K::COM_PORT_ERROR;
        return;
    }
    lastError.clear();
    // Half a telegram or unread bytes from the previous connection must not run into the new
    // stream. The send queue is left alone, so telegrams queued before the port opened still go
    // out.
    resetReceiver();
    receiveQueue.clear();
    iStatus = K::COM_PORT_CONNECT;
}

void HOSTfunctions::Impl::exchange()
{
    QString why;
    // A missing transport counts as a failed exchange. After a failure the status falls below
    // COM_PORT_CONNECT, which makes a later DataExchange try to open the port again.
    if (transport && transport->exchange(sendQueue, receiveQueue, &why))
        return;
    lastError = why;
    transport.reset();
    resetReceiver();
    iStatus = portKind() == PortKind::Usb ? K::COM_PORT_KEINE : K::COM_PORT_ERROR;
}

void HOSTfunctions::Impl::closeTransport()
{
    if (transport)
        transport->close();
    transport.reset();
}

void HOSTfunctions::Impl::resetReceiver()
{
    // Drops a partly received telegram together with the countdown that ReadTele runs.
    receiver.reset();
    uiTeleEmpfOK = 0;
}

// The countdown is lowered before the queue is drained, so a telegram found in this call sets it
// back to a full 10. With no further telegram, ten calls bring it to 0 and the eleventh is the
// first that can end the active state.
void HOSTfunctions::Impl::ReadTele()
{
    // Ten cycles without a good telegram end "active" - but a program that asks every few hundred
    // milliseconds and ticks every ten would see it flap, so the last telegram must also be older
    // than ActiveHoldMs.
    if (uiTeleEmpfOK > 0)
        --uiTeleEmpfOK;
    else if (iStatus == K::COM_PORT_ACTIVE && clock() - lastTelegramAt >= ActiveHoldMs)
        iStatus = K::COM_PORT_CONNECT;
    std::uint8_t b;
    while (receiveQueue.take(b))
        receiver.feed(b);
}

void HOSTfunctions::Impl::onTelegram(std::span<const std::uint8_t> telegram)
{
    // The receiver hands over the telegram without start byte and checksum, so both are rebuilt
    // for the trace. The sum leaves out the start byte, as in SendTele.
    if (trace) {
        QByteArray whole;
        whole.reserve(qsizetype(telegram.size()) + 2);
        whole.append(char(TeleReceiver::StartByte));
        std::uint8_t sum = 0;
        for (std::uint8_t b : telegram) {
            whole.append(char(b));
            sum = std::uint8_t(sum + b);
        }
        whole.append(char(0xFF ^ sum));
        trace(false, whole);
    }
    table.TeleAuswerten(telegram);
    uiTeleEmpfOK = 10;
    lastTelegramAt = clock();
    ++telegramsReceived;
    // Only a connected port becomes active; a telegram does not lift any other status.
    if (iStatus == K::COM_PORT_CONNECT)
        iStatus = K::COM_PORT_ACTIVE;
}

// Here start is a byte position, not an element number. A count of 0 is accepted for a valid
// identifier that has storage and gives an empty span, so callers test the optional and not the
// span's size.
std::optional<std::span<std::uint8_t>> HOSTfunctions::Impl::dataRange(std::uint8_t id, std::uint8_t start, std::uint8_t count,
                                                                       std::size_t callerBytes)
{
    if (count > callerBytes)
        return std::nullopt;
    const auto block = table.range(id, start, count);
    if ((block.empty() && count > 0) || !HostTable::valid(id) || !table.entry(id).pucDaten)
        return std::nullopt;
    return block;
}

// Replaces the whole set, so a hook left null in the argument is withdrawn.
void setWidgetHooks(const WidgetHooks& h) { hooks() = h; }

std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv, bool windows, QString* why)
{
    // QCoreApplication keeps references to argc and argv, so both must outlive the returned
    // object.
    if (!windows)
        return std::make_unique<QCoreApplication>(argc, argv);
    if (!loadWidgets(why))
        return nullptr;
    // loadWidgets vouches for the update dialog hook only, so this one is checked separately.
    if (!hooks().makeApplication) {
        if (why)
            *why = QStringLiteral("libvelquin-widgets makes no application");
        return nullptr;
    }
    return std::unique_ptr<QCoreApplication>(hooks().makeApplication(argc, argv));
}

// --- HOSTfunctions -------------------------------------------------------------------------------

HOSTfunctions::HOSTfunctions()
    : d(std::make_unique<Impl>(*this))
{
}

HOSTfunctions::~HOSTfunctions()
{
    d->dialog.reset();   // the dialog refers to the engine
    // Still needs d, which is destroyed only after this body has run.
    Disconnect();
}

void HOSTfunctions::SetComPort(const QString& sSchnittstelle)
{
    // Whatever was open or failed is closed, so that the new port starts from no connection.
    Disconnect();
    d->sPort = sSchnittstelle;
    // Lets the next DataExchange open the new port at once instead of waiting out the delay left
    // by the old one.
    d->attempted = false;
}

// Takes effect at the next open, since the rate is handed over when the transport is created. The
// USB read timeout works the same way.
void HOSTfunctions::SetComPortBaudrate(std::int32_t iBaudrate) { d->iBaud = iBaudrate; }
std::int32_t HOSTfunctions::GetComPortBaudrate() const { return d->iBaud; }
void HOSTfunctions::SetComPortIP(const QString& sIPadresse) { d->sIP = sIPadresse; }
QString HOSTfunctions::GetActiveComPort() const { return d->sPort; }
std::int32_t HOSTfunctions::GetComPortStatus() const { return d->iStatus; }
QString HOSTfunctions::GetComPortError() const { return d->lastError; }
std::int32_t HOSTfunctions::GetDataMode() const { return d->iDataMode; }
std::int32_t HOSTfunctions::GetDataStatus() const { return 0; }
void HOSTfunctions::SetUsbReadTimeout(std::uint32_t ms) { d->usbReadTimeoutMs = ms; }
std::uint32_t HOSTfunctions::GetUsbReadTimeout() const { return d->usbReadTimeoutMs; }
void HOSTfunctions::SetTelegramTrace(TelegramTrace trace) { d->trace = std::move(trace); }

// The port name stays set, so a later DataExchange opens the port again. To stay disconnected,
// stop calling it or set a port name that portKind maps to None.
void HOSTfunctions::Disconnect()
{
    d->closeTransport();
    d->resetReceiver();
    d->iStatus = K::COM_PORT_KEINE;
}

void HOSTfunctions::DataExchange(std::uint32_t DataMode)
{
    d->iDataMode = std::int32_t(DataMode);
    // The update is ticked before the port is looked at, so it moves on even while there is no
    // connection.
    if (d->engine.isActive())
        d->engine.UpdateTimerTick();
    if (d->portKind() == Impl::PortKind::None) {
        d->closeTransport();
        d->iStatus = K::COM_PORT_KEINE;
        return;
    }
    // The status constants are used as an order: the two without a connection lie below
    // COM_PORT_CONNECT and the active one does not. reconnectDue comes second so that an attempt
    // is recorded only when one is made.
    if (d->iStatus < K::COM_PORT_CONNECT && d->reconnectDue())
        d->openTransport();
    if (d->iStatus >= K::COM_PORT_CONNECT) {
        d->exchange();
        // The status is tested again because exchange may just have lost the port. In other data
        // modes the bytes stay in the receive queue for ReadRawData.
        if (d->iStatus >= K::COM_PORT_CONNECT && DataMode == std::uint32_t(K::DATA_MODE_NORMAL))
            d->ReadTele();
    }
}

bool HOSTfunctions::SendTele(std::uint8_t ucKennung, std::uint8_t ucIndex, std::uint8_t ucLaenge)
{
    // A length of 0 would go out as length byte 0xFF (256 bytes): refused.
    if (ucLaenge == 0 || !HostTable::valid(ucKennung))
        return false;
    // Odd identifiers ask the master for data and carry none; even ones carry bytes from the
    // table.
    const bool request = (ucKennung & 1) != 0;
    if (request) {
        // A request past the block's end would be answered into nothing: refused.
        const auto& e = d->table.entry(ucKennung);
        // The index counts elements and the length counts bytes. With elements of 2 bytes, index
        // 10 and length 4 end at byte 24, which a block of 20 bytes refuses. A block without
        // storage is not checked.
        if (e.pucDaten && std::uint32_t(ucIndex) * e.uiElementLaenge + ucLaenge > e.uiGroesse)
            return d->refuse(Error::OutOfRange, QStringLiteral("identifier %1: %2 bytes from element %3 lie past the block of %4 bytes")
                                                    .arg(ucKennung).arg(ucLaenge).arg(ucIndex).arg(e.uiGroesse));
    }
    // Room for the largest telegram: four header bytes, 255 data bytes and the checksum.
    std::uint8_t tele[5 + 255];
    std::size_t n = 0;
    tele[n++] = TeleReceiver::StartByte;
    tele[n++] = ucKennung;
    tele[n++] = ucIndex;
    tele[n++] = std::uint8_t(ucLaenge - 1);
    if (!request) {
        const auto& e = d->table.entry(ucKennung);
        auto data = d->table.range(ucKennung, std::uint32_t(ucIndex) * e.uiElementLaenge, ucLaenge);
        if (data.empty())
            return false;
        std::memcpy(tele + n, data.data(), data.size());
        n += data.size();
    }
    // The checksum is the inverted byte sum of everything after the start byte. Identifier 0x11,
    // index 0 and length byte 0x09 add up to 0x1A, so 0xE5 is sent.
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < n; ++i)
        sum = std::uint8_t(sum + tele[i]);
    tele[n++] = std::uint8_t(0xFF ^ sum);
    if (!d->sendQueue.put(std::span(tele, n)))
        return false;
    // Traced only after queueing, so the trace shows no telegram that the queue turned away.
    if (d->trace)
        d->trace(true, QByteArray(reinterpret_cast<const char*>(tele), qsizetype(n)));
    return true;
}

bool HOSTfunctions::SendCommand(std::uint8_t ucCommand, std::uint8_t ucComD0, std::uint8_t ucComD1,
                                std::uint8_t ucComD2, std::uint8_t ucComD3)
{
    d->table.set(K::KENNER_COMM, K::POS_COM_COMMAND, ucCommand);
    d->table.set(K::KENNER_COMM, K::POS_COM_D0, ucComD0);
    d->table.set(K::KENNER_COMM, K::POS_COM_D1, ucComD1);
    d->table.set(K::KENNER_COMM, K::POS_COM_D2, ucComD2);
    d->table.set(K::KENNER_COMM, K::POS_COM_D3, ucComD3);
    // Ten bytes go out from the start of the block, so those not set above are sent as the table
    // holds them. True means queued, not answered.
    return SendTele(K::KENNER_COMM, 0, 10);
}

std::uint8_t HOSTfunctions::GetTeleStatus(std::uint8_t ucKennung, std::uint8_t)
{
    return d->table.takeTeleStatus(ucKennung);
}

void HOSTfunctions::TeleAuswerten()
{
    // The receiver evaluates each telegram as its checksum arrives; this evaluates the last one
    // again (its data back into the host table, its flag set).
    const auto last = d->receiver.lastTelegram();
    // Goes straight to the table and not through onTelegram, so it neither prolongs the active
    // state nor counts or traces a telegram.
    if (!last.empty())
        d->table.TeleAuswerten(last);
}

// The bytes are queued as given, without start byte, checksum or trace. The length is checked
// first because taking more than the span holds is undefined.
bool HOSTfunctions::SendRawData(std::span<const std::uint8_t> ucSendDaten, std::uint32_t uiDatenLaenge)
{
    if (uiDatenLaenge > ucSendDaten.size())
        return false;
    return d->sendQueue.put(ucSendDaten.first(uiDatenLaenge));
}

// Reads the same queue that ReadTele empties, so in normal mode the bytes have usually gone to the
// receiver already.
bool HOSTfunctions::ReadRawData(std::uint8_t& ucDatum) { return d->receiveQueue.take(ucDatum); }
void HOSTfunctions::FlushEmpfFiFo() { d->receiveQueue.clear(); }
std::uint32_t HOSTfunctions::GetSendFiFoIn() const { return d->sendQueue.size(); }

std::uint8_t HOSTfunctions::GetData(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex) const
{
    return d->table.get(ucDatenArt, ucDatenIndex);
}

void HOSTfunctions::SetData(std::uint8_t DatenArt, std::uint8_t DatenIndex, std::uint8_t Datum)
{
    // Outputs are marked as known only when the table took the value. Output byte 5 marks bits 10
    // and 11, its A and B slave.
    if (d->table.set(DatenArt, DatenIndex, Datum))
        d->outputsSet(DatenArt, DatenIndex, 1);
}

// Reads one whole element as text up to its first zero byte. The index counts elements here, while
// the overload with a buffer counts bytes. On failure the string is left empty.
bool HOSTfunctions::GetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, QString& sDatenZeile) const
{
    sDatenZeile.clear();
    if (!HostTable::valid(ucDatenArt))
        return false;
    const auto& e = d->table.entry(ucDatenArt);
    auto element = d->table.range(ucDatenArt, std::uint32_t(ucDatenIndex) * e.uiElementLaenge, e.uiElementLaenge);
    if (element.empty())
        return false;
    for (std::uint8_t b : element) {
        if (b == 0)
            break;
        sDatenZeile.append(QChar(b));
    }
    return true;
}

bool HOSTfunctions::GetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, std::uint8_t ucDatenAnzahl,
                                  std::span<std::uint8_t> ucDaten) const
{
    const auto block = d->dataRange(ucDatenArt, ucDatenIndex, ucDatenAnzahl, ucDaten.size());
    if (!block)
        return false;
    std::copy(block->begin(), block->end(), ucDaten.begin());
    return true;
}

bool HOSTfunctions::SetDataString(std::uint8_t ucDatenArt, std::uint8_t ucDatenIndex, std::uint8_t ucDatenAnzahl,
                                  std::span<const std::uint8_t> ucDaten)
{
    // The same check as for reading; on failure neither the table nor the record of known outputs
    // changes.
    const auto block = d->dataRange(ucDatenArt, ucDatenIndex, ucDatenAnzahl, ucDaten.size());
    if (!block)
        return false;
    std::copy(ucDaten.begin(), ucDaten.begin() + ucDatenAnzahl, block->begin());
    d->outputsSet(ucDatenArt, ucDatenIndex, ucDatenAnzahl);
    return true;
}

// Interleaves the A and B slaves: address 5 gives index 10 as an A slave and 11 as a B slave.
std::uint32_t HOSTfunctions::GetSlaveIndex(std::uint32_t a) const
{
    return 2 * (a & K::SLAVE_ADR_MASKE) + ((a & K::B_SLAVE) ? 1 : 0);
}
// The cast picks the 32-bit overload; without it the function would call itself for ever.
std::uint8_t HOSTfunctions::GetSlaveIndex(std::uint8_t a) const { return std::uint8_t(GetSlaveIndex(std::uint32_t(a))); }

// The inverse of GetSlaveIndex: index 11 halves to 5, and being odd adds 32, giving 37.
std::uint32_t HOSTfunctions::GetSlaveAdresse(std::uint32_t i) const
{
    return (i & K::SLAVE_INDEX_MASKE) / 2 + ((i & 1) ? 32 : 0);
}
std::uint8_t HOSTfunctions::GetSlaveAdresse(std::uint8_t i) const { return std::uint8_t(GetSlaveAdresse(std::uint32_t(i))); }

std::uint64_t HOSTfunctions::GetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveAdresse)
{
    return GetSlaveData(ucDatenArt, ucSlaveAdresse, 0);
}

std::uint32_t HOSTfunctions::GetSlaveDataStatus() const { return d->uiStatusGetSlaveData; }

// A result of 0 can be data or a failure; GetSlaveDataStatus tells which, until the next call
// overwrites it. The channel matters only for the analogue identifiers.
std::uint64_t HOSTfunctions::GetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveAdresse, std::uint8_t ucKanalNr)
{
    const HostTable& t = d->table;
    const std::uint32_t index = GetSlaveIndex(std::uint32_t(ucSlaveAdresse));
    const bool bSlave = (ucSlaveAdresse & K::B_SLAVE) != 0;
    d->uiStatusGetSlaveData = K::SLAVE_DATEN_OK;
    if (ucSlaveAdresse > (K::B_SLAVE | K::SLAVE_ADR_MASKE)) {
        d->uiStatusGetSlaveData = K::SLAVE_DATEN_FEHL_ADRESSE;
        return 0;
    }
    switch (ucDatenArt) {
    case K::KENNER_IDI:
    case K::KENNER_ODI: {
        // One byte serves both slaves of an address: 0xA3 reads as 3 for the A slave and 0xA for
        // the B slave.
        const std::uint8_t b = t.get(ucDatenArt, ucSlaveAdresse & K::SLAVE_ADR_MASKE);
        return bSlave ? b >> 4 : b & 0x0F;
    }
    case K::KENNER_SST:
        return t.get(ucDatenArt, index);
    case K::KENNER_CDI:
    case K::KENNER_CAXD:
    case K::KENNER_PCDH:
        return t.GetDataLong(ucDatenArt, 2 * index, 2);
    case K::KENNER_AIDI:
    case K::KENNER_AODI: {
        if (ucKanalNr > 4) {
            d->uiStatusGetSlaveData = K::SLAVE_DATEN_FEHL_KANAL;
            return 0;
        }
        // Only sets the status: the bytes are still read and returned below, so the caller decides
        // whether to use them.
        if (ucDatenArt == K::KENNER_AIDI && (t.GetDataLong(K::KENNER_CAXD, 2 * index, 2) & 0x700) == 0)
            d->uiStatusGetSlaveData = K::SLAVE_DATEN_FEHL_CTTX;
        // Four bytes per slave, highest first: channel 0 is all of them, channels 1 and 2 the two
        // words; channels 3 and 4 have no room in the block and read 0.
        if (ucKanalNr == 0)
            return t.GetDataLongAsi(ucDatenArt, 4 * index, 4);
        // For slave index 10, channel 1 starts at byte 40 and channel 2 at byte 42.
        if (ucKanalNr <= 2)
            return t.GetDataLongAsi(ucDatenArt, 4 * index + 2 * (ucKanalNr - 1), 2);
        return 0;
    }
    default:
        d->uiStatusGetSlaveData = K::SLAVE_DATEN_FEHL_KENNUNG;
        return 0;
    }
}

// Returns 1 when the value was stored, 0 when the identifier or the slave's configuration allows
// no write, and otherwise an error code. Only the table changes; sending it takes a SendTele.
std::int32_t HOSTfunctions::SetSlaveData(std::uint8_t ucDatenArt, std::uint8_t ucSlaveNr, std::uint64_t ulSlaveDatum)
{
    HostTable& t = d->table;
    const std::uint32_t index = GetSlaveIndex(std::uint32_t(ucSlaveNr));
    if (ucSlaveNr > (K::B_SLAVE | K::SLAVE_ADR_MASKE))
        return K::SLAVE_DATEN_FEHL_ADRESSE;
    switch (ucDatenArt) {
    case K::KENNER_ODI:
    case K::KENNER_POI: {
        if (ulSlaveDatum > 0x0F)
            return K::SLAVE_DATEN_FEHL_WERT;
        const std::uint32_t pos = ucSlaveNr & K::SLAVE_ADR_MASKE;
        std::uint8_t b = t.get(ucDatenArt, pos);
        const std::uint8_t v = std::uint8_t(ulSlaveDatum & 0x0F);
        // Keeps the other slave's half of the byte: writing 5 into 0xA3 gives 0x53 for the B slave
        // and 0xA5 for the A slave.
        b = (ucSlaveNr & K::B_SLAVE) ? std::uint8_t((b & 0x0F) | (v << 4)) : std::uint8_t((b & 0xF0) | v);
        t.set(ucDatenArt, pos, b);
        // Only this slave becomes known, unlike a write of the whole byte, which marks both.
        if (ucDatenArt == K::KENNER_ODI)
            d->odiKnown |= std::uint64_t(1) << index;
        return 1;
    }
    case K::KENNER_AIDI:
    case K::KENNER_AODI: {
        const std::uint64_t config = t.GetDataLong(K::KENNER_CAXD, 2 * index, 2);
        if (config == 0)
            return K::SLAVE_DATEN_FEHL_CTTX;
        // The input size code is in bits 8 to 10 of the configuration, the output size code in
        // bits 12 to 14. An input configuration of 0x0300 gives code 3 and so 4 bytes. Three bits
        // cannot index past the eight entries.
        const std::uint32_t code = ucDatenArt == K::KENNER_AIDI ? (config & 0x700) >> 8 : (config & 0x7000) >> 12;
        static constexpr std::uint32_t sizes[] = {0, 1, 2, 4, 6, 8, 0, 0};
        if (sizes[code] == 0)
            return 0;
        t.SetDataLongAsi(ucDatenArt, 4 * index, sizes[code], ulSlaveDatum);
        return 1;
    }
    default:
        return 0;
    }
}

HOSTfunctions::Error HOSTfunctions::lastError() const { return d->errorCode; }
QString HOSTfunctions::lastErrorText() const { return d->errorText; }

QString HOSTfunctions::errorName(Error e)
{
    // There is no default case, so compilers can warn about an enumerator without a text; a value
    // outside the enumeration gets the text at the end.
    switch (e) {
    case Error::Ok: return QStringLiteral("OK");
    case Error::NoPort: return QStringLiteral("no port");
    case Error::PortNotFound: return QStringLiteral("port not found");
    case Error::PermissionDenied: return QStringLiteral("not allowed to open the port");
    case Error::PortInUse: return QStringLiteral("port in use by another process");
    case Error::OpenFailed: return QStringLiteral("port cannot be opened");
    case Error::PortLost: return QStringLiteral("connection lost");
    case Error::Timeout: return QStringLiteral("no answer from the master");
    case Error::OutOfRange: return QStringLiteral("out of range");
    case Error::WrongDirection: return QStringLiteral("wrong direction for this identifier");
    case Error::OutputsUnknown: return QStringLiteral("outputs of the other slave unknown");
    case Error::QueueFull: return QStringLiteral("send queue full");
    case Error::FileError: return QStringLiteral("firmware file error");
    case Error::UpdateFailed: return QStringLiteral("update failed");
    case Error::Busy: return QStringLiteral("update running");
    }
    return QStringLiteral("unknown error");
}

// --- Firmware update -----------------------------------------------------------------------------

FirmwareUpdateEngine& HOSTfunctions::UpdateEngine() { return d->engine; }

bool HOSTfunctions::UpdateFirmwareActive() const { return d->engine.isActive(); }

// Blocks until the update ends but keeps an event loop running, so the application's timer can go
// on calling DataExchange, which drives the engine. The first argument is not used.
std::int32_t HOSTfunctions::UpdateFirmware(std::int32_t, const QString& sDateiname)
{
    FirmwareUpdateEngine& engine = d->engine;
    if (engine.isActive())
        return K::FIRM_UPDATE_ERROR_COM;
    engine.SetFirmwareDateiName(sDateiname);
    engine.SetFirmwareMenueMode(1);
    if (!QCoreApplication::instance()) {
        // Nothing could drive DataExchange while this waits.
        const QString why = QStringLiteral("UpdateFirmware needs a QCoreApplication whose timer calls DataExchange; "
                                           "without one, updateFirmware() runs the exchange itself");
        d->setError(Error::UpdateFailed, why);
        emit engine.message(engine.text(FirmwareUpdateEngine::Msg::NoApplication));
        return K::FIRM_UPDATE_ERROR_COM;
    }
    // An application that stops calling DataExchange would leave this waiting for ever.
    QTimer watchdog;
    std::uint64_t seen = engine.ticks();
    // Filled in further down, before either wait starts an event loop; the timer cannot fire
    // earlier, so it is not called while empty.
    std::function<void()> giveUp;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        // Gives up only when a whole interval passed without a tick. If the count moved from 5 to
        // 900 it is noted; if it is still 900 at the next timeout, the update is cancelled.
        if (engine.ticks() != seen) {
            seen = engine.ticks();
            return;
        }
        engine.cancel();
        giveUp();
    });
    watchdog.start(FirmwareUpdateEngine::StallMs);
    if (widgetsAvailable()) {
        giveUp = [this] {
            if (d->dialog)
                hooks().closeUpdateDialog(d->dialog.get());
        };
        hooks().execUpdateDialog(*this, d->dialog);
        return engine.GetFirmwareReturnCode();
    }
    // Without widgets: the same machine, driven by the application's DataExchange while this waits.
    QEventLoop loop;
    giveUp = [&loop] { loop.quit(); };
    // Connected before begin, so that an early end is not missed.
    QObject::connect(&engine, &FirmwareUpdateEngine::finished, &loop, &QEventLoop::quit);
    engine.begin();
    // A quit before exec has no effect, so an update that already wants to close must not enter
    // the loop.
    if (!engine.closeRequested())
        loop.exec();
    engine.end();
    return engine.GetFirmwareReturnCode();
}

std::int32_t HOSTfunctions::UpdateFirmware(std::int32_t)
{
    FirmwareUpdateEngine& engine = d->engine;
    // Tested before the file name and mode are set, which would otherwise change under the running
    // update.
    if (engine.isActive())
        return K::FIRM_UPDATE_ERROR_PFAD;
    if (!widgetsAvailable()) {
        d->setError(Error::UpdateFailed, QStringLiteral("the manual update needs a QApplication and libvelquin-widgets"));
        return K::FIRM_UPDATE_ERROR_PFAD;
    }
    engine.SetFirmwareDateiName(QString());
    engine.SetFirmwareMenueMode(0);
    hooks().execUpdateDialog(*this, d->dialog);
    return engine.GetFirmwareReturnCode();
}

void HOSTfunctions::InfoMenue()
{
    // Without windows this does nothing. The box has its own test because widgetsAvailable looks
    // only at the update dialog hook.
    if (!widgetsAvailable() || !hooks().infoBox)
        return;
    hooks().infoBox(QStringLiteral("Info"), QStringLiteral("Velquin AS-Interface host library %1\nKestrova Automation")
                                                .arg(QStringLiteral(VELQUIN_VERSION)));
}

} // namespace Velquin
