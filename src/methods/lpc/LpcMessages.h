#pragma once

#include "core/RunMessages.h"
#include "core/ProgressMessages.h"

// What the LPC download reports to the main window (all posted, never sent, so the main window's
// handling - the restart wait, the next entry - never runs inside the session's own handlers):
//
//   WM_LPC_ENDED ($04D3)   exactly once per started session, lParam its run number: wParam lpcDone (the image is in the
//                          flash and "T" went out), lpcFailed (the reason in the session's
//                          lastError) or lpcClosed (the window was closed by the user)
//   WM_PORT_BACK ($0788)   before WM_LPC_ENDED when the session gave up before it talked to the
//                          device (no port, no image): the main window takes its port back
//   WM_PROGRESS_* with lParam progressLpc; the action text is the session's lpcTransferMessage
constexpr int WM_LPC_ENDED = WM_USER + 211; // $04D3: wParam = TLpcEnd, lParam = the session's runNumber()

enum TLpcEnd { lpcDone = 0, lpcFailed = 1, lpcClosed = 2 };
