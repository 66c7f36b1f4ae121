/*
 * Runs dfu-util as a child process, either to count devices or to write a file. Counting waits for
 * the child and parses its collected output in one go, while a write returns after the start and
 * continues through process events. Output chunks go through the parser to handleLine, and the end
 * of the child leads through onEnded to report, which closes the write with one outcome. The same
 * events leave as posted messages and as signals. Starting a new write while one is running ends
 * the old one first.
 */
#include "methods/dfu/TDFUutil.h"

#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "methods/dfu/DfuMessages.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// Delivered before the call returns, so the event can live on the stack and the receiver's result
// can be read back from it.
qint64 sendDfuMessage(QObject* target, int msg, qint64 wParam, qint64 lParam, const QString& text)
{
    if (!target)
        return 0;
    TDfuMessage ev(msg, wParam, lParam, text);
    QCoreApplication::sendEvent(target, &ev);
    return ev.result;
}

// The event queue takes ownership and deletes the event after delivery, hence the heap object.
void postDfuMessage(QObject* target, int msg, qint64 wParam, qint64 lParam, const QString& text)
{
    if (target)
        QCoreApplication::postEvent(target, new TDfuMessage(msg, wParam, lParam, text));
}

TDFUutil::TDFUutil(const QString& workdir, const QString& program, QObject* parent)
    : QObject(parent),
      execdir(workdir.isEmpty() ? QCoreApplication::applicationDirPath() : workdir),
      m_program(program.isEmpty() ? programOnPath() : program)
{
}

TDFUutil::~TDFUutil()
{
    if (m_process) {
        // Disconnected before the kill, because waiting for the end would otherwise call onEnded
        // on an object that is being destroyed.
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(kKillWaitMs);
        }
    }
}

QString TDFUutil::settingsKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Tools"); }

QString TDFUutil::configuredProgram(const RegistryStore& settings)
{
    const QString set = settings.readString(settingsKey(), QString::fromLatin1(kSettingName)).trimmed();
    return set.isEmpty() ? programOnPath() : set;
}

QString TDFUutil::programOnPath()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("dfu-util"));
    return onPath.isEmpty() ? QStringLiteral("dfu-util") : onPath;
}

QStringList TDFUutil::listArguments() { return {QStringLiteral("-l")}; }

QStringList TDFUutil::downloadArguments(const QString& fileName)
{
    // The reset is always asked for; whether the device restarts by itself only changes which line
    // says that the download is complete.
    return {QStringLiteral("-d"), QString::fromLatin1(kDeviceId), QStringLiteral("-a"), QStringLiteral("0"),
            QStringLiteral("-D"), fileName, QStringLiteral("-R")};
}

// Produces text for the log only; the child gets its arguments as a list. An argument that is
// empty or has a space or a quote is put in quotes, so my file.bin appears as "my file.bin".
QString TDFUutil::commandLine(const QString& program, const QStringList& args)
{
    QStringList parts{program};
    for (const QString& a : args)
        parts << (a.isEmpty() || a.contains(QLatin1Char(' ')) || a.contains(QLatin1Char('"'))
                      ? QLatin1Char('"') + QString(a).replace(QLatin1Char('"'), QLatin1String("\\\"")) + QLatin1Char('"')
                      : a);
    return parts.join(QLatin1Char(' '));
}

std::unique_ptr<QProcess> TDFUutil::newProcess(const QStringList& args)
{
    auto p = std::make_unique<QProcess>();
    p->setProgram(m_program);
    p->setArguments(args);
    p->setWorkingDirectory(execdir);
    // With both channels merged, the standard output handlers also see what dfu-util prints as
    // errors.
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardInputFile(QProcess::nullDevice());
    LogSink::withTime(commandLine(m_program, args));
    LogSink::withTime(QStringLiteral("-------------"));
    return p;
}

// Checks that the program exists before starting it, so a missing file and a failed start get
// different texts. Both set m_programMissing. The call blocks until the child has started, at most
// kKillWaitMs.
bool TDFUutil::startProcess(QProcess* p)
{
    m_programMissing = false;
    // A name without a folder is looked up on PATH, as the child's start would.
    const QString resolved = m_program.contains(QLatin1Char('/')) ? m_program : QStandardPaths::findExecutable(m_program);
    const QFileInfo fi(resolved);
    if (resolved.isEmpty() || !fi.exists() || fi.isDir()) {
        m_programMissing = true;
        errorText = QStringLiteral("dfu-util not found: ") + m_program;
    } else {
        p->start();
        if (p->waitForStarted(kKillWaitMs))
            return true;
        m_programMissing = true;
        errorText = QStringLiteral("dfu-util could not be started: ") + m_program + QStringLiteral(" (") + p->errorString() +
                    QLatin1Char(')');
    }
    LogSink::withTime(errorText);
    return false;
}

int TDFUutil::dfuCountDevices()
{
    LogSink::withTime(QStringLiteral("Count devices"));
    m_accessDenied = false;
    std::unique_ptr<QProcess> p = newProcess(listArguments());
    QByteArray all;
    bool done = false;
    // These handlers refer to local variables, so they are disconnected below before the function
    // goes on to its result.
    connect(p.get(), &QProcess::readyReadStandardOutput, this, [&] { all += p->readAllStandardOutput(); });
    connect(p.get(), &QProcess::finished, this, [&] {
        done = true;
        waitConditionsChanged();
    });
    if (!startProcess(p.get()))
        return 0;
    // On a timeout the child is killed, but the output received so far is still parsed and
    // counted.
    if (!waitUntil([&] { return done; }, countTimeoutMs)) {
        errorText = QStringLiteral("dfu-util -l did not end within %1 ms").arg(countTimeoutMs);
        LogSink::withTime(errorText);
        p->kill();
        p->waitForFinished(kKillWaitMs);
    }
    p->disconnect(this);
    // Fetches what arrived after the last read signal, so that the parser sees the complete
    // output.
    all += p->readAllStandardOutput();
    LogSink::withTime(QStringLiteral(" !!!!!!!!!!!!!!!! ") + QString::fromUtf8(all));

    LogSink::withTime(QStringLiteral("handleCount"));
    TDfuOutput out;
    out.feed(all);
    out.flush();
    const int count = out.deviceCount();
    LogSink::withTime(QStringLiteral("handleCount ") + QString::number(count) + QStringLiteral(" devices found"));
    // Refused access matters only when no device was counted; with at least one device the flag
    // stays false.
    if (count == 0 && out.accessDenied()) {
        m_accessDenied = true;
        errorText = TDfuOutput::accessDeniedText();
    } else if (count > 1) {
        errorText = TDfuOutput::severalDevicesText();
    }
    return count;
}

bool TDFUutil::running() const { return m_process && m_process->state() != QProcess::NotRunning; }

bool TDFUutil::dfuWriteToDevice(const QString& fileName, bool autoRestart)
{
    // Must come before the fields are reset: the kill reports the old write's outcome, which would
    // otherwise be taken for the outcome of the new one.
    if (running())
        kill();
    doAutoRestart = autoRestart;
    updateDone = false;
    m_ended = false;
    m_outcome = {};
    m_output = std::make_unique<TDfuOutput>(autoRestart);
    if (m_process) {
        // The last child has ended; its object may still be inside one of its own signals.
        m_process->disconnect(this);
        m_process.release()->deleteLater();
    }
    m_process = newProcess(downloadArguments(fileName));
    connect(m_process.get(), &QProcess::readyReadStandardOutput, this, &TDFUutil::onOutput);
    connect(m_process.get(), &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { onEnded(status == QProcess::CrashExit, code); });
    // A failed start is reported like any other end, so finished is emitted before this function
    // returns false. The disconnect keeps the dead process from reporting as well.
    if (!startProcess(m_process.get())) {
        m_process->disconnect(this);
        report({false, dfuErrorNotStarted, errorText});
        return false;
    }
    return true;
}

void TDFUutil::kill()
{
    if (!running())
        return;
    LogSink::withTime(QStringLiteral("dfu-util is ended"));
    m_process->kill();
    // The wait delivers the child's finished signal, so a write's outcome has normally been
    // reported by the time this returns.
    m_process->waitForFinished(kKillWaitMs);
}

void TDFUutil::onOutput()
{
    const QByteArray chunk = m_process->readAllStandardOutput();
    for (const TDfuOutput::Line& line : m_output->feed(chunk))
        handleLine(line);
}

void TDFUutil::handleLine(const TDfuOutput::Line& line)
{
    const QString trimmed = line.piece.trimmed();
    LogSink::indented(trimmed);
    // The display fields are updated even for a blank line, but a blank line sends no message and
    // no signal.
    commandlineString = line.commandlineString;
    sizeString = QString::number(line.size);
    if (trimmed.isEmpty())
        return;
    postDfuMessage(callerHandle, SX_DFU_UPDATE_STATE, line.size, 0, line.commandlineString);
    emit stateUpdate(line.size, line.commandlineString);
}

// Reads the remaining output and flushes the parser first, because the outcome is judged from the
// lines as well as from the exit code.
void TDFUutil::onEnded(bool crashed, int exitCode)
{
    onOutput();
    for (const TDfuOutput::Line& line : m_output->flush())
        handleLine(line);
    LogSink::withTime(crashed ? QStringLiteral(" !!!!!!!!!!!!!!!! dfu-util ended abnormally")
                              : QStringLiteral(" !!!!!!!!!!!!!!!! dfu-util ended with code ") + QString::number(exitCode));
    report(m_output->outcome(crashed, exitCode));
}

void TDFUutil::report(const TDfuOutput::Outcome& o)
{
    // Only the first outcome of a write counts; later calls have no effect until dfuWriteToDevice
    // clears the flag.
    if (updateDone)
        return;
    // The state is set before any message or signal goes out, so a receiver that asks ended() or
    // outcome() already gets the final answer.
    updateDone = true;
    m_ended = true;
    m_outcome = o;
    if (o.ok) {
        LogSink::withTime(QStringLiteral("SendMessage SX_DFU_UPDATE_DONE ") + commandlineString);
        postDfuMessage(callerHandle, SX_DFU_UPDATE_DONE, 0, 0, QString());
    } else {
        errorText = o.errorText;
        LogSink::withTime(QStringLiteral("DFU error ") + QString::number(o.errorCode) + QStringLiteral(": ") + o.errorText);
        postDfuMessage(callerHandle, SX_DFU_UPDATE_STATE, 0, o.errorCode, o.errorText);
    }
    emit finished(o.ok, o.errorCode, o.errorText);
    waitConditionsChanged();
}
