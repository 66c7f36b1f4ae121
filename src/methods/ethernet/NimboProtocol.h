#pragma once

#include "package/TransferMethod.h"

#include <QByteArray>
#include <QString>

// The legacy Ethernet image download: one binary image over UDP to the device's port 4000.
//
// Wire notes (all multi-byte values big-endian):
//
//   start datagram, 13 bytes:  $04 | size (4) | sum of all image bytes, low 16 bits (2)
//                              | $00 $02 $00 $00 (fixed by the device) | sum of bytes 0..10 (2)
//   data datagram:             offset of the block in the image (4) | the block (1024 bytes, the
//                              last one shorter)
//   device replies:            a whole datagram of exactly one character: "." acknowledgement,
//                              "O" image received and being programmed, "F" finished, "E" error.
//
// The host announces the image again and again while the user restarts the device; the device's
// loader answers the announcement with a dot. Then every block waits for its dot, the device says
// "O" when the image is complete and its sum matches, programs its flash and says "F".
//
// Everything here is pure: no sockets, no files.
namespace NimboProtocol {

constexpr quint16 kDevicePort = 4000;
constexpr int kBlockSize = 1024;
constexpr int kStartDatagramSize = 13;
constexpr int kMaxDatagram = 1501;   // what a read takes at most
constexpr char kAnnounce = 0x04;
constexpr int kBytesPerSecondProgrammed = 45000;  // the device's flash programming speed
// The image marker: a file is meant for this download when its first four bytes are these.
inline const QByteArray kImageMarker = kLegacyEthernetImageMarker;

enum class TReply { None, Dot, TransmitOk, Finished, Error };
// The meaning of one datagram from the device; anything but one of the four single characters
// (e.g. "..", an empty datagram) is None.
TReply parseReply(const QByteArray& datagram);
QString replyName(TReply r);

quint16 imageSum(const QByteArray& image);   // sum of all bytes, low 16 bits
QByteArray startDatagram(quint32 size, quint16 sum);
QByteArray dataDatagram(quint32 offset, const QByteArray& block);
// The device's programming time in whole seconds (size div 45000).
int programmingEstimateSeconds(qint64 size);

// Four decimal numbers of at most 255 separated by three dots; 0.0.0.0 is no device address.
bool isValidIpAddress(const QString& text);
// The address of such a text, its numbers read as decimal also with leading zeros ("010" is 10);
// 0 for an invalid text.
quint32 ipv4Address(const QString& text);

// Which download a firmware file goes to. A name with ".BIN" (any case) goes to the legacy
// Ethernet download when its head starts with the image marker (exactly, letter case included),
// else to the serial wizard; other names are not a ".bin" file at all.
enum class TBinRoute { NotBin, LegacyEthernet, SerialWizard };
TBinRoute binFileRoute(const QString& fileName, const QByteArray& head);

} // namespace NimboProtocol
