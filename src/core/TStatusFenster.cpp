/*
 * Collects the program's log lines in a read-only text memo and lets the user clear, limit and
 * save them. Text arrives either by direct calls or through the two sinks that setStatusLog
 * installs in LogSink. The prefixing methods build a finished line and hand it to logStringOnly,
 * which adds it as a new block and ends in scrollToEnd, where old lines are dropped and the view
 * follows. Saving reads the same blocks back through lines(), so a file holds just what the memo
 * still keeps.
 */
#include "core/TStatusFenster.h"

#include "core/MessageBox.h"
#include "core/TextHelpers.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTime>
#include <QVBoxLayout>

namespace {
// Not owned here: the window's creator decides its lifetime, and this pointer does not follow it.
TStatusFenster* g_log = nullptr;
}

TStatusFenster* statusLog() { return g_log; }
// Both sinks capture the raw pointer, so call this with null before the window is destroyed;
// otherwise the next line logged would reach a dead object. Null replaces both sinks with empty
// ones.
void setStatusLog(TStatusFenster* log)
{
    g_log = log;
    if (log)
        LogSink::setSink([log](const QString& line, TEntry kind) {
            switch (kind) {
            case entryTimestamped: log->logStringWithTime(line); return;
            case entryIndented: log->logStringWithIndent(line); return;
            case entryOnly: log->logStringOnly(line); return;
            }
        });
    else
        LogSink::setSink({});
    // Raw text goes straight to the memo, without prefix and without passing scrollToEnd, so it
    // triggers no trimming itself. The explicit RawSink gives both arms of the conditional one
    // type, which a lambda and an empty sink would not have.
    LogSink::setRawSink(log ? LogSink::RawSink([log](const QString& text) { log->memo()->appendPlainText(text); }) : LogSink::RawSink());
}

TStatusFenster::TStatusFenster(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("StatusFenster"));
    setWindowTitle(QStringLiteral("State Window"));
    resize(341, 114);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    // With undo on, the document would keep a record of each insertion and each trimmed line, and
    // memory would grow despite maxLines.
    Memo1->setUndoRedoEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font(QStringLiteral("Courier New"));
    // Where Courier New is missing, the hint asks for another fixed-width font, so the space
    // indents still line up.
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(11);
    Memo1->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);

    m_menu = new QMenu(this);
    m_menu->addAction(QStringLiteral("Clear state window"), this, &TStatusFenster::clear);
    QAction* snapLeft = m_menu->addAction(QStringLiteral("Snap to parent left"), this, [this] {
        if (parentWidget())
            logStringOnly(QString::number(parentWidget()->geometry().top()));
    });
    snapLeft->setVisible(false);
    m_menu->addAction(QStringLiteral("Snap to parent bottom"))->setVisible(false);
    m_menu->addAction(QStringLiteral("Set number of lines"), this, &TStatusFenster::askMaxLines);
    // The lambda lets the default presetName apply; a pointer to the member function would not
    // carry it.
    m_menu->addAction(QStringLiteral("Save to file"), this, [this] { saveWithDialog(); });
    // Replaces the memo's standard edit menu with m_menu. The signal reports a position relative
    // to the widget, while exec() expects screen coordinates, hence the mapping.
    Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { m_menu->exec(Memo1->mapToGlobal(p)); });
}

static QString timeNow() { return QLocale::system().toString(QTime::currentTime(), QLocale::ShortFormat); }

void TStatusFenster::logString(const QString& entry, TEntry entryType)
{
    switch (entryType) {
    case entryTimestamped: logStringOnly(timeNow() + QLatin1Char(' ') + entry); return;
    // Fifteen spaces here, but logStringWithIndent puts eight, and the LogSink route uses that
    // one.
    case entryIndented: logStringOnly(QString(15, QLatin1Char(' ')) + entry); return;
    case entryOnly: logStringOnly(entry); return;
    }
}

void TStatusFenster::logStringWithTime(const QString& entry) { logStringOnly(timeNow() + QLatin1Char(' ') + entry); }

void TStatusFenster::logStringWithIndent(const QString& entry) { logStringOnly(QString(8, QLatin1Char(' ')) + entry); }

// The block break goes in before the text, not after it, so the last block stays open for
// logAppendToLastLine. In an empty memo the first entry therefore leaves an empty block above it,
// and lineCount() gives 2.
void TStatusFenster::logStringOnly(const QString& entry)
{
    QTextCursor c(Memo1->document());
    c.movePosition(QTextCursor::End);
    c.insertBlock();
    c.insertText(entry);
    scrollToEnd();
}

void TStatusFenster::logAppendToLastLine(const QString& entry)
{
    QTextCursor c(Memo1->document());
    c.movePosition(QTextCursor::End);
    c.insertText(entry);
    scrollToEnd();
}

void TStatusFenster::scrollToEnd()
{
    QTextDocument* doc = Memo1->document();
    // With maxLines at 1000, the 1001st block makes the first one go. KeepAnchor selects up to the
    // start of the second block, break included, so the line vanishes instead of leaving an empty
    // one. One call removes one block.
    if (doc->blockCount() > maxLines) {
        QTextCursor c(doc->firstBlock());
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    QTextCursor end(doc->lastBlock());
    // Moves the memo's own cursor, so a selection the user has made is lost with each new entry.
    Memo1->setTextCursor(end);
    Memo1->ensureCursorVisible();
}

QStringList TStatusFenster::lines() const
{
    QStringList out;
    for (QTextBlock b = Memo1->document()->firstBlock(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

int TStatusFenster::lineCount() const { return Memo1->document()->blockCount(); }

void TStatusFenster::clear() { Memo1->clear(); }

TStatusFenster::LinesInput TStatusFenster::applyMaxLinesText(const QString& text)
{
    const qint64 n = textToInt64(text.trimmed());
    // The lone minus needs its own test because textToInt64 reads it as 0. Empty text already
    // comes back as kNoNumber.
    if (n == kNoNumber || text.trimmed() == QLatin1String("-")) {
        MessageBox::warning(this, QStringLiteral("Error setting maximum lines"), QStringLiteral("Please enter a number"));
        return LinesInput::NotANumber;
    }
    // Both bounds are exclusive: 6 and 1999 are taken, 5 and 2000 leave maxLines as it was,
    // without a message.
    if (n > 5 && n < 2000) {
        maxLines = static_cast<int>(n);
        return LinesInput::Taken;
    }
    return LinesInput::Ignored;
}

void TStatusFenster::askMaxLines()
{
    QString value = QStringLiteral("1000");
    if (MessageBox::inputText(this, QStringLiteral("Set maximum number of lines to display"), QStringLiteral("No of lines"), value))
        applyMaxLinesText(value);
}

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed write
// leaves an existing file as it was. `error` may be null.
bool TStatusFenster::saveToFile(const QString& path, QString* error) const
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    const QByteArray data = (lines().join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (f.write(data) != data.size() || !f.commit()) {
        if (error)
            *error = f.errorString();
        return false;
    }
    return true;
}

bool TStatusFenster::saveWithDialog(const QString& presetName)
{
    QString path;
    // Without a user to ask, presetName is itself the path, and an empty one returns false with no
    // message.
    if (MessageBox::nonInteractive()) {
        path = presetName;
    } else {
        QFileDialog dlg(this, QStringLiteral("Save log"));
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setDefaultSuffix(QStringLiteral("log"));
        dlg.setNameFilters({QStringLiteral("Log files (*.log)"), QStringLiteral("All files (*)")});
        if (!presetName.isEmpty())
            dlg.selectFile(presetName);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return false;
        path = dlg.selectedFiles().first();
    }
    if (path.isEmpty())
        return false;
    QString error;
    if (!saveToFile(path, &error)) {
        MessageBox::error(this, QStringLiteral("Save log"), QStringLiteral("Cannot write %1: %2").arg(path, error));
        return false;
    }
    return true;
}

void TStatusFenster::closeEvent(QCloseEvent* e)
{
    // Ignoring the event keeps Qt from carrying out the close, so the window and its lines live on
    // and close() returns false.
    e->ignore();
    hide();
}
