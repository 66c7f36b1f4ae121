#pragma once

#include "package/PackageTypes.h"

#include <QByteArray>
#include <QString>

// The transfer methods a download hands its entries to. A package entry names its method
// (TFileMethods); a single file, and a package entry of method fmLegacy, gets its method from the
// ending of its file name through one table (legacyMethodForFile), the same for every start path:
// the file list's buttons, resume, the unattended run and the entries of a package.
enum class TransferMethod {
    None,           // the file names no method (an unknown ending)
    C51Serial,      // 8051-family serial boot loader, Intel HEX (.hex)
    Lpc,            // LPC serial ISP loader (.abin, .ahex)
    Dfu,            // USB DFU through dfu-util (.dfu)
    Tps,            // TPS serial update (package entries only)
    EthernetShell,  // Ethernet download through the device shell and TFTP (.zip, .ldz; "CI" entries)
    LegacyEthernet, // the older Ethernet download of one binary image over UDP (.bin)
    Package,        // a firmware package (.dfp): unpacked, its entries go to their methods
};

// The method a file is transferred by when nothing else names one: decided by the ending of the
// name, ignoring case ("FW.HEX" and "fw.hex" alike; "fw.hex.bak" ends in ".bak"). None for an
// ending the table does not hold.
TransferMethod legacyMethodForFile(const QString& fileName);

inline bool isPackageFile(const QString& fileName) { return legacyMethodForFile(fileName) == TransferMethod::Package; }

// The first bytes of a ".bin" image for the legacy Ethernet download. A ".bin" file without them is
// an 8051-family image.
inline const QByteArray kLegacyEthernetImageMarker = QByteArrayLiteral("[Kq]");

// The method an entry of a run is transferred by, decided here once for every start path: its own
// method, and for fmLegacy the method of its file name; a ".bin" file goes to the legacy Ethernet
// download when it carries the image marker and to the 8051-family loader otherwise. A single file
// of an unknown ending goes to the 8051-family loader, whose image reader refuses anything that is
// not Intel HEX. fmNotApplicable gives None.
TransferMethod methodForEntry(const TDownlaodFileInfo& entry);
// The same for a single file (an entry of method fmLegacy).
TransferMethod methodForFile(const QString& fileName);

// A short English name of the method for messages and logs ("LPC serial download").
QString transferMethodName(TransferMethod method);
