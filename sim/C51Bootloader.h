#pragma once

#include "DeviceModel.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QString>

class QTimer;

// The boot loaders of the 8051-family gateway controllers (Atmel C51 X2 family). The host sends
// Intel HEX records as ASCII text without line ends; the loader takes a record as complete when it
// has the number of hex digits its length field announces, checks it and answers:
//   '.' CR LF   done (a read answers its value first: "58.\r\n")
//   'X' CR LF   checksum wrong or the record broken (also when a record stalls half-way)
//   'P' CR LF   a byte could not be programmed (not erased, or outside the writable flash)
// A display record answers lines "AAAA=" + hex bytes + CR LF, 16 bytes a line on an RD2 and 128
// on an RE2. The RD2 echoes every character before it answers; the RE2 echoes nothing but the 'U'
// of the baud-rate detection.
//
// Models (selected by name, DevSim::Options::model):
//   "rd2"          RD2 loader, 64 KiB flash
//   "rd2-old"      the older RD2 loader: memory type reads 0xFC, writable flash ends at 0xFC00
//   "re2"          RE2 loader: two 64 KiB banks (flash offsets 0x00000 and 0x10000), memory spaces
//                  0 (flash), 3, 6 (signature), 7 (security bits), 8 (fuse bits)
//   "trva-m"       the TRVA_M: an RD2 loader that also takes the binary record mode (0x06 0xF9,
//                  then frames AA len addrHi addrLo data… sum; AA 00 FF FF A8 ends)
//
// Settings (DevSim::Options::config), read when the model starts for the first time:
//   configStart   hex start address of a valid configuration area to put into the flash
//                 (RD2: e.g. "F000"; RE2: the upper bank's area, "8000")
//   configLength  RE2: hex length of the area's used part (the loader's length word)
//   serialNo      decimal serial number in an RD2 area
//   en            32 hex digits: the EN number at 0x1FF0
//   oldFirmware   "1": the flash below the area holds an old firmware (a pattern), not 0xFF
//   stuck         hex flash offset of a weak cell: programmed and reported fine, reads back wrong
//   rejectAt      hex flash offset: every data record starting there is answered 'X'
// The device's own times, in decimal ms (0 = at once, the default); the loader answers only when
// they have passed, and loses what arrives meanwhile:
//   loaderStartTime   after the firmware's hand-over, before the loader hears anything
//   loaderReadyTime   after the auto-baud 'U', before it takes a command
//   eraseTimePerKiB   erasing, per KiB (an RD2 chip erase is 64 KiB, an RE2 bank erase its range)
//   programTime       programming one data record
// and values the loaders report (hex): manufacturer (58), family (D7), memoryType, productName,
// productRevision, ssb, hsb, version. The loader's own state that a test checks afterwards is
// written back to the config: "bsb", "bootVector" (RD2 finish), "fuse" (RE2 space 8),
// "binaryEnd" = "1" once a binary transfer was ended by its end frame.
class C51BootloaderModel : public DeviceModel {
    Q_OBJECT
public:
    enum Variant { RD2, RD2Old, RE2, TrvaM };
    C51BootloaderModel(DevSim* sim, Variant variant);

    void start(const QString& reason) override;
    void received(const QByteArray& bytes) override;
    void lineDown() override;

    // Puts a configuration area, an EN number and an old firmware into a flash image as the
    // settings describe (also used by tests that prepare a flash themselves).
    static void seedFlash(QByteArray& flash, Variant variant, const QMap<QString, QString>& config);
    // The checksum word a valid RD2 area carries at +2: the plain sum of +4 … 0xFFFF.
    static quint16 rd2AreaChecksum(const QByteArray& flash, quint32 start);
    // The RE2 area's word at upper 0x8002: the sum of upper 0x8004 … 0xBFFF.
    static quint16 re2AreaChecksum(const QByteArray& flash);

private:
    void byteIdle(char c, QByteArray& out);
    void byteInRecord(char c, QByteArray& out);
    void byteBinary(char c, QByteArray& out);
    void execute(const QByteArray& record, QByteArray& out);
    void executeRD2(quint8 type, quint32 address, const QByteArray& data, QByteArray& out);
    void executeRE2(quint8 type, quint32 address, const QByteArray& data, QByteArray& out);
    void display(quint32 start, quint32 end, QByteArray& out);
    quint8 readSpace(int space, quint32 address) const;
    bool programByte(quint32 offset, quint8 value);
    int value(const QString& key, int def) const;
    int deviceTime(const QString& key) const;
    // `answer` now, or after `ms` of work during which the loader hears nothing.
    void answerAfter(int ms, const QByteArray& answer, QByteArray& out);
    void setValue(const QString& key, int v);
    void recordStalled();

    Variant m_variant;
    bool m_echo;
    bool m_inRecord = false;
    QByteArray m_digits;
    int m_expected = 0;
    // RE2
    int m_space = 0;
    quint32 m_bank = 0;
    // TRVA_M binary record mode
    bool m_binary = false;
    bool m_sawAck = false;  // 0x06 seen, 0xF9 next enters binary mode
    QByteArray m_frame;
    QTimer* m_stallTimer;
    // The device's own times
    QElapsedTimer m_clock;
    qint64 m_deafUntil = 0;
    bool m_busy = false;
    bool m_baudDetected = false;
};
