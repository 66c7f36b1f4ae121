#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The device shell's answers as the download reacts to them. The shell's text arrives over TCP in
// pieces of any size, so the keywords are found on the byte stream, not in single reads: a keyword
// cut across two reads ("Welc" + "ome ") is found when its last byte arrives, and each occurrence
// is reported exactly once.
//
// Reactions (case-sensitive, as the devices write them):
//   "Welcome ", "No valid configuration", " successful", "added to script"  → next command
//   "error", "Error", "out of memory"                                       → device error
//   "timeout"                                                               → transfer error noted
// The shell's kind is learnt from the same stream: "micro shell" or "added to script" make it the
// boot loader's micro shell (this wins), "Nexil" the configuration firmware's shell.
class CiShellMatcher {
public:
    enum class Keyword { Welcome, NoValidConfiguration, ErrorLower, ErrorUpper, Timeout, OutOfMemory, Successful, AddedToScript, Nexil, MicroShell };
    enum class ShellKind { Unknown, Nexil, MicroShell };

    struct Hit {
        Keyword keyword;
        qint64 end;  // stream position just after the keyword
    };

    // Takes the next bytes of the stream; the keywords that end inside them, in stream order.
    QList<Hit> feed(const QByteArray& bytes);
    void reset();

    ShellKind kind() const { return m_kind; }
    qint64 streamPosition() const { return m_position; }

    static QByteArray text(Keyword k);
    static bool isNextTrigger(Keyword k);
    static bool isDeviceError(Keyword k);

    // The command for the next file in a shell of `kind`; empty for an unknown kind.
    //   Nexil:       "load " + adapterIp + " " + name + CR LF
    //   micro shell: "blsc-add " + adapterIp + " \"" + name + "\"" + CR LF
    static QByteArray fileCommand(ShellKind kind, const QString& adapterIp, const QString& name);
    // The closing command: "blsc-exec " + adapterIp + " " + CR LF in the micro shell, else "exit" CR LF.
    static QByteArray finishCommand(ShellKind kind, const QString& adapterIp);
    // A file name that may go into a shell command: not empty, Latin-1, no blank, quote, control
    // character (CR, LF, ...) or path separator.
    static bool safeFileName(const QString& name, QString* why = nullptr);

private:
    QByteArray m_tail;     // the last bytes of the stream, as long as the longest keyword less one
    qint64 m_position = 0; // bytes seen so far
    ShellKind m_kind = ShellKind::Unknown;
};
