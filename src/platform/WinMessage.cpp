/*
 * Carries numbered messages between Qt objects, handled on the spot or queued for later.
 */
#include "platform/WinMessage.h"

#include <QCoreApplication>

WinMessageEvent::WinMessageEvent(int m, qint64 w, qint64 l) : QEvent(eventType()), msg(m), wParam(w), lParam(l) {}

QEvent::Type WinMessageEvent::eventType()
{
    // Registered once and kept: each registerEventType() call hands out another number, so sender
    // and receiver would no longer agree.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

qint64 sendWinMessage(QObject* target, int msg, qint64 wParam, qint64 lParam)
{
    if (!target)
        return 0;
    WinMessageEvent ev(msg, wParam, lParam);
    QCoreApplication::sendEvent(target, &ev);
    return ev.result;
}

void postWinMessage(QObject* target, int msg, qint64 wParam, qint64 lParam)
{
    if (!target)
        return;
    // On the heap because Qt's event queue takes ownership and deletes it.
    QCoreApplication::postEvent(target, new WinMessageEvent(msg, wParam, lParam));
}
