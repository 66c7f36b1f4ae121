/*
 * Turns the download's view calls into log lines, a callback and message boxes. The calls left to
 * the base class count the warning as confirmed and the window as visible, so progress keeps
 * coming.
 */
#include "methods/dfu/TDfuMessageBoxView.h"

#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/MessageBox.h"

void TDfuMessageBoxView::memoAdd(const QString& line) { LogSink::indented(line); }

void TDfuMessageBoxView::memoReplaceLast(const QString& line)
{
    // The log keeps every line: only the ones that say something new are written.
    if (line == m_lastProgress)
        return;
    // Only neighbouring repeats are dropped: 40%, 40%, 41% logs two lines.
    m_lastProgress = line;
    LogSink::indented(line);
}

void TDfuMessageBoxView::setTotalsizeLabel(const QString& text) { LogSink::indented(text); }

void TDfuMessageBoxView::statusText(const QString& text)
{
    if (onStatusText)
        onStatusText(text);
}

void TDfuMessageBoxView::showErrorPage(const QString& text)
{
    MessageBox::error(m_parent, QString::fromLatin1(kCaption), text);
}

void TDfuMessageBoxView::showFinishPage(bool restarted, const QString& successKey, bool waitForUser)
{
    // onDfuDone() passes false only for a restarting entry that is not fmLegacy; such a run goes
    // on without a box.
    if (!waitForUser)
        return;
    QString text = QStringLiteral("The firmware download is complete.");
    if (restarted)
        text += QStringLiteral(" The device restarts with the new firmware.");
    if (!successKey.isEmpty())
        text += QStringLiteral("\n\n") + (m_language ? m_language->translate(successKey) : successKey);
    MessageBox::information(m_parent, QString::fromLatin1(kCaption), text);
}
