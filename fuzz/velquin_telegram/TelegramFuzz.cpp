// Fuzz target for the host telegram receiver and the evaluation into the host table: any bytes,
// fed whole and split at a point the input chooses. Every telegram handed on must be as long as
// its identifier and length byte say, and the table must never be written outside its blocks.

#include "HostTable.h"
#include "TeleReceiver.h"

#include <cstdlib>

using namespace Velquin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HostTable table;
    TeleReceiver receiver([&table](std::span<const std::uint8_t> t) {
        if (t.size() < 3 || t.size() > 3 + 256)
            std::abort();
        const std::size_t expected = TeleReceiver::carriesData(t[0]) ? 3 + std::size_t(t[2]) + 1 : 3;
        if (t.size() != expected)
            std::abort();
        table.TeleAuswerten(t);
    });
    const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    receiver.feed(std::span(data, split));
    receiver.feed(std::span(data + split, size - split));
    if (receiver.step() > 5)
        std::abort();
    for (std::uint8_t id = 0; id < 42; ++id)
        table.takeTeleStatus(id);
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("\x55\x00\x01\x02\x03\x1f\x21\x1f\xff\x9f\xc0\x40\x80")
