/*
 * Turns a window's position into registry values and applies them again later. Saving goes from
 * the window's state byte and bounds through rectToBinary and monitorNearest into one registry
 * batch. Restoring reads the same values back, checks them against the screens present now, and
 * tells its caller through Restore whether any stored bounds existed. Only the answer Missing
 * leads restoreOrBeside on to placeBeside. The functions keep no state between calls.
 */
#include "core/WindowPlacement.h"

#include "core/MessageBox.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace WindowPlacement {

// QRect::right() is left + width - 1, so the exclusive edges are computed from the size instead. A
// rectangle at (10, 20) of 300 x 200 is stored as 10, 20, 310, 220.
QByteArray rectToBinary(const QRect& r)
{
    QByteArray out(16, '\0');
    const qint32 v[4] = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    for (int i = 0; i < 4; ++i)
        qToLittleEndian<qint32>(v[i], out.data() + 4 * i);
    return out;
}

// Data of another length than 16 bytes gives no rectangle. Edges in the wrong order still give
// one, but with a negative size, which restore() drops through isValid().
std::optional<QRect> rectFromBinary(const QByteArray& data)
{
    if (data.size() != 16)
        return std::nullopt;
    qint32 v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = qFromLittleEndian<qint32>(data.constData() + 4 * i);
    return QRect(QPoint(v[0], v[1]), QSize(v[2] - v[0], v[3] - v[1]));
}

int monitorNearest(const QRect& r)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QPoint c = r.center();
    int best = 0;
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (int i = 0; i < screens.size(); ++i) {
        const QRect g = screens[i]->geometry();
        if (g.contains(c))
            return i;
        // The distance along an axis is 0 while the centre lies within the screen's span. With
        // screens spanning x 0..1919 and 1920..3839 and a centre at x 4000 within their height, dx
        // is 2081 and 161, so index 1 wins. The squares are summed in 64 bits, and a tie keeps the
        // lower index.
        const qint64 dx = c.x() < g.left() ? g.left() - c.x() : (c.x() > g.right() ? c.x() - g.right() : 0);
        const qint64 dy = c.y() < g.top() ? g.top() - c.y() : (c.y() > g.bottom() ? c.y() - g.bottom() : 0);
        if (dx * dx + dy * dy < bestDistance) {
            bestDistance = dx * dx + dy * dy;
            best = i;
        }
    }
    return best;
}

bool onDesktop(const QRect& r)
{
    for (const QScreen* s : QGuiApplication::screens())
        if (s->geometry().intersects(r))
            return true;
    return false;
}

static quint8 stateByte(const QWidget* w)
{
    if (w->isMinimized())
        return 1;
    if (w->isMaximized())
        return 2;
    return 0;
}

void save(RegistryStore& reg, const QString& key, const QWidget* w, const WindowPlacementNames& names,
          const QString& monitorKey)
{
    RegistryStore::Batch batch(reg);
    const quint8 state = stateByte(w);
    // The geometry of a minimized or maximized window is not its normal one, so the bounds stored
    // earlier stay in place for the next normal restore.
    if (state == 0)
        reg.writeBinary(key, names.posSize, rectToBinary(w->geometry()));
    reg.writeBinary(key, names.state, QByteArray(1, char(state)));
    reg.writeInteger(monitorKey.isEmpty() ? key : monitorKey, names.monitor, monitorNearest(w->geometry()));
    batch.commit();
}

// The bounds value decides alone between Missing, Discarded and going on. Binary data of the wrong
// length still counts as Restored: the state is applied and the bounds are left alone.
Restore restore(RegistryStore& reg, const QString& key, QWidget* w, const WindowPlacementNames& names,
                const QString& monitorKey)
{
    const auto stored = reg.value(key, names.posSize);
    if (!stored)
        return Restore::Missing;
    if (stored->type == RegType::String) {
        // An older version kept the bounds as text: drop it.
        reg.deleteValue(key, names.posSize);
        return Restore::Discarded;
    }
    const std::optional<QRect> rect = stored->type == RegType::Binary ? rectFromBinary(stored->bytes) : std::nullopt;
    const QByteArray stateData = reg.readBinary(key, names.state);
    const int state = stateData.isEmpty() ? 0 : quint8(stateData.at(0));
    int monitor = reg.readInteger(monitorKey.isEmpty() ? key : monitorKey, names.monitor, 0);
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The screens may have changed since the number was stored, and the index is used on the list
    // below.
    if (monitor < 0 || monitor >= screens.size())
        monitor = 0;

    switch (state) {
    case 2:
        // The move comes before the maximizing, so that the window is already at its stored
        // monitor when it is enlarged. A monitor starting at x 1920 gives x 1912; y stays as it
        // was.
        if (!screens.isEmpty())
            w->move(screens[monitor]->geometry().left() - 8, w->y());
        w->setWindowState(Qt::WindowMaximized);
        break;
    case 1:
        w->setWindowState(Qt::WindowMinimized);
        break;
    default:
        w->setWindowState(Qt::WindowNoState);
        if (rect && rect->isValid() && onDesktop(*rect))
            w->setGeometry(*rect);
        break;
    }
    return Restore::Restored;
}

void placeBeside(QWidget* w, const QWidget* mainWindow, int width)
{
    if (!mainWindow)
        return;
    const QRect main = mainWindow->frameGeometry();
    int desktopRight = 0;
    for (const QScreen* s : QGuiApplication::screens())
        desktopRight = std::max(desktopRight, s->geometry().right() + 1);
    // Both sides of the comparison are exclusive edges. With a desktop 1920 wide and a width of
    // 610, a main window ending at right() 1199 gives 1810, so the window starts at 1200. One
    // ending at 1399 gives 2010, so the window goes to main.left() - 610.
    const int left = main.right() + 1 + width > desktopRight ? main.left() - width : main.right() + 1;
    w->setWindowState(Qt::WindowNoState);
    w->setGeometry(left, main.top(), width, main.height());
}

void store(RegistryStore& reg, QWidget* w, const WindowPlace& place)
{
    try {
        save(reg, place.key, w, place.names, place.monitorKey);
    } catch (const EQvtError&) {
        MessageBox::warning(w, w->windowTitle(), QStringLiteral("Can not store window position and size in registry!"));
    }
}

Restore restoreOrBeside(RegistryStore& reg, QWidget* w, const WindowPlace& place, const QWidget* mainWindow)
{
    const Restore r = restore(reg, place.key, w, place.names, place.monitorKey);
    if (r == Restore::Missing)
        placeBeside(w, mainWindow, place.sideWidth);
    return r;
}

WindowPlace methodWindowPlace(const QString& prefix, const QString& monitorSection)
{
    const QString key = QString::fromLatin1(RegistryStore::kProgramKey);
    // The values fill WindowPlace in the order of its fields. A prefix "Abc" gives AbcPosSize and
    // AbcState under the program key, and AbcDispMonitor under the section's own key.
    return {key,
            {prefix + QStringLiteral("PosSize"), prefix + QStringLiteral("State"), prefix + QStringLiteral("DispMonitor")},
            key + QLatin1Char('\\') + monitorSection,
            kMethodSideWidth};
}

} // namespace WindowPlacement
