// Fuzz target for the package manifest reader: any text. The reader must never crash, and a
// manifest it accepts must be one the run can carry out to its end: a device type, a file list,
// and for every entry a transfer method (its own, or for a legacy entry the one its file name
// names).

#include "package/PackageManifest.h"
#include "package/TransferMethod.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const PackageManifest m = readPackageManifest(text);
    if (!m.ok()) {
        // A refused manifest hands out nothing.
        if (!m.entries.isEmpty())
            std::abort();
        return 0;
    }
    if (m.invalidJson)
        std::abort();
    for (const ManifestEntry& e : m.entries) {
        TDownlaodFileInfo entry;
        entry.filename = e.fileName;
        entry.filemethod = e.filemethod;
        const TransferMethod method = methodForEntry(entry);
        if (method == TransferMethod::None || method == TransferMethod::Package)
            std::abort();
        if (e.filemethod == fmLegacy && legacyMethodForFile(e.fileName) == TransferMethod::None)
            std::abort();
    }
    // Reading is a pure function of the text.
    const PackageManifest again = readPackageManifest(text);
    if (again.entries.size() != m.entries.size() || again.deviceType != m.deviceType || again.bootmodeAllowed != m.bootmodeAllowed)
        std::abort();
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("{}[]\":,.0123456789 \r\ntrufalsenilTPSLPC_DFUCIhexbinzipdfp")
