#pragma once

#include "methods/dfu/TDfuOutput.h"

class RegistryStore;

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// Runs dfu-util for the USB DFU download and reads what it prints: counts the DFU devices
// (dfu-util -l) and writes a file into the device's DFU loader (dfu-util -d 1fc9:001e -a 0 -D
// <file> -R). The child is started with an argument list (never through a shell), its two output
// channels merged, its standard input closed, in the folder of the program's own executable.
//
// A write reports to `callerHandle` by messages (DfuMessages.h) and by signals: a progress message
// for every line worth a look, carrying the line's own text, and, once dfu-util has ended, exactly
// one outcome: SX_DFU_UPDATE_DONE on success or SX_DFU_UPDATE_STATE with a negative lParam. Nothing
// waits with the CPU: the child's output and end arrive as events.
//
// dfu-util is found through the setting "DfuUtil" (key SOFTWARE\Kestrova\Quorvane\Tools), else
// on PATH. A missing program is its own error ("dfu-util not found: <path>"), not "no device".
class TDFUutil : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDeviceId = "1fc9:001e";   // the device's DFU loader, alternate setting 0
    static constexpr int kCountTimeoutMs = 15000;            // -l ends in well under a second
    static constexpr int kKillWaitMs = 5000;                 // after kill(), until the child is gone

    // `workdir`: where the child runs (the folder of the program's executable when empty).
    // `program`: the dfu-util to run (the setting, else PATH, when empty).
    explicit TDFUutil(const QString& workdir = QString(), const QString& program = QString(), QObject* parent = nullptr);
    // A child still running is killed and reaped first, never left behind.
    ~TDFUutil() override;

    // The dfu-util of the setting, else the one on PATH ("dfu-util" when there is none, so that the
    // error names it).
    static QString configuredProgram(const RegistryStore& settings);
    // dfu-util from the path (the program name alone when it is not found there).
    static QString programOnPath();
    static QString settingsKey();
    static constexpr const char* kSettingName = "DfuUtil";

    // The argument lists of the two runs.
    static QStringList listArguments();
    static QStringList downloadArguments(const QString& fileName);

    // Runs -l to its end (at most kCountTimeoutMs, then the child is killed) and returns the number
    // of DFU devices. Problems that make the number meaningless are kept: programMissing(),
    // accessDenied(), with errorText set. More than one device: errorText is the
    // "More than one DFU capable USB device found" text; the caller ends the attempt with it.
    int dfuCountDevices();

    // Starts the download of `fileName` and returns at once (false: dfu-util could not be started;
    // the failure has been reported). `autoRestart` only chooses the completion line: with it, the
    // reset after the data, without it, the device status after the data.
    bool dfuWriteToDevice(const QString& fileName, bool autoRestart);

    bool running() const;
    qint64 processId() const { return running() ? m_process->processId() : 0; }
    // The write has ended and its outcome was reported.
    bool ended() const { return m_ended; }
    const TDfuOutput::Outcome& outcome() const { return m_outcome; }
    // Ends a running child (kill, then a bounded wait); its outcome is reported as usual.
    void kill();

    QString getErrorText() const { return errorText; }
    bool programMissing() const { return m_programMissing; }
    bool accessDenied() const { return m_accessDenied; }
    const QString& program() const { return m_program; }

    // --- Fields --------------------------------------------------------------------------------
    QString execdir;                  // where the child runs
    int countTimeoutMs = kCountTimeoutMs;
    QString errorText;                // the last error, for the user and the main window
    bool doAutoRestart = false;
    bool updateDone = false;          // the outcome of this write has been reported
    QPointer<QObject> callerHandle;   // receives the messages
    QString commandlineString;        // the display text of the line parsed last
    QString sizeString;               // the transfer size of the line parsed last ("0": none)

signals:
    // A line of a write worth a look: its display text (may be empty) and transfer size (0: none).
    void stateUpdate(qint64 size, const QString& text);
    // The write has ended: `ok`, else the TDfuError and errorText.
    void finished(bool ok, int errorCode, const QString& errorText);

private:
    std::unique_ptr<QProcess> newProcess(const QStringList& args);
    bool startProcess(QProcess* p);
    void onOutput();
    void onEnded(bool crashed, int exitCode);
    void handleLine(const TDfuOutput::Line& line);
    void report(const TDfuOutput::Outcome& o);
    static QString commandLine(const QString& program, const QStringList& args);

    QString m_program;
    std::unique_ptr<QProcess> m_process;   // the write's child
    std::unique_ptr<TDfuOutput> m_output;
    TDfuOutput::Outcome m_outcome;
    bool m_ended = false;
    bool m_programMissing = false;
    bool m_accessDenied = false;
};
