#pragma once

#include "DevSimThread.h"
#include "support/TestSupport.h"
#include "platform/WinMessage.h"
#include "serial/SerialMessages.h"
#include "serial/TCOM.h"

#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

// Stands in for the main window: keeps every message the port manager sends it.
class MessageRecorder : public QObject {
public:
    struct Msg {
        int msg;
        qint64 w, l;
    };
    std::vector<Msg> msgs;

    bool has(int msg, qint64 w, qint64 l) const
    {
        for (const Msg& m : msgs)
            if (m.msg == msg && m.w == w && m.l == l)
                return true;
        return false;
    }
    bool hasState(qint64 w, qint64 l) const { return has(WM_COM_STATE, w, l); }
    // A waiting tick (n > 0, 0) was reported.
    bool hasWaitingTick() const
    {
        for (const Msg& m : msgs)
            if (m.msg == WM_COM_STATE && m.w > 0 && m.l == 0)
                return true;
        return false;
    }

protected:
    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            msgs.push_back({m->msg, m->wParam, m->lParam});
            return true;
        }
        return QObject::event(e);
    }
};

inline DevSim::Options gatewayOptions(QMap<QString, QString> config = {})
{
    DevSim::Options o;
    o.model = QStringLiteral("gateway");
    if (!config.contains(QStringLiteral("bootTime")))
        config[QStringLiteral("bootTime")] = QStringLiteral("300");
    o.config = config;
    return o;
}

// CPU time of the whole process (every thread), in ms.
inline double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A port manager wired to a recorder and pointed at a port.
struct Station {
    MessageRecorder caller;
    TCOM com;
    explicit Station(const QString& port)
    {
        com.callerHandle = &caller;
        com.StandardSerialOptions();
        com.setPortName(port);
    }
};
