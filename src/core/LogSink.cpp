/*
 * Holds the two installed receivers as function-local statics, built on first use, so they can be
 * set even during static initialisation; while one is empty, its text is dropped.
 */
#include "core/LogSink.h"

namespace {
LogSink::Sink& sink()
{
    static LogSink::Sink s;
    return s;
}
LogSink::RawSink& rawSink()
{
    static LogSink::RawSink s;
    return s;
}
} // namespace

void LogSink::setSink(Sink s) { sink() = std::move(s); }

bool LogSink::hasSink() { return static_cast<bool>(sink()); }

void LogSink::write(const QString& line, TEntry kind)
{
    if (const Sink& s = sink())
        s(line, kind);
}

void LogSink::setRawSink(RawSink s) { rawSink() = std::move(s); }

void LogSink::raw(const QString& text)
{
    if (const RawSink& s = rawSink())
        s(text);
}
