#pragma once

#include "platform/WinMessage.h"

// Messages handled by the foundation windows.
constexpr int WM_OPTIONS_STORE = WM_USER + 203; // $04CB: the settings window stores its pages
