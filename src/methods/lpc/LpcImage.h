#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The controllers the LPC download knows, by the part id their ISP loader answers to "J":
//
//   1192836935 (0x47193F47)   UU path: RAM buffer 0x10000200, 4 KiB blocks of UU lines; 512 KiB flash,
//                             sectors 0-15 of 4 KiB, then 32 KiB sectors from 0x10000
//   2140489221 (0x7F954605)   binary path: RAM buffer 0x20000000, 32 KiB blocks of raw bytes checked
//                             with CRC-32; 256 KiB flash in 32 KiB sectors
//   4294264xxx (0xFFF546xx)   binary path as above with 512 KiB
//
// Any other id is not appropriate for these images: they would be written to a RAM address and
// sector layout the controller may not have.
struct LpcPart {
    quint32 partId = 0;
    bool uuPath = true;
    int flashSize = 0;
    quint32 ramAddress = 0;
    int sectorCount = 0;

    // The flash address and size of a sector.
    quint32 sectorStart(int sector) const;
    int sectorSize(int sector) const;
};
std::optional<LpcPart> lpcPartFor(quint32 partId);

// The images the LPC method takes: ".abin" (a flat binary from address 0; the extension compared
// without case) or anything else as Intel HEX (".ahex", converted with SRecord's srec_cat).
namespace LpcImage {

constexpr qint64 kMaxImageSize = 0x80000;

bool isLpcImageName(const QString& fileName);

// Loads the image of `fileName`: a file that is no ".abin" is converted first into a fresh file in the
// user's private temporary folder (srec_cat started with an argument list, never a shell), which
// is removed afterwards. Fails (returns false, the reason in `error`) when the converter cannot be
// started, crashes, exits with another code than 0, or leaves no output; when the image is empty;
// and when it is larger than `maxSize` (the device's flash) - checked before it is read, so a HEX
// with an address far up (a 256 MiB output) is never loaded. The converter's time is bounded by
// `timeoutMs`; the wait keeps the event loop running.
bool load(const QString& fileName, qint64 maxSize, QByteArray* image, QString* error,
          const QString& converter = QStringLiteral("srec_cat"), int timeoutMs = 60000);

} // namespace LpcImage
