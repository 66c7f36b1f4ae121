#include <velquin/HostFunctions.h>
#include <cstdio>
using K = Velquin::HOSTconst;
using Error = Velquin::HOSTfunctions::Error;

int main(int argc, char** argv)
{
    Velquin::HOSTfunctions host;
    // "USB", "COMn" or a device path; fails at once with the reason (not found, not allowed, in use)
    if (host.open(argc > 1 ? argv[1] : "USB", 3000) != Error::Ok) {
        std::fprintf(stderr, "%s\n", qPrintable(host.lastErrorText()));
        return 1;
    }
    std::uint64_t inputs = 0;
    if (host.readSlaveData(K::KENNER_IDI, 5, inputs, 1000) != Error::Ok) {   // asks the master, waits
        std::fprintf(stderr, "%s\n", qPrintable(host.lastErrorText()));
        return 1;
    }
    std::printf("slave 5: inputs %llx\n", (unsigned long long)inputs);
    return 0;
}
