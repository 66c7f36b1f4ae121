#pragma once

#include "DevSim.h"

#include <QMetaObject>
#include <QThread>

#include <type_traits>
#include <utility>

// Runs a DevSim on a thread of its own, for tests inside the program's process: the program under
// test waits on its own event loop while the simulated device keeps answering on its thread.
//
//     DevSimThread dev({.model = "gateway", .config = {{"deviceType", "ZV1A2B"}}});
//     ASSERT_TRUE(dev.start());
//     port.setPortName(dev.portPath());
//     ...
//     EXPECT_EQ(dev.call([](DevSim& s) { return s.receivedBytes(); }), QByteArray("\x14"));
//
// call() runs a function on the simulator's thread and returns its result; the caller blocks
// meanwhile (the simulator never waits for the caller, so this cannot deadlock).
class DevSimThread {
public:
    explicit DevSimThread(const DevSim::Options& options = DevSim::Options());
    ~DevSimThread();
    DevSimThread(const DevSimThread&) = delete;
    DevSimThread& operator=(const DevSimThread&) = delete;

    bool start(QString* error = nullptr);
    QString portPath() const { return m_portPath; }

    template <class F>
    auto call(F&& fn) -> std::invoke_result_t<F, DevSim&>
    {
        using R = std::invoke_result_t<F, DevSim&>;
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(m_sim, [&] { fn(*m_sim); }, Qt::BlockingQueuedConnection);
        } else {
            R result{};
            QMetaObject::invokeMethod(m_sim, [&] { result = fn(*m_sim); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

    // Shorthands for what tests ask most.
    QByteArray receivedBytes() { return call([](DevSim& s) { return s.receivedBytes(); }); }
    QByteArray sentBytes() { return call([](DevSim& s) { return s.sentBytes(); }); }
    QByteArray flash() { return call([](DevSim& s) { return s.flash(); }); }
    QString modelName() { return call([](DevSim& s) { return s.modelName(); }); }
    void clearLogs() { call([](DevSim& s) { s.clearLogs(); }); }
    void hangUp(int comeBackAfterMs = -1) { call([=](DevSim& s) { s.hangUp(comeBackAfterMs); }); }
    bool comeBack() { return call([](DevSim& s) { return s.comeBack(); }); }
    void restartDevice() { call([](DevSim& s) { s.restartDevice(); }); }
    void send(const QByteArray& bytes) { call([&](DevSim& s) { s.send(bytes); }); }

private:
    QThread m_thread;
    DevSim* m_sim;
    QString m_portPath;
};
