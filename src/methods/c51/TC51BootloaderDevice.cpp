/*
 * Asks the device where its configuration area lies, checks that area, and reads the EN number and
 * the identification bytes. Most exchanges follow one path: old input is dropped, a hex record is
 * sent, the answer collects in firmwaredownloadDataReceived or a reply buffer, and displayBytes
 * turns it into bytes. Results go to the run state s, where StartFlashConfig, SerialNo and
 * configAreaLength are shared between methods. Single-bank and two-bank variants take different
 * routes, because a two-bank device needs a bank or memory space selected before a read.
 * readDeviceInfo relies on earlier steps: s.procold chooses its commands, and the serial number it
 * shows comes from checkFlashConfig.
 */
#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include "core/Pauses.h"

#include <QDeadlineTimer>

#include <algorithm>

using namespace c51wire;

// What the device holds that the download must know or keep: the configuration area, the EN
// number and the identification.

// ---------------------------------------------------------------------------------------------
// Configuration area

// Where the configuration area starts (StartFlashConfig) and what is known of it: the RD2's serial
// number, the RE2's length (configAreaLength). No area: StartFlashConfig stays 0xFFFF.
void TC51Bootloader::checkFlashConfig(const TC51Variant& variant)
{
    const bool twoBanks = variant.banks > 1;
    if (twoBanks)
        log(QStringLiteral("CheckFlashConfigRE2"));
    else
        logTime(QStringLiteral("CheckFlashConfig"));
    fReceiving = false;
    // Reset first, so that a path finding nothing leaves "no area" and not the result of an
    // earlier device. SerialNo is not reset here, so it means something only while
    // StartFlashConfig is below kNoConfigArea.
    s.StartFlashConfig = TC51RunState::kNoConfigArea;
    discard();
    // In binary record mode the area is not looked up: a two-bank variant leaves at once, a
    // single-bank one still writes the two log lines below.
    if (s.binaryRecordMode) {
        if (twoBanks)
            return;
    } else if (twoBanks) {
        findConfigAreaRE2();
    } else if (const quint32 start = configPointerRD2(); start != 0xFFFF) {
        checkConfigMarkerRD2(start);
    }
    if (!twoBanks) {
        log(QStringLiteral("-- StartFlashConfig ") + QString::number(s.StartFlashConfig));
        log(QStringLiteral("-- SerialNo         ") + QString::number(s.SerialNo));
    }
    discard();
}

// RD2: the word at 0x0FFC points to the configuration area (0xFFFF: none).
quint32 TC51Bootloader::configPointerRD2()
{
    const QByteArray record = withChecksum(displayRecord(0x0FFC, 0x0FFF));
    firmwaredownloadDataReceived.clear();
    send(record);
    if (logLevel() > 9)
        m_view->showStatusLog();
    log(QStringLiteral("->  Read flash start address"));
    log(QStringLiteral("-> ") + QString::fromLatin1(record));
    waitFor([&] {
        const QByteArray& r = firmwaredownloadDataReceived;
        if (logLevel() > 14) {
            log(QStringLiteral("<-  length sstring ") + QString::number(record.size()));
            log(QStringLiteral("<-  length receive ") + QString::number(r.size()));
        }
        // The echo of the record with its CR LF is only record.size() + 2 long, so the line end
        // after the echo does not pass for the whole answer; more than 4 extra characters must
        // have come. A time-out is not handled here, the size checks below do that.
        return endsWithCrLf(r) && r.size() > record.size() + 4;
    }, 4000);
    log(QStringLiteral("<-     sollte  <CR LF> entahlten"));
    log(withCrLf(firmwaredownloadDataReceived));
    quint32 start = 0xFFFF;
    if (firmwaredownloadDataReceived.size() > record.size() + 7) {
        const QByteArray bytes = displayBytes(firmwaredownloadDataReceived);
        if (bytes.size() >= 2) {
            // High byte first: 0x1F and 0x80 give 0x1F80. With too short an answer start keeps
            // 0xFFFF, which the caller takes as "no area".
            start = quint32(quint8(bytes[0])) << 8 | quint8(bytes[1]);
            log(QStringLiteral("<-  flash start address ") + QString::number(start));
        }
    }
    return start;
}

// RD2: an area at `start` counts when its byte 5 is 0x5A, 0x5B or 0x5C; bytes 10-13 are the serial
// number.
void TC51Bootloader::checkConfigMarkerRD2(quint32 start)
{
    discard();
    firmwaredownloadDataReceived.clear();
    // The end address is held at 0xFFFF because the record carries 16-bit addresses. A start above
    // 0xFFF2 therefore gives fewer than 14 bytes and is not accepted below.
    const QByteArray area = withChecksum(displayRecord(start, std::min<quint32>(start + 16, 0xFFFF)));
    send(area);
    log(QStringLiteral("->  Read value for 5A, 5B or 5C"));
    log(QString::fromLatin1(area));
    // The display of start … start + 16 is two lines.
    const auto complete = [this] {
        return firmwaredownloadDataReceived.count('=') >= 2 && endsWithCrLf(firmwaredownloadDataReceived);
    };
    QDeadlineTimer deadline(4000);
    // awaitAnswer runs in both profiles. The fast profile is done once both lines are there;
    // otherwise the loop goes on reading until nothing new arrives for configQuiet. The deadline
    // was started before awaitAnswer, so its 4 seconds include that wait, but it is looked at only
    // between two waits.
    if (!Timing::awaitAnswer(pauses::c51::configArea, complete) || !Timing::fast()) {
        QByteArray last;
        do {
            last = firmwaredownloadDataReceived;
            waitFor([&] { return firmwaredownloadDataReceived != last || (Timing::fast() && complete()); }, pauses::c51::configQuiet.ms);
            // After the wait, last equal to the buffer means that the line stayed quiet, which
            // ends the loop.
            log(withCrLf(firmwaredownloadDataReceived));
        } while (last != firmwaredownloadDataReceived && !(Timing::fast() && complete()) && !deadline.hasExpired());
    } else {
        log(withCrLf(firmwaredownloadDataReceived));
    }
    const QByteArray bytes = displayBytes(firmwaredownloadDataReceived);
    if (bytes.size() >= 14) {
        const quint8 marker = quint8(bytes[5]);
        if (marker == 0x5A || marker == 0x5B || marker == 0x5C) {
            // StartFlashConfig is taken over only here, after the marker has matched, so a pointer
            // to other data leaves it at kNoConfigArea. The serial number is stored high byte
            // first: 00 01 E2 40 gives 123456.
            s.StartFlashConfig = quint16(start);
            s.SerialNo = quint32(quint8(bytes[10])) << 24 | quint32(quint8(bytes[11])) << 16 | quint32(quint8(bytes[12])) << 8 |
                         quint8(bytes[13]);
        }
    }
}

// RE2: the words at 0x0FFA (length) and 0x0FFC (start) of the lower bank; then the length the
// area's head in the upper bank gives.
void TC51Bootloader::findConfigAreaRE2()
{
    Timing::pause(pauses::c51::re2ConfigStart);
    log(QStringLiteral("Select Memory 6 page 0"));
    if (!selectRE2(kSelectLowerBank))
        showMessage(QStringLiteral("Error Select Menory"));
    Timing::pause(pauses::c51::re2ConfigStep);
    log(QStringLiteral("Reading Bytes1"));
    QByteArray reply;
    // The display starts at 0x0FFA, so bytes 0-1 are the length and bytes 2-3 the start. A failed
    // select or read is shown but does not end the method; a reply without '=' or with fewer than
    // 4 bytes leaves both values untouched.
    if (!ReadStringValueRE2(":050000040FFA100200", &reply))
        showMessage(QStringLiteral("Error Reading Bytes1"));
    if (reply.size() > 5 && reply.contains('=')) {
        const QByteArray bytes = displayBytes(reply);
        if (bytes.size() >= 4) {
            s.configAreaLength = quint32(quint8(bytes[0])) << 8 | quint8(bytes[1]);
            s.StartFlashConfig = quint16(quint8(bytes[2]) << 8 | quint8(bytes[3]));
        }
    }
    if (s.StartFlashConfig != TC51RunState::kNoConfigArea)
        readConfigLengthRE2();
    Timing::pause(pauses::c51::re2ConfigStep);
    log(QStringLiteral("Select Memory 6 page 0 :020000020000"));
    // readConfigLengthRE2 leaves the upper bank selected, so the lower one is selected again here
    // for whatever reads next. This also runs when no area was found.
    if (!selectRE2(kSelectLowerBank))
        log(QStringLiteral("Error Memory 6 page 0 :020000020000"));
}

// Replaces the length from the lower bank by the one kept in the area itself, if that can be read.
// Call it only once StartFlashConfig is known; it selects the upper bank and leaves going back to
// the caller.
void TC51Bootloader::readConfigLengthRE2()
{
    Timing::pause(pauses::c51::re2ConfigStep);
    log(QStringLiteral("Select Menory 6 page 1"));
    if (!selectRE2(kSelectUpperBank)) {
        log(QStringLiteral("Error Reading  Select Memory 6 page 1"));
        showMessage(QStringLiteral("Error Select Menory"));
    }
    QByteArray head;
    if (!ReadStringValueRE2(":050000048000804000", &head))
        showMessage(QStringLiteral("Error Reading Bytes2"));
    const QByteArray headBytes = displayBytes(head);
    quint32 length = 0;
    // Byte 1 of the head decides where the length stands. Up to 100 it is in bytes 62-63 of a
    // second display from 0x8080, that is at 0x80BE; above that it is in bytes 30-31 of the head,
    // at 0x801E. Too short an answer leaves length at 0.
    if (headBytes.size() >= 2 && quint8(headBytes[1]) <= 100) {
        log(QStringLiteral("Reading Bytes2 :05000004808080F000"));
        QByteArray tail;
        ReadStringValueRE2(":05000004808080F000", &tail);
        const QByteArray tailBytes = displayBytes(tail);
        if (tailBytes.size() >= 64)
            length = quint32(quint8(tailBytes[62])) << 8 | quint8(tailBytes[63]);
    } else if (headBytes.size() >= 32) {
        length = quint32(quint8(headBytes[30])) << 8 | quint8(headBytes[31]);
    }
    // Rounds to the next 1024-byte step above length + 64: 3000 gives 3064 / 1024 = 2, plus 1, so
    // 3072. An exact multiple still goes one step up: 960 gives 2048. With length 0 the earlier
    // value stays.
    if (length > 0)
        s.configAreaLength = ((length + 64) / 1024 + 1) * 1024;
    // Applies to both sources of the length: 16320 would round to 17408 and is cut to 16384.
    s.configAreaLength = std::min<quint32>(s.configAreaLength, 0x4000);
}

// Compares the checksum stored in the configuration area with one formed over the image just read,
// and reads the device once more when they differ. fVerifyMem must already be filled and reach
// past 0x18003. The sum is not formed again after the second read.
void TC51Bootloader::checkConfigChecksumRE2()
{
    const auto compute = [this] {
        quint16 sum = 0;
        // Starts at 4 so that the stored checksum in bytes 2-3 is not part of its own sum. The end
        // is fixed at 0x3FFF and does not follow configAreaLength; addresses beyond the image are
        // left out.
        for (quint32 i = 4; i <= 0x3FFF; ++i) {
            const quint32 a = 0x10000 + s.StartFlashConfig + i;
            // The sum is kept to 16 bits: 0xFFF0 plus 0x20 becomes 0x0010. The offset 0x10000
            // leads to the upper bank's part of fVerifyMem.
            if (a < quint32(s.fVerifyMem.size()))
                sum = quint16(sum + s.fVerifyMem[a]);
        }
        return sum;
    };
    // These fixed addresses are bytes 2-3 of an area that starts at 0x8000 in the upper bank
    // (0x10000 + 0x8000 + 2), whereas the sum follows StartFlashConfig.
    const quint16 stored = quint16(s.fVerifyMem[0x18002] << 8 | s.fVerifyMem[0x18003]);
    const quint16 computed = compute();
    status(QStringLiteral("CS int. : ") + hex(stored, 4) + QStringLiteral(" / ") + QStringLiteral("CS calc.: ") + hex(computed, 4));
    if (stored != computed) {
        log(QStringLiteral("nach dem Lesen passt die checksumme nicht, noch mal lesen. "));
        status(text("c51.status.reading.re2.again", "2. Reading RE2 "));
        PerformReadRE2();
    }
}

// ---------------------------------------------------------------------------------------------
// EN number

// The display of 0x1FF0-0x1FFF; the display-line assembler keeps the bytes in EN_Number. On an RE2
// the lower bank is selected first.
bool TC51Bootloader::readEN(const TC51Variant& variant)
{
    if (variant.banks > 1) {
        s.bankOffset = 0;
        fReceiving = false;
        discard();
        if (!selectRE2(kSelectLowerBank))
            showMessage(QStringLiteral("Error Select Menory"));
    }
    // Flags, address range, empty lineBuffer and veWaiting must all be set before the record is
    // sent, since the answer is handled as it arrives and its end is seen by VerifyError changing.
    fReceiving = fonlyread = true;
    fVerifyAddress = 0x1FF0;
    fVerifyEndAddress = 0x1FFF;
    if (variant.banks == 1)
        discard();
    lineBuffer.clear();
    const QByteArray record = displayRecord(0x1FF0, 0x1FFF);
    VerifyError = veWaiting;
    send(withChecksum(record));
    log(QStringLiteral("Read_EN: ") + QString::fromLatin1(record));
    waitFor([this] { return VerifyError != veWaiting; }, pauses::c51::enRead.ms);
    // Set whether the answer came or the time ran out, so no later step finds veWaiting left over.
    // The method returns true in both cases; its result does not tell whether EN_Number was
    // filled.
    VerifyError = veComplete;
    fReceiving = fonlyread = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Identification

namespace {

// One read of the identification. On an RE2 `select` chooses the memory space first; when it
// fails, the read is left out. What the value means is its role.
enum class InfoRole { Manufacturer, Family, Shown, SecurityOld, SecurityNew, Checked };
// One row of the table that readDeviceInfo works through. Manufacturer and Family need no text
// because their wording is built in the loop; the other roles must have one, and the roles that go
// to the memo a key as well.
struct InfoRead {
    QByteArray select;  // RE2: the space select sent first (may be alone)
    QByteArray record;  // the read
    InfoRole role;
    const char* text;   // Shown/Security*: the memo line's format; Checked: the message on failure
    const char* key = nullptr;  // the text's key in the language files
};

// The order of the rows matters. Manufacturer comes before Family, which completes its line; rows
// with an empty select on the RE2 read in the space chosen before them; and the last row puts the
// RE2 back to space 0. procold counts only for a single bank, where it picks the commands for the
// security byte and the bootloader version.
std::vector<InfoRead> identificationReads(const TC51Variant& variant, bool procold)
{
    using R = InfoRole;
    if (variant.banks > 1)
        return {
            {selectSpace(6), displayOne(0x30), R::Manufacturer, nullptr},
            {selectSpace(6), displayOne(0x31), R::Family, nullptr},
            {selectSpace(6), displayOne(0x60), R::Shown, "Product Name = %2.2x", "c51.info.product.name"},
            {selectSpace(6), displayOne(0x61), R::Shown, "Product Revision = %2.2x", "c51.info.product.revision"},
            {selectSpace(3), {}, R::Checked, "Read_ERR - select memory page 3/0"},
            {{}, displayOne(1), R::Checked, "Read_ERR - addr 01"},
            {{}, displayOne(2), R::Checked, "Read_ERR - addr 02"},
            {{}, displayOne(0), R::Checked, "Read_ERR - addr 00"},
            {selectSpace(8), displayOne(0), R::Shown, "Fuse Configuration Bits = %2.2x", "c51.info.fuse.bits"},
            {selectSpace(7), displayOne(0), R::Shown, "Software Security Bits = %2.2x", "c51.info.software.security"},
            {selectSpace(0), {}, R::Checked, "Read_ERR - select memory page 0/0"},
        };
    std::vector<InfoRead> reads = {
        {{}, ":020000050000", R::Manufacturer, nullptr},
        {{}, ":020000050001", R::Family, nullptr},
        {{}, ":020000050002", R::Shown, "Memory Size and Type = %2.2x", "c51.info.memory"},
        {{}, ":020000050003", R::Shown, "Product Name and Revision = %2.2x", "c51.info.product"},
        {{}, ":020000050700", R::Shown, "Software Security Bits = %2.2x", "c51.info.software.security"},
        {{}, ":020000050701", R::Shown, "Boot Status Byte = %2.2x", "c51.info.boot.status"},
        {{}, ":020000050702", R::Shown, "Boot Vector = %2.2x", "c51.info.boot.vector"},
    };
    if (procold)
        reads.insert(reads.end(), {{{}, ":020000050703", R::SecurityOld, "Hardware Security Byte = %2.2x", "c51.info.hardware.security"},
                                   {{}, ":020000050800", R::Shown, "Bootloader Version = %2.2x", "c51.info.bootloader.version"}});
    else
        reads.insert(reads.end(), {{{}, ":020000050B00", R::SecurityNew, "Hardware Security Byte = %2.2x", "c51.info.hardware.security"},
                                   {{}, ":020000050F00", R::Shown, "Bootloader Version = %2.2x", "c51.info.bootloader.version"}});
    return reads;
}

} // namespace

// Variants that echo what they receive need the reader that expects the echo. Called without
// value, it serves to send a select, where only success counts.
bool TC51Bootloader::readInfoByte(const TC51Variant& variant, const QByteArray& record, quint8* value)
{
    return variant.echo ? ReadByteValue(record, 4000, value) : ReadByteValueRE(record, 4000, value);
}

// The controller's identification on the download page. The RD2 logs what it shows and puts the
// manufacturer's line in the memo even when both reads failed; the RE2 adds it with the family.
void TC51Bootloader::readDeviceInfo(const TC51Variant& variant)
{
    Timing::pause(pauses::c51::deviceInfo);
    m_view->memoClear();
    const bool logged = variant.echo;
    QString line;
    bool wrong = false;
    for (const InfoRead& read : identificationReads(variant, s.procold)) {
        const bool checked = read.role == InfoRole::Checked;
        // A failed select skips its row, as the read would otherwise answer from the space
        // selected before. Only Checked rows report this.
        if (!read.select.isEmpty() && !readInfoByte(variant, read.select)) {
            if (checked)
                showMessage(QString::fromLatin1(read.text));
            continue;
        }
        quint8 v = 0;
        const bool ok = !read.record.isEmpty() && readInfoByte(variant, read.record, &v);
        // A row with a select alone has ok false too, but nothing was read, so it gives no
        // message.
        if (!ok && checked && !read.record.isEmpty())
            showMessage(QString::fromLatin1(read.text));
        if (read.role == InfoRole::Family && (ok || logged)) {
            if (ok) {
                fFamily = v;
                const QString name = (v == 0x57 || v == 0xD7) ? QStringLiteral("C51 X2") : QString::asprintf("unknown, code 0x%2.2x", v);
                if (logged)
                    log(QStringLiteral("Family ") + name);
                line += text("c51.info.family", ", Family %1").arg(name);
                if (variant.banks > 1)
                    line += text("c51.info.type", ", Type %1").arg(QString::fromLatin1(variant.name));
            }
            // line still holds the manufacturer's text from the earlier row, so both appear as one
            // memo line; it is empty if that read failed.
            m_view->memoAdd(line);
        }
        // Checked rows only had to be readable, so their value is dropped. Past this point come
        // Manufacturer and the rows with a text of their own.
        if (!ok || checked || read.role == InfoRole::Family)
            continue;
        if (read.role == InfoRole::Manufacturer) {
            fManufacturer = v;
            const QString name = v == 0x58 ? QStringLiteral("ATMEL/TEMIC") : QString::asprintf("unknown, Code (%2.2x)", v);
            if (logged)
                log(QStringLiteral("Manufacturer ") + name);
            line = text("c51.info.manufacturer", "Manufacturer %1").arg(name);
            continue;
        }
        if (logged)
            log(QString::asprintf(read.text, v));
        // The translated text is itself the printf format, so each translation must keep exactly
        // one conversion for an integer, such as %2.2x; 5 then shows as 05.
        m_view->memoAdd(QString::asprintf(text(read.key, read.text).toUtf8().constData(), v));
        // The limit depends on the command used: the old one counts from 0x20 up, the new one only
        // by bit 6, so 0x20 is reported with the old and not with the new. The result is collected
        // so that the message comes once, after the whole table.
        wrong = wrong || (read.role == InfoRole::SecurityOld && v >= 0x20) || (read.role == InfoRole::SecurityNew && (v & 0x40));
    }
    if (wrong)
        m_view->message(text("c51.info.security.wrong",
                             "Hardware Security Byte is wrong.\r\nThis byte has an extrordinary value\r\nPlease complete download and "
                             "restart device.\r\nIf the device is not restarting properly contact Kestrova Automation."),
                        true);
    if (logged && s.StartFlashConfig < TC51RunState::kNoConfigArea && s.SerialNo != 0)
        m_view->memoAdd(text("c51.info.serial", "Serialnumber = %1").arg(s.SerialNo));
}
