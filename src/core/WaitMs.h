#pragma once

class QObject;

// Returns after `ms` milliseconds. Meanwhile the event loop keeps running (timers, serial and
// socket events, window messages), so handlers may run inside the wait and waits may nest. The
// wait sleeps in the event loop: it costs no CPU.
void waitMs(int ms);

// A wait that something else can end early: wait() returns true when wake() was called (before
// or during the wait), false when the time ran out.
class WakeableWait {
public:
    bool wait(int ms);
    void wake();
    void reset() { m_woken = false; }
    bool woken() const { return m_woken; }

private:
    bool m_woken = false;
    class QEventLoop* m_loop = nullptr;
};
