#pragma once

#include "core/RunMessages.h"

// Messages to the main window besides the run's (core/RunMessages.h): the Ethernet windows' reports
// (the LPC session's end is in methods/lpc/LpcMessages.h).
constexpr int WM_ETH_WINDOW_CLOSED = WM_USER + 901;  // $0785
constexpr int WM_ETH_RESTARTED = WM_USER + 902;      // $0786: device restarted (unattended run)
constexpr int WM_ETH_SESSION_CLOSED = WM_USER + 903; // $0787: session closed (unattended run)

