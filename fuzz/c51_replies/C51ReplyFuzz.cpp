// Fuzz target for what the 8051 boot loader sends back: display lines ("AAAA=" and data bytes) as
// they arrive while reading or verifying, the answers to single-value commands and the answers to
// programmed records, for both loader variants. The input is a header byte and the answers,
// separated by NUL bytes; the scripted device gives them in turn. Nothing may write outside the
// run state's memories, and the results must keep their rules.

#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51RunState.h"
#include "support/ScriptedLine.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_c51_replies";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    if (size < 1)
        return 0;
    const quint8 head = data[0];
    QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)).split('\0');

    TC51RunState state;
    state.re2Mode = head & 1;
    state.bankOffset = (head & 2) ? 0x10000 : 0;
    const TC51Variant& variant = TC51Variant::of(state);
    ScriptedLine line;
    TC51View view;
    TC51Bootloader loader(&line, state, &view);
    loader.fonlyread = head & 4;
    loader.fVerifyEndAddress = (head & 8) ? 0xFFFF : 0x1FFF;
    loader.VerifyError = TC51Bootloader::veWaiting;

    // Display lines, through the receive handler as the port hands them over.
    loader.installReceiveHandler();
    loader.fReceiving = true;
    line.deliver(parts.value(0));
    loader.fReceiving = false;
    if (state.fVerifyMem.size() != size_t(TC51RunState::kVerifyMemSize))
        fail("verify memory changed its size");
    if (loader.VerifyError == TC51Bootloader::veDifference && loader.fonlyread)
        fail("a read-only pass reported a verify difference");

    // Single values: the answer is all there is (no time to wait for more).
    line.script = {parts.value(1), parts.value(2)};
    quint8 value = 0xA5;
    if (!loader.ReadByteValue(":0300000500000000", 0, &value) && value != 0)
        fail("a failed read left a value");
    value = 0xA5;
    loader.ReadByteValueRE(":0300000500000000", 0, &value);

    // Programming two records: the answers to the data records come from the input, each
    // complete (an echoing loader's ends with CR LF, the other's holds more than two characters),
    // so no wait runs out; every other command, and the records after the input, are answered well.
    state.FDestHexFile = ":10000000000102030405060708090A0B0C0D0E0F78\n\r:10001000101112131415161718191A1B1C1D1E1F68\n\r";
    QList<QByteArray> recordAnswers;
    for (qsizetype i = 3; i < parts.size(); ++i) {
        QByteArray answer = parts[i];
        if (variant.echo && !answer.endsWith("\r\n"))
            answer += "\r\n";
        // The loader keeps only CR, LF and printable characters of an answer.
        qsizetype kept = 0;
        for (char c : answer)
            kept += c == '\r' || c == '\n' || (quint8(c) >= 0x21 && quint8(c) <= 0x7F);
        if (!variant.echo && kept <= 2)
            answer += "\r\n.";
        recordAnswers << answer;
    }
    line.script.clear();
    line.fallback = [&variant, &recordAnswers](const QByteArray& sent) {
        const bool dataRecord = sent.startsWith(':') && sent.mid(7, 2) == "00";
        if (dataRecord && !recordAnswers.isEmpty())
            return recordAnswers.takeFirst();
        return (variant.echo ? sent : QByteArray()) + ".\r\n";
    };
    const int result = loader.program(variant);
    if (result < TC51Bootloader::prCancelled || result > TC51Bootloader::prUnknown)
        fail("programming gave no known result");
    loader.restoreHandler();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("0123456789ABCDEF=.XP:\r\n \0")
