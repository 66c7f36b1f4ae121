#pragma once

#include "methods/dfu/DfuMessages.h"
#include "platform/WinMessage.h"

// Messages of the download dispatch to the main window. The transfer methods report with their own
// numbers (methods/*/...Messages.h, package/PackageMessages.h, core/ProgressMessages.h); these are
// the ones the main window sends itself or receives from methods that are not part of the program
// yet.
constexpr int WM_LPC_ENDED = WM_USER + 211;          // $04D3: wParam 0 done, 1 cancelled, 2 closed
constexpr int WM_ETH_WINDOW_CLOSED = WM_USER + 901;  // $0785
constexpr int WM_ETH_RESTARTED = WM_USER + 902;      // $0786: device restarted (unattended run)
constexpr int WM_ETH_SESSION_CLOSED = WM_USER + 903; // $0787: session closed (unattended run)
constexpr int WM_PORT_BACK = WM_USER + 904;          // $0788: give the port back to the main window
constexpr int WM_NEXT_ENTRY = WM_USER + 906;         // $078A: lParam = TStartKind
constexpr int WM_ENTRY_FAILED = WM_USER + 907;       // $078B: wParam = the code for WM_RUN_FINISHED
constexpr int WM_ENTRY_SUCCEEDED = WM_USER + 908;    // $078C (the TPS update's WM_TPS_SUCCESS)
constexpr int WM_RUN_FINISHED = WM_USER + 909;       // $078D: wParam = TRunResult

// lParam of WM_NEXT_ENTRY: how the run was started.
enum TStartKind { skNormal = 0, skResume = 1, skAutomatic = 2 };
// wParam of WM_RUN_FINISHED.
enum TRunResult { rrDone = 0, rrFileError = 1, rrCommunicationError = 2, rrStopped = 99 };
