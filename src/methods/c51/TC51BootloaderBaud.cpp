#include "methods/c51/TC51Bootloader.h"
#include "methods/c51/TC51BootloaderWire.h"

#include "core/Pauses.h"

#include <QDeadlineTimer>

using namespace c51wire;

// Before the loader's own commands: the baud-rate test, the running firmware's hand-over and
// which controller answers.

bool TC51Bootloader::showsRunningFirmware(const QByteArray& output)
{
    // A loader says nothing by itself, and what it says at all is upper-case hex, '.', 'X', 'P',
    // ':' and '=': a lower-case letter is the firmware's (its start-up text, its prompt).
    for (char c : output)
        if (c >= 'a' && c <= 'z')
            return true;
    return false;
}

bool TC51Bootloader::BaudrateTest(int baudrate)
{
    log(QStringLiteral("Baudratetest executing"));
    m_portError.clear();
    if (!m_com->isOpen()) {
        logTime(QStringLiteral("Baudratetest - Open COM ") + QString::number(m_com->baudRate()));
        m_com->closeLine();
        const LineResult opened = m_com->openLine();
        if (!opened)
            log(QStringLiteral("Baudratetest - Open COM: ") + opened.reason);
        else
            m_lineLost = false;  // a line opened again is a new one: its predecessor's loss is over
    }
    if (!portUsable(QStringLiteral("open")))
        return false;
    Timing::pause(pauses::c51::baudOpen);
    // The adapter sequence borrows the port and gives back the handler it found.
    if (m_view->testAdapterMode())
        m_view->startTestAdapter(QString(), false);

    // The test reads its answer itself, whoever owned the port before.
    const SerialLine::DataHandler previous = m_com->dataHandler();
    m_com->setDataHandler([this](int count) { COMTriggerAvail(count); });
    struct Restore {
        SerialLine* com;
        SerialLine::DataHandler handler;
        ~Restore() { com->setDataHandler(handler); }
    } restore{m_com, previous};

    if (const LineResult r = m_com->setBaudRate(baudrate); !r)
        log(QStringLiteral("Baudratetest: ") + r.reason);
    log(QStringLiteral("Port open ") + (m_com->isOpen() ? QStringLiteral("True") : QStringLiteral("False")) +
        QStringLiteral(" on ") + m_com->portName());
    log(QStringLiteral("Baudrate for QVT ") + QString::number(baudrate));
    if (const LineResult r = m_com->setStopBits(2); !r)
        log(QStringLiteral("Baudratetest: ") + r.reason);
    // What the device sent by itself until now is dropped; it also tells whether its firmware runs.
    m_com->flushOutput();
    deviceOutput += m_com->readAvailable();
    Timing::pause(pauses::c51::baudSettle);
    deviceOutput += m_com->readAvailable();
    m_com->flushInput();
    m_com->readAvailable();
    if (!portUsable(QStringLiteral("rate")))
        return false;

    log(QStringLiteral("Sending U"));
    firmwaredownloadDataReceived.clear();
    answerBuffer.clear();
    send("U");
    // The running firmware never answers the 'U'. When its own output has already shown that it
    // runs, the fast profile does not wait the probe's time-out out.
    const bool known = showsRunningFirmware(deviceOutput);
    deviceOutput.clear();
    if (known)
        log(QStringLiteral("The device's firmware runs: its own output came first"));
    waitFor([this] { return !firmwaredownloadDataReceived.isEmpty(); },
            Timing::lengthMs(known ? pauses::c51::uProbeKnown : pauses::c51::uProbe));
    answerBuffer = firmwaredownloadDataReceived.left(41);
    log(QStringLiteral("Received: ") + QString::fromLatin1(answerBuffer));
    return answerBuffer.startsWith('U');
}

bool TC51Bootloader::DownloadSupport()
{
    log(QStringLiteral("DownloadSupport executing"));
    m_com->readAvailable();
    discard();
    firmwaredownloadDataReceived.clear();
    const auto offered = [this] {
        const QByteArray lower = firmwaredownloadDataReceived.toLower();
        return lower.contains("download(j/n)?") || lower.contains("newfirmware[y/n]?");
    };
    send(QByteArray(1, '\x06'));
    if (!waitFor(offered, 2000)) {
        firmwaredownloadDataReceived.clear();
        send(QByteArray(1, '\x01'));
        if (!waitFor(offered, 1500))
            return false;
    }
    Timing::pause(pauses::c51::offerAnswer);
    if (moduleNumber < 10) {
        DoVerify = false;
        send(QByteArray(1, moduleNumber == 0 ? 'A' : char('0' + moduleNumber)));
    } else {
        send("J");
    }
    Timing::pause(pauses::c51::handover);
    return true;
}

void TC51Bootloader::checkProcessor()
{
    status(text("c51.status.check.processor", "Check-Processor-Type"));
    log(QStringLiteral("Check-Processor-Type"));
    firmwaredownloadDataReceived.clear();
    send(":050000040000000000F7");
    waitFor([this] { return firmwaredownloadDataReceived.size() > 3; }, 2000);
    if (firmwaredownloadDataReceived.startsWith(':')) {
        // The echo: an RD2. Let the rest of the display pass.
        waitFor([this] {
            const qsizetype eq = firmwaredownloadDataReceived.indexOf('=');
            return eq >= 0 && firmwaredownloadDataReceived.indexOf("\r\n", eq) >= 0;
        }, 4000);
        s.re2Mode = false;
        status(text("c51.status.processor.rd2", "Prozessor RD2"));
        log(QStringLiteral("Prozessor RD2"));
    } else {
        s.re2Mode = true;
        status(text("c51.status.processor.re2", "Prozessor RE2"));
        log(QStringLiteral("Prozessor RE2 - ") + withCrLf(firmwaredownloadDataReceived));
        // Let the rest of its answer pass: until the line has been quiet for 10 ms.
        QDeadlineTimer deadline(4000);
        for (;;) {
            const QByteArray last = firmwaredownloadDataReceived;
            if (!waitFor([&] { return firmwaredownloadDataReceived != last; }, pauses::c51::re2Settle.ms) || deadline.hasExpired())
                break;
        }
    }
}

void TC51Bootloader::checkProcold()
{
    log(QStringLiteral("procold? "));
    s.procold = true;
    quint8 value = 0;
    if (ReadByteValue(":020000050002", 4000, &value) && value != 0xFC) {
        s.procold = false;
        log(QStringLiteral("procold? NÖ"));
    }
}

