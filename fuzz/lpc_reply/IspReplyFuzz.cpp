// Fuzz target for the ISP reply collector: any bytes, cut into pieces at places the input chooses
// (replies arrive in pieces at line rate). Whatever the cut, the complete lines, the normalised
// answer and the return code must come out the same, and nothing may read outside the buffers.

#include "methods/lpc/IspReply.h"

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void failOn(const QByteArray& input, const char* what)
{
    std::fprintf(stderr, "%s on input %s\n", what, input.toHex().constData());
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    IspReply whole;
    whole.append(bytes);

    IspReply pieces;
    const int step = size ? 1 + data[0] % 7 : 1;
    for (qsizetype at = 0; at < bytes.size(); at += step)
        pieces.append(bytes.mid(at, step));
    if (pieces.lines() != whole.lines() || pieces.answer() != whole.answer() || pieces.afterFirstLine() != whole.afterFirstLine())
        failOn(bytes, "pieces differ");
    for (const QByteArray& line : whole.lines())
        if (line.contains('\n') || line.endsWith('\r'))
            failOn(bytes, "invariant");
    if (whole.answer().contains(QLatin1Char(' ')) || whole.answer().contains(QLatin1Char('\n')))
        failOn(bytes, "invariant");
    if (!whole.lines().isEmpty()) {
        int code = -1;
        if (IspReply::returnCode(whole.lines().first(), &code) && (code < 0 || code > 9999))
            failOn(bytes, "invariant");
        quint32 n = 0;
        if (IspReply::number(whole.lines().first(), &n) && n != whole.lines().first().trimmed().toULongLong())
            failOn(bytes, "invariant");
    }
    whole.clear();
    if (!whole.lines().isEmpty() || !whole.raw().isEmpty())
        failOn(bytes, "invariant");
    return 0;
}

#define QVT_FUZZ_ALPHABET "0123456789\r\n OKRESENDSynchronized"
#include "support/FuzzReplayMain.h"
