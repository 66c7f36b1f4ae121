#include "core/WaitMs.h"

#include <QElapsedTimer>
#include <QTimer>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(WaitMs, KeepsTimersRunningNestsAndCostsNoCpu)
{
    int ticks = 0;
    QTimer t;
    QObject::connect(&t, &QTimer::timeout, [&] { ++ticks; });
    t.start(10);

    bool innerDone = false;
    QTimer::singleShot(20, [&] {
        waitMs(100); // a handler that waits itself, inside the outer wait
        innerDone = true;
    });

    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    waitMs(300);
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 elapsed = clock.elapsed();

    EXPECT_GE(elapsed, 300);
    EXPECT_TRUE(innerDone);
    EXPECT_GE(ticks, 10);
    // A busy loop would burn the whole 300 ms; sleeping in the event loop costs a few ms.
    EXPECT_LT(cpu, 0.1) << "CPU seconds spent waiting: " << cpu;
}

TEST(WaitMs, WakeableWaitEndsEarlyOrTimesOut)
{
    WakeableWait w;
    QTimer::singleShot(20, [&] { w.wake(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(w.wait(5000));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(w.wait(5000)); // already woken: returns at once
    w.reset();
    EXPECT_FALSE(w.wait(30));
}

TEST(WaitMs, WaitUntilEndsOnTheChangeItWasToldOfAndNotBefore)
{
    // A flag set by a timer without telling anybody is not seen until the time runs out; told, the
    // wait ends at once. Nothing polls in between.
    bool flag = false;
    QTimer::singleShot(20, [&] { flag = true; });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(waitUntil([&] { return flag; }, 300));
    EXPECT_GE(clock.elapsed(), 290) << "the unannounced change was seen early: somebody polls";

    flag = false;
    QTimer::singleShot(20, [&] {
        flag = true;
        waitConditionsChanged();
    });
    clock.restart();
    EXPECT_TRUE(waitUntil([&] { return flag; }, 5000));
    EXPECT_LT(clock.elapsed(), 2000);

    // Already true: no wait at all; never true: false after the time.
    EXPECT_TRUE(waitUntil([] { return true; }, 5000));
    EXPECT_FALSE(waitUntil([] { return false; }, 30));
}

TEST(WaitMs, WaitUntilNestsAndEachWaitSeesItsOwnCondition)
{
    // The outer condition comes true while an inner wait runs inside it: the inner wait goes on until
    // its own condition holds, then the outer one returns true.
    bool outer = false, inner = false;
    bool innerResult = false;
    QTimer::singleShot(10, [&] {
        QTimer::singleShot(10, [&] {
            outer = true;
            waitConditionsChanged();
        });
        QTimer::singleShot(60, [&] {
            inner = true;
            waitConditionsChanged();
        });
        innerResult = waitUntil([&] { return inner; }, 5000);
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(waitUntil([&] { return outer; }, 5000));
    EXPECT_TRUE(innerResult);
    EXPECT_LT(clock.elapsed(), 2000);
}

} // namespace
