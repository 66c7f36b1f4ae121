#pragma once

#include "core/LogSink.h"

#include <QWidget>

class QPlainTextEdit;
class QMenu;
class QAction;

// "State Window": the program's one diagnostic log. Lines accumulate whether it is shown or not;
// closing it only hides it.
class TStatusFenster : public QWidget {
    Q_OBJECT
public:
    explicit TStatusFenster(QWidget* parent = nullptr);

    int maxLines = 1000;

    void logString(const QString& entry, TEntry entryType);
    void logStringWithTime(const QString& entry);
    void logStringWithIndent(const QString& entry);
    void logStringOnly(const QString& entry);
    void logAppendToLastLine(const QString& entry);
    void scrollToEnd();

    QStringList lines() const;
    int lineCount() const;
    void clear();

    // "Set number of lines": a decimal number greater than 5 and less than 2000 is taken; another
    // number is ignored; a text that is no number is refused with a message. Returns the outcome.
    enum class LinesInput { Taken, Ignored, NotANumber };
    LinesInput applyMaxLinesText(const QString& text);
    void askMaxLines();

    // "Save to file". `presetName` fills the dialog's file name. Returns true when saved.
    bool saveToFile(const QString& path, QString* error = nullptr) const;
    bool saveWithDialog(const QString& presetName = {});

    QPlainTextEdit* memo() const { return Memo1; }
    QMenu* popupMenu() const { return m_menu; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QPlainTextEdit* Memo1;
    QMenu* m_menu;
};

// The one log of the running program, for the layers that have no window to hand. Setting it also
// makes it the sink of LogSink, where the layers without widgets write.
TStatusFenster* statusLog();
void setStatusLog(TStatusFenster* log);
