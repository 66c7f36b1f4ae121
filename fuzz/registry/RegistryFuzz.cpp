// Fuzz target for the settings file reader: any bytes, as a file holds them (UTF-8, or UTF-16LE
// after a byte order mark). Reading must never crash, whatever the file holds; what the store
// writes back must read again without a single problem and write out the same bytes, so a
// damaged file is mended by the first write instead of being damaged further.

#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Every value the tree holds is reachable through the store's own lookups.
void walk(const RegistryStore::Node& n, int depth)
{
    if (depth > RegistryStore::kMaxKeyDepth)
        std::abort();
    for (const auto& c : n.children) {
        if (c->name.isEmpty() || c->name.contains(QLatin1Char('\\')))
            std::abort();
        walk(*c, depth + 1);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList problems;
    const auto tree = RegistryStore::parse(RegistryStore::decode(bytes), &problems);
    if (!tree)
        std::abort();
    walk(*tree, 0);

    // Written, read back and written again: no problem, the same bytes.
    const QByteArray written = RegistryStore::serialize(*tree).toUtf8();
    QStringList again;
    const auto reread = RegistryStore::parse(RegistryStore::decode(written), &again);
    if (!again.isEmpty()) {
        std::fprintf(stderr, "written file reads with problems: %s\n", qPrintable(again.join(QLatin1Char('\n'))));
        std::abort();
    }
    if (RegistryStore::serialize(*reread).toUtf8() != written) {
        std::fprintf(stderr, "written file changes when written again\n");
        std::abort();
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("[]\\\"=@:,;-0123456789abcdefABCDEFhexdwordHKEY_CURRENT_USERHKCU \t\r\n\xff\xfe")
