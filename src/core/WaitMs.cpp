#include "core/WaitMs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <span>
#include <vector>

namespace {

// Every waitUntil that is running, innermost last.
struct RunningWait {
    const std::function<bool()>* condition;
    QEventLoop* loop;
    bool held;
};

std::vector<RunningWait*>& runningWaits()
{
    static std::vector<RunningWait*> list;
    return list;
}

} // namespace

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    if (condition && condition())
        return true;
    if (timeoutMs <= 0) {
        QCoreApplication::processEvents();
        return condition && condition();
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    RunningWait self{condition ? &condition : nullptr, &loop, false};
    auto& list = runningWaits();
    list.push_back(&self);
    timer.start(timeoutMs);
    loop.exec();
    list.erase(std::remove(list.begin(), list.end(), &self), list.end());
    // A condition that became true at the last moment still counts.
    return self.held || (condition && condition());
}

void waitConditionsChanged()
{
    // A condition may itself start or end waits: work on a copy and skip those already gone. This
    // runs on every arrival of serial data (a character at a time from an echoing loader), so the
    // usual few waits are copied onto the stack, not into a new vector.
    const std::vector<RunningWait*>& running = runningWaits();
    if (running.empty())
        return;
    constexpr size_t kOnStack = 16;
    RunningWait* onStack[kOnStack];
    std::vector<RunningWait*> onHeap;
    RunningWait** first = onStack;
    const size_t count = running.size();
    if (count <= kOnStack) {
        std::copy(running.begin(), running.end(), onStack);
    } else {
        onHeap = running;
        first = onHeap.data();
    }
    for (RunningWait* w : std::span<RunningWait*>(first, count)) {
        const auto& list = runningWaits();
        if (std::find(list.begin(), list.end(), w) == list.end() || w->held || !w->condition)
            continue;
        if ((*w->condition)()) {
            w->held = true;
            w->loop->quit();
        }
    }
}

void waitMs(int ms)
{
    if (ms <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    waitUntil({}, ms);
}

bool WakeableWait::wait(int ms)
{
    return waitUntil([this] { return m_woken; }, std::max(ms, 0));
}

void WakeableWait::wake()
{
    m_woken = true;
    waitConditionsChanged();
}
