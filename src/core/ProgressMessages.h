#pragma once

#include "platform/WinMessage.h"

// Progress reports of the transfer engines (TPS, LPC, ...) to the main window, which drives the
// progress window with them (TProgress::applyMessage). Engines and windows share these numbers, so
// they live here where an engine may include them. lParam names the transfer: progressTps or
// progressLpc.
constexpr int WM_PROGRESS_STEP = WM_USER + 800;     // $0720: TPS: one step when wParam is 0; LPC: one step
constexpr int WM_PROGRESS_START = WM_USER + 801;    // $0721: wParam = number of steps; the window is shown
constexpr int WM_PROGRESS_END = WM_USER + 802;      // $0722: the window is hidden
constexpr int WM_PROGRESS_MARQUEE = WM_USER + 803;  // $0723: progress without known length
constexpr int WM_PROGRESS_COMPLETE = WM_USER + 804; // $0724: the bar jumps to its end

constexpr int progressTps = 10;
constexpr int progressLpc = 50;

// One of the progress window's messages.
constexpr bool isProgressMessage(int msg) { return msg >= WM_PROGRESS_STEP && msg <= WM_PROGRESS_COMPLETE; }
