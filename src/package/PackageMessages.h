#pragma once

#include "platform/WinMessage.h"

// Messages the package evaluation posts to its caller (the main window).

// The evaluation has finished; wParam = the TDeviceMatch as a number (1 for an unreadable manifest).
constexpr int WM_PACKAGE_EVALUATED = WM_USER + 300;  // $052C
// The device query failed with an error: the caller reopens the port at 9600 baud.
constexpr int WM_PACKAGE_REOPEN_COM = WM_USER + 501; // $05F5
