#pragma once

#include "AsiMasterCore.h"
#include "UsbBackend.h"

#include <velquin/HostFunctions.h>

#include <QByteArray>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace VelquinTest {

// A telegram as the master sends it.
QByteArray tele(std::uint8_t id, std::uint8_t index, const QByteArray& data);

// Calls DataExchange every `tickMs` until `done` or `maxTicks` calls; true when done.
bool runUntil(Velquin::HOSTfunctions& host, const std::function<bool()>& done, int maxTicks, int tickMs = 0,
              std::uint32_t mode = Velquin::HOSTconst::DATA_MODE_NORMAL);

// A USB device driven by a script: what enumerate() lists, what open() answers, and per read and
// write call what moves and what the call returns. With a master attached, reads deliver what the
// master answered and writes go to it.
class ScriptedUsb : public Velquin::UsbBackend {
public:
    struct Read {
        QByteArray data;
        Result result = Ok;
    };
    struct Write {
        int accept = -1;          // bytes taken; -1: all
        Result result = Ok;
    };
    struct Log {
        int opens = 0, closes = 0, reads = 0, writes = 0, enumerations = 0;
        int openedAddress = 0;
        QByteArray written;       // every byte the device took
        std::vector<int> readLengths;
    };

    explicit ScriptedUsb(std::shared_ptr<Log> log) : m_log(std::move(log)) {}

    std::vector<Device> devices{{0x04d8, 0x0052, 1, 4}};
    Result openResult = Ok;
    std::deque<Read> reads;       // scripted reads first; then the master, else time-outs
    std::deque<Write> writes;
    AsiMasterCore* master = nullptr;
    int packetSize = 64;          // the master's answers go out in packets of at most this size
    int noDeviceOnRead = 0;       // the nth read (1-based) finds the device gone

    Result enumerate(std::vector<Device>& out) override;
    Result open(const Device&) override;
    Result bulkRead(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred, unsigned) override;
    Result bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int& transferred, unsigned) override;
    void close() override;

private:
    std::shared_ptr<Log> m_log;
    QByteArray m_fromMaster;
    bool m_open = false;
};

// Makes `host` use ScriptedUsb devices prepared by `setup` (one per open attempt).
void useScriptedUsb(Velquin::HOSTfunctions& host, std::function<void(ScriptedUsb&)> setup,
                    std::shared_ptr<ScriptedUsb::Log> log);

// A connection over a scripted USB device that replays `reads` after each open; its clock moves
// a second per call, so that every cycle may reopen.
struct UsbConnection {
    Velquin::HOSTfunctions host;
    std::shared_ptr<ScriptedUsb::Log> log = std::make_shared<ScriptedUsb::Log>();
    std::deque<ScriptedUsb::Read> reads;
    std::int64_t now = 0;

    explicit UsbConnection(std::deque<ScriptedUsb::Read> r = {});
    void cycles(int n, std::uint32_t mode = Velquin::HOSTconst::DATA_MODE_NORMAL)
    {
        for (int i = 0; i < n; ++i)
            host.DataExchange(mode);
    }
};

// An .fdat file text of `lines` data lines from `image`.
QByteArray fdatText(const QByteArray& image);
QByteArray randomImage(int lines, quint32 seed);

} // namespace VelquinTest
