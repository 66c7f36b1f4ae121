// The blocking layer of HOSTfunctions: each call runs the exchange until its answer came.
#include "HostFunctionsImpl.h"

#include <poll.h>

#include <limits>

namespace Velquin {

using K = HOSTconst;
using Error = HOSTfunctions::Error;

namespace {

// While a telegram has begun (it may never be whole) or a step of the update runs on time, the
// loop looks again after this long at the latest; otherwise only the descriptor or the deadline
// ends a wait.
constexpr int SliceMs = 10;
// Start byte, identifier, index, length byte, checksum.
constexpr std::uint32_t MinTelegram = 5;

// Sorts the transport's reason for a failed open into the public error codes. A reason without a
// case of its own comes out as OpenFailed, so a new OpenFailure value needs a case here only if
// callers have to tell it apart.
Error fromOpenFailure(Transport::OpenFailure f)
{
    switch (f) {
    case Transport::OpenFailure::NotFound: return Error::PortNotFound;
    case Transport::OpenFailure::Permission: return Error::PermissionDenied;
    case Transport::OpenFailure::InUse: return Error::PortInUse;
    default: return Error::OpenFailed;
    }
}

} // namespace

bool portKindIsUsb(const HOSTfunctions::Impl& d);

// Records the error in the shared state and hands the same code back, so that a caller can store
// and return it in one expression.
static Error fail(HOSTfunctions::Impl& d, Error e, const QString& text)
{
    d.setError(e, text);
    return e;
}

// Exchanges until `done` holds after a cycle, the port goes or the time is up.
static Error exchangeUntil(HOSTfunctions& host, HOSTfunctions::Impl& d, const std::function<bool()>& done, int timeoutMs,
                           const QString& what)
{
    // A negative timeout counts as zero. The deadline is looked at only after a cycle, so even
    // then the exchange runs once.
    const std::int64_t deadline = d.clock() + std::max(timeoutMs, 0);
    // A program that polls pollDescriptor() itself is woken by every character again afterwards.
    struct EachCharacter {
        HOSTfunctions::Impl& d;
        ~EachCharacter()
        {
            // Tested on leaving, since the cycle that lost the connection may have left no
            // transport to reset.
            if (d.transport)
                d.transport->setReadableAfter(1);
        }
    } restore{d};
    for (;;) {
        // Both values are taken before the cycle; comparing them afterwards shows whether this
        // cycle moved the update on.
        const std::uint64_t received = d.telegramsReceived;
        const std::uint8_t step = d.engine.step();
        host.DataExchange(K::DATA_MODE_NORMAL);
        // Asked before the connection and the clock are checked, so an answer that came in the
        // last cycle counts even if the port went or the time ran out in the same cycle.
        if (done())
            return Error::Ok;
        // The update takes one step per cycle: a telegram that just came, or a step just taken,
        // has the next cycle act on it at once instead of after a wait.
        const bool busy = d.engine.isActive() && (d.telegramsReceived != received || d.engine.step() != step);
        if (d.iStatus < K::COM_PORT_CONNECT)
            return fail(d, Error::PortLost, QStringLiteral("the connection was lost while waiting for %1%2")
                                                .arg(what, d.lastError.isEmpty() ? QString() : QStringLiteral(": ") + d.lastError));
        // The clock is read after the cycle, so the time the exchange itself took is part of the
        // timeout.
        const std::int64_t left = deadline - d.clock();
        if (left <= 0)
            return fail(d, Error::Timeout, QStringLiteral("no answer from the master within %1 ms to %2").arg(timeoutMs).arg(what));
        // Comes after the deadline check on purpose: an update that makes progress in every cycle
        // skips the waiting but still ends when its time is up.
        if (busy)
            continue;
        const int fd = host.pollDescriptor();
        // Never longer than the time left: with 4 ms to go the wait is 4 ms, with 500 ms to go it
        // is 10 ms.
        const int wait = int(std::min<std::int64_t>(left, SliceMs));
        // A descriptor of 0 or more implies a transport, because pollDescriptor() gives -1 without
        // one; the unchecked use of d.transport below rests on that.
        if (fd >= 0) {
            // Woken once the telegram begun can be whole (any telegram is at least 5 bytes), not
            // for each group of characters the driver hands on.
            const std::uint32_t toCome = d.receiver.bytesToCome();
            // Must be set before the poll, as it decides when the descriptor turns readable. If 12
            // bytes of a begun telegram are outstanding, the wake-up comes for 12; with nothing
            // begun it comes for 5.
            d.transport->setReadableAfter(toCome > 0 ? toCome : MinTelegram);
            // What is still queued goes out as soon as the driver has room for it.
            pollfd p{fd, short(POLLIN | (d.sendQueue.size() > 0 ? POLLOUT : 0)), 0};
            // A partial telegram and an active update both need a look at the clock without new
            // input, so they cap the wait at one slice. Otherwise the poll may last until the
            // deadline, cut to what an int holds.
            const bool timed = toCome > 0 || d.engine.isActive();
            ::poll(&p, 1, timed ? wait : int(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
        } else if (portKindIsUsb(d)) {
            // A USB cycle waits for the master's packet itself.
        } else {
            ::poll(nullptr, 0, wait);
        }
    }
}

bool portKindIsUsb(const HOSTfunctions::Impl& d) { return d.portKind() == HOSTfunctions::Impl::PortKind::Usb; }

// Guards the calls that need a running connection. The text carries the last known reason if there
// is one, and otherwise tells the caller to open the port first.
static Error requireConnection(HOSTfunctions::Impl& d)
{
    if (d.iStatus >= K::COM_PORT_CONNECT)
        return Error::Ok;
    return fail(d, Error::NoPort, QStringLiteral("not connected%1").arg(d.lastError.isEmpty() ? QStringLiteral(": call open() first")
                                                                                              : QStringLiteral(": ") + d.lastError));
}

// The result is -1 while there is no transport; exchangeUntil then falls back to a wait without a
// descriptor.
int HOSTfunctions::pollDescriptor() const { return d->transport ? d->transport->descriptor() : -1; }

// Tries to connect again and again until a cycle reports a connection or the time is up. The
// attempt comes before the deadline check, so a timeout of 0 still makes one try.
Error HOSTfunctions::open(const QString& port, int timeoutMs, std::int32_t baud)
{
    SetComPortBaudrate(baud);
    SetComPort(port);
    // Reset after the two setters, so the attempts below start without an error from earlier use
    // of the object.
    d->setError(Error::Ok, QString());
    if (d->portKind() == Impl::PortKind::None)
        return fail(*d, Error::NoPort, QStringLiteral("\"%1\" is no port: USB, COMn or a device path").arg(port));
    const std::int64_t deadline = d->clock() + std::max(timeoutMs, 0);
    for (;;) {
        // Cleared for each attempt: a text found after the cycle then belongs to this attempt and
        // not to one before it.
        d->lastError.clear();
        d->attempted = false;   // try now, not at the next reconnect tick
        DataExchange(K::DATA_MODE_NORMAL);
        if (d->iStatus >= K::COM_PORT_CONNECT)
            return Error::Ok;
        // A refusal of the system does not change by waiting.
        if (!d->lastError.isEmpty() && d->portKind() == Impl::PortKind::Serial)
            return fail(*d, fromOpenFailure(d->lastOpenFailure), d->lastError);
        // Only reached without a connection. Over USB a failed attempt is repeated until here,
        // since a master may still appear, while a serial port with an error text has already
        // returned above.
        if (d->clock() >= deadline)
            return fail(*d, Error::PortNotFound, d->lastError.isEmpty() ? QStringLiteral("%1: no master found").arg(port) : d->lastError);
        ::poll(nullptr, 0, int(std::min<std::int64_t>(deadline - d->clock(), Impl::ReconnectMs)));
    }
}

// Sends a read request and waits for the answer, which the exchange puts into the table; the
// caller fetches the values from there. Arguments are checked before the connection, so a wrong
// call gets the same error whether or not a port is open.
Error HOSTfunctions::requestBlock(std::uint8_t id, std::uint8_t index, std::uint8_t length, int timeoutMs)
{
    if (!HostTable::valid(id) || length == 0)
        return fail(*d, Error::OutOfRange, QStringLiteral("identifier %1, length %2: out of range").arg(id).arg(length));
    // The lowest bit of an identifier gives its direction: odd ones request, even ones write.
    // writeBlock makes the opposite test.
    if ((id & 1) == 0)
        return fail(*d, Error::WrongDirection, QStringLiteral("identifier %1 writes; requests have odd identifiers").arg(id));
    if (const Error e = requireConnection(*d); e != Error::Ok)
        return e;
    // Reading the status with 0 also resets it. This has to happen before the send, or the mark of
    // an earlier answer would end the wait at once.
    GetTeleStatus(id, 0);
    d->setError(Error::Ok, QString());
    // SendTele may have set an error of its own, which is then kept. That is why the error was
    // reset just before; with none set, the refusal is reported as a full queue.
    if (!SendTele(id, index, length))
        return d->errorCode != Error::Ok ? d->errorCode : fail(*d, Error::QueueFull, QStringLiteral("the send queue is full"));
    return exchangeUntil(*this, *d, [&] { return GetTeleStatus(id, 0) != 0; }, timeoutMs,
                         QStringLiteral("the request of identifier %1").arg(id));
}

// Puts the data into the table first and then sends that part of the table. The index counts
// elements while the length of the data counts bytes.
Error HOSTfunctions::writeBlock(std::uint8_t id, std::uint8_t index, std::span<const std::uint8_t> data, int timeoutMs)
{
    // The telegram takes its length as one byte, so more than 255 bytes would be cut by the
    // conversion below.
    if (!HostTable::valid(id) || data.empty() || data.size() > 255)
        return fail(*d, Error::OutOfRange, QStringLiteral("identifier %1 with %2 bytes: out of range").arg(id).arg(data.size()));
    if ((id & 1) != 0)
        return fail(*d, Error::WrongDirection, QStringLiteral("identifier %1 requests; writes have even identifiers").arg(id));
    if (const Error e = requireConnection(*d); e != Error::Ok)
        return e;
    const auto& entry = d->table.entry(id);
    // Turns the element index into a byte offset: element 5 with 2 bytes per element starts at
    // byte 10. It is computed in 32 bits so that 200 * 2 = 400 is seen as too large instead of
    // wrapping to 144.
    const std::uint32_t start = std::uint32_t(index) * entry.uiElementLaenge;
    if (!entry.pucDaten || start > 255
        || !SetDataString(id, std::uint8_t(start), std::uint8_t(data.size()), data))
        return fail(*d, Error::OutOfRange, QStringLiteral("%1 bytes from element %2 do not fit into the block of identifier %3")
                                                .arg(data.size()).arg(index).arg(id));
    // Forgets the mark of an earlier write, so that only what arrives after this send ends the
    // wait.
    GetTeleStatus(id, 0);
    if (!SendTele(id, index, std::uint8_t(data.size())))
        return fail(*d, Error::QueueFull, QStringLiteral("the send queue is full"));
    return exchangeUntil(*this, *d, [&] { return GetTeleStatus(id, 0) != 0; }, timeoutMs,
                         QStringLiteral("the write of identifier %1").arg(id));
}

// Two slaves share one output byte, and the master takes that byte whole. The write is therefore
// refused until the partner's outputs are known, as it would otherwise overwrite them with a
// guess.
Error HOSTfunctions::setOutputs(std::uint8_t address, std::uint8_t value, int timeoutMs)
{
    if (address > 63 || value > 15)
        return fail(*d, Error::OutOfRange, QStringLiteral("address %1 value %2: addresses are 0-63, outputs 0-15").arg(address).arg(value));
    // Flipping this one bit leads from either slave of a pair to the other. For address 37 the
    // message below names 5B as the slave and 5A as its partner.
    const std::uint8_t other = address ^ K::B_SLAVE;
    // odiKnown holds one bit per slave index. The 1 is widened to 64 bits before the shift, since
    // indexes from 32 up would not fit an int.
    if (!(d->odiKnown & (std::uint64_t(1) << GetSlaveIndex(std::uint32_t(other)))))
        return fail(*d, Error::OutputsUnknown,
                    QStringLiteral("slave %1%2 shares its output byte with slave %1%3, whose outputs this program has not set; "
                                   "set both")
                        .arg(address & 31).arg((address & 32) ? 'B' : 'A').arg((address & 32) ? 'A' : 'B'));
    SetSlaveData(K::KENNER_ODI, address, value);
    // Read back after SetSlaveData, so the byte holds the new outputs together with those of the
    // partner. The masked address is the same for both slaves of a pair.
    const std::uint8_t byte = GetData(K::KENNER_ODI, address & K::SLAVE_ADR_MASKE);
    return writeBlock(K::KENNER_ODI, address & K::SLAVE_ADR_MASKE, std::span(&byte, 1), timeoutMs);
}

Error HOSTfunctions::setOutputs(std::uint8_t address, std::uint8_t value, std::uint8_t otherValue, int timeoutMs)
{
    // All three values are checked before the first store, so a refused call leaves the table as
    // it was.
    if (address > 63 || value > 15 || otherValue > 15)
        return fail(*d, Error::OutOfRange, QStringLiteral("address %1: addresses are 0-63, outputs 0-15").arg(address));
    // The partner goes in first, because the shorter overload called next insists on knowing its
    // outputs and then sends both halves in one byte.
    SetSlaveData(K::KENNER_ODI, address ^ K::B_SLAVE, otherValue);
    return setOutputs(address, value, timeoutMs);
}

// Fetches the part of the block that holds this slave from the master, then decodes it out of the
// table with GetSlaveData. The value is 0 when the call ends before that decoding.
Error HOSTfunctions::readSlaveData(std::uint8_t id, std::uint8_t address, std::uint64_t& value, int timeoutMs,
                                   std::uint8_t channel)
{
    value = 0;
    if (address > 63)
        return fail(*d, Error::OutOfRange, QStringLiteral("address %1: addresses are 0-63").arg(address));
    const std::uint32_t index = GetSlaveIndex(std::uint32_t(address));
    Error e = Error::Ok;
    switch (id) {
    case K::KENNER_IDI: e = requestBlock(id, 0, K::SIZE_IDI, timeoutMs); break;
    case K::KENNER_SST: e = requestBlock(id, 0, K::SIZE_SST, timeoutMs); break;
    // Two elements per slave: slave index 10 is requested as two bytes from element 20.
    case K::KENNER_CDI: e = requestBlock(id, std::uint8_t(2 * index), 2, timeoutMs); break;
    case K::KENNER_PCDH: e = requestBlock(id, std::uint8_t(2 * index), 2, timeoutMs); break;
    case K::KENNER_CAXD:
        // Checks the end of the slave's pair and not its start, so the request stays inside the
        // block.
        if (2 * index + 2 > std::uint32_t(K::SIZE_CAXD))
            return fail(*d, Error::OutOfRange, QStringLiteral("slave %1 has no room in the analogue configuration block").arg(address));
        e = requestBlock(id, std::uint8_t(2 * index), 2, timeoutMs);
        break;
    case K::KENNER_AIDI:
        // The index travels as one byte: 4 * 63 = 252 is the last start that fits, and 256 would
        // wrap to the first slave.
        if (4 * index > 252)
            return fail(*d, Error::OutOfRange, QStringLiteral("slave %1 lies past what one request reaches").arg(address));
        e = requestBlock(id, std::uint8_t(4 * index), 4, timeoutMs);
        break;
    case K::KENNER_ODI:
        return fail(*d, Error::WrongDirection, QStringLiteral("the master's output image cannot be read back; "
                                                              "GetSlaveData(KENNER_ODI) gives what this program set"));
    default:
        return fail(*d, Error::OutOfRange, QStringLiteral("identifier %1 holds no slave values to request").arg(id));
    }
    if (e != Error::Ok)
        return e;
    value = GetSlaveData(id, address, channel);
    // The status speaks of the GetSlaveData call just made, so no other slave access may come
    // between the two.
    switch (GetSlaveDataStatus()) {
    case K::SLAVE_DATEN_OK: return Error::Ok;
    case K::SLAVE_DATEN_FEHL_CTTX:
        return fail(*d, Error::OutOfRange, QStringLiteral("slave %1 has no analogue configuration").arg(address));
    default:
        return fail(*d, Error::OutOfRange, QStringLiteral("slave %1, channel %2: out of range").arg(address).arg(channel));
    }
}

// Runs the engine in its automatic mode and drives it with the exchange loop until it asks to be
// closed. The timeout covers the whole update, not a single step.
Error HOSTfunctions::updateFirmware(const QString& file, int timeoutMs)
{
    FirmwareUpdateEngine& engine = d->engine;
    if (engine.isActive())
        return fail(*d, Error::Busy, QStringLiteral("an update is running on this connection"));
    if (const Error e = requireConnection(*d); e != Error::Ok)
        return e;
    engine.SetFirmwareDateiName(file);
    engine.SetFirmwareMenueMode(1);
    engine.begin();
    // begin() loads the file at once and moves to step 1 on success. Still being at step 0 means
    // the file was refused and nothing was sent.
    if (engine.step() == 0) {
        engine.end();
        return fail(*d, Error::FileError, engine.lastErrorText());
    }
    const Error e = exchangeUntil(*this, *d, [&] { return engine.closeRequested(); }, timeoutMs,
                                  QStringLiteral("the firmware update"));
    // Taken before end(), which sets the step to 0 when a run is cut off. An Ok from the loop only
    // says that the engine has stopped; step 17 alone means success.
    const bool done = engine.step() == 17;
    engine.end();
    if (done)
        return Error::Ok;
    // In these cases the loop gave up while the engine was still at work, so the error already set
    // tells more than the engine's text.
    if (e == Error::Timeout || (e == Error::PortLost && !engine.closeRequested()))
        return e;
    // The engine stopped by itself. A connection that is gone by now is reported as the cause,
    // ahead of a plain update failure.
    if (d->iStatus < K::COM_PORT_CONNECT)
        return fail(*d, Error::PortLost, engine.lastErrorText());
    return fail(*d, Error::UpdateFailed, engine.lastErrorText());
}

} // namespace Velquin
