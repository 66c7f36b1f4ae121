#pragma once

#include "core/RunMessages.h"

// Messages of the TPS update. The progress messages it posts to its caller (WM_PROGRESS_*, lParam
// progressTps) are the progress window's and live in core/ProgressMessages.h.

// To itself.
constexpr int WM_TPS_BLOCK_RESULT = WM_USER + 500;    // $05F4: wParam = TftpRepetition::Result
constexpr int WM_TPS_NEXT_BAUDRATE = WM_USER + 507;   // $05FB: try the next baud rate

// To the caller (the TPS job), besides the run's WM_DEVICE_NO_RESPONSE (no answer within the
// receive time-out) and WM_ENTRY_SUCCEEDED (wParam 0, lParam progressTps).
constexpr int WM_TPS_REOPEN_FAILED = WM_USER + 504;   // $05F8: the port did not reopen at the rate
                                                      //        (an WM_TPS_ERROR follows it)
constexpr int WM_TPS_ERROR = WM_USER + 505;           // $05F9: wParam = code, lParam = block;
                                                      //        the text is in tftpErrorMessage
constexpr int WM_TPS_LOG = WM_USER + 506;             // $05FA: wParam = level; the line is in logstring

// wParam of WM_TPS_ERROR. 1, 2 and 99 also name the block result after which a block was given up;
// any other value is the code of a TFTP error packet from the device.
enum TpsErrorCode : int {
    tpsErrorDeviceText = 0,      // the device answered with one of the error texts
    tpsErrorShellReturned = 1,   // the device fell back to its shell during the transfer
    tpsErrorNotConfirmed = 2,    // an answer was not confirmed
    tpsErrorChecksum = 99,       // a block failed too often after checksum errors
    tpsErrorNoBaudrate = 1000,   // no candidate baud rate is left (or the production rate was refused)
    tpsErrorPortReopen = 1001,   // the port cannot be reopened at the agreed rate
    tpsErrorFile = 1002,         // the firmware file cannot be read or is too big for 16-bit blocks
    tpsErrorRateChange = 1003,   // fast profile: no answer after the rate change (the device changes later)
    tpsErrorPortLost = 1004,     // the serial port went away (hung up, pulled, closed under the update)
};
