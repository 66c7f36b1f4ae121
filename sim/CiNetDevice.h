#pragma once

#include "DeviceModel.h"

#include "src/platform/UniqueFd.h"

#include <QStringList>

class CiShellDevice;
class QSocketNotifier;
class QTimer;

// The network side of a device with the common network interface, played on a real interface
// (one end of a veth pair in a network namespace that a test created):
//
// - boot mode (`mode=boot`, the default): no address; every `announceMs` (500) ms it broadcasts
//   its syslog announcement (Ethernet broadcast, IPv4 0.0.0.0 → 255.255.255.255, UDP 514 → 514,
//   "<134>" and a text with "MAC=hh:hh:hh:hh:hh:hh", correct checksums) until it has an address;
// - IP gleaning: the first ICMP echo request to its MAC and to an address in 169.254.0.0/16 whose
//   IPv4 header and ICMP checksums are both right gives it that address (`ip addr add A/16` and an
//   on-link default route, as RFC 3927 asks of a link-local host); a frame with a wrong checksum is
//   dropped, as a conforming host does;
// - configuration mode (`mode=config`): it has `configAddress` (default: its link-local address)
//   from the start and sends no announcements;
// - reboot(): the address goes away for `rebootMs` (500) ms, then the configuration-mode
//   address comes back.
// - the device's shell and TFTP client (CiShellDevice, CiShellModel.h) on TCP port `shellPort` (23)
//   of every address it has, with the settings of the "ci-shell" model (mode, tftpPort, blksize,
//   rebootMs and its faults); its reboot after "blsc-exec" or "exit" takes the address away for
//   `rebootMs` and brings the configuration-mode address back, with the start-up text
//   (`startupText`, "\r\nNexil (c)Kq\r\n") on the serial line `startupDelayMs` (1500) later. The fetched files, one after
//   another, become the flash (--dump).
//
// Settings: `interface` (required), `mac` (default: the interface's own), `mode`, `configAddress`,
// `announceMs`, `rebootMs`, `shellPort`, `ipCommand` (/usr/sbin/ip), and `badFrames`: a comma list of
// faulty frames sent once each, in order, before the first good announcement — `short` (cut
// inside the MAC text), `port` (UDP port 515), `source` (IPv4 source not 0.0.0.0), `badmac` (a
// MAC text with a character that is no hex digit), `nomac` (no "MAC" at all), `cutmac` (text ends
// inside the MAC), `other` (an ARP request).
//
// It reports on standard output, one line each, what happened ("ci-net: sent announcement",
// "ci-net: sent bad frame short", "ci-net: gleaning frame 169.254.10.20 from 02:..:01 169.254.1.1
// ip-checksum ok icmp-checksum ok", "ci-net: address 169.254.10.20 taken", "ci-net: address
// dropped", "ci-net: address 169.254.10.20 back", "ci-net: command blsc-add 198.51.100.1 \"a.bin\"",
// "ci-net: file a.bin 1234 bytes sha256 <hex>", "ci-net: tftp error <name: code text>");
// tests in the same process read the accessors.
class CiNetDevice : public DeviceModel {
    Q_OBJECT
public:
    explicit CiNetDevice(DevSim* sim);
    ~CiNetDevice() override;

    void start(const QString& reason) override;
    void received(const QByteArray&) override {}
    void restart() override { reboot(); }

    // The device restarts: the address goes, and comes back as the configuration-mode address.
    void reboot();

    QString error() const { return m_error; }
    QString address() const { return m_address; }
    QByteArray mac() const { return m_mac; }
    QStringList report() const { return m_report; }
    CiShellDevice* shell() const { return m_shell; }

    // The frames this model builds, for tests of the program's parser.
    static QByteArray announcementFrame(const QByteArray& mac, const QString& fault = QString());

private:
    void announce();
    void onReadable();
    void handleFrame(const QByteArray& frame);
    bool takeAddress(const QString& address, bool withDefaultRoute);
    void dropAddress();
    bool runIp(const QStringList& args);
    void note(const QString& line);
    void reportShell();
    QString configAddress() const;
    bool sendFrame(const QByteArray& frame);

    UniqueFd m_socket;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_announceTimer;
    QTimer* m_rebootTimer;
    QString m_interface;
    int m_ifindex = 0;
    QByteArray m_mac;
    QString m_address;
    QString m_error;
    QStringList m_badFrames;
    QStringList m_report;
    bool m_announced = false;
    bool m_listening = false;  // the boot loader waits for its address (gleaning)
    CiShellDevice* m_shell = nullptr;
    QTimer* m_reportTimer;
    int m_commandsReported = 0;
    int m_filesReported = 0;
    int m_errorsReported = 0;
};
