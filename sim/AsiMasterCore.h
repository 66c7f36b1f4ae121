#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

// An AS-Interface master as its host sees it over the host telegram protocol, with no line and no
// clock: received() takes what the host sent and returns what the master answers. The device
// model "asi-master" (AsiMasterModel) puts it on the simulated line; tests of the host library
// also run it in-process behind a scripted USB device.
//
// Telegrams (both directions): 0x55, identifier, index, length-1, data, checksum = 0xFF XOR the sum
// of identifier..data. The host's odd identifiers are requests without data, answered with the
// block's bytes; its even identifiers write data, acknowledged without data. A command (a write of
// the command block, identifier 2) is answered by the status block (identifier 1, host status at
// position 4). The firmware update sequence:
//
//   0xF0 (0,0,0,0)           running firmware: status 3; update function: status 4
//   0xF0 (0x33,0,0x33,0)     enter the update function: status 4
//   0xF0 (F0,5A,A5,0F) then 0xF0 (A5,0F,F0,5A)   prepare and erase: status 2 each
//   0xF2 + 200 bytes         one image line: status 2
//   0xF0 (0x33,0,0,0)        restart into the new image (which becomes the flash); silent for a
//                            few commands while it boots
//   0xF8 (1,55,AA,F0), (1,F0,AA,55), (5,0,0,0): status 2 each; (2,0,0,0): reset, answered by an
//                            acknowledge telegram (identifier 0)
enum class AsiMasterPastEnd { Full, None, Short };

struct AsiMasterSlave {
    std::uint8_t index = 0;     // 0-63: 2 × address, +1 for a B slave
    std::uint8_t status = 0;    // slave status table
    std::uint16_t cdi = 0;      // configuration data image
    std::uint16_t caxd = 0;     // analogue configuration (0: none)
    std::uint8_t pii = 0;
    std::uint32_t analog = 0;   // analogue input, four bytes highest first
};

struct AsiMasterSettings {
    AsiMasterPastEnd pastEnd = AsiMasterPastEnd::Full;      // a request past a block end: zero-padded, ignored, or cut
    QList<AsiMasterSlave> slaves;                  // empty: a small default configuration
    bool truncateRecords = false;         // ASCCP/AAIDI answers lose the last byte of their last record
    int burst = 0;                        // after each answer, extra telegrams of at least this many bytes
    // Faults of the update sequence
    bool refuseUpdate = false;            // every 0xF0 is answered with status 3
    bool silentUpdate = false;            // no answer to any update command
    bool busy = false;                    // after the update function is entered: status 1 (BUSY) only
    int status3OnLine = 0;                // line k (1-based) is answered with status 3 and not stored
    bool silentReboot = false;            // the restart never comes back
    bool noFinalAck = false;              // no acknowledge telegram after the reset
    bool strayQuit = false;               // an acknowledge telegram along with the first answer
    int bootCommands = 2;                 // commands left unanswered while restarting
};


class AsiMasterCore {
public:
    using PastEnd = AsiMasterPastEnd;
    using Slave = AsiMasterSlave;
    using Settings = AsiMasterSettings;

    enum class Mode { Running, UpdateFunction, Prepared, Erased, Booting, Dead };

    explicit AsiMasterCore(const Settings& settings = Settings());

    // What the host sent (any split); returns the master's answers.
    QByteArray received(const QByteArray& bytes);

    static QByteArray frame(std::uint8_t id, std::uint8_t index, std::uint8_t lengthByte, const QByteArray& data);
    QByteArray statusTelegram() const;
    // Telegrams of the input data image, together at least `minBytes` long.
    QByteArray burstTelegrams(int minBytes);

    Settings& settings() { return m_settings; }
    QByteArray& block(std::uint8_t id);
    Mode mode() const { return m_mode; }
    int linesWritten() const { return m_lines; }
    const QByteArray& writtenImage() const { return m_written; }   // lines of the current update
    const QByteArray& flash() const { return m_flash; }            // the image the master runs
    void setFlash(const QByteArray& image) { m_flash = image; }
    int commandsSeen() const { return m_commands; }
    int badChecksums() const { return m_badChecksums; }
    QList<QByteArray> telegramsSeen() const { return m_seen; }   // whole telegrams from the host

private:
    void telegram(const QByteArray& t, QByteArray& out);
    void command(const QByteArray& comm, QByteArray& out);
    void answerRequest(std::uint8_t id, std::uint8_t index, int count, QByteArray& out);
    QByteArray asccp() const;
    QByteArray aaidi() const;
    QByteArray status(std::uint8_t value);
    std::uint32_t elementLength(std::uint8_t id) const;

    Settings m_settings;
    QMap<int, QByteArray> m_blocks;     // by block, shared blocks under the odd identifier
    Mode m_mode = Mode::Running;
    QByteArray m_rx;                    // bytes of an incomplete telegram
    QByteArray m_written;
    QByteArray m_flash;
    int m_lines = 0;
    int m_bootLeft = 0;
    int m_commands = 0;
    int m_badChecksums = 0;
    bool m_resetDone = false;
    bool m_strayQuitSent = false;
    std::uint8_t m_burstCounter = 0;
    QList<QByteArray> m_seen;
};
