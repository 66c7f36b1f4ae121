#pragma once

#include "DeviceModel.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <functional>

class GatewayModel;
class QTimer;

// A device built on the TPS network controller, as its firmware update sees it: the gateway
// firmware (probe, configuration answer, restart; GatewayModel) with the TPS shell in place of the
// gateway's own.
//
//   0x13              wakes the shell: CR LF and the prompt "zorvex $ "; typed characters are echoed
//   set baudrate <n>  "OK" at the old rate, then the device listens at <n>; a rate it does not
//                     support is answered "invalid argument"
//   get baudrate      the rate it listens at
//   tpsfwupdate       echoed; then TFTP frames (length, checksum, packet) until the last block:
//                     write request "TPS"/"ASCII" → ack 0, data block k → ack k; the image goes
//                     into the flash when the last block (fewer than 512 bytes) has arrived, and the
//                     shell shows its prompt again right after that block's ack
//   reset             restarts the device (it listens at its power-on rate again)
//   Ctrl+D            leaves the shell ("leaving shell"); the firmware answers Ctrl+T with "OK"
//   anything else     "<command>: unknown command"
//
// Settings (besides the gateway's): rates (supported rates, "9600,19200,38400,57600,115200"),
// consoleBaud (the power-on rate; 0 follows the host), queryAnswer (a fixed answer to
// "get baudrate"), refuseUpdate ("true": "tpsfwupdate" answers "update failed"), transferTimeout
// (ms without a frame before the transfer is given up, 10000), frameGap (ms of a quiet line after
// which a frame begun is dropped, as the device's receiver does when a byte was lost, 500), and the
// transfer faults:
// tftpFault = checksum | shortack (a byte of the ack missing) | wrongack | error | prompt | silence, applied to the answer of block
// tftpFaultBlock (1; 0 is the write request) for tftpFaultCount answers (-1: every one), with
// tftpErrorCode (3) and tftpErrorText ("Disk full") for the error packet.
//
// The device's own times (ms, 0 by default), which it takes without saying anything; what the host
// sends meanwhile waits in its receive buffer, and an answer comes only when the time has passed:
//   rateSwitchTime  after the "OK" of "set baudrate" has left until it listens at the new rate (the
//                   protocol does not acknowledge the change: bytes at the new rate before it are
//                   garbled)
//   eraseTime       from the write request to its acknowledgement (the flash is erased)
//   blockTime       from a data block to its acknowledgement (the block is programmed)
//   writeTime       after the last block's acknowledgement until the image is in the flash and the
//                   shell takes input again
// A restart keeps the line silent for the gateway's bootTime.
class TpsShellModel : public DeviceModel {
    Q_OBJECT
public:
    explicit TpsShellModel(DevSim* sim);

    void start(const QString& reason) override;
    void received(const QByteArray& bytes) override;
    void restart() override;

    enum class Mode { Firmware, Shell, Transfer };
    Mode mode() const { return m_mode; }

    // The ones' complement checksum of the serial TFTP frames (0 goes out as FFFF).
    static quint16 frameChecksum(const QByteArray& frame);
    static QByteArray frame(const QByteArray& packet);

private:
    void shellInput(char c);
    void command(const QByteArray& cmd);
    void prompt();
    void setBaudrate(const QByteArray& arg);
    int listeningRate() const;
    void transferInput(const QByteArray& bytes);
    void framed(const QByteArray& frame);
    void leaveTransfer();
    void lastBlockTaken(quint16 block);
    bool faultApplies(quint16 block);
    // Does `action` after `ms` of the device's own time; input waits until then.
    void after(int ms, std::function<void()> action);
    int deviceTime(const char* name) const;

    GatewayModel* m_gateway;
    Mode m_mode = Mode::Firmware;
    QByteArray m_line;
    QByteArray m_input;       // bytes from the host not yet handled
    bool m_inReceived = false;
    QByteArray m_rxFrame;
    QElapsedTimer m_lastRx;   // since the last byte of a transfer arrived
    QByteArray m_image;
    int m_expected = 0;       // the next block number expected
    int m_faultsLeft = -1;
    int m_pendingRate = 0;    // takes effect once the "OK" has left
    QTimer* m_rateTimer;
    QTimer* m_transferTimer;
    bool m_busy = false;      // taking one of its own times (after())
};
