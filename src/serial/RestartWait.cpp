/*
 * Polls the caller's buffer in two phases: first until OKOK turns up, then until the text stops
 * changing. The buffer has to fill while the pauses run, since nothing here reads the line. Each
 * phase has its own maxWait, so the whole call can last longer than one maxWait.
 */
#include "serial/RestartWait.h"

#include "core/Pauses.h"
#include "core/WaitMs.h"
#include "serial/SerialLine.h"

#include <QElapsedTimer>

namespace {

// Milliseconds of a clock that runs for the whole program: the deadline the log line shows.
qint64 tickCount()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

bool waitForDeviceRestart(SerialLine& line, const RestartWaitBuffer& buffer, int maxWait, int initialWait, int lastWait,
                          const RestartWaitLog& log)
{
    const auto write = [&log](const QString& text) { LogSink::write(text, log.kind); };
    // Without a text function the buffer counts as empty: no probe is sent and the wait times out.
    const auto text = [&buffer] { return buffer.text ? buffer.text() : QByteArray(); };
    const QByteArray okok("OKOK");

    Timing::pause(pauses::run::restartInitial, initialWait);
    if (buffer.clear) {
        line.flushInput();
        buffer.clear();
    }
    // Taken after the initial pause, so initialWait does not use up maxWait.
    const qint64 deadline = tickCount() + maxWait;
    write(log.opening + QStringLiteral("Waitfordevicerestart ") + QString::number(deadline));
    do {
        // The probe cadence of the device's restart report: one look (and at most one probe) each
        // 500 ms; the fast profile looks as soon as the device has said something new.
        const QByteArray seen = text();
        Timing::awaitAnswer(pauses::run::restartProbe, [&] { return text() != seen; });
        if (log.eachRound)
            write(log.prefix + QStringLiteral("Waitfordevicerestart ") + QString::fromLatin1(text()));
        if (!text().isEmpty() && line.isOpen()) {
            line.sendByte(0x14);
            write(log.prefix + QStringLiteral("Wait for String \"OKOK\" in ") + QString::fromLatin1(text()));
        }
    } while (!text().contains(okok) && tickCount() < deadline);
    // An OKOK that came in the last round counts even when the deadline has passed by now.
    if (!text().contains(okok)) {
        write(log.prefix + QStringLiteral("Zeit ist abgelaufen, es ist nichts eingegangen"));
        return false;
    }

    write(log.prefix + QStringLiteral("----- noch auf den letzten Rest warten -----  ") + QString::number(maxWait));
    QElapsedTimer quiet;
    quiet.start();
    QByteArray remembered;
    // With lastWait 200 the text must be the same after 400 ms. The time limit is tested only
    // after a full round, so it can be overrun by that much.
    do {
        remembered = text();
        Timing::pause(pauses::run::restartQuiet, lastWait);
        Timing::pause(pauses::run::restartQuiet, lastWait);
        write(log.prefix + QStringLiteral("waitOK         ") + QString::fromLatin1(remembered));
        write(log.prefix + QStringLiteral("fStrWaitBuffer ") + QString::fromLatin1(text()));
    } while (remembered != text() && quiet.elapsed() < maxWait);
    write(log.prefix + QStringLiteral("get out of it"));
    write(log.prefix + QStringLiteral("fStrWaitBuffer for Result ") + QString::fromLatin1(text()));
    // Running out of time in the quiet phase is no failure: a device still talking gives true as
    // long as OKOK is in the buffer.
    return text().contains(okok);
}
