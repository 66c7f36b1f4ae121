/*
 * Cuts the output of dfu-util into lines, reads each for errors, transfer size, progress and
 * completion, and judges the whole run from what was gathered. feed() takes the chunks as they
 * arrive and flush() the unfinished rest; both go through takeLines() to parse(), which returns
 * one line's findings and also updates the members that outlast it. outcome() reads those members,
 * so it belongs after flush(), or a last line without a line end would be missed.
 */
#include "methods/dfu/TDfuOutput.h"

#include "methods/dfu/DfuMessages.h"

namespace {

bool has(const QString& s, const char* what) { return s.contains(QLatin1String(what), Qt::CaseInsensitive); }
bool startsWith(const QString& s, const char* what) { return s.startsWith(QLatin1String(what), Qt::CaseInsensitive); }

// Between two lines of a message the device's users are used to LF CR.
const QString kBreak = QStringLiteral("\n\r\n\r");

} // namespace

QString TDfuOutput::noDeviceText()
{
    return QStringLiteral("No DFU capable USB device available") + kBreak + QStringLiteral(" Restart the device and try again");
}

QString TDfuOutput::severalDevicesText()
{
    return QStringLiteral("More than one DFU capable USB device found") + kBreak +
           QStringLiteral(" Please make sure that only one device is connected to your PC and try again.");
}

QString TDfuOutput::accessDeniedText()
{
    return QStringLiteral("The DFU device 1fc9:001e is connected, but this user may not open it (LIBUSB_ERROR_ACCESS).") + kBreak +
           QStringLiteral(" A udev rule for 1fc9:001e is needed: install 70-qvt-dfu.rules as the README describes, then "
                          "connect the device again.");
}

// An unfinished line stays in m_buffer until a later chunk brings its CR or LF, so one call may
// return no line or several.
QList<TDfuOutput::Line> TDfuOutput::feed(const QByteArray& chunk)
{
    m_buffer += chunk;
    return takeLines(false);
}

QList<TDfuOutput::Line> TDfuOutput::flush() { return takeLines(true); }

QList<TDfuOutput::Line> TDfuOutput::takeLines(bool all)
{
    QList<Line> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < m_buffer.size(); ++i) {
        const char c = m_buffer[i];
        if (c != '\r' && c != '\n')
            continue;
        // The LF of a CR LF pair ends nothing (also when the pair was cut between two chunks).
        const bool pairedLf = c == '\n' && i == start && m_lastWasCr;
        // Kept between calls: "Done!\r" and then "\nabc\n" give "Done!" and "abc" with no empty
        // line between, because the LF sits at the start of the second buffer.
        m_lastWasCr = c == '\r';
        // Decoding waits for the whole line, so a UTF-8 character split between two chunks stays
        // intact.
        if (!pairedLf)
            lines << parse(QString::fromUtf8(m_buffer.constData() + start, i - start));
        start = i + 1;
    }
    m_buffer.remove(0, start);
    if (all && !m_buffer.isEmpty()) {
        lines << parse(QString::fromUtf8(m_buffer));
        m_buffer.clear();
        m_lastWasCr = false;
    }
    return lines;
}

TDfuOutput::Line TDfuOutput::parse(const QString& rawPiece)
{
    Line l;
    l.piece = rawPiece;
    l.piece.remove(QLatin1Char('\n'));
    l.piece.remove(QLatin1Char('\r'));
    const QString trimmed = l.piece.trimmed();
    // Blank lines are passed over, so outcome() can quote the last words printed next to an exit
    // code.
    if (!trimmed.isEmpty())
        m_lastLine = trimmed;

    if (has(l.piece, "Found DFU"))
        ++m_foundDfuLines;

    QString display;
    // The checks run from general to specific and a later match overwrites an earlier one:
    // "LIBUSB_ERROR_ACCESS" also contains "error" and ends as dfuErrorAccess. The "No error" test
    // keeps a good status line from counting as a failure.
    if (has(l.piece, "Error") && !has(l.piece, "No error")) {
        display = trimmed;
        l.errorCode = dfuErrorOther;
        l.errorText = trimmed + kBreak + QStringLiteral(" Your device may not restart properly. ");
    }
    if (has(l.piece, "No DFU capable USB device available")) {
        display = QStringLiteral("No DFU capable USB device available");
        l.errorCode = dfuErrorNoDevice;
        l.errorText = noDeviceText();
    }
    if (has(l.piece, "More than one DFU capable USB device found")) {
        display = QStringLiteral("More than one DFU capable USB device found");
        l.errorCode = dfuErrorSeveralDevices;
        l.errorText = severalDevicesText();
    }
    if (has(l.piece, "No such file")) {
        display = QStringLiteral("No such file");
        l.errorCode = dfuErrorNoFile;
        l.errorText = trimmed + kBreak + QStringLiteral(" Please check your file system, restart the device and try again.");
    }
    if (has(l.piece, "LIBUSB_ERROR_ACCESS")) {
        // Listed or opened without the right to: the udev rule is missing, not the device.
        display = trimmed;
        l.errorCode = dfuErrorAccess;
        l.errorText = accessDeniedText();
        // A flag of its own, since m_firstErrorCode may already hold an earlier, different error.
        m_accessDenied = true;
    }

    const qsizetype at = l.piece.indexOf(QLatin1String("transfer size"), 0, Qt::CaseInsensitive);
    if (at >= 0) {
        bool ok = false;
        // "transfer size" has 13 characters and the 14th skips the separator: "transfer size 2048"
        // gives 2048. Text that is not purely a number gives 0.
        const qint64 n = l.piece.mid(at + 14).trimmed().toLongLong(&ok);
        l.size = ok && n > 0 ? n : 0;
        display.clear();
    }
    if (startsWith(trimmed, "Download")) {
        const qsizetype pct = trimmed.indexOf(QLatin1Char('%'));
        // Whatever follows the percentage is cut off: "Download [==  ] 40% 4096 bytes" becomes
        // "Download [==  ] 40%".
        display = pct >= 0 ? trimmed.left(pct + 1) : trimmed;
    }
    if (startsWith(trimmed, "Claiming") || startsWith(trimmed, "Copying") || startsWith(trimmed, "Done!"))
        display = trimmed;
    l.commandlineString = display;

    // Must be set before the completion test below: the same status text ahead of the data does
    // not complete the run.
    if (startsWith(trimmed, "Copying data")) {
        l.copying = true;
        m_copying = true;
    }
    // With a restart the device's last word is the reset; without, the status after the data.
    if (m_copying && (m_autoRestart ? has(l.piece, "resetting") : has(l.piece, "No error condition"))) {
        l.completion = true;
        m_completed = true;
    }
    // Only the first error is kept, so errors that follow from it do not hide the cause.
    if (l.errorCode != 0 && m_firstErrorCode == 0) {
        m_firstErrorCode = l.errorCode;
        m_firstErrorText = l.errorText;
    }
    return l;
}

TDfuOutput::Outcome TDfuOutput::outcome(bool crashed, int exitCode) const
{
    Outcome o;
    // Error lines before the data may be dfu-util recovering (a device left in dfuERROR by an
    // earlier attempt is cleared first): what counts is how the run ended.
    if (!crashed && exitCode == 0 && m_completed) {
        o.ok = true;
        return o;
    }
    if (m_firstErrorCode != 0) {
        o.errorCode = m_firstErrorCode;
        o.errorText = m_firstErrorText;
        return o;
    }
    // No error line was seen, so the text comes from how the process ended: code 74 after a last
    // line "abc" gives "dfu-util ended with code 74: abc". Code 0 without completion is a failure
    // too.
    o.errorCode = dfuErrorEnded;
    if (crashed)
        o.errorText = QStringLiteral("dfu-util ended abnormally (killed or crashed)");
    else if (exitCode != 0)
        o.errorText = QStringLiteral("dfu-util ended with code %1").arg(exitCode) +
                      (m_lastLine.isEmpty() ? QString() : QStringLiteral(": ") + m_lastLine);
    else
        o.errorText = QStringLiteral("dfu-util ended with code 0 before the download was complete");
    return o;
}
