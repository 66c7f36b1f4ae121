#pragma once

#include "DeviceModel.h"

class QTimer;

// The firmware of a Zorvex gateway as it answers on its serial port outside any download:
//
//   0x14            "OK" (the presence probe)
//   0x15            the configuration answer: the device type, " HWREV=" and the hardware revision
//                   when one is configured, then CR LF (e.g. "ZV1A2B HWREV=3\r\n")
//   0x13            wakes the shell: CR LF and the prompt "zorvex $ "; the shell echoes what is typed;
//                   "reset" restarts the device, "exit" leaves the shell, "help" lists the commands
//   0x06 or 0x01    "download(J/N)?" (the setting "downloadPrompt"); 'J' (or a module key '0'..'9',
//                   'A') hands the line to the bootloader model named by the setting "bootloader";
//                   anything else returns. "downloadKeys" names the keys the firmware answers
//                   ("06 01", "01" for a firmware that only knows Ctrl+A, "none")
//
// A restart keeps the line silent for "bootTime" ms, then prints the start-up text and answers
// probes again, so a host that probes twice collects "OKOK".
//
// Settings: deviceType (ZVGW10), hardwareRevision (none), bootloader (rd2), bootTime (2000),
// startupText, handoverText (sent before the hand-over, e.g. "StartISPok"; none by default),
// bootAtPowerOn (false: the device is already running when the simulator starts), downloadKeys
// ("06 01"), downloadPrompt ("download(J/N)?"). With bootloader "dfu" the device leaves its serial
// line for its USB DFU loader (UsbDfuModel.cpp).
class GatewayModel : public DeviceModel {
    Q_OBJECT
public:
    explicit GatewayModel(DevSim* sim);

    void start(const QString& reason) override;
    void received(const QByteArray& bytes) override;
    void restart() override;

    enum class Mode { Booting, Running, Shell, AskDownload };
    Mode mode() const { return m_mode; }

    QByteArray configAnswer() const;
    static QByteArray defaultStartupText();

private:
    void shellInput(char c);
    bool answersDownloadKey(char c) const;
    void prompt();
    void booted();

    Mode m_mode = Mode::Running;
    QByteArray m_line;
    QTimer* m_bootTimer;
};
