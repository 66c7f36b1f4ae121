/*
 * Keeps the account of a run, from the device match through its entries to the exit code. A caller
 * starts an entry, reports phases, progress, bytes and verification while it is open, and then
 * ends it; the console gets a throttled status line in between and a summary at the end.
 * entryEnded also passes the entry to the sink if one is set. finish comes last: it closes an open
 * entry, writes the JSON result and answers the code for the process, working out the outcome from
 * the exit code and the flags set earlier.
 */
#include "app/RunReport.h"

#include "core/ConsoleLine.h"
#include "core/Timing.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>

namespace {

// A terminal line may change ten times a second; a log file or a pipe gets two lines a second at
// most, so a long transfer does not flood it.
constexpr qint64 kTerminalIntervalMs = 100;
constexpr qint64 kPlainIntervalMs = 500;

// Bytes leaves the switch and shares the return at the end, which also covers a value outside the
// enum.
QString unitName(TransferProgress::Unit unit)
{
    switch (unit) {
    case TransferProgress::Unit::Records:
        return QStringLiteral("records");
    case TransferProgress::Unit::Blocks:
        return QStringLiteral("blocks");
    case TransferProgress::Unit::Bytes:
        break;
    }
    return QStringLiteral("bytes");
}

// Reads the file in pieces through the hash, so a large file is not held in memory. An empty path
// or a file that cannot be read gives an empty string, not an error.
QString sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// Two decimals: 1234 ms becomes "1.23 s".
QString seconds(qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 2) + QStringLiteral(" s"); }

} // namespace

RunReport::RunReport()
{
    // Started once here and not by newRun, so the run's durationMs counts from the creation of the
    // report.
    m_runClock.start();
    newRun();
}

void RunReport::newRun() { m_runId = QUuid::createUuid().toString(QUuid::WithoutBraces); }

void RunReport::runStarted(const QString& file, bool package)
{
    m_file = file;
    m_package = package;
    newRun();
}

void RunReport::deviceMatched(const QString& match, const QString& deviceType, const QString& revision)
{
    // Each package download asks the device first: a new run begins here.
    if (m_matched || !m_entries.isEmpty())
        newRun();
    // The first match keeps the id drawn by runStarted; a second match, or one after an entry, has
    // drawn a new id above. Records already handed out keep the old one.
    m_matched = true;
    m_match = match;
    m_deviceType = deviceType;
    m_revision = revision;
}

void RunReport::refused(const QString& reason)
{
    m_refused = true;
    m_message = reason;
}

void RunReport::usageError(const QString& message)
{
    m_usageError = true;
    m_message = message;
}

// Sets the text only. Whether the run failed is decided by the exit code given to finish, and the
// text is used there for an entry still open.
void RunReport::failed(const QString& message) { m_message = message; }

// ---------------------------------------------------------------------------------------------------
// Entries

void RunReport::entryStarted(const QString& file, const QString& method)
{
    // Only one entry can be open, since the later reports go to the last one in the list. A
    // forgotten end is therefore closed as failed before the new entry is added.
    if (m_open)
        entryEnded(false, QStringLiteral("the next entry started before this one reported"));
    Entry e;
    e.file = file;
    e.method = method;
    e.sha256 = sha256Of(file);
    m_entries.append(e);
    m_open = true;
    // Started after the checksum was computed, so reading the file does not count as transfer
    // time.
    m_entryClock.start();
    m_phase.clear();
    m_total = m_done = 0;
    m_completeShown = false;
    if (console)
        ConsoleLine::writeLine(QStringLiteral("qvt: entry %1: %2, %3").arg(m_entries.size()).arg(QFileInfo(file).fileName(), method));
}

void RunReport::entryEnded(bool ok, const QString& error)
{
    // Makes a second end harmless and lets finish call this without asking whether an entry is
    // open.
    if (!m_open)
        return;
    m_open = false;
    Entry& e = m_entries.last();
    e.ok = ok;
    e.outcome = ok ? EntryOutcome::Done : EntryOutcome::Failed;
    e.durationMs = m_entryClock.elapsed();
    if (!ok) {
        e.error = error.trimmed();
        if (e.error.isEmpty())
            e.error = QStringLiteral("the transfer failed");
        // The last failure also becomes the message of the run, which the JSON shows unless the
        // run completed.
        m_message = e.error;
    }
    if (console) {
        // The status line is closed first so that the summary starts on a line of its own.
        ConsoleLine::endStatus();
        ConsoleLine::writeLine(QStringLiteral("qvt: summary: ") + summaryText(e));
        ConsoleLine::writeLine(QStringLiteral("qvt: timing profile: ") + Timing::profileName());
    }
    if (m_sink)
        m_sink(*this, e);
}

void RunReport::entryEndedAs(EntryOutcome outcome, const QString& reason)
{
    // Done and Failed take the normal path; only Declined and Stopped are handled below. Both
    // leave ok false, and a stopped entry keeps the bytes it had written.
    if (outcome == EntryOutcome::Done || outcome == EntryOutcome::Failed) {
        entryEnded(outcome == EntryOutcome::Done, reason);
        return;
    }
    if (!m_open)
        return;
    m_open = false;
    Entry& e = m_entries.last();
    e.ok = false;
    e.outcome = outcome;
    // Declined: the device was not written, whatever a phase counted before.
    if (outcome == EntryOutcome::Declined) {
        e.bytes = 0;
        e.verified = false;
    }
    e.durationMs = m_entryClock.elapsed();
    e.error = reason.trimmed();
    // A reason of nothing but blanks is replaced by the outcome's name, so error is not left
    // empty.
    if (e.error.isEmpty())
        e.error = entryOutcomeName(outcome);
    m_message = e.error;
    if (console) {
        ConsoleLine::endStatus();
        ConsoleLine::writeLine(QStringLiteral("qvt: summary: ") + summaryText(e));
    }
}

QString RunReport::entryOutcomeName(EntryOutcome outcome)
{
    switch (outcome) {
    case EntryOutcome::Done:
        return QStringLiteral("done");
    case EntryOutcome::Failed:
        return QStringLiteral("failed");
    case EntryOutcome::Declined:
        return QStringLiteral("declined");
    case EntryOutcome::Stopped:
        return QStringLiteral("stopped");
    }
    return QString();
}

QString RunReport::summaryText(const Entry& e)
{
    QString text = QFileInfo(e.file).fileName() + QStringLiteral(", ") + e.method + QStringLiteral(": ");
    // Tested before ok, because declined and stopped entries also have ok false and would
    // otherwise read as FAILED. Line breaks in the error are flattened to keep the summary on one
    // line.
    if (e.outcome == EntryOutcome::Declined || e.outcome == EntryOutcome::Stopped) {
        text += (e.outcome == EntryOutcome::Declined ? QStringLiteral("DECLINED after ") : QStringLiteral("STOPPED after ")) +
                seconds(e.durationMs) + QStringLiteral(", ") + QString::number(e.bytes) + QStringLiteral(" bytes written: ") +
                QString(e.error).replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
        return text;
    }
    if (!e.ok) {
        text += QStringLiteral("FAILED after ") + seconds(e.durationMs) + QStringLiteral(", ") + QString::number(e.bytes) +
                QStringLiteral(" bytes written: ") + QString(e.error).replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
        return text;
    }
    text += QString::number(e.bytes) + QStringLiteral(" bytes written in ") + seconds(e.durationMs);
    // Without a measured time or any bytes there is no rate, and the division below would have a
    // zero divisor.
    if (e.durationMs > 0 && e.bytes > 0) {
        // 57600 bytes in 10000 ms give 5760 bytes/s. At 115200 bit/s the line carries 11520
        // characters a second, so the text says 50.0 % of the line rate.
        const double rate = double(e.bytes) * 1000.0 / double(e.durationMs);
        text += QStringLiteral(", ") + QString::number(qint64(rate)) + QStringLiteral(" bytes/s");
        // A character on the line takes ten bit times: start bit, eight data bits, stop bit.
        if (e.lineRate > 0)
            text += QStringLiteral(" = %1 % of the line rate (%2 bit/s)")
                        .arg(QString::number(rate * 100.0 / (double(e.lineRate) / 10.0), 'f', 1))
                        .arg(e.lineRate);
    }
    text += e.verified ? QStringLiteral(", verified") : QStringLiteral(", not verified");
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Progress

void RunReport::phase(const QString& name, qint64 total, Unit unit)
{
    m_phase = name;
    // A total of 0 means the size is unknown; negative values are treated the same. progressText
    // then shows the name with dots instead of a percentage.
    m_total = std::max<qint64>(total, 0);
    m_done = 0;
    m_unit = unit;
    m_completeShown = false;
    showProgress(true);
}

void RunReport::advance(qint64 done)
{
    if (m_phase.isEmpty())
        return;
    // The count is held between 0 and a known total, and a value below the last one is dropped, so
    // the display never runs backwards within a phase.
    done = std::max<qint64>(done, 0);
    if (m_total > 0)
        done = std::min(done, m_total);
    if (done < m_done)
        return;
    m_done = done;
    // The last step is shown at once, past the interval, or the line could stop short of 100 %.
    // Once it has been shown, repeated reports of the full count are ignored.
    const bool complete = m_total > 0 && m_done == m_total;
    if (complete && m_completeShown)
        return;
    showProgress(complete);
}

void RunReport::lineRate(qint64 bitsPerSecond)
{
    // Like the bytes and the verification below, this belongs to the open entry; without one the
    // report is dropped.
    if (m_open)
        m_entries.last().lineRate = std::max<qint64>(bitsPerSecond, 0);
}

void RunReport::written(qint64 bytes)
{
    if (m_open)
        m_entries.last().bytes = std::max<qint64>(bytes, 0);
}

void RunReport::verified(bool on)
{
    if (m_open)
        m_entries.last().verified = on;
}

QString RunReport::progressText() const
{
    if (m_total <= 0)
        return m_phase + QStringLiteral(" ...");
    // Integer division rounds down: 2047 of 2048 shows 99 %, so 100 % appears only when the phase
    // is complete.
    return QStringLiteral("%1 %2/%3 %4 %5 %").arg(m_phase).arg(m_done).arg(m_total).arg(unitName(m_unit)).arg(m_done * 100 / m_total);
}

void RunReport::showProgress(bool force)
{
    if (!console)
        return;
    const qint64 interval = ConsoleLine::isTerminal() ? kTerminalIntervalMs : kPlainIntervalMs;
    // The clock is invalid until the first line, which is therefore shown at once. A forced line
    // restarts the interval as well.
    if (!force && m_lastShown.isValid() && m_lastShown.elapsed() < interval)
        return;
    m_lastShown.start();
    if (m_total > 0 && m_done == m_total)
        m_completeShown = true;
    ConsoleLine::setStatus(QStringLiteral("qvt: ") + progressText());
}

// ---------------------------------------------------------------------------------------------------
// The end

RunReport::Outcome RunReport::outcome(int exitCode) const
{
    // The order decides: a usage error stands whatever the exit code, then exit code 1 means
    // completed, and a refusal counts only for the other codes.
    if (m_usageError)
        return Outcome::UsageError;
    if (exitCode == 1)
        return Outcome::Completed;
    return m_refused ? Outcome::Refused : Outcome::Failed;
}

QString RunReport::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Completed:
        return QStringLiteral("completed");
    case Outcome::Refused:
        return QStringLiteral("refused");
    case Outcome::UsageError:
        return QStringLiteral("usage-error");
    case Outcome::Failed:
        break;
    }
    return QStringLiteral("failed");
}

// Turns the program's own codes into the shell's convention: a completed run, exit code 1, becomes
// 0, and a failed one, exit code 0, becomes 1. A refusal is not told apart from a failure here.
int RunReport::posixExitCode(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Completed:
        return 0;
    case Outcome::UsageError:
        return 64;
    case Outcome::Failed:
    case Outcome::Refused:
        break;
    }
    return 1;
}

QString RunReport::exitMeaning(int exitCode) const
{
    switch (outcome(exitCode)) {
    case Outcome::Completed:
        return QStringLiteral("the download completed");
    case Outcome::Refused:
        return QStringLiteral("the package was refused before any transfer");
    case Outcome::UsageError:
        return QStringLiteral("a switch is missing or wrong, nothing was transferred");
    case Outcome::Failed:
        break;
    }
    return QStringLiteral("the download did not complete");
}

QJsonObject RunReport::toJson(int exitCode) const
{
    const Outcome o = outcome(exitCode);
    QJsonObject json;
    json[QStringLiteral("exitCode")] = exitCode;
    json[QStringLiteral("posixExitCode")] = posixExitCode(o);
    // The code the process really ends with, beside the two forms it is chosen from.
    json[QStringLiteral("processExitCode")] = posixExit ? posixExitCode(o) : exitCode;
    json[QStringLiteral("outcome")] = outcomeName(o);
    // A message left by an earlier failed entry is hidden when the run as a whole completed.
    json[QStringLiteral("message")] = o == Outcome::Completed ? QString() : m_message;
    json[QStringLiteral("file")] = m_file;
    json[QStringLiteral("package")] = m_package;
    if (m_matched) {
        QJsonObject device;
        device[QStringLiteral("match")] = m_match;
        device[QStringLiteral("type")] = m_deviceType;
        device[QStringLiteral("revision")] = m_revision;
        json[QStringLiteral("device")] = device;
    } else {
        // The key is kept with null, so a reader can tell that no device was matched from a device
        // with empty fields.
        json[QStringLiteral("device")] = QJsonValue::Null;
    }
    json[QStringLiteral("timing")] = Timing::profileName();
    json[QStringLiteral("durationMs")] = m_runClock.elapsed();
    QJsonArray list;
    for (const Entry& e : m_entries) {
        QJsonObject entry;
        entry[QStringLiteral("file")] = e.file;
        entry[QStringLiteral("method")] = e.method;
        entry[QStringLiteral("ok")] = e.ok;
        entry[QStringLiteral("outcome")] = entryOutcomeName(e.outcome);
        entry[QStringLiteral("bytes")] = e.bytes;
        entry[QStringLiteral("durationMs")] = e.durationMs;
        entry[QStringLiteral("lineRate")] = e.lineRate;
        entry[QStringLiteral("verified")] = e.verified;
        entry[QStringLiteral("error")] = e.error;
        list.append(entry);
    }
    json[QStringLiteral("entries")] = list;
    return json;
}

bool RunReport::writeJson(const QString& path, int exitCode, QString* error) const
{
    QSaveFile file(path);
    // Each step runs only if the one before succeeded, and the target is replaced only by commit,
    // so a reader does not find a half-written result.
    const bool ok = file.open(QIODevice::WriteOnly) &&
                    file.write(QJsonDocument(toJson(exitCode)).toJson(QJsonDocument::Indented)) >= 0 && file.commit();
    if (!ok && error)
        *error = file.errorString();
    return ok;
}

int RunReport::finish(int exitCode)
{
    // Worked out before the check for a second call, so that a repeated finish still answers a
    // proper code but reports nothing again.
    const Outcome o = outcome(exitCode);
    const int processCode = posixExit ? posixExitCode(o) : exitCode;
    if (m_finished)
        return processCode;
    m_finished = true;
    // An entry still under way when the program ends did not complete.
    entryEnded(exitCode == 1, m_message.isEmpty() ? QStringLiteral("the program ended during the transfer") : m_message);
    // A device that came and got no entry (refused, file missing) is recorded too; a usage error
    // touched no device.
    if (m_sink && m_entries.isEmpty() && o != Outcome::UsageError && !m_file.isEmpty()) {
        // Built for the sink alone and not added to m_entries, so the entries in the JSON result
        // stay empty for such a run.
        Entry run;
        run.file = m_file;
        run.ok = o == Outcome::Completed;
        run.error = run.ok ? QString() : m_message;
        run.durationMs = m_runClock.elapsed();
        run.sha256 = sha256Of(m_file);
        m_sink(*this, run);
    }
    if (!resultFile.isEmpty()) {
        QString error;
        // Written after the open entry was closed above, so its error and duration are in the
        // file. A failed write is only told and leaves the exit code alone.
        if (!writeJson(resultFile, exitCode, &error))
            ConsoleLine::writeLine(QStringLiteral("qvt: the result could not be written to %1: %2").arg(resultFile, error));
    }
    if (console) {
        ConsoleLine::endStatus();
        QString line = QStringLiteral("qvt: exit code %1: %2").arg(exitCode).arg(exitMeaning(exitCode));
        // The second code is mentioned only when it differs: a usage error with exit code 0 ends
        // the process with 64 under --posix-exit.
        if (processCode != exitCode)
            line += QStringLiteral(" (the process ends with %1, --posix-exit)").arg(processCode);
        ConsoleLine::writeLine(line);
    }
    return processCode;
}
