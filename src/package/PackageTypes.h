#pragma once

#include "platform/QvtError.h"

#include <QString>

// One entry of a firmware package: which file, by which transfer method, and what the dispatcher
// does after the transfer succeeded or failed.

enum TFileMethods { fmLegacy, fmLPC, fmLPC_DFU, fmTPS, fmCommonInterface, fmNotApplicable };
enum TDoMethods { dmAbort, dmContinue, dmAsk, dmRestart, dmNop };
enum TDeviceMatch { mMatchOk, mBoot, mMatchFail };

struct TDownlaodFileInfo {
    QString filename;   // full path of the file to transfer
    QString revisionId; // part identification the file is meant for; "auto" for a single file
    TFileMethods filemethod = fmLegacy;
    TDoMethods onError = dmAbort;
    QString errorMsg;
    TDoMethods onSuccess = dmNop;
    QString successMsg;
    bool processed = false; // a method has already dealt with this entry
};

// Raised by TEvalPackage::getNext when every entry has been handed out.
class ENoMoreElementsException : public EQvtError {
public:
    ENoMoreElementsException() : EQvtError(QStringLiteral("No more files")) {}
};

// Manifest texts to methods and actions (compared ignoring case).
TFileMethods fileMethodFromText(const QString& text);
TDoMethods doMethodFromText(const QString& text);
// Their names as a manifest writes them; "legacy", "not applicable" and "nop" for the others.
QString fileMethodText(TFileMethods m);
QString doMethodText(TDoMethods d);
