// A user's program that drives the master from a std::thread of its own (no QThread, no event
// loop in it), linked against the shared library as any program is:
//
//     velquin_std_thread_program PORT [FDAT] [--no-application]
//
// The main thread makes a QCoreApplication (unless --no-application) and only waits; the worker
// opens the port, reads a slave's inputs with the blocking layer, sets outputs, requests a text
// with the cyclic calls (SendTele, DataExchange on the port's descriptor, GetTeleStatus) and, with
// a file, runs the firmware update. What it got goes to standard output; Qt's warnings, if any,
// to standard error.
#include <velquin/HostFunctions.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <poll.h>

using K = Velquin::HOSTconst;
using Error = Velquin::HOSTfunctions::Error;

namespace {

bool failed(Velquin::HOSTfunctions& host, Error e, const char* what)
{
    if (e == Error::Ok)
        return false;
    std::printf("%s: %s\n", what, qPrintable(host.lastErrorText()));
    return true;
}

int work(const char* port, const char* fdat)
{
    Velquin::HOSTfunctions host;
    if (failed(host, host.open(QString::fromLocal8Bit(port), 2000), "open"))
        return 1;
    std::uint64_t inputs = 0;
    if (failed(host, host.readSlaveData(K::KENNER_IDI, 7, inputs, 2000), "read"))
        return 1;
    std::printf("slave 7: inputs %llu\n", static_cast<unsigned long long>(inputs));
    if (failed(host, host.setOutputs(3, 9, 1, 2000), "outputs"))
        return 1;

    // The cyclic calls, woken by the port's descriptor.
    host.SendTele(K::KENNER_VERS, 1, std::uint8_t(K::TEXT_LEN_VERS));
    QElapsedTimer t;
    t.start();
    bool answered = false;
    while (!answered && t.elapsed() < 2000) {
        pollfd p{host.pollDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 10);
        host.DataExchange(K::DATA_MODE_NORMAL);
        answered = host.GetTeleStatus(K::KENNER_VERS, 0) != 0;
    }
    QString version;
    if (!answered || !host.GetDataString(K::KENNER_VERS, 1, version)) {
        std::printf("version: no answer\n");
        return 1;
    }
    std::printf("version: %s\n", qPrintable(version));

    if (fdat) {
        if (failed(host, host.updateFirmware(QString::fromLocal8Bit(fdat), 60000), "update"))
            return 1;
        std::printf("update: done\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* port = nullptr;
    const char* fdat = nullptr;
    bool application = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-application") == 0)
            application = false;
        else if (!port)
            port = argv[i];
        else
            fdat = argv[i];
    }
    if (!port) {
        std::fprintf(stderr, "usage: %s PORT [FDAT] [--no-application]\n", argv[0]);
        return 64;
    }
    std::unique_ptr<QCoreApplication> app;
    if (application)
        app = std::make_unique<QCoreApplication>(argc, argv);
    int result = 1;
    std::thread worker([&] { result = work(port, fdat); });
    worker.join();
    std::fflush(stdout);
    return result;
}
