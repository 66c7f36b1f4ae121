// Every transfer method against every line fault: the program qvt, run unattended (/A /N) as a
// production line runs it, against the simulated device whose line fails in the middle of the
// transfer. Each run must end by itself within the method's bound, with the failure code 0 and a
// message that says what went wrong; the device must then hold its old image, the whole new one, or
// a state from which a second run (the resume where the method has one) puts the new image there.
// A second test kills qvt in the middle of a transfer and checks that the next run completes.
#include "CiShellModel.h"
#include "DevSim.h"
#include "DevSimThread.h"
#include "NimboUdpModel.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

enum Fault { Clean, Drop, Corrupt, Stall, HangUp, Silent, Garbage, FaultCount };
const char* const kFaultNames[FaultCount] = {"none", "drop", "corrupt", "stall", "hang-up", "silent", "garbage"};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits in a worker thread (no event loop there) until `done` holds or `ms` pass.
bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        sleepMs(20);
    }
    return true;
}

struct RunResult {
    bool finished = false;
    int exitCode = -1;
    bool normalExit = false;
    qint64 ms = 0;
    QString err;
};

// One cell's world: a scratch folder with the settings file and the images, the simulated device,
// the arguments of the run.
struct Rig {
    QTemporaryDir dir;
    std::unique_ptr<DevSimThread> dev;
    QByteArray oldImage;  // in the flash before the first run
    QByteArray image;     // the new image
    QStringList args;
    QMap<QString, QString> env;
    QString fakeDir;  // the stand-in for dfu-util: its folder
    QString presence; // the file that says the device is on USB
    int stallMs = 0;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString file(const QString& name, const QByteArray& content)
    {
        writeFile(path(name), content);
        return path(name);
    }
    void startDevice(const QString& model, QMap<QString, QString> config)
    {
        DevSim::Options o;
        o.model = model;
        if (!config.contains(QStringLiteral("bootTime")))
            config[QStringLiteral("bootTime")] = QStringLiteral("300");
        o.config = config;
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        if (!dev->start(&error))
            throw std::runtime_error("simulator: " + error.toStdString());
    }

    // qvt with the rig's arguments, ended by force after `boundMs`.
    RunResult run(int boundMs, const std::function<void(QProcess&)>& whileRunning = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("QVT_REGISTRY"), path(QStringLiteral("settings.reg")));
        e.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        QDir().mkpath(path(QStringLiteral("tmp")));
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        QProcess p;
        p.setProcessEnvironment(e);
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral(QVT_PROGRAM), args + QStringList{QStringLiteral("/N")});
        RunResult r;
        if (!p.waitForStarted(10000))
            return r;
        if (whileRunning)
            whileRunning(p);
        r.finished = p.waitForFinished(qMax(1, boundMs - int(t.elapsed())));
        r.ms = t.elapsed();
        if (!r.finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.normalExit = p.exitStatus() == QProcess::NormalExit;
        r.exitCode = p.exitCode();
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
};

// A transfer method: how its device and files are set up, where the fault goes, what the device
// holds afterwards.
struct Method {
    const char* name;
    int boundMs;  // a run, failing or not, ends within this
    std::function<void(Rig&)> setUp;
    // How far a transfer has come, in the unit faults are placed in.
    std::function<qint64(Rig&)> progress;
    std::function<void(Rig&, Fault, qint64 at)> inject;
    // The device as the operator finds it for the second run (faults gone, port back).
    std::function<void(Rig&, Fault)> beforeSecond;
    // What the device holds: "old", "new" or "other".
    std::function<QString(Rig&)> holds;
    // For each fault: a pattern the failing run's output must match, or "skip: " and the reason.
    const char* expect[FaultCount];
    // Faults (a bit each) the method rides out: the run must end with 1 and the new image.
    unsigned completes = 0;
};

// --- Serial methods: the faults of the simulated line, placed at a byte from the host ----------

qint64 bytesFromHost(Rig& r) { return r.dev->call([](DevSim& s) { return s.byteCount(DevSim::ToDevice); }); }

void injectOnLine(Rig& r, Fault f, qint64 at)
{
    const int n = int(at);
    const int stall = r.stallMs;
    r.dev->call([f, n, stall](DevSim& s) {
        switch (f) {
        case Clean:
        case FaultCount:
            break;
        case Drop:
            s.addFault(DevSim::ToDevice, DevSim::Drop, n);
            break;
        case Corrupt:
            s.addFault(DevSim::ToDevice, DevSim::Corrupt, n, 0, 0x04);
            break;
        case Stall:
            s.addFault(DevSim::ToDevice, DevSim::Delay, n, stall);
            break;
        case HangUp:
            s.addFault(DevSim::ToDevice, DevSim::HangUp, n, -1);
            break;
        case Silent:
            s.addFault(DevSim::ToDevice, DevSim::Silent, n, -1);
            break;
        case Garbage:
            s.addFault(DevSim::ToDevice, DevSim::Garbage, n, -1);
            break;
        }
    });
}

void lineBack(Rig& r, Fault)
{
    // A stalled line delivers what it held before the next run begins.
    waitFor([&] { return r.dev->call([](DevSim& s) { return s.rxIdle() && s.txIdle(); }); }, r.stallMs + 5000);
    r.dev->call([](DevSim& s) {
        s.clearFaults();
        s.comeBack();
    });
}

// A method without resume: the operator switches the device off and on before trying again.
void lineBackAndRestart(Rig& r, Fault f)
{
    lineBack(r, f);
    r.dev->restartDevice();
    // and waits until it has started (the simulated devices boot in 300 ms).
    sleepMs(1000);
}

QString flashHolds(Rig& r)
{
    const QByteArray flash = r.dev->flash();
    if (flash.left(r.image.size()) == r.image)
        return QStringLiteral("new");
    if (flash.left(r.oldImage.size()) == r.oldImage)
        return QStringLiteral("old");
    return QStringLiteral("other");
}

// --- The methods ---------------------------------------------------------------------------------

// Patterns of the messages the runs end with (the unattended message boxes go to standard error).
#define C51_FAILED "fw.hex failed: (Timeout on Firmware Download Operation|Verify Error|.*went away)"
#define TPS_FAILED "The device is not responding|went away"
#define LPC_FAILED "Device not responding|went away"
#define UDP_FAILED "fw.bin failed: (Device not responding|Data corrupted)"
#define CI_SILENT "Device not responding"

// The shell session pings the device first: without a ping socket or a raw socket (root,
// CAP_NET_RAW) the Ethernet shell row cannot run.
bool pingWorks()
{
    static const bool works = [] {
        try {
            return icmpPing(QStringLiteral("127.0.0.1"), 1, 1000).contains(QLatin1String("Antwort in"));
        } catch (const EQvtError&) {
            return false;
        }
    }();
    return works;
}

// The load file of the Ethernet shell row.
const QMap<QString, QByteArray>& ciFiles()
{
    static const QMap<QString, QByteArray> files{
        {"a.bin", randomImage(40000, 76)}, {"b.bin", randomImage(30000, 77)}, {"c.cfg", randomImage(513, 78)}};
    return files;
}

std::vector<Method> methods()
{
    std::vector<Method> m;

    // The 8051 loader of an RD2 behind the gateway firmware: the firmware hands over, the HEX
    // records go in, the flash is read back. A second run finds the loader waiting and resumes.
    // Bound: the clean run (about 16 s at 57600 baud, read-back included) and the loader's record
    // time-out (4 s), with room for a loaded machine. The stall (8 s) outlasts the time-out.
    m.push_back({"8051 RD2", 60000,
                 [](Rig& r) {
                     r.startDevice(QStringLiteral("gateway"), {{QStringLiteral("bootloader"), QStringLiteral("rd2")}});
                     r.oldImage = r.dev->flash();
                     r.image = randomImage(3000, 71);
                     r.stallMs = 8000;
                     r.args = QStringList{"/A", "/F", r.file(QStringLiteral("fw.hex"), intelHex(r.image)), "/C",
                                          r.dev->portPath(), "/B", "57600"};
                 },
                 bytesFromHost, injectOnLine, lineBack, flashHolds,
                 {"", C51_FAILED, C51_FAILED, C51_FAILED, C51_FAILED, C51_FAILED, C51_FAILED}});

    // The TPS shell and TFTP frames over the serial line, from a package. A block damaged on the
    // line draws no answer; after the receive time-out it goes out again, so a dropped or changed
    // byte costs one repetition and the run completes.
    // Bound: the clean run (3 s) and five sendings of a block, a receive time-out (4 s) each, with
    // the device query and the shell's handshake, with room. The stall (9 s) outlasts the time-out.
    m.push_back({"TPS", 45000,
                 [](Rig& r) {
                     r.startDevice(QStringLiteral("tps"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}});
                     r.oldImage = r.dev->flash();
                     r.image = randomImage(6000, 72);
                     r.stallMs = 9000;
                     const QString pkg = r.path(QStringLiteral("p.dfp"));
                     writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
                         {"filename": "fw.tps", "filemethod": "TPS"}]}})",
                                  {{"fw.tps", r.image}});
                     r.args = QStringList{"/A", "/F", pkg, "/C", r.dev->portPath()};
                 },
                 bytesFromHost, injectOnLine, lineBackAndRestart, flashHolds,
                 {"", TPS_FAILED, TPS_FAILED, TPS_FAILED, "The serial port .* went away during the update", TPS_FAILED, TPS_FAILED},
                 (1u << Drop) | (1u << Corrupt)});

    // The LPC ISP loader, the device in its loader at power-on (/BOOT).
    // Bound: the clean run (3 s) and the reply time-out (5 s), with room. The stall (9 s) outlasts it.
    m.push_back({"LPC", 45000,
                 [](Rig& r) {
                     r.startDevice(QStringLiteral("lpc-isp"), {});
                     r.oldImage = r.dev->flash();
                     r.image = randomImage(9000, 73);
                     r.stallMs = 9000;
                     r.args = QStringList{"/A", "/F", r.file(QStringLiteral("fw.abin"), r.image), "/C", r.dev->portPath(), "/BOOT"};
                 },
                 bytesFromHost, injectOnLine, lineBackAndRestart, flashHolds,
                 {"", LPC_FAILED, LPC_FAILED, LPC_FAILED, LPC_FAILED, LPC_FAILED, LPC_FAILED}});

    // USB DFU: the gateway hands over on its serial line, then dfu-util writes the file. The USB
    // side is the stand-in for dfu-util; its failures are those dfu-util reports.
    // Bound: the device query, the hand-over and the wait for the device on USB (2.5 s), dfu-util's run.
    m.push_back({"DFU", 45000,
                 [](Rig& r) {
                     r.fakeDir = r.path(QStringLiteral("fakedfu"));
                     QDir().mkpath(r.fakeDir);
                     r.presence = QDir(r.fakeDir).filePath(QStringLiteral("usb-present"));
                     r.startDevice(QStringLiteral("gateway"), {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")},
                                                               {QStringLiteral("bootloader"), QStringLiteral("dfu")},
                                                               {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                                                               {QStringLiteral("usbPresenceFile"), r.presence}});
                     writeSettings(r.path(QStringLiteral("settings.reg")), QStringLiteral("Tools"),
                                   {{QStringLiteral("DfuUtil"), QStringLiteral(QVT_FAKEDFU_PROGRAM)}});
                     r.image = randomImage(2500, 74);
                     const QString pkg = r.path(QStringLiteral("p.dfp"));
                     writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
                         {"filename": "fw.dfu", "filemethod": "LPC_DFU"}]}})",
                                  {{"fw.dfu", r.image}});
                     r.args = QStringList{"/A", "/F", pkg, "/C", r.dev->portPath()};
                     r.env[QStringLiteral("QVT_FAKEDFU_DIR")] = r.fakeDir;
                     writeFile(QDir(r.fakeDir).filePath(QStringLiteral("scenarios")), "list-present\nlist-present\nok-011\n");
                 },
                 [](Rig&) { return qint64(0); },
                 [](Rig& r, Fault f, qint64) {
                     const char* scenario = f == Stall ? "pipe-error" : f == HangUp ? "unplugged" : f == Silent ? "usb-timeout" : "dfu-error";
                     writeFile(QDir(r.fakeDir).filePath(QStringLiteral("scenarios")),
                               QByteArray("list-present\nlist-present\n") + scenario + "\n");
                 },
                 [](Rig& r, Fault) {
                     // The device stays in its DFU loader: the second run is the single file.
                     QFile::remove(QDir(r.fakeDir).filePath(QStringLiteral("calls.log")));
                     writeFile(QDir(r.fakeDir).filePath(QStringLiteral("scenarios")), "list-present\nok-011\n");
                     r.args = QStringList{"/A", "/F", r.file(QStringLiteral("fw.dfu"), r.image)};
                 },
                 [](Rig& r) {
                     // What dfu-util was told to write, when it reported a complete download.
                     const QList<QByteArray> calls = readAll(QDir(r.fakeDir).filePath(QStringLiteral("calls.log"))).trimmed().split('\n');
                     const QByteArray scenarios = readAll(QDir(r.fakeDir).filePath(QStringLiteral("scenarios")));
                     if (!calls.last().contains("\t-D\t") || !scenarios.trimmed().endsWith("ok-011"))
                         return QStringLiteral("old");
                     const QList<QByteArray> w = calls.last().split('\t');
                     return readAll(QString::fromLocal8Bit(w[w.indexOf("-D") + 1])) == r.image ? QStringLiteral("new") : QStringLiteral("other");
                 },
                 {"", "skip: USB packets carry a CRC and are sent again by the host controller; dfu-util never sees a lost byte",
                  "skip: a changed byte fails the USB packet's CRC and is sent again, as a lost one", "LIBUSB_ERROR_PIPE",
                  "LIBUSB_ERROR_NO_DEVICE", "LIBUSB_ERROR_TIMEOUT", "dfuERROR"}});

    // The legacy Ethernet download: a marked image over UDP on loopback. Faults are placed at a
    // data datagram. The loader takes a new announcement only after its restart, so the second
    // run follows a restart of the device.
    // Bound: the settling pause (1 s), five sends of a block a second apart, with room. The stall
    // (8 s) outlasts the five sends.
    m.push_back({"UDP", 45000,
                 [](Rig& r) {
                     r.startDevice(QStringLiteral("nimbo"), {{QStringLiteral("udpPort"), QStringLiteral("0")},
                                                             {QStringLiteral("ignoreStarts"), QStringLiteral("1")},
                                                             {QStringLiteral("programMsPerKiB"), QStringLiteral("5")}});
                     const quint16 port = r.dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->udpPort(); });
                     writeSettings(r.path(QStringLiteral("settings.reg")), QStringLiteral("NIMBOSET"),
                                   {{QStringLiteral("DevicePort"), dword(port)}, {QStringLiteral("LocalPort"), dword(0)}});
                     r.oldImage = r.dev->flash();
                     r.image = randomImage(12000, 75);
                     r.image.replace(0, 4, "[Kq]");
                     r.args = QStringList{"/A", "/F", r.file(QStringLiteral("fw.bin"), r.image), "/I", "127.0.0.1"};
                 },
                 [](Rig& r) { return qint64(r.dev->call([](DevSim& s) { return static_cast<NimboUdpModel*>(s.model())->blockWrites(); })); },
                 [](Rig& r, Fault f, qint64 at) {
                     const QString n = QString::number(at);
                     const QString key = f == Drop ? QStringLiteral("dropData") : f == Stall ? QStringLiteral("stallAt")
                                       : f == HangUp ? QStringLiteral("goneFrom") : f == Silent ? QStringLiteral("silentFrom")
                                                                                             : QStringLiteral("garbageFrom");
                     const QString value = f == Stall ? n + QStringLiteral(":8000") : n;
                     r.dev->call([key, value](DevSim& s) { s.setConfigValue(key, value); });
                 },
                 [](Rig& r, Fault) {
                     r.dev->call([](DevSim& s) {
                         for (const char* key : {"dropData", "stallAt", "goneFrom", "silentFrom", "garbageFrom"})
                             s.setConfigValue(QString::fromLatin1(key), QString());
                         s.restartDevice();
                     });
                 },
                 [](Rig& r) {
                     const QByteArray flash = r.dev->flash();
                     return flash == r.image ? QStringLiteral("new") : flash == r.oldImage ? QStringLiteral("old") : QStringLiteral("other");
                 },
                 {"", UDP_FAILED, "skip: a changed byte fails the UDP checksum and the datagram is dropped, as a lost one",
                  UDP_FAILED, UDP_FAILED, UDP_FAILED, UDP_FAILED}});

    // The Ethernet load file in the configuration firmware's shell: "load" per file over the shell
    // (TCP), the device fetching each from our TFTP server, "exit", and the restarted device's
    // greeting on its serial line. Faults of the network: a lost DATA and a lost ACK, and an ACK
    // with a changed block number, placed at a DATA packet (the TFTP retries ride them out: exit 1
    // and the files whole); a stall, a hang-up, silence and noise on the shell at the second of
    // three "load" commands. Without the restart the device keeps its shell, so the second run is
    // the same run again.
    // Bound: the ping, the shell's watchdog (20 s; nothing from the device between two of its
    // ticks, so up to 40 s for a device that still says something after the command), the pause
    // after "exit" and the greeting (restart 3 s), with room. The stall (45 s) outlasts the watchdog.
    if (pingWorks())
        m.push_back({"CI shell", 60000,
                     [](Rig& r) {
                         static std::atomic<int> n{int(QCoreApplication::applicationPid() % 200)};
                         const QString address = QStringLiteral("127.2.%1.9").arg(++n % 250 + 1);
                         QUdpSocket probe;
                         probe.bind(QHostAddress::LocalHost, 0);
                         const quint16 tftpPort = probe.localPort();
                         probe.close();
                         r.startDevice(QStringLiteral("ci-shell"), {{QStringLiteral("listen"), address + QStringLiteral(":0")},
                                                                    {QStringLiteral("mode"), QStringLiteral("config")},
                                                                    {QStringLiteral("tftpPort"), QString::number(tftpPort)},
                                                                    {QStringLiteral("rebootMs"), QStringLiteral("3000")}});
                         const quint16 shellPort = r.dev->call([](DevSim& s) {
                             auto* d = static_cast<CiShellModel*>(s.model())->device();
                             return d ? d->shellPort() : quint16(0);
                         });
                         if (shellPort == 0)
                             throw std::runtime_error("the simulated network device did not start");
                         writeSettings(r.path(QStringLiteral("settings.reg")), QStringLiteral("NIMBO_CI_SET"),
                                       {{QStringLiteral("ShellPort"), dword(shellPort)},
                                        {QStringLiteral("TftpPort"), dword(tftpPort)},
                                        {QStringLiteral("RestartLimit"), dword(20)}});
                         const QString zip = r.path(QStringLiteral("fw.zip"));
                         if (!writeZipFiles(zip, ciFiles()))
                             throw std::runtime_error("cannot write the load file");
                         r.args = QStringList{"/A", "/F", zip, "/D", "/I", address, "/C", r.dev->portPath()};
                     },
                     [](Rig& r) { return qint64(r.dev->call([](DevSim& s) {
                                      return static_cast<CiShellModel*>(s.model())->device()->dataPackets(); })); },
                     [](Rig& r, Fault f, qint64 at) {
                         const int n = int(at);
                         r.dev->call([f, n](DevSim& s) {
                             CiShellOptions& o = static_cast<CiShellModel*>(s.model())->device()->faults();
                             switch (f) {
                             case Drop:
                                 o.dropData = n;
                                 o.dropAck = n + 5;
                                 break;
                             case Corrupt:
                                 o.corruptAck = n;
                                 break;
                             case Stall:
                                 o.stallOn = 2;
                                 o.stallMs = 45000;
                                 break;
                             case HangUp:
                                 o.closeAfter = 2;
                                 break;
                             case Silent:
                                 o.silentAfter = 2;
                                 break;
                             case Garbage:
                                 o.noiseFrom = 2;
                                 break;
                             default:
                                 break;
                             }
                         });
                     },
                     [](Rig& r, Fault) {
                         r.dev->call([](DevSim& s) {
                             CiShellOptions& o = static_cast<CiShellModel*>(s.model())->device()->faults();
                             o.dropData = o.dropAck = o.corruptAck = o.stallOn = o.stallMs = o.closeAfter = o.silentAfter = o.noiseFrom = 0;
                         });
                     },
                     [](Rig& r) {
                         // What the device fetched completely, by name.
                         const QMap<QString, QByteArray> files =
                             r.dev->call([](DevSim& s) { return static_cast<CiShellModel*>(s.model())->device()->files(); });
                         return files == ciFiles() ? QStringLiteral("new") : files.isEmpty() ? QStringLiteral("old") : QStringLiteral("other");
                     },
                     {"", "", "", CI_SILENT, "Connection closed by device", CI_SILENT, CI_SILENT},
                     (1u << Drop) | (1u << Corrupt)});
    else
        std::printf("CI shell row left out: ICMP echo is not allowed here (root, CAP_NET_RAW or net.ipv4.ping_group_range)\n");
    return m;
}

struct Cell {
    Cell(const Method* m, Fault f, qint64 point = 0) : method(m), fault(f), at(point) {}
    const Method* method;
    Fault fault;
    qint64 at;  // where the fault was placed
    RunResult first, second;
    QString heldAfterFirst, heldAfterSecond;
    QStringList problems;
};

// With QVT_FAULT_LOGS set to a folder, each run's output is kept there, for a closer look (run 3:
// what crossed the line in the second run).
void keepLog(const Cell& c, int run, const RunResult& r)
{
    const QString dir = qEnvironmentVariable("QVT_FAULT_LOGS");
    if (dir.isEmpty())
        return;
    const QString name = QStringLiteral("%1-%2-%3.txt").arg(QString::fromLatin1(c.method->name).replace(QLatin1Char(' '), QLatin1Char('_')),
                                                             QString::fromLatin1(kFaultNames[c.fault]))
                             .arg(run);
    writeFile(QDir(dir).filePath(name), r.err.toLocal8Bit());
}

void runCell(Cell& c)
{
    const Method& m = *c.method;
    try {
        Rig r;
        m.setUp(r);
        if (c.fault != Clean)
            m.inject(r, c.fault, c.at);
        c.first = r.run(m.boundMs);
        keepLog(c, 1, c.first);
        c.heldAfterFirst = m.holds(r);
        if (c.fault == Clean) {
            c.at = m.progress(r);
            if (!c.first.finished || c.first.exitCode != 1 || c.heldAfterFirst != QLatin1String("new"))
                c.problems << QStringLiteral("a run without faults did not complete (exit %1, device holds %2)")
                                  .arg(c.first.exitCode)
                                  .arg(c.heldAfterFirst);
            return;
        }
        if (!c.first.finished)
            c.problems << QStringLiteral("the run did not end within %1 ms").arg(m.boundMs);
        else if (!c.first.normalExit)
            c.problems << QStringLiteral("the run crashed");
        else if (c.first.exitCode != 0 && c.heldAfterFirst != QLatin1String("new"))
            c.problems << QStringLiteral("the run ended with %1 but the device holds %2").arg(c.first.exitCode).arg(c.heldAfterFirst);
        else if (c.first.exitCode != 0 && c.first.exitCode != 1)
            c.problems << QStringLiteral("exit code %1").arg(c.first.exitCode);
        if ((m.completes & (1u << c.fault)) && (c.first.exitCode != 1 || c.heldAfterFirst != QLatin1String("new")))
            c.problems << QStringLiteral("the method rides this fault out, but the run ended with %1 and the device holds %2")
                              .arg(c.first.exitCode)
                              .arg(c.heldAfterFirst);
        if (c.first.exitCode == 0 && !c.first.err.contains(QRegularExpression(QString::fromLatin1(m.expect[c.fault]))))
            c.problems << QStringLiteral("the output does not name the fault (%1)").arg(QString::fromLatin1(m.expect[c.fault]));
        if (c.heldAfterFirst == QLatin1String("new"))
            return;
        m.beforeSecond(r, c.fault);
        r.dev->clearLogs();
        c.second = r.run(m.boundMs);
        keepLog(c, 2, c.second);
        const QByteArray line = "host " + r.dev->receivedBytes().toHex(' ') + "\ndevice " + r.dev->sentBytes().toHex(' ');
        keepLog(c, 3, RunResult{true, 0, true, 0, QString::fromLatin1(line)});
        c.heldAfterSecond = m.holds(r);
        if (!c.second.finished || c.second.exitCode != 1 || c.heldAfterSecond != QLatin1String("new"))
            c.problems << QStringLiteral("the second run did not complete (exit %1, device holds %2)")
                              .arg(c.second.exitCode)
                              .arg(c.heldAfterSecond);
    } catch (const std::exception& e) {
        c.problems << QString::fromStdString(e.what());
    }
}

// Runs the cells on `workers` threads.
void runAll(std::vector<Cell*> cells, int workers)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i)
        pool.emplace_back([&] {
            for (size_t k; (k = next++) < cells.size();)
                runCell(*cells[k]);
        });
    for (std::thread& t : pool)
        t.join();
}

QString lastLines(const QString& text, int n)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.mid(qMax(0, lines.size() - n)).join(QStringLiteral("\n      "));
}

TEST(FaultMatrixTest, EveryMethodSurvivesEveryLineFault)
{
    const std::vector<Method> all = methods();
    QElapsedTimer total;
    total.start();

    // A clean run of each method first: it must complete, and it says how long its transfer is,
    // so that each fault lands in the middle of it.
    std::vector<Cell> clean;
    // QVT_FAULT_METHODS=TPS,LPC runs only these rows.
    const QStringList only = qEnvironmentVariable("QVT_FAULT_METHODS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const Method& m : all)
        if (only.isEmpty() || only.contains(QString::fromLatin1(m.name)))
            clean.emplace_back(&m, Clean);
    std::vector<Cell*> work;
    for (Cell& c : clean)
        work.push_back(&c);
    runAll(work, int(work.size()));

    std::vector<Cell> cells;
    for (const Cell& base : clean)
        for (int f = Drop; f < FaultCount; ++f)
            if (!QByteArray(base.method->expect[f]).startsWith("skip:"))
                cells.emplace_back(base.method, Fault(f), qMax<qint64>(1, base.at / 2));
    work.clear();
    for (Cell& c : cells)
        work.push_back(&c);
    runAll(work, 6);

    // The table: one line per cell.
    std::printf("%-9s %-8s %-7s %-22s %-22s %s\n", "method", "fault", "at", "first run", "second run", "");
    for (const Method& m : all) {
        for (int f = Clean; f < FaultCount; ++f) {
            const Cell* c = nullptr;
            for (const Cell& x : f == Clean ? clean : cells)
                if (x.method == &m && x.fault == f)
                    c = &x;
            if (!c && !QByteArray(m.expect[f]).startsWith("skip:"))
                continue;  // a row left out
            if (!c) {
                std::printf("%-9s %-8s skipped: %s\n", m.name, kFaultNames[f], m.expect[f] + 6);
                continue;
            }
            const auto outcome = [](const RunResult& r, const QString& held) {
                if (held.isEmpty())
                    return QStringLiteral("-");
                return QStringLiteral("%1 %2 ms %3").arg(r.finished ? QString::number(r.exitCode) : QStringLiteral("hung")).arg(r.ms).arg(held);
            };
            std::printf("%-9s %-8s %-7lld %-22s %-22s %s\n", m.name, kFaultNames[f], static_cast<long long>(c->at),
                        qPrintable(outcome(c->first, c->heldAfterFirst)), qPrintable(outcome(c->second, c->heldAfterSecond)),
                        c->problems.isEmpty() ? "ok" : "FAILED");
            if (f != Clean && c->first.finished)
                std::printf("      %s\n", qPrintable(lastLines(c->first.err, 2)));
            for (const QString& p : c->problems)
                ADD_FAILURE() << m.name << " × " << kFaultNames[f] << ": " << p.toStdString() << "\n  first run: "
                              << lastLines(c->first.err, 12).toStdString() << "\n  second run: " << lastLines(c->second.err, 12).toStdString();
        }
    }
    std::printf("fault matrix: %lld ms\n", static_cast<long long>(total.elapsed()));
}

// Empty when the settings file loads cleanly and still holds the address written before the run.
QString settingsProblem(const QString& path)
{
    RegistryStore store(path);
    if (!store.loadProblems().isEmpty())
        return QStringLiteral("the settings file has unreadable lines: ") + store.loadProblems().join(QStringLiteral("; "));
    const QString key = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBOSET");
    if (store.readString(key, QStringLiteral("IP")) != QLatin1String("10.9.9.9"))
        return QStringLiteral("the stored address is gone");
    return {};
}

// qvt killed (SIGKILL) at a random point of an 8051 and of a TPS transfer: the next run against the
// same device completes, and the settings file still loads with what it held. The seed is printed;
// QVT_KILL_SEED repeats a run.
TEST(FaultMatrixTest, KilledInTheMiddleOfATransferTheNextRunCompletes)
{
    // The seed is printed unsigned and may be above INT_MAX: read it back as such.
    const quint32 seed = qEnvironmentVariableIsSet("QVT_KILL_SEED") ? qEnvironmentVariable("QVT_KILL_SEED").toUInt()
                                                                   : QRandomGenerator::global()->generate();
    std::printf("kill seed %u (QVT_KILL_SEED=%u repeats it)\n", seed, seed);
    QRandomGenerator rng(seed);
    const std::vector<Method> all = methods();
    for (const char* name : {"8051 RD2", "TPS"}) {
        SCOPED_TRACE(name);
        const Method& m = *std::find_if(all.begin(), all.end(), [&](const Method& x) { return qstrcmp(x.name, name) == 0; });
        Rig r;
        m.setUp(r);
        const QString settings = r.path(QStringLiteral("settings.reg"));
        writeSettings(settings, QStringLiteral("NIMBOSET"), {{QStringLiteral("IP"), QStringLiteral("10.9.9.9")}});
        // The host's share of the transfer: the image in its frames, or the HEX file's text. The 8051
        // run sends less than the file's text (a whole run about four fifths of it), so its point is
        // drawn from the first two thirds; a point beyond the run's last byte would never be reached.
        const bool tps = qstrcmp(name, "TPS") == 0;
        const qint64 payload = tps ? r.image.size() : intelHex(r.image).size();
        const qint64 killAt = payload / 20 + qint64(rng.bounded(quint32(payload * (tps ? 17 : 12) / 20)));
        bool killed = false;
        const RunResult first = r.run(m.boundMs, [&](QProcess& p) {
            killed = waitFor([&] { return bytesFromHost(r) >= killAt || p.state() == QProcess::NotRunning; }, m.boundMs) &&
                     p.state() != QProcess::NotRunning;
            if (killed)
                ::kill(pid_t(p.processId()), SIGKILL);
        });
        std::printf("%s: killed after %lld of about %lld bytes from the host; the device holds %s\n", name,
                    static_cast<long long>(bytesFromHost(r)), static_cast<long long>(payload), qPrintable(m.holds(r)));
        ASSERT_TRUE(killed) << "the run ended before the point: " << lastLines(first.err, 12).toStdString();
        EXPECT_FALSE(first.normalExit);
        EXPECT_EQ(settingsProblem(settings), QString());

        // The operator starts the same run again.
        m.beforeSecond(r, Clean);
        const RunResult second = r.run(m.boundMs);
        EXPECT_TRUE(second.finished);
        EXPECT_EQ(second.exitCode, 1) << lastLines(second.err, 12).toStdString();
        EXPECT_EQ(m.holds(r), QStringLiteral("new"));
        EXPECT_EQ(settingsProblem(settings), QString());
    }
}

} // namespace
