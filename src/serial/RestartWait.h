#pragma once

#include "core/LogSink.h"

#include <QByteArray>
#include <QString>

#include <functional>

class SerialLine;

// Where the answers of a restarting device collect while the restart wait runs: the port
// manager's collect buffer, or the main window's own receive text. The handler in force on the
// line fills it; the wait only reads it.
struct RestartWaitBuffer {
    std::function<QByteArray()> text;
    // Empties the buffer at the start of the wait (after the input was flushed); empty when the
    // caller clears it itself where it must.
    std::function<void()> clear;
};

// How the wait writes its lines. The port manager's wait names itself in its opening line only
// ("TCOM Waitfordevicerestart ..."); the main window's puts "Main " before every line and also
// logs the buffer at each round.
struct RestartWaitLog {
    QString opening = QStringLiteral("TCOM ");
    QString prefix;
    bool eachRound = false;
    TEntry kind = entryTimestamped;

    static RestartWaitLog withPrefix(const QString& prefix, TEntry kind = entryOnly) { return {prefix, prefix, true, kind}; }
};

// The one restart wait: waits for the device's power-on report after a restart. All times in ms.
//
// After `initialWait` (and, when the buffer has a clear function, a flush of the input and a
// cleared buffer) it looks every 500 ms until the buffer holds "OKOK" or `maxWait` has passed; at
// each look, when the device has said anything yet and the line is open, it sends the presence
// probe 0x14 (a device still silent while it boots is not disturbed). After "OKOK" it lets the
// device finish talking: it waits until the buffer stayed the same for two `lastWait` periods (at
// most `maxWait`). True when the buffer holds "OKOK" at the end.
bool waitForDeviceRestart(SerialLine& line, const RestartWaitBuffer& buffer, int maxWait, int initialWait, int lastWait,
                          const RestartWaitLog& log = {});
