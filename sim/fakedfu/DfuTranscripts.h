#pragma once

// Recorded output of dfu-util for the stand-in qvt-fakedfu and the tests that read it. Written from
// the public dfu-util manual and from runs of Debian's dfu-util 0.11 here (banner, suffix warnings,
// "No DFU capable USB device available" with exit 74, a missing file with exit 66), with the device
// side filled in from the manual's sample sessions; 0.9 is the version the devices' first service
// kits shipped. Kept short: a progress bar of a few steps, the lines the download cares about.
//
// How dfu-util writes (measured on 0.11): standard output unbuffered, one write per printf;
// standard error as three writes per message ("dfu-util: ", the text, "\n"); the progress bar
// rewritten with CR and no LF. render() reproduces that, or cuts the same bytes into single bytes
// or whole lines.

#include <cstdio>
#include <string>
#include <vector>

namespace fakedfu {

// The text is raw material, not the bytes sent: render() adds the line feed, the error prefix or
// the bar around it. For Progress it must be a decimal number, because render() passes it to
// std::stoi, which throws on anything else.
struct Step {
    enum Kind { Out, Err, Progress } kind;
    std::string text;  // Out: a line (LF added); Err: a message; Progress: the last percentage ("40")
};

// The table fills the members by position, so a fourth value in braces is the exit code and the
// order here must not change. The members after it are set by name on a local variable instead.
struct Scenario {
    // This and the next member are plain pointers, not copies. What they point to must outlive the
    // table, as string literals do.
    const char* name;
    const char* what;
    std::vector<Step> steps;
    int exitCode = 0;
    int signal = 0;               // ends by this signal instead (after the steps)
    bool listsWhenPresent = false;  // -l: the device is listed only while the presence file exists
    bool hangs = false;           // never ends by itself
};

inline std::vector<Step> banner011()
{
    return {{Step::Out, "dfu-util 0.11"},
            {Step::Out, ""},
            {Step::Out, "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc."},
            {Step::Out, "Copyright 2010-2021 Tormod Volden and Stefan Schmidt"},
            {Step::Out, "This program is Free Software and has ABSOLUTELY NO WARRANTY"},
            {Step::Out, "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/"},
            {Step::Out, ""}};
}

inline std::vector<Step> banner09()
{
    return {{Step::Out, "dfu-util 0.9"},
            {Step::Out, ""},
            {Step::Out, "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc."},
            {Step::Out, "Copyright 2010-2016 Tormod Volden and Stefan Schmidt"},
            {Step::Out, "This program is Free Software and has ABSOLUTELY NO WARRANTY"},
            {Step::Out, "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/"},
            {Step::Out, ""}};
}

// Two Err steps make six writes in the Real cut, since each message gets its own prefix and line
// feed. Some recordings, such as "dfu-error" and the 0.9 ones, go without these warnings.
inline std::vector<Step> suffixWarnings()
{
    return {{Step::Err, "Warning: Invalid DFU suffix signature"},
            {Step::Err, "A valid DFU suffix will be required in a future dfu-util release"}};
}

// The path and the serial number are derived from devnum, so two lines for the same device agree
// in both and can be grouped: devnum 7 gives path "1-2" and serial "ZV000007", devnum 8 gives
// "1-3" and "ZV000008". A devnum below 6 would give a port number of zero or less.
inline std::string foundLine(int devnum, int alt)
{
    // A line with one-digit numbers stays under 120 characters. Longer text would be cut short by
    // snprintf, not written past the buffer.
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Found DFU: [1fc9:001e] ver=0100, devnum=%d, cfg=1, intf=0, path=\"1-%d\", alt=%d, name=\"%s\", "
                  "serial=\"ZV00%04d\"",
                  devnum, devnum - 5, alt, alt == 0 ? "Internal Flash" : "Configuration", devnum);
    return buf;
}

// The start of a 0.11 download up to the data.
inline std::vector<Step> opening011()
{
    // The last step ends with a line feed like the others, so the first progress bar starts on an
    // empty line.
    return {{Step::Out, "Opening DFU capable USB device..."},
            {Step::Out, "Device ID 1fc9:001e"},
            {Step::Out, "Device DFU version 0110"},
            {Step::Out, "Claiming USB DFU Interface..."},
            {Step::Out, "Setting Alternate Interface #0 ..."},
            {Step::Out, "Determining device status..."},
            {Step::Out, "DFU state(2) = dfuIDLE, status(0) = No error condition is present"},
            {Step::Out, "DFU mode device DFU version 0110"},
            {Step::Out, "Device returned transfer size 2048"},
            {Step::Out, "Copying data from PC to DFU device"}};
}

// Counts in steps of 20 from 0, so last itself appears only if it is a multiple of 20: 40 gives 0,
// 20 and 40, and 50 would give the same three.
inline std::vector<Step> progressTo(int last)
{
    std::vector<Step> s;
    for (int p = 0; p <= last; p += 20)
        s.push_back({Step::Progress, std::to_string(p)});
    return s;
}

// The empty first step supplies the line feed that ends the progress bar. Without it "Download
// done." would run on behind the bar.
inline std::vector<Step> finish011()
{
    return {{Step::Out, ""},
            {Step::Out, "Download done."},
            {Step::Out, "DFU state(7) = dfuMANIFEST, status(0) = No error condition is present"},
            {Step::Out, "DFU state(2) = dfuIDLE, status(0) = No error condition is present"},
            {Step::Out, "Done!"},
            {Step::Out, "Resetting USB to switch back to Run-Time mode"}};
}

// The fold over the comma operator runs from left to right, so the steps play in the order of the
// arguments. Steps written in place must be wrapped in std::vector<Step>, because a template
// parameter cannot be deduced from a bare brace list.
template <typename... L>
std::vector<Step> join(const L&... lists)
{
    std::vector<Step> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

inline const std::vector<Scenario>& scenarios()
{
    // The lambda runs on the first call only, and the table then lives until the program ends, so
    // the pointers that find() hands out stay valid.
    static const std::vector<Scenario> all = [] {
        std::vector<Scenario> v;
        // i / 2 picks the device and i % 2 the alternate setting: 4 lines give devnum 7 with alt 0
        // and 1, then devnum 8 with alt 0 and 1. An odd count leaves the last device with alt 0
        // only, and 0 leaves the banner alone.
        const auto list = [](int lines) {
            std::vector<Step> s = banner011();
            for (int i = 0; i < lines; ++i)
                s.push_back({Step::Out, foundLine(7 + i / 2, i % 2)});
            return s;
        };
        v.push_back({"list-none", "-l, no device", list(0)});
        v.push_back({"list-one", "-l, one device (two alternate settings)", list(2)});
        v.push_back({"list-one-alt", "-l, a single \"Found DFU\" line", list(1)});
        v.push_back({"list-two", "-l, two devices", list(4)});
        v.push_back({"list-four", "-l, four devices", list(8)});
        // The exit code keeps its default of 0 here, so only the text on standard error tells a
        // caller that the device could not be opened.
        v.push_back({"list-access", "-l as a user without the udev rule",
                     join(banner011(), std::vector<Step>{{Step::Err, "Cannot open DFU device 1fc9:001e found on devnum 7 "
                                                                     "(LIBUSB_ERROR_ACCESS)"}})});
        // push_back() copies the recording, so the flag has to be set before the call.
        Scenario present{"list-present", "-l, one device while the presence file exists", list(2)};
        present.listsWhenPresent = true;
        v.push_back(present);
        Scenario hang{"hang", "prints its banner and never ends", banner011()};
        hang.hangs = true;
        v.push_back(hang);
        Scenario silent{"silent", "prints nothing at all and never ends", {}};
        silent.hangs = true;
        v.push_back(silent);
        // Ends on a bar without a line feed, so a reader that waits for whole lines does not see
        // the last percentage as a finished line.
        Scenario stalled{"stalled", "stops in the middle of the data and never ends",
                         join(banner011(), suffixWarnings(), opening011(), progressTo(40))};
        stalled.hangs = true;
        v.push_back(stalled);

        v.push_back({"ok-011", "0.11: a complete download with reset",
                     join(banner011(), suffixWarnings(), opening011(), progressTo(100), finish011())});
        // The wording differs from opening011() and finish011(), for example "ID" for "Device ID"
        // and "Alternate Setting" for "Alternate Interface". Those builders therefore do not fit,
        // and a parser tested with both versions has to accept either form.
        v.push_back({"ok-09", "0.9: a complete download with reset",
                     join(banner09(),
                          std::vector<Step>{{Step::Out, "Opening DFU capable USB device..."},
                                            {Step::Out, "ID 1fc9:001e"},
                                            {Step::Out, "Run-time device DFU version 0110"},
                                            {Step::Out, "Claiming USB DFU Interface..."},
                                            {Step::Out, "Setting Alternate Setting #0 ..."},
                                            {Step::Out, "Determining device status: state = dfuIDLE, status = 0"},
                                            {Step::Out, "dfuIDLE, continuing"},
                                            {Step::Out, "DFU mode device DFU version 0110"},
                                            {Step::Out, "Device returned transfer size 2048"},
                                            {Step::Out, "Copying data from PC to DFU device"}},
                          progressTo(100),
                          std::vector<Step>{{Step::Out, ""},
                                            {Step::Out, "Download done."},
                                            {Step::Out, "state(7) = dfuMANIFEST, status(0) = No error condition is present"},
                                            {Step::Out, "state(2) = dfuIDLE, status(0) = No error condition is present"},
                                            {Step::Out, "Done!"},
                                            {Step::Out, "Resetting USB to switch back to runtime mode"}})});
        // The word dfuERROR appears in a run that ends with 0, so it does not mark a failure by
        // itself. Compare "dfu-error", where an error message and exit code 74 follow it.
        v.push_back({"recovered-011", "0.11: a device left in dfuERROR is cleared first, then the download completes",
                     join(banner011(),
                          std::vector<Step>{{Step::Out, "Opening DFU capable USB device..."},
                                            {Step::Out, "Device ID 1fc9:001e"},
                                            {Step::Out, "Claiming USB DFU Interface..."},
                                            {Step::Out, "Setting Alternate Interface #0 ..."},
                                            {Step::Out, "Determining device status..."},
                                            {Step::Out, "DFU state(10) = dfuERROR, status(14) = Something went wrong, but the "
                                                        "device does not know what it was"},
                                            {Step::Out, "dfuERROR, clearing status"},
                                            {Step::Out, "Device returned transfer size 2048"},
                                            {Step::Out, "Copying data from PC to DFU device"}},
                          progressTo(100), finish011())});
        v.push_back({"no-device", "0.11 with no device (measured)",
                     join(banner011(), suffixWarnings(),
                          std::vector<Step>{{Step::Err, "No DFU capable USB device available"}}),
                     74});
        // Shares exit code 74 with "no-device" and with the failures during the data, so only the
        // message tells them apart.
        v.push_back({"several", "two devices in DFU mode",
                     join(banner011(), suffixWarnings(),
                          std::vector<Step>{{Step::Err, "More than one DFU capable USB device found! Try `--list' and "
                                                        "specify the serial number or disconnect all but one device"}}),
                     74});
        // render() puts the file name in place of %FILE%. The exit code for a missing file is 66
        // here but 74 in "no-file-09", so a caller cannot rely on one number for both versions.
        v.push_back({"no-file-011", "0.11: the file cannot be read (measured)",
                     join(banner011(), std::vector<Step>{{Step::Err, "Could not open file %FILE% for reading: No such "
                                                                     "file or directory"}}),
                     66});
        v.push_back({"no-file-09", "0.9: the file cannot be read",
                     join(banner09(), std::vector<Step>{{Step::Err, "Could not open file %FILE% for reading: No such file "
                                                                    "or directory"}}),
                     74});
        // The empty Out step ends the bar before the message, which keeps the message on a line of
        // its own when both channels are merged. This recording and the next two differ only in
        // the LIBUSB code at the end.
        v.push_back({"pipe-error", "the device stalls during the data",
                     join(banner011(), suffixWarnings(), opening011(), progressTo(40),
                          std::vector<Step>{{Step::Out, ""},
                                            {Step::Err, "Error during download get_status (LIBUSB_ERROR_PIPE)"}}),
                     74});
        v.push_back({"unplugged", "the device is pulled off the bus during the data",
                     join(banner011(), suffixWarnings(), opening011(), progressTo(40),
                          std::vector<Step>{{Step::Out, ""},
                                            {Step::Err, "Error during download get_status (LIBUSB_ERROR_NO_DEVICE)"}}),
                     74});
        v.push_back({"usb-timeout", "the device stops answering during the data (the USB request times out)",
                     join(banner011(), suffixWarnings(), opening011(), progressTo(40),
                          std::vector<Step>{{Step::Out, ""},
                                            {Step::Err, "Error during download get_status (LIBUSB_ERROR_TIMEOUT)"}}),
                     74});
        // The cause stands on standard output, while the message on standard error carries no
        // code. A reader of standard error alone would not learn why the download failed.
        v.push_back({"dfu-error", "the device reports dfuERROR after a block",
                     join(banner011(), opening011(), progressTo(60),
                          std::vector<Step>{{Step::Out, ""},
                                            {Step::Out, "DFU state(10) = dfuERROR, status(3) = Device is unable to write "
                                                        "memory"},
                                            {Step::Err, "Error during download get_status"}}),
                     74});
        // All the lines of a successful download are there, "Done!" included, and still the exit
        // code is 74. Neither the text nor the code tells the whole story alone.
        v.push_back({"reset-error", "the data arrived, the reset after it failed",
                     join(banner011(), opening011(), progressTo(100), finish011(),
                          std::vector<Step>{{Step::Err, "error resetting after download: LIBUSB_ERROR_IO"}}),
                     74});
        // Fails before any "Copying data" line or progress, so the recording shows no data
        // written.
        v.push_back({"lost-device", "0.9: a run-time device that does not come back after its reset",
                     join(banner09(),
                          std::vector<Step>{{Step::Out, "Opening DFU capable USB device..."},
                                            {Step::Out, "ID 1fc9:001e"},
                                            {Step::Out, "Run-time device DFU version 0110"},
                                            {Step::Out, "Claiming USB DFU (Run-Time) Interface..."},
                                            {Step::Out, "Determining device status: state = appIDLE, status = 0"},
                                            {Step::Out, "Device really in Run-Time Mode, send DFU detach request..."},
                                            {Step::Out, "Resetting USB..."},
                                            {Step::Err, "Lost device after RESET?"}}),
                     74});
        Scenario killed{"killed", "killed during the data",
                        join(banner011(), suffixWarnings(), opening011(), progressTo(40))};
        killed.signal = 9;
        v.push_back(killed);
        return v;
    }();
    return all;
}

// Compares the characters, not the pointers, and returns the first match, so names in the table
// should be unique. An unknown name gives a null pointer, which the caller has to check.
inline const Scenario* find(const std::string& name)
{
    for (const Scenario& s : scenarios())
        if (name == s.name)
            return &s;
    return nullptr;
}

// One write of the child: to standard output (1) or standard error (2).
struct Write {
    int fd;
    std::string bytes;
};

enum class Cut { Real, Bytes, Lines };

// Works on its own copy, so the recording keeps its marker for the next call. With an empty file
// name the marker simply disappears from the text.
inline std::string replaceFile(std::string text, const std::string& file)
{
    const std::string key = "%FILE%";
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), file);
    return text;
}

// The leading CR and the missing line feed let each bar overwrite the one before. Whole-number
// division rounds down: 40 percent fills 10 of the 25 cells and shows 4915 of the 12288 bytes.
inline std::string progressText(int percent)
{
    const int total = 12288;
    std::string bar(25, ' ');
    // One cell stands for 4 percent, so percent must stay within 0 to 100; 104 would already ask
    // for a 26th cell.
    for (int i = 0; i < percent / 4; ++i)
        bar[size_t(i)] = '=';
    char buf[100];
    std::snprintf(buf, sizeof buf, "\rDownload\t[%s] %3d%% %12d bytes", bar.c_str(), percent, total * percent / 100);
    return buf;
}

// The writes of a scenario as dfu-util makes them (Real), byte by byte, or a whole line at a time.
inline std::vector<Write> render(const Scenario& s, const std::string& file, Cut cut)
{
    // The other cuts are made from this list, so they carry the same bytes in the same order and
    // only the borders between writes move.
    std::vector<Write> real;
    for (const Step& st : s.steps) {
        switch (st.kind) {
        case Step::Out:
            real.push_back({1, replaceFile(st.text, file) + "\n"});
            break;
        case Step::Err:
            real.push_back({2, "dfu-util: "});
            real.push_back({2, replaceFile(st.text, file)});
            real.push_back({2, "\n"});
            break;
        case Step::Progress:
            real.push_back({1, progressText(std::stoi(st.text))});
            break;
        }
    }
    if (cut == Cut::Real)
        return real;
    std::vector<Write> out;
    if (cut == Cut::Bytes) {
        // Each byte keeps the descriptor of the write it came from. A character of several bytes
        // in a file name is split as well.
        for (const Write& w : real)
            for (char c : w.bytes)
                out.push_back({w.fd, std::string(1, c)});
        return out;
    }
    // Lines: everything up to and including a line end (or up to the CR that starts a rewrite) in
    // one write; a message's three writes become one.
    std::string pending;
    int fd = 1;
    for (const Write& w : real) {
        for (char c : w.bytes) {
            // Tested before the character is added, so the CR opens the next piece instead of
            // closing this one. The bars for 0 and 20 percent each go out when the following CR
            // arrives.
            if (c == '\r' && !pending.empty()) {
                out.push_back({fd, pending});
                pending.clear();
            }
            pending += c;
            // A piece goes out on the descriptor of its last character. A recording therefore has
            // to end a bar with an Out step before an Err step, or the bar would go out with the
            // message on standard error.
            fd = w.fd;
            if (c == '\n') {
                out.push_back({fd, pending});
                pending.clear();
            }
        }
    }
    // Sends what has no line end, such as the last bar of "stalled" and "killed".
    if (!pending.empty())
        out.push_back({fd, pending});
    return out;
}

// What a reader of the merged channels receives.
inline std::string merged(const Scenario& s, const std::string& file)
{
    // Follows the order of the steps, so error text stands where it was written between the output
    // lines. The ending, be it exit code, signal or hang, leaves no trace here.
    std::string all;
    for (const Write& w : render(s, file, Cut::Real))
        all += w.bytes;
    return all;
}

} // namespace fakedfu
