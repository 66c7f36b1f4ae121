/*
 * Defines the transfer methods' fixed pauses as constants and gathers them into tables that can be
 * listed and added up. Each entry holds its name, its step, a length in milliseconds, its kind and
 * the reason for that kind. The name's prefix is the namespace the entry stands in, so
 * c51::handover is "c51.handover". The entries are inline, so each is one object in the whole
 * program, and tables() points at the same objects that the transfer code names.
 */
#pragma once

#include "core/Timing.h"

#include <initializer_list>
#include <vector>

// Every fixed pause of every transfer method, one table per method: the step it belongs to, its
// length in the standard profile and why it is there (Timing.h: Device, Answer, None). The code
// makes a pause only through its entry here (Timing::pause, Timing::awaitAnswer), so this file is
// the whole list; the README shows it, and the benchmark prints each table's sum beside its
// figures. A Device pause's name is also its setting in the registry (key Timing).
//
// Waits for an answer that the protocol bounds by a time-out (a record's '.', a block's
// acknowledgement) are not pauses: they end with the answer in both profiles and are not listed.

namespace pauses {

using K = PauseKind;

// --- Common: the unattended run ---------------------------------------------------------------
namespace run {
// The kind None marks a pause that the device does not need; the last text says why it can be
// missed.
inline constexpr Pause autoStart{"run.autoStart", "unattended start: the start timer before the file is looked at", 1000, K::None,
                                 "gave the windows time to show; nobody reads them in an unattended run"};
// The length here is the longer of the two that callers use.
inline constexpr Pause restartInitial{"run.restartInitial", "restart wait: before the first look (500 or 1000 ms, the caller's)", 1000,
                                      K::Device, "the device resets; what came before it is dropped"};
// The length bounds a single look, not the whole restart wait, which may take many looks.
inline constexpr Pause restartProbe{"run.restartProbe", "restart wait: each look for the start-up text and the \"OK\" of a probe", 500,
                                    K::Answer, "the device's start-up text and each \"OK\" end it"};
// The length is that of one pause; the two together take 200 ms.
inline constexpr Pause restartQuiet{"run.restartQuiet", "restart wait: twice, until the device has been quiet (100 ms, the caller's)",
                                    100, K::Device, "the device may still be talking after its \"OKOK\""};
// Nothing announces that the line has dropped, so only time can cover it; a port reopened too
// early would meet the line as it goes down.
inline constexpr Pause shellReset{"run.shellReset", "restart through the shell: after \"reset\" before the port is reopened", 500,
                                  K::Device, "the device drops its line while it resets"};
} // namespace run

// --- 8051 serial bootloader (RD2, RE2, TRVA_M) ------------------------------------------------
namespace c51 {
inline constexpr Pause baudOpen{"c51.baudOpen", "baud-rate test: after the port is opened", 500, K::None, "no reason on the device's side"};
// Together with baudOpen this makes 1000 ms in the standard profile.
inline constexpr Pause baudSettle{"c51.baudSettle", "baud-rate test: after the rate is set, before the input is dropped", 500, K::None,
                                  "the input is dropped after it anyway"};
// The wait runs its full length only when nobody answers, and that silence is itself the result:
// no loader is listening at this rate.
inline constexpr Pause uProbe{"c51.uProbe", "baud-rate test: the loader's 'U' after the 'U' (its time-out)", 2000, K::Answer,
                              "a loader answers at once; running firmware never does"};
// The same wait as uProbe, kept as an entry of its own because its kind differs: here the device's
// output has already ruled out an answer, so waiting for one can bring nothing.
inline constexpr Pause uProbeKnown{"c51.uProbeKnown",
                                   "baud-rate test when the device's own output shows its firmware runs: the 'U' time-out", 2000, K::None,
                                   "the firmware cannot answer the 'U'; its prompt or start-up text already said so"};
inline constexpr Pause offerAnswer{"c51.offerAnswer", "hand-over: after \"download(J/N)?\", before the answer", 250, K::None,
                                   "the prompt has arrived; nothing follows it"};
// The loader is silent until it is spoken to, so there is no answer that could end this wait
// early. The one entry covers both parts, 1600 + 400 = 2000 ms; a change to either part has to be
// made in this sum as well.
inline constexpr Pause handover{"c51.handover", "hand-over: after 'J' until the loader takes the 'U' (1600 + 400 ms)", 2000, K::Device,
                                "the firmware starts its loader, which says nothing until it hears the 'U'"};
// An answered 'U' shows that the loader has the rate, not that it already takes commands, so the
// processor check must not follow at once.
inline constexpr Pause loaderReady{"c51.loaderReady", "after the baud-rate test, before the processor check", 1000, K::Device,
                                   "the loader takes commands some time after its auto-baud"};
inline constexpr Pause configArea{"c51.configArea", "RD2 configuration area: after the display command, before the reply is polled",
                                  100, K::Answer, "the display lines come as the loader reads them"};
// The silence is the fallback for a reply whose two lines are not recognised. It is counted from
// the last input, so it comes on top of the time the reply itself takes.
inline constexpr Pause configQuiet{"c51.configQuiet", "RD2 configuration area: the reply counts as complete after this much silence",
                                   110, K::Answer, "the two display lines end the reply"};
inline constexpr Pause re2ConfigStart{"c51.re2ConfigStart", "RE2 configuration area: before the first bank select", 1000, K::None,
                                      "each command before it was answered"};
// Three of these make 1500 ms; with re2ConfigStart the step spends 2500 ms on pauses in the
// standard profile.
inline constexpr Pause re2ConfigStep{"c51.re2ConfigStep", "RE2 configuration area: between its commands (three times)", 500, K::None,
                                     "each command was answered"};
inline constexpr Pause readStart{"c51.readStart", "configuration area read: before the first block", 1000, K::None,
                                 "the input is dropped after it anyway"};
// With readStart, a read of the configuration area carries 2000 ms of pauses, however few blocks
// it has.
inline constexpr Pause readEnd{"c51.readEnd", "configuration area read: after the last block", 1000, K::None, "the last block was complete"};
inline constexpr Pause enRead{"c51.enRead", "EN number read: the display of 0x1FF0-0x1FFF (101 x 10 ms)", 1010, K::Answer,
                              "the display line of the EN number ends it"};
inline constexpr Pause enSettle{"c51.enSettle", "after the EN number read", 100, K::None, "the line was complete"};
// Meant for the person at the screen; the transfer itself does not depend on it.
inline constexpr Pause downloadPage{"c51.downloadPage", "image loaded: before the download page", 1000, K::None,
                                    "a page for a person to read"};
inline constexpr Pause deviceInfo{"c51.deviceInfo", "identification: before the reads", 1000, K::None, "the erase was answered"};
inline constexpr Pause verifyStart{"c51.verifyStart", "verify: before the first block", 1000, K::None, "programming was answered"};
// With verifyStart this adds 2000 ms to a verify, whatever the size of the image.
inline constexpr Pause verifyEnd{"c51.verifyEnd", "verify: after the last block", 1000, K::None, "the last block was complete"};
// Each new piece of the reply starts the 10 ms again, so a long reply is not cut off while it is
// still arriving.
inline constexpr Pause re2Settle{"c51.re2Settle", "processor check, RE2: until its reply has been quiet this long", 10, K::Answer,
                                 "the reply's last line ends it"};
// It applies on both sides of a command, so one command costs 20 ms.
inline constexpr Pause commandGap{"c51.commandGap", "finish commands: before and after each", 10, K::None, "each was answered"};
// A frame sent again at once could have the tail of the old answer read as its own.
inline constexpr Pause binaryRepeat{"c51.binaryRepeat", "binary record mode: before a frame is sent again", 5, K::Device,
                                    "the rest of the refused frame's answer passes"};
} // namespace c51

// --- LPC ISP --------------------------------------------------------------------------------------
namespace lpc {
// The loader cannot be spoken to before the boot is over, so this is a matter of the device's
// time, not of an answer.
inline constexpr Pause adapterReset{"lpc.adapterReset", "test-adapter start: after the adapter's reset", 2000, K::Device,
                                    "the device boots into its ISP loader"};
} // namespace lpc

// --- USB DFU (dfu-util) ---------------------------------------------------------------------------
namespace dfu {
// A count made too early would miss a device that has left the bus and is not back yet.
inline constexpr Pause reenumerate{"dfu.reenumerate", "after the hand-over, before the DFU device is counted", 2500, K::Device,
                                   "the device leaves the bus and comes back as a DFU device"};
} // namespace dfu

// --- TPS TFTP-over-serial -------------------------------------------------------------------------
namespace tps {
// The order matters: the answer still comes at the old rate, so a port switched first would
// receive it garbled, and a command sent at the new rate too soon would reach a shell that has not
// switched yet.
inline constexpr Pause baudrateAnswer{"tps.baudrateAnswer", "\"set baudrate\": before the port changes its rate", 200, K::Device,
                                      "the shell answers at the old rate and changes its own rate after it"};
inline constexpr Pause shellOk{"tps.shellOk", "after the shell's final \"OK\", before success is reported", 100, K::None,
                                "the \"OK\" has arrived"};
} // namespace tps

// --- Ethernet shell + TFTP ------------------------------------------------------------------------
namespace eth {
// There are two of these for each assignment, 2200 ms in all.
inline constexpr Pause gleaning{"eth.gleaning", "address assignment: each of the two pauses before the gleaning frame", 1100, K::Device,
                                "the route must be in place and the device listening"};
// Gives the old shell time to go down, so that the wait for the restart begins with the device
// really restarting.
inline constexpr Pause exit{"eth.exit", "after \"exit\", before the restart counts", 1500, K::Device,
                            "the device closes its shell and restarts"};
inline constexpr Pause exec{"eth.exec", "after \"blsc-exec\", before the restart wait", 1200, K::Device,
                            "the device starts the new software"};
// Only the gap between two pings; the time each ping waits for its answer comes on top.
inline constexpr Pause restartPing{"eth.restartPing", "restart wait: between pings", 50, K::None, "each ping waits for its answer"};
} // namespace eth

// --- Legacy UDP -----------------------------------------------------------------------------------
namespace udp {
inline constexpr Pause settle{"udp.settle", "after the socket is opened", 1000, K::None, "nothing on the device's side"};
// It grows with the image: 1000 blocks spend 10 seconds here, far more than the single udp.settle.
inline constexpr Pause block{"udp.block", "before each block", 10, K::None, "the block before was acknowledged with its dot"};
} // namespace udp

// All tables, in the order the README shows them.
struct Table {
    const char* method;
    // The pointers own nothing; they refer to the constants above, which last as long as the
    // program.
    std::vector<const Pause*> entries;
};
inline std::vector<Table> tables()
{
    // The list is written by hand: a pause added above appears in a table only when it is entered
    // here too. Each call builds a new list. The lengths of a table add up entry by entry, each
    // counted once: the TPS table gives 200 + 100 = 300 ms and the first one 1000 + 1000 + 500 +
    // 100 + 500 = 3100 ms. Pauses that a method makes several times, such as udp.block, take
    // longer in a real run.
    return {
        {"Unattended run and restart wait (all methods)",
         {&run::autoStart, &run::restartInitial, &run::restartProbe, &run::restartQuiet, &run::shellReset}},
        {"8051 serial bootloader (RD2, RE2, TRVA_M)",
         {&c51::baudOpen, &c51::baudSettle, &c51::uProbe, &c51::uProbeKnown, &c51::offerAnswer, &c51::handover, &c51::loaderReady,
          &c51::configArea, &c51::configQuiet, &c51::re2ConfigStart, &c51::re2ConfigStep, &c51::readStart, &c51::readEnd, &c51::enRead,
          &c51::enSettle, &c51::downloadPage, &c51::deviceInfo, &c51::verifyStart, &c51::verifyEnd, &c51::re2Settle, &c51::commandGap,
          &c51::binaryRepeat}},
        {"LPC ISP", {&lpc::adapterReset}},
        {"USB DFU", {&dfu::reenumerate}},
        {"TPS TFTP-over-serial", {&tps::baudrateAnswer, &tps::shellOk}},
        {"Ethernet shell + TFTP", {&eth::gleaning, &eth::exit, &eth::exec, &eth::restartPing}},
        {"Legacy UDP", {&udp::settle, &udp::block}},
    };
}

} // namespace pauses
