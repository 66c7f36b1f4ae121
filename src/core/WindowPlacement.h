#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;
class RegistryStore;

// Window positions kept in the registry as three values: the bounds as 16 bytes of binary data
// (left, top, right, bottom; 32-bit signed little-endian; right and bottom exclusive), the window
// state as one byte (0 normal, 1 minimized, 2 maximized) and the number of the monitor nearest
// to the bounds.
struct WindowPlacementNames {
    QString posSize;  // e.g. "WindowPosSize"
    QString state;    // e.g. "WindowState"
    QString monitor;  // e.g. "DefaultMonitor"
};

// Where a window that places itself keeps its place: the three values named `names` under `key`
// (the monitor number under `monitorKey` when that is not empty), and how wide it is put beside the
// main window while nothing is stored.
struct WindowPlace {
    QString key;
    WindowPlacementNames names;
    QString monitorKey;
    int sideWidth = 0;
};

namespace WindowPlacement {

QByteArray rectToBinary(const QRect& r);
std::optional<QRect> rectFromBinary(const QByteArray& data);

// Index (in QGuiApplication::screens()) of the monitor that contains the rectangle's centre,
// else of the one nearest to it; 0 when there is no screen.
int monitorNearest(const QRect& r);
// True when the rectangle overlaps any monitor of the desktop.
bool onDesktop(const QRect& r);

// Writes the three values (the bounds only in the normal state). Throws ERegistryError.
// `monitorKey`: where the monitor number lives when not under `key` (a section of its own).
void save(RegistryStore& reg, const QString& key, const QWidget* w, const WindowPlacementNames& names,
          const QString& monitorKey = QString());

enum class Restore {
    Missing,   // no stored bounds value
    Discarded, // an older text form was found and deleted; nothing restored
    Restored,  // state (and bounds where they lie on the desktop) applied
};
// Restores a window from the three values. A maximized window goes to its stored monitor (the
// first monitor when that one no longer exists); normal bounds that lie entirely off the desktop
// are ignored.
Restore restore(RegistryStore& reg, const QString& key, QWidget* w, const WindowPlacementNames& names,
                const QString& monitorKey = QString());

// Beside `mainWindow`, as high as it and `width` wide: on its right, or on its left when the right
// side would leave the desktop; in the normal state. Nothing without a main window.
void placeBeside(QWidget* w, const QWidget* mainWindow, int width);

// Stores where `w` is. A registry that refuses is said in a warning box ("Can not store window
// position and size in registry!"); nothing is thrown.
void store(RegistryStore& reg, QWidget* w, const WindowPlace& place);
// Restores `w` from its stored place; when none is stored, puts it beside `mainWindow`.
Restore restoreOrBeside(RegistryStore& reg, QWidget* w, const WindowPlace& place, const QWidget* mainWindow);

// How wide a method window is put beside the main window.
constexpr int kMethodSideWidth = 610;
// The place of a method window that sits beside the main window: "<prefix>PosSize" and
// "<prefix>State" under the program key, "<prefix>DispMonitor" in the program key's subkey
// `monitorSection`, `kMethodSideWidth` wide while nothing is stored.
WindowPlace methodWindowPlace(const QString& prefix, const QString& monitorSection);

} // namespace WindowPlacement
