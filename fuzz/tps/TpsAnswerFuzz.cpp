// Fuzz target for what a TPS device sends during an update: its shell's answers and the TFTP
// frames that acknowledge the blocks. The first byte picks the step the update is in when the
// answers come (so every step is reached without the pauses of the baud-rate agreement); the rest
// are the arrivals, each a length byte and that many bytes. Nothing may read outside its buffers, the frame parser
// must keep its rules for any bytes, and an update that reports success must have sent every
// block of the file.

#include "methods/tps/TftpFrame.h"
#include "methods/tps/TpsMessages.h"
#include "methods/tps/TpsUpdateEngine.h"
#include "platform/WinMessage.h"
#include "support/ScriptedLine.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

void fail(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

// The frame parser alone, on the whole input.
void checkFrame(const QByteArray& d)
{
    using TftpFrame::Answer;
    const Answer a = TftpFrame::parseAnswer(d);
    if (a.kind == Answer::NeedLength) {
        if (d.size() >= 2)
            fail("length field not taken");
        return;
    }
    if (a.length != (quint8(d[0]) << 8 | quint8(d[1])))
        fail("length field misread");
    if (a.kind == Answer::NeedMore) {
        if (d.size() >= a.length && a.length >= 4)
            fail("a complete frame taken as incomplete");
        return;
    }
    if (a.kind != Answer::BadChecksum && !TftpFrame::isValid(d, a.length))
        fail("a frame with a wrong checksum taken");
    if (a.kind == Answer::Error && a.message.size() > d.size())
        fail("error text longer than the frame");
}

// The caller's side: which report came last.
class Caller : public QObject {
public:
    int last = 0;
    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            if (m->msg == WM_ENTRY_SUCCEEDED || m->msg == WM_TPS_ERROR)
                last = m->msg;
            return true;
        }
        return QObject::event(e);
    }
};

QString firmwareFile()
{
    static const QString path = [] {
        const QString p = QDir::tempPath() + QStringLiteral("/qvt-fuzz-tps-%1.bin").arg(::getpid());
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(700, 'F')) != 700)
            fail("cannot write the firmware file");
        std::atexit([] { QFile::remove(QDir::tempPath() + QStringLiteral("/qvt-fuzz-tps-%1.bin").arg(::getpid())); });
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_tps_answers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    const QByteArray all(reinterpret_cast<const char*>(data), qsizetype(size));
    checkFrame(all);
    if (size < 1)
        return 0;

    ScriptedLine line;
    TpsUpdateEngine engine(&line);
    Caller caller;
    line.setDataHandler(engine.dataHandler());
    engine.processTpsUpdate(firmwareFile(), &caller, false, false);
    engine.errorStrings = {QStringLiteral("error"), QStringLiteral(" "), QStringLiteral("failed")};

    using S = TpsUpdateEngine;
    static const S::TCommunicationState starts[] = {S::STATE_WAIT_SHELL_RESPONSE, S::STATE_WAIT_BAUDQUERY_RESPONSE,
                                                    S::STATE_WAIT_FWUPDATE_RESPONSE, S::STATE_DATA_TRANSFER,
                                                    S::STATE_WAIT_FINISH, S::STATE_WAIT_OK};
    const S::TCommunicationState start = starts[data[0] % 6];
    engine.baudrate = 115200;
    if (start == S::STATE_DATA_TRANSFER)
        engine.sendWriteRequest();
    else
        engine.CommunicationState = start;

    for (qsizetype at = 1; at < all.size() && engine.running();) {
        const qsizetype n = quint8(all[at]);
        line.deliver(all.mid(at + 1, n));
        at += 1 + n;
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();

    if (caller.last == WM_ENTRY_SUCCEEDED && start <= S::STATE_DATA_TRANSFER) {
        // 700 bytes: blocks 1 and 2 must have gone out.
        if (!line.sent.contains(TftpFrame::dataBlock(2, QByteArray(700 - 512, 'F'))))
            fail("success reported before the last block was sent");
    }
    if (caller.last != 0 && engine.running())
        fail("a report came but the update runs on");
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("zorvex $OK115200tpsfwupdateerror\r\n\x00\x01\x02\x03\x04\x05\x0c\xff")
