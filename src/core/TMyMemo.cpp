/*
 * Writes received bytes at the caret and passes typed keys on without inserting them. Output
 * inserts a run of plain characters in one go and sends anything else byte by byte through
 * showByte. FThisSelLength carries pending backspaces from one call to the next, until a character
 * or a line break ends them.
 */
#include "core/TMyMemo.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTextBlock>

TMyMemo::TMyMemo(QWidget* owner) : QPlainTextEdit(owner)
{
    setFrameShape(QFrame::NoFrame);
    setUndoRedoEnabled(false);
    // Bell (7) is left out of the set so that it reaches the beep in Output.
    for (int b : {8, 10, 13, 27, 228, 246, 252})
        FCharSet.set(static_cast<size_t>(b));
    for (int b = 32; b <= 126; ++b)
        FCharSet.set(static_cast<size_t>(b));
}

void TMyMemo::keyPressEvent(QKeyEvent* e)
{
    const QString text = e->text();
    if (text.isEmpty() || e->matches(QKeySequence::Copy) || e->matches(QKeySequence::SelectAll)) {
        QPlainTextEdit::keyPressEvent(e); // caret movement and copying stay possible
        return;
    }
    for (QChar c : text) {
        // Stored before the handler runs, so lastChar gives the key as typed even if the handler
        // changes c.
        FThisChar = c;
        if (OnChar)
            OnChar(this, c);
    }
    e->accept();
}

void TMyMemo::insertShown(const QString& text)
{
    QTextCursor c = textCursor();
    c.insertText(text); // replaces a pending selection
    setTextCursor(c);
}

void TMyMemo::showByte(quint8 b)
{
    QTextCursor c = textCursor();
    switch (b) {
    case 8:
        // The caret steps back and the selection grows, so the next characters overwrite.
        {
            const int anchor = FThisSelLength > 0 && c.hasSelection() ? c.anchor() : c.position();
            const int target = c.position() - 1;
            if (target < 0)
                return;
            // The first backspace fixes the anchor and later ones extend from it: "AB", backspace,
            // "C" shows "AC".
            c.setPosition(anchor);
            c.setPosition(target, QTextCursor::KeepAnchor);
            ++FThisSelLength;
            setTextCursor(c);
        }
        return;
    case 10:
    case 13:
        // A line break moves behind the pending selection, so the text stepped over is kept.
        if (FThisSelLength > 0)
            c.setPosition(c.selectionEnd());
        c.clearSelection();
        FThisSelLength = 0;
        c.insertBlock();
        setTextCursor(c);
        return;
    case 27:
        FThisSelLength = 0;
        insertShown(QStringLiteral("<ESC>"));
        return;
    default:
        FThisSelLength = 0;
        insertShown(QString(QChar(b)));
        return;
    }
}

void TMyMemo::Output(const QByteArray& s)
{
    bool plain = true;
    for (char ch : s) {
        const auto b = static_cast<quint8>(ch);
        if (!FCharSet.test(b) || b == 8 || b == 10 || b == 13) {
            plain = false;
            break;
        }
    }
    // Escape is in the set but must be shown as <ESC>, so it needs the slow path.
    if (plain && !s.contains('\x1b')) {
        FThisSelLength = 0;
        insertShown(QString::fromLatin1(s));
        ensureCursorVisible();
        return;
    }
    for (char ch : s) {
        const auto b = static_cast<quint8>(ch);
        if (FCharSet.test(b)) {
            showByte(b);
        } else if (b == 7) {
            QApplication::beep();
        } else {
            showByte('0');
            showByte('x');
            // The call to itself ends after one level because hex digits are in FCharSet; a
            // changed set must keep them.
            Output(QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper().toLatin1());
        }
    }
    ensureCursorVisible();
}
