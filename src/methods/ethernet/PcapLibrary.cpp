/*
 * Binds libpcap at run time and hands out capture handles. The constructor loads the library,
 * fills the function pointers and checks the version; the outcome is kept in m_problem, which
 * usable() tests and open() consults before its first call. open() then creates, configures and
 * activates a handle through those pointers. A handle closes itself through the PcapLibrary that
 * made it, so that object must outlive its handles.
 */
#include "methods/ethernet/PcapLibrary.h"

#include "platform/NetPrivileges.h"

#include <QRegularExpression>

#include <dlfcn.h>

namespace {

// F is deduced from the member passed in, so the cast follows the pointer's declared type. Missing
// names are collected instead of stopping at the first, which lets the detail text list them
// together.
template <typename F>
bool resolve(void* dl, const char* name, F& target, QStringList& missing)
{
    target = reinterpret_cast<F>(::dlsym(dl, name));
    if (!target)
        missing << QString::fromLatin1(name);
    return target != nullptr;
}

} // namespace

PcapLibrary& PcapLibrary::instance()
{
    // C++ constructs a local static once, even when several threads make the first call together.
    static PcapLibrary lib;
    return lib;
}

PcapLibrary::PcapLibrary(const QString& fileName)
{
    // RTLD_NOW makes an unresolvable dependency fail here and not in the middle of a capture;
    // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
    m_dl = ::dlopen(fileName.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_dl) {
        m_problem = QStringLiteral("ts_missing_pcap");
        // dlerror() clears its message when read and may return null, so it is read once and
        // tested.
        const char* why = ::dlerror();
        m_detail = why ? QString::fromLocal8Bit(why) : QStringLiteral("cannot load %1").arg(fileName);
        return;
    }
    QStringList missing;
    resolve(m_dl, "pcap_create", create, missing);
    resolve(m_dl, "pcap_set_snaplen", set_snaplen, missing);
    resolve(m_dl, "pcap_set_promisc", set_promisc, missing);
    resolve(m_dl, "pcap_set_immediate_mode", set_immediate_mode, missing);
    resolve(m_dl, "pcap_activate", activate, missing);
    resolve(m_dl, "pcap_compile", compile, missing);
    resolve(m_dl, "pcap_setfilter", setfilter, missing);
    resolve(m_dl, "pcap_freecode", freecode, missing);
    resolve(m_dl, "pcap_setnonblock", setnonblock, missing);
    resolve(m_dl, "pcap_get_selectable_fd", get_selectable_fd, missing);
    resolve(m_dl, "pcap_dispatch", dispatch, missing);
    resolve(m_dl, "pcap_breakloop", breakloop, missing);
    resolve(m_dl, "pcap_inject", inject, missing);
    resolve(m_dl, "pcap_close", close, missing);
    resolve(m_dl, "pcap_findalldevs", findalldevs, missing);
    resolve(m_dl, "pcap_freealldevs", freealldevs, missing);
    resolve(m_dl, "pcap_geterr", geterr, missing);
    resolve(m_dl, "pcap_datalink", datalink, missing);
    resolve(m_dl, "pcap_lib_version", lib_version, missing);
    if (!missing.isEmpty()) {
        m_problem = QStringLiteral("ts_missing_pcap");
        m_detail = QStringLiteral("%1 lacks %2").arg(fileName, missing.join(QStringLiteral(", ")));
        // Nothing of a half library is ever called.
        create = nullptr;
        set_snaplen = nullptr;
        set_promisc = nullptr;
        set_immediate_mode = nullptr;
        activate = nullptr;
        compile = nullptr;
        setfilter = nullptr;
        freecode = nullptr;
        setnonblock = nullptr;
        get_selectable_fd = nullptr;
        dispatch = nullptr;
        breakloop = nullptr;
        inject = nullptr;
        close = nullptr;
        findalldevs = nullptr;
        freealldevs = nullptr;
        geterr = nullptr;
        datalink = nullptr;
        lib_version = nullptr;
        return;
    }
    const char* version = lib_version();
    m_version = version ? QString::fromLatin1(version) : QString();
    // A refused version leaves the pointers set, unlike a missing function. Callers must therefore
    // go by usable() and not by a pointer being non-null.
    m_problem = checkVersion(m_version);
    if (!m_problem.isEmpty())
        m_detail = QStringLiteral("unsupported packet capture library \"%1\" (libpcap 1.5 or later is needed)").arg(m_version);
}

PcapLibrary::~PcapLibrary()
{
    if (m_dl)
        ::dlclose(m_dl);
}

QString PcapLibrary::checkVersion(const QString& versionText)
{
    // Anchored at the start only, so trailing text does not matter. "libpcap version 1.10.3" gives
    // 1 and 10, which compare as numbers: 10 is not below 5, so it passes, where a text comparison
    // would put "1.10" before "1.5".
    static const QRegularExpression re(QStringLiteral("^libpcap version (\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = re.match(versionText);
    if (!m.hasMatch())
        return QStringLiteral("ts_missing_pcap");
    const int major = m.captured(1).toInt();
    const int minor = m.captured(2).toInt();
    if (major < 1 || (major == 1 && minor < 5))
        return QStringLiteral("ts_outdated");
    return {};
}

PcapLibrary::Handle PcapLibrary::open(const QString& device, int snaplen, bool promiscuous, QString* error) const
{
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return Handle(nullptr, Closer{this});
    };
    if (!usable())
        return fail(QStringLiteral("packet capture library not usable: %1").arg(m_detail));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // Owned from the start, so each failure return below also closes the handle.
    Handle p = own(create(device.toLocal8Bit().constData(), errbuf));
    if (!p)
        return fail(QString::fromLocal8Bit(errbuf));
    // libpcap takes these options only before activation.
    set_snaplen(p.get(), snaplen);
    set_promisc(p.get(), promiscuous ? 1 : 0);
    set_immediate_mode(p.get(), 1);
    const int rc = activate(p.get());
    // Positive results are warnings and the handle stays usable; negative ones are errors.
    if (rc < 0) {
        if (rc == PCAP_ERROR_PERM_DENIED || !NetPrivileges::has(NetPrivileges::Need::Capture))
            return fail(NetPrivileges::missingText(NetPrivileges::Need::Capture,
                                                   QStringLiteral("Capturing on \"%1\"").arg(device)));
        // The error text lives inside the handle, so it is copied into a QString before p goes out
        // of scope and closes it.
        return fail(QString::fromLocal8Bit(geterr(p.get())));
    }
    return p;
}
