#pragma once

#include <QString>

class QWidget;

// What the legacy download wizard needs from the main window: its status bar, its buttons, its log
// level and modes, the settings window and the Ethernet download windows. The main window gives the
// wizard an implementation; without one the wizard works alone (tests, a run without main window):
// every method has a harmless default.
class TFirmwareDownloadHost {
public:
    virtual ~TFirmwareDownloadHost() = default;

    // The main window: placement reference and receiver of the wizard's messages (C51Messages.h).
    virtual QWidget* mainWindow() const { return nullptr; }

    virtual int logLevel() const { return 0; }
    virtual bool testAdapterMode() const { return false; }   // driven by a test program
    virtual bool automaticMode() const { return false; }     // unattended command-line run
    virtual void startTestAdapter(const QString& /*prefix*/, bool /*resume*/) {}

    // Panels of the main window's status bar (0: progress text, 2: port name).
    virtual void setStatusText(int /*panel*/, const QString& /*text*/) {}
    // The main window's "Connected" check.
    virtual void setConnected(bool /*on*/) {}

    enum TMainButton { btnUsrDownload, btnDownload, btnResume, btnLoadFile };  // "Firmware Download", "&Firmware Download", "&Resume Download", "&Load File"
    virtual void enableButton(TMainButton /*button*/, bool /*on*/) {}

    // The serial link is "offline" / the settings window on its serial page, modally (false: cancelled).
    virtual bool serialOffline() const { return false; }
    virtual bool showSerialSettings() { return false; }
};
