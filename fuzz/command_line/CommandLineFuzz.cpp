// Fuzz target for the command line: any arguments (the input split at NUL bytes, as the system
// hands them over). The parser must never crash; a refused command line says which switch and
// value; an argument taken as a value is never also read as a switch; the checks of an unattended
// run always end in a message when they fail.

#include "app/CommandLine.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void fail(const char* why, const QStringList& args)
{
    std::fprintf(stderr, "%s: [%s]\n", why, qPrintable(args.join(QStringLiteral("] ["))));
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QStringList args;
    for (const QByteArray& a : QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0'))
        args << QString::fromLocal8Bit(a);
    const CommandLine c = CommandLine::parse(args);
    if (!c.ok) {
        static const QStringList switches{QStringLiteral("/P:"), QStringLiteral("/C:"), QStringLiteral("/B:"), QStringLiteral("/L:")};
        bool named = false;
        for (const QString& s : switches)
            named = named || c.parseError.startsWith(s);
        if (!named)
            fail("a refusal names no switch", args);
    } else {
        const CommandLine::Check check = c.check();
        if (!check.passed && (check.message.isEmpty() || check.exitCode != 0))
            fail("a failed check without a message or with another exit code", args);
        if (c.portFromCommandLine && c.portSelection.isEmpty())
            fail("a port from the command line without a selection", args);
    }

    // The first argument as the value of /F: a file name, whatever it looks like.
    if (!args.isEmpty()) {
        const CommandLine f = CommandLine::parse({QStringLiteral("/F"), args.first()});
        if (!f.ok || f.autoFileName != args.first() || f.autflag != 0 || f.usedForTest || f.logLevel != 0 || f.helpRequested)
            fail("a value was read as a switch", {QStringLiteral("/F"), args.first()});
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("/-ABCDEFIJLNPRTV0123456789 ?hHelpnon-interactiveoffline/dev/tty.hexbinzipTITLEBOOT\0")
