#pragma once

#include <QString>

#include <pcap/pcap.h>

#include <memory>

// libpcap, loaded at run time by name (Debian 12 ships it as "libpcap.so.0.8"), so that qvt starts
// and every other method works on a machine without it. The declarations of <pcap/pcap.h> are used
// for their types only; every call goes through the pointers below, resolved once when the library
// is loaded. A library that lacks any of them is unusable as a whole ("ts_missing_pcap"): no
// pointer is ever called while null.
//
// Version rule: the text of pcap_lib_version() must read "libpcap version X.Y..."; a text that does
// not is no libpcap we know ("ts_missing_pcap"). Versions before 1.5 lack immediate mode, without
// which a captured announcement waits in the kernel's buffer instead of reaching us at once: they
// are "ts_outdated".
class PcapLibrary {
public:
    // The program's one library (loaded on the first call, kept until the program ends).
    static PcapLibrary& instance();

    // Loads `fileName` (a name for the dynamic loader or a path). Tests load other files to see the
    // failures.
    explicit PcapLibrary(const QString& fileName = QStringLiteral("libpcap.so.0.8"));
    ~PcapLibrary();
    PcapLibrary(const PcapLibrary&) = delete;
    PcapLibrary& operator=(const PcapLibrary&) = delete;

    // Loaded, every function there, version accepted.
    bool usable() const { return m_problem.isEmpty(); }
    // Empty, "ts_missing_pcap" or "ts_outdated" (translation keys).
    const QString& problem() const { return m_problem; }
    // What went wrong in plain words (the loader's message, the missing function, the version).
    const QString& detail() const { return m_detail; }
    // pcap_lib_version()'s text (empty when not loaded).
    const QString& versionText() const { return m_version; }

    // The version rule above, on a version text: "", "ts_missing_pcap" or "ts_outdated".
    static QString checkVersion(const QString& versionText);

    decltype(&::pcap_create) create = nullptr;
    decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
    decltype(&::pcap_set_promisc) set_promisc = nullptr;
    decltype(&::pcap_set_immediate_mode) set_immediate_mode = nullptr;
    decltype(&::pcap_activate) activate = nullptr;
    decltype(&::pcap_compile) compile = nullptr;
    decltype(&::pcap_setfilter) setfilter = nullptr;
    decltype(&::pcap_freecode) freecode = nullptr;
    decltype(&::pcap_setnonblock) setnonblock = nullptr;
    decltype(&::pcap_get_selectable_fd) get_selectable_fd = nullptr;
    decltype(&::pcap_dispatch) dispatch = nullptr;
    decltype(&::pcap_breakloop) breakloop = nullptr;
    decltype(&::pcap_inject) inject = nullptr;
    decltype(&::pcap_close) close = nullptr;
    decltype(&::pcap_findalldevs) findalldevs = nullptr;
    decltype(&::pcap_freealldevs) freealldevs = nullptr;
    decltype(&::pcap_geterr) geterr = nullptr;
    decltype(&::pcap_datalink) datalink = nullptr;
    decltype(&::pcap_lib_version) lib_version = nullptr;

    // An owner of one handle that closes it through this library.
    struct Closer {
        const PcapLibrary* lib = nullptr;
        void operator()(pcap_t* p) const
        {
            if (p && lib && lib->close)
                lib->close(p);
        }
    };
    using Handle = std::unique_ptr<pcap_t, Closer>;
    Handle own(pcap_t* p) const { return Handle(p, Closer{this}); }

    // Opens `device` for sending and receiving: snapshot length, promiscuous and immediate mode as
    // given. Null with `error` set when it fails; a refusal for want of privileges names them.
    Handle open(const QString& device, int snaplen, bool promiscuous, QString* error) const;

private:
    void* m_dl = nullptr;
    QString m_problem;
    QString m_detail;
    QString m_version;
};
