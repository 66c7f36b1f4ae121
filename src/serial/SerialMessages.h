#pragma once

#include "platform/WinMessage.h"

// Messages of the serial link. The port manager sends them to its caller (the main window) and to
// itself.

// Waiting for the port: wParam != 0 one more waiting tick, wParam = 0 waiting is over.
// The port manager sends it to itself; "offline" sends it (1, 0) to the caller, who ignores it.
constexpr int WM_COM_WAITING = WM_USER + 200; // $04C8
// Port state to the caller: wParam = ticks waited, lParam = one of the ComState codes below.
constexpr int WM_COM_STATE = WM_USER + 201; // $04C9
// Reopen the port: wParam 0 = close and open again, wParam 1 = the user disconnected.
constexpr int WM_COM_REOPEN = WM_USER + 202; // $04CA

// lParam of WM_COM_STATE.
enum ComState : int {
    comStateConnected = 0,       // wParam 0: opened or back again; wParam n > 0: still waiting (n ticks)
    comStateClosedByUser = 10,   // wParam 0
    comStateUsbRemoved = 49,     // wParam 0
    comStateInUse = 50,          // wParam 2: another application holds the port
    comStateNotAllowed = 51,     // wParam 2: the system refused this user the port (TCOM::portRefusal says why)
    comStateOtherInstance = 60,  // wParam 2: another instance waits for this same port
};
