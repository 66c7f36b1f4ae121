#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class QSerialPort;
class QSocketNotifier;
class QTemporaryDir;
class QTimer;

// The production station: waits for a device on its port, runs the whole unattended download as a
// child run of qvt (which keeps the record of its own entries), tells the result, and waits until
// that device is gone before it takes the next one, so that a device is never flashed twice by
// accident. A crash of one download ends that child, never the station.
//
// A device has arrived when it answers the presence probe (0x14 → "OK"), or, for devices that stay
// silent on their serial line, when the port appears (a USB serial adapter plugged in). It is gone
// when the port disappears, or when the probe has stayed unanswered for kGoneSilenceMs (longer
// than a device takes to restart, during which it is silent too).
//
// Waiting costs no CPU: the port is looked at on a timer every kPollMs.
//
// SIGINT or SIGTERM ends the station after the device under way (a second one ends that download
// too, which records its failure); then the summary.
class StationRun : public QObject {
    Q_OBJECT
public:
    struct Setup {
        QString program;        // qvt itself
        QStringList childArgs;  // the switches of each download (/F, /C, /B, ... without --station)
        QString port;           // as given with /C
        QString portPath;       // its device path
    };

    explicit StationRun(Setup setup, QObject* parent = nullptr);
    ~StationRun() override;

    // Runs until it is told to stop; answers the exit code (0 no device failed, 1 otherwise).
    int exec();

    int done() const { return m_done; }
    int failed() const { return m_failed; }

    static constexpr int kPollMs = 250;
    static constexpr int kProbeWaitMs = 300;
    static constexpr int kGoneSilenceMs = 5000;

    // Installs the SIGINT/SIGTERM handlers that ask the running station to stop.
    static void installSignalHandlers();

private:
    enum class State { WaitArrival, Flashing, WaitDeparture, Stopping };

    void tick();
    bool portPresent() const;
    bool probeOnce();
    void startDownload();
    void downloadEnded(int exitCode, QProcess::ExitStatus status);
    void stopRequested();
    void finish();
    void line(const QString& text) const;

    Setup m_setup;
    State m_state = State::WaitArrival;
    QTimer* m_timer = nullptr;
    QSocketNotifier* m_signals = nullptr;
    std::unique_ptr<QProcess> m_child;
    std::unique_ptr<QTemporaryDir> m_work;
    bool m_seenAbsent = false;      // the port was missing since the last device
    QElapsedTimer m_silentSince;    // the probe has gone unanswered since then (waiting for departure)
    QElapsedTimer m_deviceClock;
    int m_number = 0;
    int m_done = 0;
    int m_failed = 0;
    int m_stopRequests = 0;
    int m_exitCode = 0;
    bool m_finished = false;
};
