// qvt-fakedfu: a stand-in for dfu-util in tests. Given as the program's dfu-util, it plays a recorded
// scenario per call (DfuTranscripts.h) the way dfu-util writes, logs how it was called and ends as
// the recording says.
//
//   QVT_FAKEDFU_DIR       a folder: "scenarios" holds one scenario name per line (call N plays line N,
//                         the last line repeats); every call appends a line to "calls.log": the working
//                         directory, then each argument, separated by tabs; "usb-present" is the
//                         presence file of "list-present" (a device is listed while it exists)
//   QVT_FAKEDFU_SCENARIO  one scenario for every call, instead of the file
//   QVT_FAKEDFU_PRESENCE  another presence file
//   QVT_FAKEDFU_CUT       real (as dfu-util writes: stderr in three writes, progress without LF),
//                         bytes (one byte a write) or lines (one whole line a write)
//
//   qvt-fakedfu --scenarios   lists the scenarios

#include "DfuTranscripts.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::exit(3);  // the reader went away
        done += size_t(n);
    }
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--scenarios") {
        for (const fakedfu::Scenario& s : fakedfu::scenarios())
            std::cout << s.name << "\t" << s.what << "\n";
        return 0;
    }

    const std::string dir = env("QVT_FAKEDFU_DIR");
    std::string name = env("QVT_FAKEDFU_SCENARIO");
    if (!dir.empty()) {
        const std::string log = dir + "/calls.log";
        const size_t call = readLines(log).size();
        if (name.empty()) {
            const std::vector<std::string> script = readLines(dir + "/scenarios");
            if (!script.empty())
                name = script[std::min(call, script.size() - 1)];
        }
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd))
            cwd[0] = 0;
        std::ofstream out(log, std::ios::app);
        out << cwd;
        for (const std::string& a : args)
            out << '\t' << a;
        out << '\n';
    }
    const fakedfu::Scenario* s = fakedfu::find(name);
    if (!s) {
        std::cerr << "qvt-fakedfu: no scenario \"" << name << "\" (QVT_FAKEDFU_DIR/scenarios or QVT_FAKEDFU_SCENARIO)\n";
        return 2;
    }

    fakedfu::Scenario played = *s;
    if (played.listsWhenPresent) {
        const std::string presence = env("QVT_FAKEDFU_PRESENCE").empty() ? dir + "/usb-present" : env("QVT_FAKEDFU_PRESENCE");
        if (!exists(presence))
            played = *fakedfu::find("list-none");
    }
    std::string file;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-D")
            file = args[i + 1];

    const std::string cutName = env("QVT_FAKEDFU_CUT");
    const fakedfu::Cut cut = cutName == "bytes" ? fakedfu::Cut::Bytes : cutName == "lines" ? fakedfu::Cut::Lines : fakedfu::Cut::Real;
    // Pauses between the writes, so that they reach the reader as separate pieces.
    const useconds_t pause = cut == fakedfu::Cut::Bytes ? 150 : 1000;
    for (const fakedfu::Write& w : fakedfu::render(played, file, cut)) {
        writeAll(w.fd, w.bytes);
        ::usleep(pause);
    }
    if (played.hangs) {
        for (int i = 0; i < 120; ++i)
            ::sleep(1);
        return 1;
    }
    if (played.signal) {
        std::signal(played.signal, SIG_DFL);
        ::raise(played.signal);
    }
    return played.exitCode;
}
