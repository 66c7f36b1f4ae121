#pragma once

#include "TeleQueue.h"

#include <QString>

namespace Velquin {

// Moves bytes between the connection's queues and the master. One exchange() per DataExchange
// cycle moves at most one buffer each way and never blocks longer than the transport's own
// time-out. Nothing is taken from the send queue that did not go out, and nothing is read that
// the receive queue cannot hold (the rest waits in the driver or the device).
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool open(QString* error) = 0;
    // false: the transport failed and is closed; `error` says why.
    virtual bool exchange(TeleQueue& send, TeleQueue& receive, QString* error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Why the last open failed, as far as the transport can tell.
    enum class OpenFailure { None, NotFound, Permission, InUse, Other };
    virtual OpenFailure openFailure() const { return OpenFailure::Other; }
    // A descriptor that becomes readable when the master sent something, or -1.
    virtual int descriptor() const { return -1; }
    // Lets the descriptor become readable only once `bytes` (1-255) are there, so that a waiter
    // wakes once for the rest of a telegram instead of once for each character. Reads still give
    // whatever has come.
    virtual void setReadableAfter(unsigned bytes) { (void)bytes; }
};

} // namespace Velquin
