#pragma once

#include <QString>

#include <functional>

// How a line is laid out in the status log.
enum TEntry { entryTimestamped = 0, entryIndented = 1, entryOnly = 2 };

// The program's one diagnostic log as the layers without windows see it: engines and helpers write
// lines here; the status log window (when there is one) installs itself as the sink. Without a sink
// the lines are dropped, so a headless test or tool needs no window.
namespace LogSink {

using Sink = std::function<void(const QString& line, TEntry kind)>;
void setSink(Sink sink);
bool hasSink();

void write(const QString& line, TEntry kind);
inline void withTime(const QString& line) { write(line, entryTimestamped); }
inline void indented(const QString& line) { write(line, entryIndented); }
inline void only(const QString& line) { write(line, entryOnly); }

// Text appended to the log's text as it is, outside the log's own line handling (no trimming to
// its line limit, no scrolling): the port manager's trace of what arrived.
using RawSink = std::function<void(const QString& text)>;
void setRawSink(RawSink sink);
void raw(const QString& text);

} // namespace LogSink
