#pragma once

#include <QString>

// The short name of a serial port for places with room for a word (the status bar's port panel):
// "COMn" and "offline" stay as they are; a device under /dev loses the "/dev/" (ttyUSB0, pts/7);
// a persistent udev link (/dev/serial/by-id/..., /dev/serial/by-path/...) shows the device it
// leads to now, or its own name when it leads nowhere (the adapter is unplugged); any other path,
// such as the simulator's link, shows its own file name. The full path goes with it where the
// user can look it up (a tooltip).
QString shortPortName(const QString& port);

// The registry key whose values "COMn" name the device a COM name stands for (the convention Wine
// uses): "COM5" = "/dev/ttyUSB0".
QString portsRegistryKey();

// "offline" (letter case and spaces around ignored): no serial communication at all.
bool isOfflineSelection(const QString& selection);
