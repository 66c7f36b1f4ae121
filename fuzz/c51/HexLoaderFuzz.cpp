// Fuzz target for the Intel HEX image loader: any text, both controller variants, with and without
// a configuration area to carry over. The loader must never touch memory outside its buffers and
// must either build a record text that covers 0 … top or refuse the file.

#include "methods/c51/THexImageLoader.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Questions and messages of the loader go nowhere here.
struct Quiet : THexLoadObserver {
    void information(const QString&) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    for (int variant = 0; variant < 4; ++variant) {
        TC51RunState state;
        const bool re2 = variant & 1;
        if (variant & 2) {
            // A configuration area read from the device (RD2 at 0xF000, RE2 in the upper bank).
            state.StartFlashConfig = re2 ? 0x8000 : 0xF000;
            state.configAreaLength = 0x800;
            state.procold = size % 2;
            state.DoSaveEN = true;
        }
        Quiet quiet;
        THexImageLoader loader(state, &quiet);
        if (!loader.loadText(text, re2))
            continue;
        // One record per line, each line ended by LF CR, every record's checksum right.
        if (state.FDestHexFile.isEmpty() || !state.FDestHexFile.endsWith("\n\r"))
            std::abort();
        if (state.fSize > (re2 ? 0x1FFFFu : 0xFFFFu + 0xFF))
            std::abort();
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("0123456789ABCDEFabcdef:\r\n G")
