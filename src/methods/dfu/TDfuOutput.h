#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What dfu-util prints, read the way the DFU download needs it. Knows no process and no window, so
// it is tested and fuzzed alone; TDFUutil feeds it what arrives from the child.
//
// Notes on the output (Debian's 0.11, the 0.9 that devices were first shipped with):
// - standard output is unbuffered even on a pipe, and each standard-error message arrives as three
//   writes ("dfu-util: ", the text, "\n"); both channels come merged. A line can be cut anywhere,
//   so only whole lines are parsed and the rest waits for more.
// - the progress bar is rewritten with CR and no LF: "\rDownload\t[====    ]  40%    8192 bytes";
//   each rewrite is a line of its own.
// - "DFU state(2) = dfuIDLE, status(0) = No error condition is present" comes right after
//   "Determining device status..." in 0.11, before any data, and again after the transfer. A status
//   line only counts as completion after "Copying data from PC to DFU device".
// - -l lists every alternate setting of a device as one "Found DFU: [1fc9:001e] ..." line; the
//   device's loader has two, so two lines are one device. A device that the user may not open is
//   listed as "Cannot open DFU device 1fc9:001e found on devnum 5 (LIBUSB_ERROR_ACCESS)" instead.
// - exit codes: 0 done, 64 usage, 66 file not readable (0.11), 74 I/O, no device, lost device.
class TDfuOutput {
public:
    // One line of output as the download shows and judges it.
    struct Line {
        QString piece;              // the line without CR and LF
        QString commandlineString;  // what to show for it (empty: not worth showing)
        qint64 size = 0;            // the transfer size the line announces, 0 when none
        int errorCode = 0;          // TDfuError when the line is an error line, else 0
        QString errorText;          // the user's text for an error line
        bool completion = false;    // the download's completion line (after the data only)
        bool copying = false;       // "Copying data ...": the data follows
    };

    // The outcome of a run, decided once when dfu-util has ended.
    struct Outcome {
        bool ok = false;
        int errorCode = 0;          // TDfuError when !ok
        QString errorText;
    };

    explicit TDfuOutput(bool autoRestart = false) : m_autoRestart(autoRestart) {}

    // Takes what arrived and returns the lines it completed. A CR or LF ends a line; a CR LF pair
    // ends one line, not two.
    QList<Line> feed(const QByteArray& chunk);
    // The rest after the child ended (a last line without line end).
    QList<Line> flush();

    // Judges one line (also used for lines that did not come through feed). Updates what the run
    // has seen so far: first error, "Copying data", completion, devices listed.
    Line parse(const QString& piece);

    // Success only on a normal exit 0 after the completion line was seen after "Copying data";
    // otherwise the first error line, or the exit code.
    Outcome outcome(bool crashed, int exitCode) const;

    // -l: "Found DFU" lines / 2 (two alternate settings per device).
    int deviceCount() const { return m_foundDfuLines / 2; }
    int foundDfuLines() const { return m_foundDfuLines; }
    bool accessDenied() const { return m_accessDenied; }
    bool copyingSeen() const { return m_copying; }
    bool completionSeen() const { return m_completed; }
    const QString& firstErrorText() const { return m_firstErrorText; }
    int firstErrorCode() const { return m_firstErrorCode; }
    const QString& lastLine() const { return m_lastLine; }

    static QString noDeviceText();
    static QString severalDevicesText();
    static QString accessDeniedText();

private:
    QList<Line> takeLines(bool all);

    bool m_autoRestart;
    QByteArray m_buffer;
    bool m_lastWasCr = false;
    int m_foundDfuLines = 0;
    bool m_accessDenied = false;
    bool m_copying = false;
    bool m_completed = false;
    int m_firstErrorCode = 0;
    QString m_firstErrorText;
    QString m_lastLine;
};
