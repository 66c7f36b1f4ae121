#pragma once

#include <functional>

class QObject;

// The program's one way to wait. A wait keeps the event loop running (timers, serial and socket
// events, window messages), so handlers run inside it and waits may nest; it sleeps in the event
// loop and costs no CPU.
//
// waitUntil returns as soon as `condition` holds (true) or when `timeoutMs` has passed (false).
// The condition is checked when the wait starts and again whenever waitConditionsChanged() is
// called: whatever can change a condition that somebody waits for (a data handler that took bytes,
// a modal result being set, a flag set by a timer or a message handler) calls it once after the
// change. Nothing polls.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

// Re-checks the conditions of every running waitUntil and ends those that now hold. Cheap when
// nobody waits; safe to call from inside a wait's own handlers.
void waitConditionsChanged();

// A pause of `ms` milliseconds that the protocol asks for (a device's reset time, a settle time).
// Not for waiting on a condition: use waitUntil.
void waitMs(int ms);

// A wait that something else can end early: wait() returns true when wake() was called (before or
// during the wait), false when the time ran out.
class WakeableWait {
public:
    bool wait(int ms);
    void wake();
    void reset() { m_woken = false; }
    bool woken() const { return m_woken; }

private:
    bool m_woken = false;
};
