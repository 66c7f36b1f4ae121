#pragma once

#include "platform/WinMessage.h"

// Messages of the legacy download wizard to the main window.

// Sent (wParam 0, lParam 0) whenever the wizard's window is closed or its "C&lose" button is
// pressed: the main window enables its download buttons again and reports the cancel.
constexpr int WM_FIRMWARE_DOWNLOAD_CLOSED = WM_USER + 900;  // $0784
