// Fuzz target for what the Ethernet load file download reads from the device's shell and puts into
// its commands: the keyword matcher must find the same keywords, at the same places, however the
// stream is cut into reads, and the command of a name it accepts must stay one command line.
//
// Input: the first byte chooses the read size (1..16), the rest is the shell's stream; its last
// line is also tried as a file name.

#include "methods/ethernet/CiShellMatcher.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

CiShellMatcher::ShellKind expectedKind(const QByteArray& s)
{
    if (s.contains("micro shell") || s.contains("added to script"))
        return CiShellMatcher::ShellKind::MicroShell;
    if (s.contains("Nexil"))
        return CiShellMatcher::ShellKind::Nexil;
    return CiShellMatcher::ShellKind::Unknown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int step = data[0] % 16 + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    CiShellMatcher whole;
    const QList<CiShellMatcher::Hit> all = whole.feed(stream);
    CiShellMatcher pieces;
    QList<CiShellMatcher::Hit> cut;
    for (qsizetype at = 0; at < stream.size(); at += step)
        cut += pieces.feed(stream.mid(at, step));
    if (all.size() != cut.size() || whole.kind() != pieces.kind() || whole.kind() != expectedKind(stream))
        std::abort();
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QByteArray word = CiShellMatcher::text(all[i].keyword);
        if (all[i].end != cut[i].end || all[i].keyword != cut[i].keyword)
            std::abort();
        if (all[i].end < word.size() || all[i].end > stream.size() || stream.mid(all[i].end - word.size(), word.size()) != word)
            std::abort();
        if (i > 0 && all[i].end < all[i - 1].end)
            std::abort();
    }
    // Every occurrence once: as many hits as occurrences of each keyword.
    for (auto k : {CiShellMatcher::Keyword::Welcome, CiShellMatcher::Keyword::ErrorLower, CiShellMatcher::Keyword::Successful}) {
        const QByteArray word = CiShellMatcher::text(k);
        int n = 0;
        for (qsizetype at = stream.indexOf(word); at >= 0; at = stream.indexOf(word, at + 1))
            ++n;
        int hits = 0;
        for (const auto& h : all)
            hits += h.keyword == k ? 1 : 0;
        if (n != hits)
            std::abort();
    }

    const QString name = QString::fromLatin1(stream.mid(stream.lastIndexOf('\n') + 1));
    if (CiShellMatcher::safeFileName(name)) {
        for (auto kind : {CiShellMatcher::ShellKind::Nexil, CiShellMatcher::ShellKind::MicroShell}) {
            const QByteArray cmd = CiShellMatcher::fileCommand(kind, QStringLiteral("169.254.1.2"), name);
            if (!cmd.endsWith("\r\n") || cmd.count('\r') != 1 || cmd.count('\n') != 1)
                std::abort();
            if (kind == CiShellMatcher::ShellKind::MicroShell && cmd.count('"') != 2)
                std::abort();
            if (cmd.count(' ') != 2)
                std::abort();
        }
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("Welcome to Nexil micro shell added to script successful Error error timeout out of memory\r\n\" '")
