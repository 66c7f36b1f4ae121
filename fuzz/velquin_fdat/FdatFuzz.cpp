// Fuzz target for the .fdat loader: any text. A file it accepts gives 1-1000 lines of 200 bytes,
// and writing those lines out again reads back to the same image.

#include "FdatLoader.h"

#include <cstdlib>

using namespace Velquin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    FdatImage image;
    if (!parseFdat(text, image)) {
        if (image.lines != 0 || !image.bytes.empty())
            std::abort();
        return 0;
    }
    if (image.lines < 1 || image.lines > FdatImage::MaxLines || image.bytes.size() != image.lines * FdatImage::LineBytes)
        std::abort();
    QByteArray again = "h\nh\nh\n";
    for (std::size_t i = 0; i < image.bytes.size(); i += FdatImage::LineBytes)
        again += QByteArray(reinterpret_cast<const char*>(image.bytes.data() + i), FdatImage::LineBytes).toHex() + "\n";
    FdatImage second;
    if (!parseFdat(again, second) || second.bytes != image.bytes)
        std::abort();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("0123456789ABCDEFabcdefG\r\n \t")
