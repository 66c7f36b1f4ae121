/*
 * Creates a simulator, moves it to a private thread and from then on reaches it only through
 * call(), which blocks until that thread has run the function.
 */
#include "DevSimThread.h"

DevSimThread::DevSimThread(const DevSim::Options& options)
    : m_sim(new DevSim(options))
{
    m_thread.setObjectName(QStringLiteral("devsim"));
    m_sim->moveToThread(&m_thread);
    m_thread.start();
}

DevSimThread::~DevSimThread()
{
    // Must come before quit(), because call() needs the thread's event loop still running.
    call([](DevSim& s) {
        s.stop();
        s.deleteLater(); // deleted on its own thread as the thread ends
    });
    m_thread.quit();
    m_thread.wait();
}

bool DevSimThread::start(QString* error)
{
    QString why;
    const bool ok = call([&why](DevSim& s) { return s.start(&why); });
    if (ok)
        m_portPath = call([](DevSim& s) { return s.portPath(); });
    else if (error)
        *error = why;
    return ok;
}
