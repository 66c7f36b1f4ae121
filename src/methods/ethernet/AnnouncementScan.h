#pragma once

#include "methods/ethernet/Announcement.h"
#include "methods/ethernet/NetAdapters.h"
#include "methods/ethernet/PcapLibrary.h"

class RegistryStore;

#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// Listens on every adapter at once for a device's announcement (boot mode: the device has no
// address yet). Each adapter is opened by libpcap (snapshot 1600 bytes, promiscuous, immediate
// mode) with the kernel filter "udp dst port 514 and src host 0.0.0.0" and read without blocking
// when its descriptor becomes readable, on the thread the scan lives on; every captured frame is
// examined, and the first announcement found ends the scan. Reading stops before any handle is
// closed, and found() comes after that.
//
// A scan ends in exactly one of three ways: found(), aborted() (the user pressed Escape: abort()),
// or noDevice() when the time limit given to start() has passed.
class AnnouncementScan : public QObject {
    Q_OBJECT
public:
    static constexpr int kSnapLength = 1600;
    static constexpr const char* kFilter = "udp dst port 514 and src host 0.0.0.0";

    explicit AnnouncementScan(const PcapLibrary& lib = PcapLibrary::instance(), QObject* parent = nullptr);
    ~AnnouncementScan() override;

    // The scan's limit in seconds from the setting "ScanLimit" of section "NIMBO_CI_SET" (default
    // 120). An interactive scan has none (0): the user ends it with Escape. An unattended run
    // always has one, so that it ends.
    static int scanLimitSeconds(bool automatic, const RegistryStore* reg);

    // Opens the adapters and starts listening ("Scanning network adapters:", "Adapter: " + each
    // description). `limitMs` 0: no limit. False with `error` set when no adapter could be opened
    // (a missing privilege is named); adapters that fail while others open are logged.
    bool start(const QList<TNetAdapter>& adapters, int limitMs, QString* error);
    // The user's Escape: ends a running scan with "Network scan aborted" and aborted().
    void abort();
    bool running() const { return m_running; }

    // How many captured frames were examined in this scan.
    int framesExamined() const { return m_frames; }
    const QList<TNetAdapter>& adapters() const { return m_adapters; }

signals:
    void logLine(const QString& text, int level);
    // Every half second while scanning.
    void progressMark();
    // The first announcement: the adapter's index in the list given to start(), the device's MAC
    // (as text and bytes) and the adapter's own MAC as the kernel has it now.
    void found(int adapterIndex, const QString& deviceMacText, const QByteArray& deviceMac, const QByteArray& adapterMac);
    void aborted();
    void noDevice();

private:
    struct Listener;

    void onReadable(Listener* l);
    void onFrame(Listener* l, const unsigned char* data, int capturedLength);
    void stopReading();
    void finishFound();
    static void dispatchCallback(unsigned char* user, const pcap_pkthdr* header, const unsigned char* data);

    const PcapLibrary& m_lib;
    QList<TNetAdapter> m_adapters;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    QTimer* m_progressTimer;
    QTimer* m_limitTimer;
    bool m_running = false;
    bool m_found = false;
    int m_frames = 0;
    int m_foundIndex = -1;
    Announcement::TAnnouncement m_announcement;
    Listener* m_dispatching = nullptr;
};
