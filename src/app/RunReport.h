#pragma once

#include "core/TransferProgress.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <functional>

// What an unattended run tells the production line about itself: while an entry is transferred,
// its phase and how far it got on standard error (one line rewritten in place on a terminal, a few
// plain lines a second elsewhere, always the line of 100 %); after each entry a summary (file,
// method, bytes written, time, effective rate and its share of the line rate, verified or not);
// at the end the exit code and what it means. With --result-json the whole outcome is also written
// as one JSON document, on every way out of the program.
//
// The download run reports the entries (entryStarted, entryEnded) and is the methods' progress
// (TransferProgress); the main window reports what happens outside the entries (a refused package,
// a usage error, a missing file); the program's exit calls finish().
class RunReport : public TransferProgress {
public:
    enum class Outcome { Completed, Failed, Refused, UsageError };
    // How one entry ended: written, failed, declined before anything was written, stopped by the user.
    enum class EntryOutcome { Done, Failed, Declined, Stopped };

    struct Entry {
        QString file;
        QString method;
        qint64 bytes = 0;        // written into the device
        qint64 durationMs = 0;
        qint64 lineRate = 0;     // bit/s of the serial line; 0: none
        bool verified = false;
        bool ok = false;
        EntryOutcome outcome = EntryOutcome::Failed;
        QString error;
        QString sha256;          // of the file, taken when the entry starts; empty: unreadable
    };

    // Told of every entry as it ends, and of a run that ends without any entry (a refused package,
    // a missing file: `entry` then has no method); the record of every device keeps it.
    using EntrySink = std::function<void(const RunReport& run, const Entry& entry)>;
    void setEntrySink(EntrySink sink) { m_sink = std::move(sink); }

    // Progress and summaries on standard error (an unattended run).
    bool console = false;
    // --result-json: the file the outcome is written to (empty: none).
    QString resultFile;
    // --posix-exit: the process ends with 0 = completed, 1 = failed, 64 = usage error.
    bool posixExit = false;

    RunReport();

    // --- What the run reports ------------------------------------------------------------------
    void runStarted(const QString& file, bool package);
    // The device query of a package: how the device matched ("match", "bootmode", "no-match"), the
    // device type it was matched against and the hardware revision it reported.
    void deviceMatched(const QString& match, const QString& deviceType, const QString& revision);
    // The package was not transferred (unreadable, tampered, for another device).
    void refused(const QString& reason);
    // A switch was missing or could not be read.
    void usageError(const QString& message);
    // The run failed outside any entry (the file is missing).
    void failed(const QString& message);

    void entryStarted(const QString& file, const QString& method);
    // Ends the entry under way (nothing when none is).
    void entryEnded(bool ok, const QString& error);
    // Ends the entry under way as declined or stopped (nothing counts as written).
    void entryEndedAs(EntryOutcome outcome, const QString& reason);
    static QString entryOutcomeName(EntryOutcome outcome);
    bool entryOpen() const { return m_open; }

    // What a record of an entry needs beside the entry itself.
    const QString& runFile() const { return m_file; }
    const QString& runId() const { return m_runId; }
    const QString& deviceType() const { return m_deviceType; }
    const QString& deviceRevision() const { return m_revision; }
    // The timing of the protocols; one profile so far.
    QString timingProfile = QStringLiteral("standard");
    const QVector<Entry>& entries() const { return m_entries; }

    // The end of the program with `exitCode` (1 = completed): the closing lines and the JSON
    // document; answers the code the process ends with.
    int finish(int exitCode);

    // --- The outcome ---------------------------------------------------------------------------
    Outcome outcome(int exitCode) const;
    static QString outcomeName(Outcome outcome);
    // 0 completed, 64 usage error, 1 anything else.
    static int posixExitCode(Outcome outcome);
    QString exitMeaning(int exitCode) const;
    QJsonObject toJson(int exitCode) const;
    // Written whole or not at all (a temporary file renamed over `path`).
    bool writeJson(const QString& path, int exitCode, QString* error = nullptr) const;

    // --- TransferProgress ----------------------------------------------------------------------
    void phase(const QString& name, qint64 total, Unit unit = Unit::Bytes) override;
    void advance(qint64 done) override;
    void lineRate(qint64 bitsPerSecond) override;
    void written(qint64 bytes) override;
    void verified(bool on) override;

    // The progress line as shown ("program 1536/3072 bytes 50 %"), and an entry's summary.
    QString progressText() const;
    static QString summaryText(const Entry& entry);

private:
    void showProgress(bool force);
    void newRun();

    QElapsedTimer m_runClock;
    QString m_runId;
    EntrySink m_sink;
    QString m_file;
    bool m_package = false;
    bool m_matched = false;
    QString m_match, m_deviceType, m_revision;
    bool m_refused = false;
    bool m_usageError = false;
    QString m_message;

    QVector<Entry> m_entries;
    bool m_open = false;
    QElapsedTimer m_entryClock;

    QString m_phase;
    qint64 m_total = 0;
    qint64 m_done = 0;
    Unit m_unit = Unit::Bytes;
    QElapsedTimer m_lastShown;
    bool m_completeShown = false;
    bool m_finished = false;
};
