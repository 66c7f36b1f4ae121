/*
 * Takes over the serial line's data callback and turns the incoming characters into two things: a
 * filtered raw buffer that the waiting send routines inspect, and, while fReceiving is set, text
 * lines decoded as display replies. A decoded line stores its bytes in fVerifyMem, compares them
 * with the image unless fonlyread is set, and can move VerifyError out of veWaiting, which is the
 * change readBlocks() waits for. The previous callback is kept from installation until it is
 * restored.
 */
#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include <algorithm>

using namespace c51wire;

// The receive path: every character the loader sends, and the display lines it makes.

void TC51Bootloader::installReceiveHandler()
{
    // Installed already (the dispatch installs it before the run that installs it again): the
    // handler saved first is the one to give back.
    if (m_handlerSaved) {
        m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
        return;
    }
    fTriggerAvail = m_com->dataHandler();
    m_handlerSaved = true;
    m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
}

void TC51Bootloader::restoreHandler()
{
    if (!m_handlerSaved)
        return;
    expectAnswer(0);  // the next owner is woken by every character
    m_com->setDataHandler(fTriggerAvail);
    m_handlerSaved = false;
}

void TC51Bootloader::COMTriggerAvail(int)
{
    const QByteArray data = m_com->readAvailable();
    bytesReceived += data.size();
    // Spaces, other control characters and bytes above 0x7F are dropped, so positions in this
    // buffer, such as the answer character behind the echo, count only the characters kept.
    for (char c : data) {
        const quint8 u = quint8(c);
        if (u == '\r' || u == '\n' || (u >= 0x21 && u <= 0x7F))
            firmwaredownloadDataReceived.append(c);
    }
    // The count goes down by raw bytes, including those filtered out above, because it stands for
    // characters on the line.
    if (m_expected > 0) {
        m_expected -= int(data.size());
        applyExpected();
    }
    if (fReceiving) {
        const TC51Variant& variant = TC51Variant::of(s);
        for (char c : data)
            charInput(c, variant);
    }
    // Waking comes last, so the waiting conditions see the buffer and VerifyError already updated.
    wakeWaits();
}

void TC51Bootloader::charInput(char c, const TC51Variant& variant)
{
    if (c == '\r')
        return;
    if (c == '\n') {
        const QByteArray line = lineBuffer;
        lineBuffer.clear();
        if (!variant.echo && logLevel() > 14) {
            log(QStringLiteral("Satz vollständig"));
            log(QStringLiteral("CharInputRE2 ") + QString::fromLatin1(line));
        }
        displayLine(line, variant);
        return;
    }
    // Characters past 4096 are dropped until the next line feed, which bounds the buffer when no
    // line end arrives.
    if (lineBuffer.size() < 4096)
        lineBuffer.append(c);
}

void TC51Bootloader::displayLine(const QByteArray& line, const TC51Variant& variant)
{
    const bool re2 = variant.banks > 1;
    const qsizetype eq = line.indexOf('=');
    if (line.size() <= 5 || eq < 0)
        return;
    // The address is the four digits right before '=': "1FF0=" gives hi 0x1F, lo 0xF0 and address
    // 0x1FF0, whatever text stands in front.
    const int hi = hexByteAt(line, eq - 4);
    const int lo = hexByteAt(line, eq - 2);
    if (hi < 0 || lo < 0) {
        if (variant.echo)
            showMessage(QStringLiteral("'%1' is not a valid address").arg(QString::fromLatin1(line.mid(std::max<qsizetype>(eq - 4, 0), 4))));
        return;
    }
    const quint32 address = quint32(hi) << 8 | quint32(lo);
    const quint32 base = re2 ? s.bankOffset : 0;
    const int perLine = variant.bytesPerDisplayLine;
    bool difference = false;
    for (int i = 0; i < perLine; ++i) {
        const int b = hexByteAt(line, eq + 1 + 2 * i);
        if (b < 0)
            break;
        const quint32 a = base + address + quint32(i);
        if (a >= quint32(s.fVerifyMem.size()))
            break;
        s.fVerifyMem[a] = quint8(b);
        if (address == 0x1FF0 && (!re2 || (s.bankOffset == 0 && i < 15)) && i < 16) {
            s.EN_Number[size_t(i)] = quint8(b);
            if (!re2)
                log(QStringLiteral("EN Nummer ") + QString::number(b));
            if (fonlyread)
                status(text("c51.status.reading.en", "Reading EN..."));
        }
        if (!fonlyread && quint8(b) != s.fFlashMem[a]) {
            if (!difference)
                log(QString::asprintf("Verify difference at %5.5X: device %2.2X, image %2.2X", a, b, s.fFlashMem[a]));
            difference = true;
        }
    }
    // Only a block still waiting can turn into a difference, and m_stopSent lets "stop" go out
    // once for each readBlocks() call, however many lines differ.
    if (difference && VerifyError == veWaiting) {
        VerifyError = veDifference;
        if (!re2)
            log(QString::fromLatin1(line));
        if (!m_stopSent) {
            m_stopSent = true;
            send("stop");
        }
    }

    const int position = int(base + address);
    if (!fonlyread)
        progress->advance(verifyProgress(qint64(position) + perLine - qint64(s.fMinFlashAddress)));
    // In the two-bank configuration read, `position` includes the bank offset 0x10000 but
    // fMaxFlashAddress does not, so the range is widened to match.
    qint64 range = qint64(s.fMaxFlashAddress) - qint64(s.fMinFlashAddress) + 1;
    if (re2 && fonlyread)
        range += 0x10000;
    // The line read covers `perLine` bytes from `position`; the last one may run past the image.
    const int percent = percentOf(qint64(position) + perLine - qint64(s.fMinFlashAddress), range);
    // The bar and its label move together, on a 256-byte address: the first one, then at most every
    // kLabelIntervalMs (each move lays out and redraws the window), and the end.
    const bool shown = percent == 100 || ((address & 0xFF) == 0 && due(m_labelsShown));
    if (shown) {
        showPercent(percent, 100);
        m_labelsShown.start();
        m_view->setProgressLabel(text("c51.progress.address", "Address : %1 = %2 %").arg(QString::asprintf("%4.4x", address)).arg(percent));
    }
    // The line that reaches the block's end completes it: with an echo, 16 bytes a line and an end
    // of 0x03FF, that is the line at 0x03F0. A difference found above has already left veWaiting
    // and stands.
    if (address + quint32(variant.echo ? perLine - 1 : perLine) >= fVerifyEndAddress && VerifyError == veWaiting)
        VerifyError = veComplete;
}


int TC51Bootloader::percentOf(qint64 done, qint64 total)
{
    return total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 0;
}

int TC51Bootloader::showPercent(qint64 done, qint64 total)
{
    const int percent = percentOf(done, total);
    m_view->setProgress(percent);
    return percent;
}

