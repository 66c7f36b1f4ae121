#pragma once

#include <QEvent>
#include <QObject>

// Windows report to each other by numbered messages carrying two parameters. A message travels as
// a WinMessageEvent: sent (handled before the sender goes on) or posted (handled later by the
// receiver's event loop). Each subsystem keeps its message numbers in one header of its own.

constexpr int WM_USER = 0x0400;
constexpr int WM_APP = 0x8000;

class WinMessageEvent : public QEvent {
public:
    WinMessageEvent(int msg, qint64 wParam, qint64 lParam);

    static QEvent::Type eventType();

    int msg;
    qint64 wParam;
    qint64 lParam;
    qint64 result = 0;  // what the handler answers to a sent message
};

// Delivers the message at once; returns the handler's result (0 when nobody set one).
qint64 sendWinMessage(QObject* target, int msg, qint64 wParam = 0, qint64 lParam = 0);

// Queues the message for the receiver's event loop.
void postWinMessage(QObject* target, int msg, qint64 wParam = 0, qint64 lParam = 0);

// A handler checks `event->type() == WinMessageEvent::eventType()` and then dispatches on `msg`.
inline WinMessageEvent* asWinMessage(QEvent* e)
{
    return e && e->type() == WinMessageEvent::eventType() ? static_cast<WinMessageEvent*>(e) : nullptr;
}
