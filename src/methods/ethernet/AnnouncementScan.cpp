/*
 * Waits on all usable adapters for the first boot announcement and reports which adapter heard it.
 * start() builds one Listener per adapter; its notifier calls onReadable(), which lets libpcap
 * hand frames through dispatchCallback() to onFrame(). onFrame() only records a match, and
 * onReadable() closes everything through finishFound() once libpcap has returned. Each ending
 * calls stopReading() before it emits its signal, so the timers and notifiers are already off when
 * a slot runs.
 */
#include "methods/ethernet/AnnouncementScan.h"

#include "platform/NetPrivileges.h"
#include "platform/RegistryStore.h"

#include <QSocketNotifier>
#include <QTimer>

// One opened adapter. The index refers to m_adapters, not to m_listeners, because adapters that
// fail to open get no entry there. The notifier is declared after the handle and so is destroyed
// before it.
struct AnnouncementScan::Listener {
    int index = -1;
    PcapLibrary::Handle handle;
    std::unique_ptr<QSocketNotifier> notifier;
};

namespace {
// Rounds of reading per readable event: enough for a burst, bounded so that one busy adapter
// cannot keep the others (and the user) waiting.
constexpr int kDispatchRounds = 32;
constexpr int kProgressMs = 500;
} // namespace

AnnouncementScan::AnnouncementScan(const PcapLibrary& lib, QObject* parent)
    : QObject(parent)
    , m_lib(lib)
    , m_progressTimer(new QTimer(this))
    , m_limitTimer(new QTimer(this))
{
    m_progressTimer->setInterval(kProgressMs);
    connect(m_progressTimer, &QTimer::timeout, this, &AnnouncementScan::progressMark);
    m_limitTimer->setSingleShot(true);
    // Reached only when start() was given a limit above 0. Stopping first also ends the progress
    // marks before noDevice() goes out.
    connect(m_limitTimer, &QTimer::timeout, this, [this] {
        if (!m_running)
            return;
        stopReading();
        emit logLine(QStringLiteral("{No device found}"), 0);
        emit noDevice();
    });
}

AnnouncementScan::~AnnouncementScan() { stopReading(); }

int AnnouncementScan::scanLimitSeconds(bool automatic, const RegistryStore* settings)
{
    if (!automatic)
        return 0;
    if (!settings)
        return 120;
    const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBO_CI_SET");
    const RegistryStore& reg = *settings;
    // The setting may be stored as a number or as text. Text replaces the number read here: " 45 "
    // gives 45, while "abc" gives 0 and so falls back to 120 below.
    int seconds = reg.readInteger(section, QStringLiteral("ScanLimit"), 120);
    if (const auto v = reg.value(section, QStringLiteral("ScanLimit")); v && v->type == RegType::String)
        seconds = v->text.trimmed().toInt();
    return seconds > 0 ? seconds : 120;
}

bool AnnouncementScan::start(const QList<TNetAdapter>& adapters, int limitMs, QString* error)
{
    // Common exit for errors: it also drops listeners opened so far, so a false return leaves
    // nothing running.
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        stopReading();
        return false;
    };
    // A scan still running is dropped here without aborted() or noDevice(); its listeners must be
    // gone before m_adapters, to which their indexes refer, is replaced.
    stopReading();
    m_adapters = adapters;
    m_found = false;
    m_frames = 0;
    m_foundIndex = -1;
    if (!m_lib.usable())
        return fail(QStringLiteral("ts_missing_pcap"));
    if (adapters.isEmpty())
        return fail(QStringLiteral("No network adapter to scan"));
    if (const QString why = NetPrivileges::check(NetPrivileges::Need::Capture); !why.isEmpty())
        return fail(why);

    emit logLine(QStringLiteral("Scanning network adapters:"), 0);
    QString firstError;
    for (int i = 0; i < adapters.size(); ++i) {
        const TNetAdapter& a = adapters[i];
        emit logLine(QStringLiteral("Adapter: ") + a.description, 0);
        QString why;
        auto l = std::make_unique<Listener>();
        l->index = i;
        l->handle = m_lib.open(a.name, kSnapLength, true, &why);
        bpf_program program{};
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        if (l->handle) {
            // Announcement::parse() counts its offsets from a 14-byte Ethernet header, so other
            // link types cannot be used.
            if (m_lib.datalink(l->handle.get()) != DLT_EN10MB)
                why = QStringLiteral("no Ethernet adapter");
            else if (m_lib.compile(l->handle.get(), &program, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0)
                why = QString::fromLocal8Bit(m_lib.geterr(l->handle.get()));
            else {
                if (m_lib.setfilter(l->handle.get(), &program) != 0)
                    why = QString::fromLocal8Bit(m_lib.geterr(l->handle.get()));
                // libpcap lets the compiled program be freed once setfilter() has returned,
                // whether or not it succeeded.
                m_lib.freecode(&program);
            }
            // onReadable() calls dispatch() repeatedly until nothing is left; on a blocking handle
            // the last call would hold up the event loop.
            if (why.isEmpty() && m_lib.setnonblock(l->handle.get(), 1, errbuf) != 0)
                why = QString::fromLocal8Bit(errbuf);
        }
        // Stays -1 after an earlier failure, so the check below adds its own reason only when none
        // is known yet.
        const int fd = (l->handle && why.isEmpty()) ? m_lib.get_selectable_fd(l->handle.get()) : -1;
        if (why.isEmpty() && fd < 0)
            why = QStringLiteral("no descriptor to wait on");
        // One failing adapter does not end the scan: its Listener goes out of scope here and the
        // loop goes on. The first reason is kept for the case that no adapter opens.
        if (!why.isEmpty()) {
            const QString text = QStringLiteral("Cannot open adapter \"%1\": %2").arg(a.name, why);
            emit logLine(text, 0);
            if (firstError.isEmpty())
                firstError = text;
            continue;
        }
        l->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // The Listener lives on the heap, so this pointer stays valid when m_listeners grows and
        // moves its unique_ptrs. It ends with stopReading(), which disables the notifier first.
        Listener* raw = l.get();
        connect(l->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { onReadable(raw); });
        m_listeners.push_back(std::move(l));
    }
    if (m_listeners.empty())
        return fail(firstError);
    m_running = true;
    m_progressTimer->start();
    // Started after all adapters are open, so the time spent opening them does not count against
    // the limit.
    if (limitMs > 0)
        m_limitTimer->start(limitMs);
    // Frames may already wait in a buffer that filled before the notifier was there.
    for (auto& l : m_listeners)
        QTimer::singleShot(0, this, [this, raw = l.get()] {
            for (auto& x : m_listeners)
                if (x.get() == raw)
                    onReadable(raw);
        });
    return true;
}

void AnnouncementScan::abort()
{
    if (!m_running)
        return;
    stopReading();
    emit logLine(QStringLiteral("Network scan aborted"), 0);
    emit aborted();
}

// libpcap takes a plain function, so the object travels in `user`, and m_dispatching tells which
// adapter the frame came from. The captured length, not the length on the wire, is passed on,
// capped at 1600.
void AnnouncementScan::dispatchCallback(unsigned char* user, const pcap_pkthdr* header, const unsigned char* data)
{
    auto* self = reinterpret_cast<AnnouncementScan*>(user);
    if (self->m_dispatching && header)
        self->onFrame(self->m_dispatching, data, int(qMin<quint32>(header->caplen, kSnapLength)));
}

void AnnouncementScan::onReadable(Listener* l)
{
    if (!m_running || !l->handle)
        return;
    for (int round = 0; round < kDispatchRounds && m_running && !m_found; ++round) {
        m_dispatching = l;
        const int n = m_lib.dispatch(l->handle.get(), -1, &AnnouncementScan::dispatchCallback,
                                     reinterpret_cast<unsigned char*>(this));
        m_dispatching = nullptr;
        if (n == PCAP_ERROR) {
            emit logLine(QStringLiteral("Receive error on adapter \"%1\": %2")
                             .arg(m_adapters[l->index].name, QString::fromLocal8Bit(m_lib.geterr(l->handle.get()))),
                         0);
            // Stops further events from the failed descriptor, while the other adapters go on
            // listening.
            l->notifier->setEnabled(false);
            break;
        }
        // 0 means nothing is waiting; a negative value here is the break asked for by onFrame().
        if (n <= 0)
            break;
    }
    // Must stay the last step: finishFound() destroys the Listener that `l` points to.
    if (m_found)
        finishFound();
}

void AnnouncementScan::onFrame(Listener* l, const unsigned char* data, int capturedLength)
{
    // libpcap may still deliver frames after breakloop(); the first announcement stays, and later
    // frames are not counted.
    if (m_found)
        return;
    ++m_frames;
    const auto a = Announcement::parse(data, capturedLength);
    if (!a)
        return;
    m_found = true;
    m_foundIndex = l->index;
    m_announcement = *a;
    // The handle is in use by dispatch() at this point, so it is only told to stop; closing waits
    // until onReadable() has control again.
    m_lib.breakloop(l->handle.get());
}

// Can be called at any time, also twice or before a scan. The adapters, the found index and the
// announcement are kept, because finishFound() reads them afterwards.
void AnnouncementScan::stopReading()
{
    m_running = false;
    m_progressTimer->stop();
    m_limitTimer->stop();
    // Notifiers first: nothing reads from a handle once it is being closed.
    // A notifier may be the one whose event is being handled: it goes later, disabled now.
    for (auto& l : m_listeners)
        if (l->notifier) {
            l->notifier->setEnabled(false);
            l->notifier.release()->deleteLater();
        }
    m_listeners.clear();
}

void AnnouncementScan::finishFound()
{
    const TNetAdapter adapter = m_adapters.value(m_foundIndex);
    stopReading();
    emit logLine(QStringLiteral("Index with syslog: %1").arg(m_foundIndex), 5);
    emit logLine(QStringLiteral("Name  with syslog: ") + adapter.name, 5);
    emit logLine(QStringLiteral("Desc  with syslog: ") + adapter.description, 5);
    for (const TNetAdapter& a : m_adapters)
        emit logLine(QStringLiteral("Closing adapter: ") + a.description, 5);
    emit logLine(QStringLiteral("Adapter ") + adapter.description, 0);
    emit logLine(QStringLiteral("Device / MacId found : ") + m_announcement.deviceMacText, 0);
    // Asks for the MAC as it is now; the one from the adapter list serves only when the answer is
    // not 6 bytes long.
    QByteArray adapterMac = NetAdapters::currentMac(adapter.name);
    if (adapterMac.size() != 6)
        adapterMac = adapter.mac;
    emit logLine(QStringLiteral("Mac with syslog: ") + NetAdapters::macText(adapterMac), 5);
    emit found(m_foundIndex, m_announcement.deviceMacText, m_announcement.deviceMac, adapterMac);
}
