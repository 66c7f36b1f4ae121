#pragma once

#include "platform/WinMessage.h"

// The messages of a download run, each number with one name. The run sends the dispatch messages
// to itself (or to the window that presents it); the methods that still report by message use the
// same names for the same meaning.
constexpr int WM_DEVICE_NO_RESPONSE = WM_USER + 503; // $05F7: the device did not answer (TPS update, DFU hand-over)
constexpr int WM_PORT_BACK = WM_USER + 904;          // $0788: give the port back to the main window
constexpr int WM_NEXT_ENTRY = WM_USER + 906;         // $078A: lParam = TStartKind
constexpr int WM_ENTRY_FAILED = WM_USER + 907;       // $078B: wParam = the code for WM_RUN_FINISHED
constexpr int WM_ENTRY_SUCCEEDED = WM_USER + 908;    // $078C: the entry under way succeeded
constexpr int WM_RUN_FINISHED = WM_USER + 909;       // $078D: wParam = TRunResult

// lParam of WM_NEXT_ENTRY: how the run was started.
enum TStartKind { skNormal = 0, skResume = 1, skAutomatic = 2 };
// wParam of WM_RUN_FINISHED.
enum TRunResult { rrDone = 0, rrFileError = 1, rrCommunicationError = 2, rrStopped = 99 };
