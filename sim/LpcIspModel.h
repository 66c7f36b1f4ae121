#pragma once

#include "DeviceModel.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVector>

class QTimer;

// The ISP loader of an NXP LPC ARM controller as its public ISP description defines it, for the
// commands this program and the common ISP tools use.
//
// Entry: after "?" (autobaud) the loader answers "Synchronized\r\n"; the host repeats
// "Synchronized\r\n" and gets "OK\r\n", then sends the crystal frequency in kHz and gets "OK\r\n".
// From there commands are lines ("X a b c\r\n") answered with a return code line; echo is on
// (every character is sent back as it arrives) until "A 0".
//
//   U 23130          unlock (16 for another code); E, C, G and T answer 15 until then
//   J                "0", then the part id on its own line
//   K                "0", the boot code version (two lines)
//   A 0|1            echo off / on
//   P s e            prepare sectors s..e for one following erase or copy (7: no such sector)
//   E s e            erase prepared sectors (9 when not prepared)
//   I s e            blank check ("8", then the offset and the word found, when not blank)
//   W addr n         n bytes into RAM: UU family as UU lines, a checksum line after every 20 lines
//                    and at the end, each group answered "OK" or "RESEND"; binary family raw bytes
//   C flash ram n    copy RAM to flash (n = 256, 512, 1024 or 4096); programs with AND, so a missing
//                    erase shows in the flash; the prepare is used up
//   R addr n         "0", then the memory: UU lines in groups with their checksum, each group
//                    waiting for the host's "OK" (or "RESEND"); binary family raw bytes
//   S addr n         "0", then the CRC-32 (ISO-HDLC, as ZIP) of the range in decimal
//   Z [addr n]       "0", then four signature words of the range (the whole flash without one)
//   G addr M, T      start the firmware: the line goes to the model named by "afterBoot"
//   B baud stop      "0" (the line rate follows the host anyway)
// Return codes: 0 success, 1 invalid command, 6 count error, 7 invalid sector, 8 sector not blank,
// 9 not prepared, 12 parameter error, 13 address error, 14 address not mapped, 15 locked,
// 16 invalid code, 19 code read protection.
//
// Families (setting "family"): "uu" (default) part id 0x47193F47, 512 KiB flash, sectors 0-15 of
// 4 KiB then 32 KiB, RAM at 0x10000000 (32 KiB) with the loader's own area below 0x10000200;
// "binary256" part id 0x7F954605, 256 KiB; "binary512" part id 0xFFF54628, 512 KiB; both binary
// families have 32 KiB sectors and RAM at 0x20000000 (64 KiB) and take raw data.
//
// The group checksum of the UU transfer is the plain sum of the group's raw bytes. With
// "checksum16" = 1 the loader also accepts its low 16 bits; "checksumForm" tells which arrived last
// ("full" or "low16").
//
// Settings: family, partId (decimal or 0x hex; overrides the family's), flashSize (bytes; the
// sector list is cut to it), afterBoot (model started by T or G, "gateway"; empty: back to
// autobaud), readProtect (1: every command but J, K, A, U answers 19), and the faults:
//   fail=X:code[:n][;Y:code...]   command X answers `code` (n times, all when n is missing)
//   resendGroup=k:n               the k-th UU group since the start (0 = first) is answered RESEND n times
//   badRamCrc=n / badFlashCrc=n   the next n S answers for a RAM / flash range carry a wrong CRC
//   splitPartId=ms                J's part id line follows its "0" only after ms
//   crcDelayMs=ms / crcMissing=1  the CRC line of S follows its "0" only after ms / never
//   silentAfter=X[:n]             from the n-th command X on (1 when n is missing; "?" for the
//                                 autobaud) the loader answers nothing at all
// The device's own times (ms, 0 by default): loaderReadyTime after the crystal frequency's "OK"
// before the loader takes a command, eraseTimePerSector for each sector E erases, programTime for
// each copy C makes (a 4096-byte copy; shorter ones in proportion). While the loader works it
// neither answers nor reads: what the host sends meanwhile waits in the UART and is taken (echoed,
// answered) only once the time has passed, so a host that gives up too early sees silence.
// Written back for tests: "started" = 1 once T or G started the firmware, "resends" = RESEND
// answers given, "checksumForm".
class LpcIspModel : public DeviceModel {
    Q_OBJECT
public:
    struct Family {
        const char* name;
        bool uu;
        quint32 partId;
        int flashSize;
        quint32 ramStart;
        int ramSize;
        quint32 ramWritable;  // lowest RAM address W may write (the loader keeps what is below)
        QVector<int> sectorSizes;
    };
    static const Family* family(const QString& name);

    explicit LpcIspModel(DevSim* sim);

    void start(const QString& reason) override;
    void received(const QByteArray& bytes) override;
    void lineDown() override;

    // UU text of `data` (at most 45 bytes): the count character, 4 characters per 3 bytes,
    // '`' for the value 0.
    static QByteArray uuLine(const QByteArray& data);
    // The bytes of one UU line; false when it is not a UU line.
    static bool uuDecode(const QByteArray& line, QByteArray* out);
    static quint32 crc32(const QByteArray& data);

private:
    enum class Mode { Autobaud, SyncWait, Crystal, Command, UuData, RawData, ReadAck, Silent };

    void byte(char c);
    void line(const QByteArray& text);
    // A command line: checked, then run by the handler of its letter.
    void command(const QByteArray& text);
    bool needArgs(const QList<quint32>& args, int n);       // else PARAM_ERROR
    bool validSectors(const QList<quint32>& args);          // else INVALID_SECTOR
    // The memory behind a range the host may read; nullptr (and the error said) when the count is
    // not whole words or the range is not mapped.
    QByteArray* readableRange(quint32 address, quint32 count, int* offset);
    // Said after `ms` (at once when 0): a reply line that follows its "0" late.
    void sayLater(const QByteArray& bytes, int ms);
    void unlock(const QList<quint32>& args);
    void readPartId(const QList<quint32>& args);
    void readBootCode(const QList<quint32>& args);
    void readSerialNumber(const QList<quint32>& args);
    void setEcho(const QList<quint32>& args);
    void setBaudRate(const QList<quint32>& args);
    void prepareSectors(const QList<quint32>& args);
    void eraseSectors(const QList<quint32>& args);
    void blankCheck(const QList<quint32>& args);
    void writeToRam(const QList<quint32>& args);
    void copyRamToFlash(const QList<quint32>& args);
    void readMemory(const QList<quint32>& args);
    void readCrc(const QList<quint32>& args);
    void readSignature(const QList<quint32>& args);
    void go(const QList<quint32>& args);           // G: "0", then the firmware starts
    void startAtOnce(const QList<quint32>& args);  // T: the firmware starts, nothing said
    void startIfUnlocked(bool answer);
    void reply(int code) { say(QByteArray::number(code) + "\r\n"); }
    // Everything the loader sends: held back while it is busy.
    void say(const QByteArray& bytes);
    // The loader works for `ms` (its own time): no answer and no byte read until it has passed.
    void busyFor(int ms);
    void busyOver();
    int deviceTime(const char* key) const;
    bool silenced(char letter);
    int forcedCode(char letter);
    void uuDataLine(const QByteArray& text);
    void rawDataDone();
    void sendReadGroup();
    int sectorOf(quint32 address) const;
    quint32 sectorStart(int sector) const;
    int sectorCount() const { return m_sectors.size(); }
    // The memory behind an address range (flash or RAM): nullptr when the range is not mapped.
    QByteArray* memory(quint32 address, quint32 count, int* offset);
    void startFirmware();

    const Family* m_family = nullptr;
    QVector<int> m_sectors;
    quint32 m_partId = 0;
    QByteArray m_ram;
    Mode m_mode = Mode::Autobaud;
    bool m_echo = true;
    bool m_unlocked = false;
    QSet<int> m_prepared;
    QByteArray m_line;

    // W in progress
    quint32 m_writeAddress = 0;
    int m_writeCount = 0;
    int m_writeDone = 0;    // bytes taken into RAM
    QByteArray m_group;     // decoded bytes of the current group
    int m_groupLines = 0;
    bool m_expectChecksum = false;
    int m_groupIndex = 0;   // UU groups since the start

    // R in progress (UU)
    QByteArray m_readData;
    int m_readPos = 0;
    int m_readGroupSize = 0;

    // the loader at work (device times)
    bool m_busy = false;
    QTimer* m_busyTimer = nullptr;
    QByteArray m_held;      // its answers, sent when the time has passed
    QByteArray m_pending;   // what arrived meanwhile, read when the time has passed

    // faults
    QMap<char, QList<int>> m_fail;  // code, times left (-1 all)
    QMap<char, int> m_seen;
    int m_resendGroup = -1;
    int m_resendLeft = 0;
    int m_badRamCrc = 0;
    int m_badFlashCrc = 0;
};
