#pragma once

#include <QString>

// Standard error as an unattended run writes to it: whole lines, and one status line that a
// terminal shows rewritten in place (carriage return, the text, erase to the end of the line).
// A whole line first ends the status line, so the two never run into each other; on a pipe or a
// file there is no status line, only whole lines.
namespace ConsoleLine {

// Standard error is a terminal (decided once).
bool isTerminal();

// Writes `line` and a line end.
void writeLine(const QString& line);

// Shows `text` as the status line in place of the previous one (terminal only; elsewhere it is
// written as a whole line).
void setStatus(const QString& text);

// Ends the status line (it stays visible) so that whole lines follow below it.
void endStatus();

} // namespace ConsoleLine
