// velquin-cli: talks to an AS-Interface master through libvelquin from the command line.
// Exit codes: 0 success, 1 no connection or no answer, 64 usage; "update" ends with the update's
// result (0 OK, 1 communication, 2 file not found, 3 unreadable file).
#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

using namespace Velquin;
using K = HOSTconst;

namespace {

// The argument checks also return this to say "accepted"; main opens a port only when it gets this
// value back.
constexpr int ExitOk = 0;
constexpr int ExitNoAnswer = 1;
constexpr int ExitUsage = 64;

// Both streams buffer on their own. Qt::endl flushes, while text written without it needs an
// explicit flush() to appear before something on the other stream.
QTextStream out(stdout);
QTextStream err(stderr);

// Printed on standard output for --help and on standard error after a usage error. The command
// names here must match the list and the dispatch chain in main.
const char* usageText =
    "Usage: velquin-cli [options] COMMAND [ARGS]\n"
    "Talks to an AS-Interface master over USB or a serial port.\n"
    "\n"
    "Commands:\n"
    "  status                    port status, master mode, host status and version texts\n"
    "  read ID [INDEX [LEN]]     request a block (odd identifier) and print its bytes in hex\n"
    "  text ID INDEX             request one text element (identifiers 23, 41) and print it\n"
    "  write ID INDEX HEX...     write bytes into a block (even identifier) and wait for the acknowledgement\n"
    "  slaves                    the 32 slave addresses: status and inputs of the A and B slaves\n"
    "  monitor                   as slaves, once a second until interrupted\n"
    "  out ADDR VALUE OTHER      set a slave's outputs (ADDR 0-31, +32 for a B slave) and those of the\n"
    "                            other slave of its output byte (OTHER), and send them\n"
    "  command CMD D0 D1 D2 D3   send a command and print the host status that answers it\n"
    "  raw [HEX...]              send bytes unframed and print what arrives within the time-out\n"
    "  update FILE [--gui]       update the master's firmware from a .fdat file\n"
    "\n"
    "Options:\n"
    "  --port NAME      USB (default), COMn or a device path such as /dev/ttyUSB0\n"
    "  --baud RATE      serial baud rate (default 38400)\n"
    "  --tick MS        interval of the data exchange (default 10; 0: as fast as it goes)\n"
    "  --timeout MS     how long to wait for the connection and for each answer (default 3000)\n"
    "  --trace          print every telegram (> to the master, < from it)\n"
    "  --gui            show the update dialog (update only)\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit codes: 0 success, 1 no connection or no answer, 64 usage; update: its result.\n";

// On failure `value` stays untouched, so a default set by the caller survives. Base 0 follows C
// notation: "0x1F" gives 31, "31" gives 31, "010" gives 8 and "08" is refused.
bool parseNumber(const QString& text, int min, int max, int& value)
{
    bool ok = false;
    const int v = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toInt(&ok, 16) : text.toInt(&ok, 0);
    if (!ok || v < min || v > max)
        return false;
    value = v;
    return true;
}

// Appends the bytes of all arguments in order: "0x0A" and "0b0c" give 0a 0b 0c. One quoted
// argument may contain spaces, but only a prefix at its start is cut, so "0x0A 0x0B" in one
// argument is refused. After a failure `bytes` may already hold the earlier arguments.
bool parseHexBytes(const QStringList& args, QByteArray& bytes)
{
    for (const QString& a : args) {
        QString digits = a;
        digits.remove(QLatin1Char(' '));
        if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            digits = digits.mid(2);
        // Each argument must consist of whole bytes by itself: "5" is refused, "05" is taken.
        if (digits.isEmpty() || digits.size() % 2 != 0)
            return false;
        // QByteArray::fromHex skips characters that are not hex digits instead of failing, so
        // without this check a typing error would turn into other bytes.
        for (QChar c : digits)
            if (!isxdigit(c.toLatin1()))
                return false;
        bytes += QByteArray::fromHex(digits.toLatin1());
    }
    return true;
}

QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ')); }

// Keeps DataExchange running on a timer and waits for conditions checked after each exchange.
class Session {
public:
    // The timer is started here, but no tick is delivered before an event loop runs. The caller
    // can therefore still set the port, the baud rate and the trace before the first exchange.
    Session(int tickMs, int timeoutMs)
        : m_timeoutMs(timeoutMs)
    {
        // The condition is checked right after the exchange, so it sees what that exchange has
        // just brought in. Outside wait() there is no loop and no condition, and a tick only
        // exchanges data.
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            host.DataExchange(std::uint32_t(m_mode));
            if (m_loop && m_cond && m_cond())
                m_loop->quit();
        });
        // With an interval of 0 the timer fires each time the event loop has nothing else to do,
        // which is the "as fast as it goes" of --tick 0.
        m_tick.start(tickMs);
    }

    // Runs the event loop until `cond` holds after an exchange or `ms` passed (default: the
    // time-out); whether it held.
    bool wait(const std::function<bool()>& cond, int ms = -1)
    {
        // Holds the outcome of the latest check, so a time-out returns false. Calls must not be
        // nested: an inner wait would replace m_loop and m_cond and leave both empty for the outer
        // one.
        bool met = false;
        m_cond = [&] { return met = cond(); };
        QEventLoop loop;
        m_loop = &loop;
        // The loop is the receiver, so the time-out dies with it. Otherwise a timer left from a
        // wait that ended early could quit the loop of a later one.
        QTimer::singleShot(ms < 0 ? m_timeoutMs : ms, &loop, &QEventLoop::quit);
        loop.exec();
        // m_loop and m_cond refer to locals of this function; a tick after the return must not
        // find them set.
        m_loop = nullptr;
        m_cond = nullptr;
        return met;
    }

    // The wait ends on a connection as well as on an error text, so the status is tested again to
    // tell the two apart. After a plain time-out there may be no error text, and the message then
    // names the port only.
    bool connect()
    {
        // The first open attempt that fails ends the wait: its reason is the system's, and
        // waiting longer would not change it.
        if (wait([this] { return host.GetComPortStatus() >= K::COM_PORT_CONNECT || !host.GetComPortError().isEmpty(); })
            && host.GetComPortStatus() >= K::COM_PORT_CONNECT)
            return true;
        const QString why = host.GetComPortError();
        err << "velquin-cli: no connection on " << host.GetActiveComPort()
            << (why.isEmpty() ? QString() : QStringLiteral(": ") + why) << Qt::endl;
        return false;
    }

    // Sends a telegram and waits for the one with the same identifier.
    bool request(std::uint8_t id, std::uint8_t index, std::uint8_t length)
    {
        // Reads the arrival flag before sending, so that an earlier telegram with this identifier
        // is not taken for the answer. This relies on the reading to clear the flag, and it has to
        // come before SendTele.
        host.GetTeleStatus(id, 0);
        if (!host.SendTele(id, index, length)) {
            err << "velquin-cli: telegram " << id << "/" << index << "/" << length << " cannot be sent" << Qt::endl;
            return false;
        }
        if (wait([&] { return host.GetTeleStatus(id, 0) != 0; }))
            return true;
        err << "velquin-cli: no answer to identifier " << id << " from the master" << Qt::endl;
        return false;
    }

    // Takes effect with the next tick and stays until it is set again.
    void setMode(std::int32_t mode) { m_mode = mode; }

    // Declared before m_tick and so destroyed after it: no tick can reach a host that is already
    // gone.
    HOSTfunctions host;

private:
    QTimer m_tick;
    int m_timeoutMs;
    std::int32_t m_mode = K::DATA_MODE_NORMAL;
    // Points to the loop on the stack of the running wait(), null at other times.
    QEventLoop* m_loop = nullptr;
    std::function<bool()> m_cond;
};

// The factor between an index and a byte offset: text blocks are addressed by element, the others
// by byte. A result of 1 therefore also serves as the test for "not a text block".
std::uint32_t elementLength(std::uint8_t id)
{
    return (id == K::KENNER_SERH || id == K::KENNER_SERM) ? K::TEXT_LEN_SER : id == K::KENNER_VERS ? K::TEXT_LEN_VERS : 1;
}

// Size in bytes, against which the argument checks compare offset plus length. 0 stands for an
// identifier without a block here, such as 5, and makes read and write refuse it.
std::uint32_t blockSize(std::uint8_t id)
{
    switch (id) {
    case 0: case 1: return 10;
    case 2: return 220;
    case 3: case 4: case 15: case 16: case 17: case 18: return 32;
    case 9: case 13: return 64;
    case 11: case 12: return 256;
    case 19: case 21: case 22: return 128;
    case 23: case 24: return K::SIZE_SERH;
    case 41: return K::SIZE_VERS;
    default: return 0;
    }
}

int cmdStatus(Session& s)
{
    // The result is kept and tested only after the port line is printed, so the user sees the
    // port's state even when the master does not answer.
    const bool stat = s.request(K::KENNER_STAT, 0, 10);
    const int portStatus = s.host.GetComPortStatus();
    static const char* names[] = {"none", "error", "connected", "active"};
    // The mask keeps the index inside the four names whatever the status value is.
    out << "port: " << s.host.GetActiveComPort() << " (" << names[portStatus & 3] << ")" << Qt::endl;
    if (!stat)
        return ExitNoAnswer;
    out << "master mode: 0x" << QString::number(s.host.GetData(K::KENNER_STAT, K::POS_STA_MODE), 16) << Qt::endl;
    out << "host status: " << s.host.GetData(K::KENNER_STAT, K::POS_STA_STATUS) << Qt::endl;
    // One request fetches 128 bytes, and the loop below then takes up to four texts out of the
    // host's copy. Empty ones are not printed.
    if (!s.request(K::KENNER_VERS, 0, 128))
        return ExitNoAnswer;
    for (std::uint8_t i = 0; i < 4; ++i) {
        QString text;
        if (s.host.GetDataString(K::KENNER_VERS, i, text) && !text.isEmpty())
            out << "version " << i << ": " << text << Qt::endl;
    }
    return ExitOk;
}

// The cmd functions that take a Run check their arguments without a connection and store a call to
// the matching do function, which main makes once the port is open. The declarations let the
// lambdas name functions defined further down.
int doRead(Session& s, int id, int index, int len, std::uint32_t elem);
int doWrite(Session& s, int id, int index, const QByteArray& bytes);
int doCommand(Session& s, const int* v);

// What a command does once connected; checked and prepared before any port is opened.
using Run = std::function<int(Session&)>;

// A usage error: the text on standard error, exit 64, and no port touched.
int usage(const QString& text)
{
    err << "velquin-cli: " << text << Qt::endl;
    return ExitUsage;
}

// The order of the conditions matters: the list is tested before a[0] is read, and the identifier
// is parsed before its lowest bit and its block size are looked at.
int cmdRead(const QStringList& a, Run& run)
{
    int id = 0, index = 0;
    if (a.isEmpty() || a.size() > 3 || !parseNumber(a[0], 0, 41, id) || (id & 1) == 0 || blockSize(std::uint8_t(id)) == 0
        || (a.size() > 1 && !parseNumber(a[1], 0, 255, index)))
        return usage(QStringLiteral("read needs an odd identifier with a block (a request; even ones write) and an index 0-255"));
    const std::uint32_t elem = elementLength(std::uint8_t(id));
    const std::uint32_t size = blockSize(std::uint8_t(id));
    const std::uint32_t start = std::uint32_t(index) * elem;
    // Must come before the default length is worked out: `size - start` is unsigned and would wrap
    // to a huge number. For "read 21 8" it is 128 - 8 = 120 bytes; for "read 11" the 256 bytes are
    // cut to 255, as the length travels in one byte.
    if (start >= size)
        return usage(QStringLiteral("index %1 lies past the block").arg(index));
    // By default a byte block is read to its end (at most 255 bytes), a text block one element.
    int len = elem > 1 ? int(elem) : int(std::min<std::uint32_t>(size - start, 255));
    // A given length replaces the default and counts bytes, in text blocks too, while the index
    // counts elements there.
    if (a.size() > 2 && !parseNumber(a[2], 1, 255, len))
        return usage(QStringLiteral("a length is 1-255"));
    // "read 3 30 4" stops here, since 30 + 4 = 34 exceeds the 32 bytes of block 3.
    if (start + std::uint32_t(len) > size)
        return usage(QStringLiteral("%1 bytes from index %2 lie past the block of %3 bytes").arg(len).arg(index).arg(size));
    // Captured by value, because the call happens after this function has returned and its locals
    // are gone.
    run = [=](Session& s) { return doRead(s, id, index, len, elem); };
    return ExitOk;
}

// Prints a byte block as one line of hex and a text block as one line per element. The range was
// checked in cmdRead against blockSize.
int doRead(Session& s, int id, int index, int len, std::uint32_t elem)
{
    const std::uint32_t start = std::uint32_t(index) * elem;
    if (!s.request(std::uint8_t(id), std::uint8_t(index), std::uint8_t(len)))
        return ExitNoAnswer;
    if (elem == 1) {
        std::vector<std::uint8_t> buf(std::size_t(len), 0);
        // The comma operator first writes and flushes the message and then yields the exit code;
        // other do functions report errors in the same way.
        if (!s.host.GetDataString(std::uint8_t(id), std::uint8_t(index), std::uint8_t(len), buf))
            return err << "velquin-cli: the answer does not lie in the block" << Qt::endl, ExitNoAnswer;
        out << hex(QByteArray(reinterpret_cast<const char*>(buf.data()), len)) << Qt::endl;
        return ExitOk;
    }
    // Prints each element that the requested bytes touch, even in part: a length one byte longer
    // than an element gives two lines. The limit of 255 keeps the cast of `e` from wrapping back
    // to element 0.
    for (std::uint32_t e = std::uint32_t(index); e * elem < start + std::uint32_t(len) && e <= 255; ++e) {
        QString text;
        if (s.host.GetDataString(std::uint8_t(id), std::uint8_t(e), text))
            out << text << Qt::endl;
    }
    return ExitOk;
}

int doText(Session& s, int id, int index);

// Text elements are recognised by an element length other than 1, which turns away all byte
// blocks.
int cmdText(const QStringList& a, Run& run)
{
    int id = 0, index = 0;
    // Only the odd text identifiers are requests; 24 writes the text block SERM.
    if (a.size() != 2 || !parseNumber(a[0], 0, 41, id) || elementLength(std::uint8_t(id)) == 1 || (id & 1) == 0
        || !parseNumber(a[1], 0, 255, index))
        return usage(QStringLiteral("text needs identifier 23 or 41 (a request; even identifiers write) and an element number"));
    // Uses index + 1 to compare the end of the element, not its start, with the block: the last
    // byte has to lie inside too.
    if (std::uint32_t(index + 1) * elementLength(std::uint8_t(id)) > blockSize(std::uint8_t(id)))
        return usage(QStringLiteral("element %1 is not in the block").arg(index));
    run = [=](Session& s) { return doText(s, id, index); };
    return ExitOk;
}

int doText(Session& s, int id, int index)
{
    if (!s.request(std::uint8_t(id), std::uint8_t(index), std::uint8_t(elementLength(std::uint8_t(id)))))
        return ExitNoAnswer;
    QString text;
    // cmdText has checked the element against blockSize; here the host decides by its own block.
    // Its refusal counts as a usage error even though the port is open by now.
    if (!s.host.GetDataString(std::uint8_t(id), std::uint8_t(index), text))
        return err << "velquin-cli: element " << index << " is not in the block" << Qt::endl, ExitUsage;
    out << text << Qt::endl;
    return ExitOk;
}

// At least one byte is certain after these checks: three arguments are required and parseHexBytes
// refuses an empty one. The upper limit of 255 comes from the length being passed on as one byte.
int cmdWrite(const QStringList& a, Run& run)
{
    int id = 0, index = 0;
    QByteArray bytes;
    if (a.size() < 3 || !parseNumber(a[0], 0, 41, id) || (id & 1) != 0 || blockSize(std::uint8_t(id)) == 0
        || !parseNumber(a[1], 0, 255, index) || !parseHexBytes(a.mid(2), bytes) || bytes.size() > 255)
        return usage(QStringLiteral("write needs an even identifier with a block, an index and 1-255 hex bytes"));
    const std::uint32_t start = std::uint32_t(index) * elementLength(std::uint8_t(id));
    // The start offset is later cast to one byte, so 256 would wrap to 0 and hit the beginning of
    // the block. "write 12 255 AA" just fits: 255 + 1 = 256.
    if (start > 255 || start + std::uint32_t(bytes.size()) > blockSize(std::uint8_t(id)))
        return usage(QStringLiteral("the bytes do not fit into the block"));
    run = [=](Session& s) { return doWrite(s, id, index, bytes); };
    return ExitOk;
}

// Works in two steps: the bytes go into the host's own copy of the block, then a telegram sends
// that section. The order cannot be swapped, or the old contents would go out.
int doWrite(Session& s, int id, int index, const QByteArray& bytes)
{
    const std::uint32_t start = std::uint32_t(index) * elementLength(std::uint8_t(id));
    // SetDataString with a length takes a byte offset, whereas the telegram below takes the
    // element index. For byte blocks the two are the same number.
    if (!s.host.SetDataString(std::uint8_t(id), std::uint8_t(start), std::uint8_t(bytes.size()),
                                             std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()))))
        return err << "velquin-cli: the bytes do not fit into the block" << Qt::endl, ExitUsage;
    return s.request(std::uint8_t(id), std::uint8_t(index), std::uint8_t(bytes.size())) ? ExitOk : ExitNoAnswer;
}

// Both answers must be there before the first line is printed, so a missing one leaves no
// half-filled table.
int printSlaves(Session& s)
{
    if (!s.request(K::KENNER_IDI, 0, 32) || !s.request(K::KENNER_SST, 0, 64))
        return ExitNoAnswer;
    out << "addr  status-A input-A  status-B input-B" << Qt::endl;
    for (int a = 0; a < 32; ++a) {
        const std::uint8_t adr = std::uint8_t(a);
        const std::uint8_t badr = std::uint8_t(a | K::B_SLAVE);
        out << QStringLiteral("%1    0x%2     %3        0x%4     %5")
                   .arg(a, 2)
                   .arg(s.host.GetSlaveData(K::KENNER_SST, adr), 2, 16, QLatin1Char('0'))
                   .arg(s.host.GetSlaveData(K::KENNER_IDI, adr), 1, 16)
                   .arg(s.host.GetSlaveData(K::KENNER_SST, badr), 2, 16, QLatin1Char('0'))
                   .arg(s.host.GetSlaveData(K::KENNER_IDI, badr), 1, 16)
            << Qt::endl;
    }
    return ExitOk;
}

// Written by the signal handlers and read by the loop; this type is the one C++ allows a handler
// to write, and volatile makes each test read it afresh.
volatile std::sig_atomic_t interrupted = 0;

int cmdMonitor(Session& s)
{
    // The handler only sets a flag, since little else is permitted inside one. The loop then ends
    // in the normal way with exit code 0, and the session is destroyed in order.
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });
    while (!interrupted) {
        const int r = printSlaves(s);
        if (r != ExitOk)
            return r;
        out << Qt::endl;
        // A pause that keeps the data exchange running, unlike a sleep. An interrupt ends it at
        // the next tick; the result is not needed because the loop tests the flag itself.
        s.wait([] { return interrupted != 0; }, 1000);
    }
    return ExitOk;
}

// Address 37 gives "5B": 37 & 31 is 5, and bit 32 is set.
QString slaveName(int address) { return QStringLiteral("%1%2").arg(address & 31).arg((address & 32) ? 'B' : 'A'); }

int cmdOut(const QStringList& a, Run& run)
{
    int adr = 0, value = 0, other = 0;
    if (a.size() < 2 || a.size() > 3 || !parseNumber(a[0], 0, 63, adr) || !parseNumber(a[1], 0, 15, value)
        || (a.size() == 3 && !parseNumber(a[2], 0, 15, other)))
        return usage(QStringLiteral("out needs an address 0-63, a value 0-15 and the value of the other slave of its byte"));
    // One output byte carries the A slave (low half) and the B slave (high half); the master's
    // output image cannot be read back, so a fresh process does not know the other half and would
    // clear it.
    if (a.size() == 2)
        return usage(QStringLiteral("slave %1 shares its output byte with slave %2, whose outputs are not known here "
                                    "(the master's output image cannot be read back); give both: out %3 %4 VALUE-%2")
                         .arg(slaveName(adr), slaveName(adr ^ 32)).arg(adr).arg(value));
    // Both halves are set before the one telegram that carries them. "out 37 3 5" sets slave 5B to
    // 3 and slave 5A to 5, so output byte 5 goes out as 0x35.
    run = [=](Session& s) {
        s.host.SetSlaveData(K::KENNER_ODI, std::uint8_t(adr), std::uint64_t(value));
        s.host.SetSlaveData(K::KENNER_ODI, std::uint8_t(adr ^ 32), std::uint64_t(other));
        return s.request(K::KENNER_ODI, std::uint8_t(adr & K::SLAVE_ADR_MASKE), 1) ? ExitOk : ExitNoAnswer;
    };
    return ExitOk;
}

int cmdCommand(const QStringList& a, Run& run)
{
    int v[5];
    if (a.size() != 5)
        return usage(QStringLiteral("command needs CMD D0 D1 D2 D3"));
    for (int i = 0; i < 5; ++i)
        if (!parseNumber(a[i], 0, 255, v[i]))
            return usage(QStringLiteral("%1 is not a byte").arg(a[i]));
    // Capturing an array by value copies all five numbers. doCommand gets a pointer into that
    // copy, which lives as long as `run` in main.
    run = [v](Session& s) { return doCommand(s, v); };
    return ExitOk;
}

int doCommand(Session& s, const int* v)
{
    // As in request(), the flag is read before sending so that an older status does not count.
    // request() itself does not fit here, because the telegram is built by SendCommand and the
    // answer is awaited under the status identifier.
    s.host.GetTeleStatus(K::KENNER_STAT, 0);
    if (!s.host.SendCommand(std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2]), std::uint8_t(v[3]), std::uint8_t(v[4])))
        return err << "velquin-cli: the send queue is full" << Qt::endl, ExitNoAnswer;
    if (!s.wait([&] { return s.host.GetTeleStatus(K::KENNER_STAT, 0) != 0; }))
        return err << "velquin-cli: no status from the master" << Qt::endl, ExitNoAnswer;
    out << "host status: " << s.host.GetData(K::KENNER_STAT, K::POS_STA_STATUS) << Qt::endl;
    return ExitOk;
}

int doRaw(Session& s, const QByteArray& bytes, int timeoutMs);

// Without arguments nothing is sent and the command only listens. The time-out is handed in
// because the session keeps its own copy private.
int cmdRaw(const QStringList& a, int timeoutMs, Run& run)
{
    QByteArray bytes;
    if (!a.isEmpty() && !parseHexBytes(a, bytes))
        return usage(QStringLiteral("raw takes hex bytes"));
    run = [=](Session& s) { return doRaw(s, bytes, timeoutMs); };
    return ExitOk;
}

int doRaw(Session& s, const QByteArray& bytes, int timeoutMs)
{
    // Comes before the bytes are queued, so that the exchanges which send them and collect the
    // reply already run in this mode.
    s.setMode(K::DATA_MODE_DEBUG);
    if (!bytes.isEmpty()
        && !s.host.SendRawData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())),
                               std::uint32_t(bytes.size())))
        return err << "velquin-cli: the send queue is full" << Qt::endl, ExitNoAnswer;
    QByteArray got;
    // The condition never holds, so the wait lasts for the full time-out and gathers whatever
    // arrives at each tick. The length of a raw answer is unknown, so there is no earlier point to
    // stop at.
    s.wait([&] {
        std::uint8_t b;
        while (s.host.ReadRawData(b))
            got.append(char(b));
        return false;
    }, timeoutMs);
    out << hex(got) << Qt::endl;
    return got.isEmpty() ? ExitNoAnswer : ExitOk;
}

int doUpdate(Session& s, const QString& file);

int cmdUpdate(const QStringList& a, Run& run)
{
    if (a.size() != 1)
        return usage(QStringLiteral("update needs one .fdat file"));
    // A file that cannot be read ends the run before any port is opened.
    QFile f(a[0]);
    // Opened only as a test; the file closes when `f` goes out of scope, and the update receives
    // the path.
    if (!f.open(QIODevice::ReadOnly)) {
        // The update's own message, in the user's language, as the update's other messages.
        out << FirmwareUpdateEngine::textIn(FirmwareUpdateEngine::systemLanguage(), FirmwareUpdateEngine::Msg::CannotOpen)
                   .arg(a[0], f.errorString())
                   .remove(QLatin1Char('\r'));
        // This text may lack a line end, so it is flushed to appear before the message on standard
        // error.
        out.flush();
        err << "velquin-cli: cannot open " << a[0] << ": " << f.errorString() << Qt::endl;
        // Differs from ExitOk, so main returns it as the exit code without connecting.
        return K::FIRM_UPDATE_ERROR_PFAD;
    }
    run = [file = a[0]](Session& s) { return doUpdate(s, file); };
    return ExitOk;
}

int doUpdate(Session& s, const QString& file)
{
    // Has to be connected before UpdateFirmware is called, or the first messages would be lost.
    // They are flushed one by one because they need not end in a new line.
    QObject::connect(&s.host.UpdateEngine(), &FirmwareUpdateEngine::message, [](const QString& text) {
        out << QString(text).remove(QLatin1Char('\r'));
        out.flush();
    });
    // Starts at -1, and -1 / 10 is 0 in C++, so values from 1 to 9 print nothing. With 4, 10, 15,
    // 23 the output is 10% and 23%: a line appears only when the tens change.
    int last = -1;
    QObject::connect(&s.host.UpdateEngine(), &FirmwareUpdateEngine::progress, [&last](int percent) {
        if (percent / 10 != last / 10 && percent > 0) {
            err << percent << "%" << Qt::endl;
            last = percent;
        }
    });
    const int result = s.host.UpdateFirmware(0, file);
    out << Qt::endl;
    out.flush();
    // A result of OK is passed on only if the engine has reached step 17; at another step it
    // becomes the communication error, so that scripts do not read it as success.
    if (result != K::FIRM_UPDATE_OK && !s.host.UpdateEngine().lastErrorText().isEmpty())
        err << "velquin-cli: update failed: " << s.host.UpdateEngine().lastErrorText() << Qt::endl;
    else if (result == K::FIRM_UPDATE_OK && s.host.UpdateEngine().step() != 17)
        return K::FIRM_UPDATE_ERROR_COM;
    return result;
}

} // namespace

// Goes through fixed stages: choose the kind of application, parse the options, check the command
// with its arguments, connect, run. Each stage returns its own exit code on failure, and the port
// is not touched before the last two.
int main(int argc, char** argv)
{
    // A window only for "update --gui"; everything else runs without a display.
    bool gui = false;
    // Searched by hand because the parser below needs the application object, and the kind of that
    // object depends on this very option.
    for (int i = 1; i < argc; ++i)
        gui = gui || QByteArray(argv[i]) == "--gui";
    // Without a display the dialog is drawn offscreen (Qt would abort otherwise).
    if (gui && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The widgets library (and with it Qt's GUI libraries) is loaded for --gui only.
    QString why;
    // The platform variable has to be set before this call, since Qt reads it when a GUI
    // application is created.
    const std::unique_ptr<QCoreApplication> app = Velquin::makeApplication(argc, argv, gui, &why);
    if (!app) {
        std::fprintf(stderr, "velquin-cli: no windows: %s\n", qPrintable(why));
        return ExitNoAnswer;
    }
    QCoreApplication::setApplicationName(QStringLiteral("velquin-cli"));

    QCommandLineParser p;
    // Lets options follow the command, as in "update FILE --gui".
    p.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // The last argument is the default, which value() returns when the option is absent; later
    // code needs no case for that.
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("name"), QStringLiteral("USB"));
    const QCommandLineOption baud(QStringLiteral("baud"), {}, QStringLiteral("rate"), QStringLiteral("38400"));
    const QCommandLineOption tick(QStringLiteral("tick"), {}, QStringLiteral("ms"), QStringLiteral("10"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), {}, QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption trace(QStringLiteral("trace"));
    const QCommandLineOption guiOption(QStringLiteral("gui"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    p.addOptions({port, baud, tick, timeout, trace, guiOption, help});
    // parse() reports an error and returns, where process() would end the program with an exit
    // code of its own.
    if (!p.parse(QCoreApplication::arguments())) {
        err << "velquin-cli: " << p.errorText() << Qt::endl << usageText;
        return ExitUsage;
    }
    // Tested before the arguments, so that --help works without a command.
    if (p.isSet(help)) {
        out << usageText;
        return ExitOk;
    }
    QStringList args = p.positionalArguments();
    int baudRate = 0, tickMs = 0, timeoutMs = 0;
    // Refuses an empty list first, which guarantees that takeFirst below has an element.
    if (args.isEmpty() || !parseNumber(p.value(baud), 50, 4000000, baudRate) || !parseNumber(p.value(tick), 0, 10000, tickMs)
        || !parseNumber(p.value(timeout), 1, 3600000, timeoutMs)) {
        err << usageText;
        return ExitUsage;
    }
    const QString command = args.takeFirst();
    // Has to agree with the chain below, whose final else takes whatever is left as "update": a
    // name added here without a branch there would start an update.
    static const QStringList known = {QStringLiteral("status"), QStringLiteral("read"), QStringLiteral("text"),
                                      QStringLiteral("write"), QStringLiteral("slaves"), QStringLiteral("monitor"),
                                      QStringLiteral("out"), QStringLiteral("command"), QStringLiteral("raw"),
                                      QStringLiteral("update")};
    if (!known.contains(command)) {
        err << "velquin-cli: unknown command " << command << Qt::endl << usageText;
        return ExitUsage;
    }
    if (gui && command != QLatin1String("update")) {
        err << "velquin-cli: --gui goes with update only" << Qt::endl;
        return ExitUsage;
    }

    // Every argument is checked before a port is touched.
    Run run;
    // `run` is filled only when the check succeeds. Calling an empty std::function throws, so the
    // return below has to stay ahead of run(s).
    int checked = ExitOk;
    if (command == QLatin1String("status"))
        run = cmdStatus;
    else if (command == QLatin1String("read"))
        checked = cmdRead(args, run);
    else if (command == QLatin1String("text"))
        checked = cmdText(args, run);
    else if (command == QLatin1String("write"))
        checked = cmdWrite(args, run);
    else if (command == QLatin1String("slaves") || command == QLatin1String("monitor"))
        checked = args.isEmpty() ? (run = command == QLatin1String("slaves") ? Run(printSlaves) : Run(cmdMonitor), ExitOk)
                                 : usage(QStringLiteral("%1 takes no arguments").arg(command));
    else if (command == QLatin1String("out"))
        checked = cmdOut(args, run);
    else if (command == QLatin1String("command"))
        checked = cmdCommand(args, run);
    else if (command == QLatin1String("raw"))
        checked = cmdRaw(args, timeoutMs, run);
    else
        checked = cmdUpdate(args, run);
    if (checked != ExitOk)
        return checked;

    Session s(tickMs, timeoutMs);
    s.host.SetComPortBaudrate(baudRate);
    s.host.SetComPort(p.value(port));
    if (p.isSet(trace)) {
        // Goes to standard error, which keeps the results on standard output fit for a pipe.
        s.host.SetTelegramTrace([](bool toMaster, const QByteArray& t) {
            err << (toMaster ? "> " : "< ") << hex(t) << Qt::endl;
        });
    }
    if (!s.connect())
        return ExitNoAnswer;

    return run(s);
}
