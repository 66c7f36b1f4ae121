#include "app/UnseenWindows.h"

#include <QEvent>
#include <QGuiApplication>

UnseenWindows* UnseenWindows::installWhereUnseen()
{
    auto* app = QCoreApplication::instance();
    if (!app || QGuiApplication::platformName() != QLatin1String("offscreen"))
        return nullptr;
    auto* filter = new UnseenWindows(app);
    app->installEventFilter(filter);
    return filter;
}

bool UnseenWindows::eventFilter(QObject* watched, QEvent* event)
{
    // A window's repaint round (posted by update(), sent at once by repaint()) reaches its
    // top-level widget as UpdateRequest, and a window that appears draws itself on its Expose;
    // a grab paints through its own Paint events and is kept.
    switch (event->type()) {
    case QEvent::UpdateRequest:
        if (watched->isWidgetType() || watched->isWindowType())
            return true;
        break;
    case QEvent::Expose:
        if (watched->isWindowType())
            return true;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
