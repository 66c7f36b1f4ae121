#include "app/ProgramExit.h"

#include "platform/InstanceBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdio>
#include <utility>
#include <unistd.h>

namespace ProgramExit {
namespace {
Terminator g_terminator;
FinalStep g_finalStep;

// The signal leaves through the bus connection's own thread. A call that needs an answer from the
// bus daemon returns only after everything queued before it has been sent, so the broadcast is
// out before the process ends.
void flushBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface())
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}
} // namespace

void setTerminator(Terminator t) { g_terminator = std::move(t); }

void setFinalStep(FinalStep step) { g_finalStep = std::move(step); }

void endProcess(const QObject* mainWindow, int exitCode)
{
    InstanceBus::instance().broadcastCloseQVT(InstanceBus::handleOf(mainWindow), exitCode);
    // Taken out first: the step runs once even if it ends up here again.
    const FinalStep step = std::exchange(g_finalStep, FinalStep());
    const int processCode = step ? step(exitCode) : exitCode;
    if (g_terminator) {
        g_terminator(processCode);
        return;
    }
    flushBus();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(processCode);
}

} // namespace ProgramExit
