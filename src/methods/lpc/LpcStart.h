#pragma once

#include <QString>

#include <functional>

class LanguageSelect;
class QObject;
class TARMDownload;
class SerialLine;
class TEvalPackage;

// What the download dispatch hands to startLpcDownload besides the package.
struct LpcStartContext {
    TARMDownload* window = nullptr;  // the LPC download window, created once and kept
    SerialLine* com = nullptr;       // the program's serial port (the window's session talks to it)
    QObject* mainWindow = nullptr;   // receives WM_LPC_ENDED, WM_PORT_BACK and the progress messages
    LanguageSelect* language = nullptr;
    int logLevel = 0;                // > 0 shows the window; > 5 holds the transfer for "Start transfer"
    // Production (KestrovaVersion) or test-adapter mode: the rate from the setting
    // "DownloadBaudrateLPC" (0 or unset: 115200); otherwise the rates of "baudrateLPC" are tried.
    bool productionRate = false;
    int productionBaudrate = 0;
    // Test-adapter mode: called first with "ARM - " (the wizard's startTestAdapter(prefix, false));
    // the device then starts in boot mode.
    std::function<void(const QString& prefix)> startTestAdapter;
    bool bootJumperHint = false;     // show "Please put the jumper on the boot pins" before the adapter runs
    std::function<void(const QString&)> log;  // the main window's log with time stamp
    QString converter;               // the HEX converter program; empty: "srec_cat" from the path
};

// Starts one LPC download of the package's `fmLPC` entries (a single ".abin"/".ahex" file is a
// package of one entry with revision "auto", TEvalPackage::prepareLegacy). `caption` is the
// sender's caption: "Bootmode download" (or test-adapter mode) starts with the loader's
// synchronisation, anything else asks the running firmware to hand over first.
//
// The session borrows the port from now on (its data handler is installed) and reports to
// ctx.mainWindow only by posted messages, exactly once per call:
//   WM_LPC_ENDED ($04D3)  wParam lpcDone: the image is in the flash and "T" went out, the port is
//                         at 9600 baud again; lpcFailed: the session failed or was cancelled, the
//                         reason in ctx.window->session->lastError (also when this call returned
//                         false: no port, or the package has no entry for the part); lpcClosed:
//                         the user closed the window.
//   WM_PORT_BACK ($0788)  before WM_LPC_ENDED when nothing was sent to the device.
// On WM_LPC_ENDED the main window installs its own handler again. The package must live until
// then: the session marks its entries `processed` (the chosen one keeps `fmLPC`, every other LPC
// entry becomes `fmNotApplicable`).
//
// Returns false when the session could not start (the report is posted all the same).
bool startLpcDownload(TEvalPackage* package, const QString& caption, const LpcStartContext& ctx);
