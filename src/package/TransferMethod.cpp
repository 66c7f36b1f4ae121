/*
 * Picks the transfer method for a package entry or a single file. An entry's own method is taken
 * by methodForEntry, and only a legacy entry goes on to methodForFile. That function asks the
 * table of endings first and then settles the two cases the ending leaves open: a ".bin" file,
 * decided by its first bytes, and an unknown ending. Only the ".bin" case touches the disk.
 */
#include "package/TransferMethod.h"

#include <QFile>

namespace {

// File name ending → method. The one place where a file's kind is decided.
struct FileKind {
    const char* ending; // upper case, with the dot
    TransferMethod method;
};

// The dot keeps ".ABIN" and ".BIN" apart: "fw.abin" does not end in ".bin", so the order of the
// rows does not matter.
constexpr FileKind kFileKinds[] = {
    {".HEX", TransferMethod::C51Serial},
    {".ABIN", TransferMethod::Lpc},
    {".AHEX", TransferMethod::Lpc},
    {".DFU", TransferMethod::Dfu},
    {".ZIP", TransferMethod::EthernetShell},
    {".LDZ", TransferMethod::EthernetShell},
    {".BIN", TransferMethod::LegacyEthernet},
    {".DFP", TransferMethod::Package},
};

} // namespace

TransferMethod legacyMethodForFile(const QString& fileName)
{
    for (const FileKind& k : kFileKinds)
        if (fileName.endsWith(QLatin1String(k.ending), Qt::CaseInsensitive))
            return k.method;
    return TransferMethod::None;
}

TransferMethod methodForEntry(const TDownlaodFileInfo& entry)
{
    switch (entry.filemethod) {
    case fmLPC:
        return TransferMethod::Lpc;
    case fmLPC_DFU:
        return TransferMethod::Dfu;
    case fmTPS:
        return TransferMethod::Tps;
    case fmCommonInterface:
        return TransferMethod::EthernetShell;
    case fmNotApplicable:
        return TransferMethod::None;
    case fmLegacy:
        // Leaves the switch so that the file name decides.
        break;
    }
    return methodForFile(entry.filename);
}

TransferMethod methodForFile(const QString& fileName)
{
    const TransferMethod m = legacyMethodForFile(fileName);
    if (m == TransferMethod::LegacyEthernet) {
        QFile f(fileName);
        // A file that cannot be opened, or is shorter than the marker, yields bytes that differ
        // from it and so goes to the 8051-family loader. The name must therefore be a path that
        // opens from here, not just a bare name from a manifest.
        const QByteArray head = f.open(QIODevice::ReadOnly) ? f.read(kLegacyEthernetImageMarker.size()) : QByteArray();
        return head == kLegacyEthernetImageMarker ? TransferMethod::LegacyEthernet : TransferMethod::C51Serial;
    }
    // For "notes.txt" the table gives None and this gives C51Serial, while Package passes through
    // unchanged.
    return m == TransferMethod::None ? TransferMethod::C51Serial : m;
}

QString transferMethodName(TransferMethod method)
{
    switch (method) {
    case TransferMethod::None:
        return QStringLiteral("no transfer method");
    case TransferMethod::C51Serial:
        return QStringLiteral("8051-family serial download");
    case TransferMethod::Lpc:
        return QStringLiteral("LPC serial download");
    case TransferMethod::Dfu:
        return QStringLiteral("USB DFU download");
    case TransferMethod::Tps:
        return QStringLiteral("TPS serial update");
    case TransferMethod::EthernetShell:
        return QStringLiteral("Ethernet download (common interface)");
    case TransferMethod::LegacyEthernet:
        return QStringLiteral("legacy Ethernet download (.bin)");
    case TransferMethod::Package:
        return QStringLiteral("firmware package");
    }
    return QString();
}
