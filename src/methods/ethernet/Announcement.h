#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What a device in boot mode sends and what it is sent back.
//
// Announcement: the device has no address yet and broadcasts a syslog message, an Ethernet II
// frame with an IPv4 header from 0.0.0.0 and a UDP datagram to port 514. The datagram starts with
// the priority "<134>"; the text after it carries "MAC" and one separator, then the device's MAC
// address as "hh:hh:hh:hh:hh:hh". Captured frames are outside input: only what lies inside the
// captured length is read, the IPv4 header length is honoured, and a frame with anything
// unexpected is no announcement.
//
// Gleaning frame (74 bytes): the device takes the destination address of the first ICMP echo
// request sent to its MAC as its own address.
//   0  destination MAC (the device)         6  source MAC (the adapter)      12 EtherType 0800
//   14 IPv4: 45 00, total length 60, id 0, flags/fragment 0, TTL 100, protocol 1 (ICMP),
//      header checksum, source = the adapter's address, destination = the device's address
//   34 ICMP echo request: type 8, code 0, checksum over the 40 ICMP bytes, id 0, sequence 0
//   42 32 data bytes of $07
namespace Announcement {

constexpr int kTextOffset = 47;    // where the text begins in a frame with a 20-byte IPv4 header
constexpr int kTextLength = 105;   // the most that is read of it
constexpr int kGleaningFrameSize = 74;
constexpr quint16 kSyslogPort = 514;

struct TAnnouncement {
    QString text;          // the announcement text (Latin-1, at most kTextLength bytes)
    QString deviceMacText; // "hh:hh:hh:hh:hh:hh" as the device wrote it
    QByteArray deviceMac;  // the same as 6 bytes
    QByteArray sourceMac;  // the frame's source MAC (6 bytes)
};

// The announcement in `frame` (the captured bytes only), or nothing.
std::optional<TAnnouncement> parse(const unsigned char* frame, int capturedLength);
inline std::optional<TAnnouncement> parse(const QByteArray& frame)
{
    return parse(reinterpret_cast<const unsigned char*>(frame.constData()), int(frame.size()));
}

// "hh:hh:hh:hh:hh:hh" (either case) to 6 bytes; empty for anything else.
QByteArray parseMacText(const QString& text);

// The device's link-local address: "169.254." and its MAC's fifth and sixth byte in decimal.
QString linkLocalAddress(const QByteArray& deviceMac);

// The Internet checksum (RFC 1071) of `length` bytes.
quint16 internetChecksum(const unsigned char* data, int length);

// The gleaning frame; empty when a MAC is not 6 bytes or an address no IPv4 address.
QByteArray gleaningFrame(const QByteArray& deviceMac, const QByteArray& adapterMac, const QString& adapterIp,
                         const QString& deviceIp);

} // namespace Announcement
