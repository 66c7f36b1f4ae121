/*
 * Decides from the raw arguments and three environment variables whether the windows use the
 * configured platform, go offscreen or cannot be shown. currentSurroundings reads the environment
 * and choose combines it with its own scan of the arguments, so the decision needs no parsed
 * CommandLine.
 */
#include "app/DisplayChoice.h"

#include <QtGlobal>

namespace DisplayChoice {
namespace {

bool isEither(const QString& argument, const char* a, const char* b)
{
    return argument.compare(QLatin1String(a), Qt::CaseInsensitive) == 0 ||
           argument.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

} // namespace

QString displayNeededMessage()
{
    return QStringLiteral("qvt: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the main window needs one; "
                          "an unattended run (/A, /N) needs none");
}

Surroundings currentSurroundings()
{
    Surroundings s;
    s.hasDisplay = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    s.platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    return s;
}

Choice choose(const QStringList& arguments, const Surroundings& surroundings)
{
    bool unattended = false;
    bool platformChosen = surroundings.platformChosen;
    for (const QString& a : arguments) {
        if (isEither(a, "/A", "-A") || isEither(a, "/N", "-N") || a.compare(QLatin1String("--non-interactive"), Qt::CaseInsensitive) == 0)
            unattended = true;
        // Qt's own option, which it takes out of the arguments when the application starts.
        if (a == QLatin1String("-platform") || a == QLatin1String("--platform"))
            platformChosen = true;
    }
    // Tested before `unattended`, so /A with DISPLAY set still gives AsConfigured. Offscreen is
    // left for an unattended start with neither a display nor a chosen platform.
    if (surroundings.hasDisplay || platformChosen)
        return Choice::AsConfigured;
    return unattended ? Choice::Offscreen : Choice::DisplayNeeded;
}

} // namespace DisplayChoice
