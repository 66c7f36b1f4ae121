#pragma once

#include <QStringList>

// Where the windows go, decided before the application object exists: Qt aborts the process when
// its platform cannot open a display, and a production PC reached over SSH, a CI runner or a
// service has none. An unattended run shows nothing a person must see, so it draws offscreen; an
// interactive start without a display ends with one line and its own exit code instead.
namespace DisplayChoice {

enum class Choice {
    AsConfigured,  // a display is there, or the user chose a platform: Qt decides
    Offscreen,     // unattended without a display: the offscreen platform
    DisplayNeeded, // interactive without a display: say so and end
};

// What the start sees of its surroundings (the environment, read once).
struct Surroundings {
    bool hasDisplay = false;     // DISPLAY or WAYLAND_DISPLAY set and not empty
    bool platformChosen = false; // QT_QPA_PLATFORM set and not empty
};

// The exit code of an interactive start without a display (documented in --help and the README).
constexpr int kDisplayNeededExitCode = 2;

// The one line written to standard error for it.
QString displayNeededMessage();

Surroundings currentSurroundings();

// `arguments` without the program name. /A, /N or --non-interactive anywhere (also after a value
// that fails to parse) make the run unattended; "-platform <name>" is a choice of platform.
Choice choose(const QStringList& arguments, const Surroundings& surroundings);

} // namespace DisplayChoice
