/*
 * Writes text to standard error, with g_statusOpen recording whether an unfinished line still
 * needs its line end from endStatus.
 */
#include "core/ConsoleLine.h"

#include <cstdio>
#include <unistd.h>

namespace ConsoleLine {
namespace {
bool g_statusOpen = false;
} // namespace

bool isTerminal()
{
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void endStatus()
{
    // Without this check, each whole line would be preceded by an empty one.
    if (!g_statusOpen)
        return;
    g_statusOpen = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void writeLine(const QString& line)
{
    endStatus();
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void setStatus(const QString& text)
{
    if (!isTerminal()) {
        writeLine(text);
        return;
    }
    // Without the final erase, "Done" written over "Copying" would read "Doneing".
    const QByteArray bytes = "\r" + text.toLocal8Bit() + "\x1b[K";
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    g_statusOpen = true;
}

} // namespace ConsoleLine
