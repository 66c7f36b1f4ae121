#pragma once

#include "core/RunMessages.h"

#include <QString>

// Messages of the USB DFU download.
//
// The runner (TDFUutil) reports to its caller (the DFU download job):
constexpr int SX_DFU_UPDATE_STATE = WM_USER + 400;  // $0590: posted; wParam = transfer size from the line
                                                    //        (0 if none), lParam = 0: progress, with the
                                                    //        line's display text; lParam < 0: the run failed
                                                    //        (TDfuError), the text is the runner's errorText
constexpr int SX_DFU_UPDATE_DONE = WM_USER + 402;   // $0592: posted once, when the download completed

// The DFU download job reports to the main window (sent, so the handler can still read the job):
constexpr int WM_DFU_FAILED = WM_USER + 403;        // $0593: the DFU download failed; the text is the
                                                    //        error text (dfuMessageText)
// and with the run's WM_DEVICE_NO_RESPONSE (no DFU device and no answer to the serial hand-over),
// WM_PORT_BACK (the main window takes back the serial handler) and WM_NEXT_ENTRY (the download
// succeeded; lParam = how the run was started).

// lParam of SX_DFU_UPDATE_STATE when the run failed. The first four are dfu-util's own complaints;
// the others are what the program found out about dfu-util itself.
enum TDfuError : int {
    dfuErrorNoDevice = -10,        // "No DFU capable USB device available"
    dfuErrorSeveralDevices = -20,  // "More than one DFU capable USB device found"
    dfuErrorNoFile = -30,          // "No such file"
    dfuErrorAccess = -40,          // the device is there but may not be opened (udev rule missing)
    dfuErrorNotStarted = -50,      // dfu-util not found or not startable
    dfuErrorEnded = -60,           // dfu-util ended without completing (exit code, signal)
    dfuErrorOther = -100,          // any other error line of dfu-util
};

// A DFU message carries its own text: a progress message the line to show (so that a message
// handled later does not show a later line's text), the others the error text.
class TDfuMessage : public WinMessageEvent {
public:
    TDfuMessage(int msg, qint64 wParam, qint64 lParam, const QString& text)
        : WinMessageEvent(msg, wParam, lParam), text(text) {}
    QString text;
};

// The text of a DFU message (empty for any other message).
inline QString dfuMessageText(const WinMessageEvent* e)
{
    const auto* m = dynamic_cast<const TDfuMessage*>(e);
    return m ? m->text : QString();
}

// Sends / posts a DFU message with its text (nothing when `target` is null).
qint64 sendDfuMessage(QObject* target, int msg, qint64 wParam, qint64 lParam, const QString& text);
void postDfuMessage(QObject* target, int msg, qint64 wParam, qint64 lParam, const QString& text);
