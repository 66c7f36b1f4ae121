// The port manager against the simulated gateway on a real pseudo-terminal: settings, opening,
// the receive path, WaitForString and the restart handshake.

#include "SerialFixture.h"

#include "serial/TCOMSheets.h"

#include "core/WaitMs.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QComboBox>
#include <QTimer>

namespace {

// Registry key whose values map a port name such as COM9 to a device path; PortNamesMapToDevices
// adds and removes an entry here.
const QString kPortsKey = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Ports");

} // namespace

// Each row runs through settingsFromFields and all six results are compared. Two rows show the
// fallback: COM7 with the placeholder as baud rate gives 9600 8N1 although its other fields say 2,
// 7 and even, and COM1 with empty fields gives the same.
TEST(TCOMSettings, FieldsGiveTheSettingsThePortTakes)
{
    const QString ph = QStringLiteral("Baud rate"); // the field's unset placeholder
    // The five strings are the field texts and the rest are the expected settings. The number is 0
    // for a name that is not of the COMn form, such as /dev/ttyUSB0. Parity ignores case, and an
    // unknown word such as "foo" means no parity instead of an error.
    struct Case {
        const char* port;
        const char* baud;
        const char* stop;
        const char* data;
        const char* parity;
        bool offline;
        int number;
        int rate;
        QSerialPort::DataBits dataBits;
        QSerialPort::StopBits stopBits;
        QSerialPort::Parity par;
    };
    const Case cases[] = {
        {"COM12", "19200", "1", "8", "none", false, 12, 19200, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"COM7", "Baud rate", "2", "7", "even", false, 7, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"COM1", "", "", "", "", false, 1, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"COM2", "4800", "2", "7", "Even", false, 2, 4800, QSerialPort::Data7, QSerialPort::TwoStop, QSerialPort::EvenParity},
        {"COM2", "9600", "1", "8", "oDD", false, 2, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::OddParity},
        {"COM2", "9600", "1", "8", "MARK", false, 2, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::MarkParity},
        {"COM2", "9600", "1", "8", "space", false, 2, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::SpaceParity},
        {"COM2", "9600", "1", "8", "foo", false, 2, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"/dev/ttyUSB0", "115200", "1", "8", "none", false, 0, 115200, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"offline", "9600", "1", "8", "none", true, 0, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
        {"", "9600", "1", "8", "none", true, 0, 9600, QSerialPort::Data8, QSerialPort::OneStop, QSerialPort::NoParity},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since every row fails at the same source lines.
        SCOPED_TRACE(std::string(c.port) + " " + c.baud + " " + c.parity);
        const TSerialSettings s = TCOM::settingsFromFields(QString::fromLatin1(c.port), QString::fromLatin1(c.baud),
                                                           QString::fromLatin1(c.stop), QString::fromLatin1(c.data),
                                                           QString::fromLatin1(c.parity), ph);
        EXPECT_EQ(s.offline, c.offline);
        EXPECT_EQ(s.portNumber, c.number);
        EXPECT_EQ(s.baudRate, c.rate);
        EXPECT_EQ(s.dataBits, c.dataBits);
        EXPECT_EQ(s.stopBits, c.stopBits);
        EXPECT_EQ(s.parity, c.par);
    }
    // Values that are no numbers are refused with the one message.
    for (auto bad : {std::array{"COM2", "fast", "1", "8"}, std::array{"COM2", "9600", "x", "8"},
                     std::array{"COM2", "9600", "1", "eight"}, std::array{"COMx", "9600", "1", "8"},
                     std::array{"COM2", "9600", "3", "8"}}) {
        // The order in each array is port, baud rate, stop bits, data bits. The last one shows
        // that a proper number can be refused too: 3 is no accepted count of stop bits.
        try {
            TCOM::settingsFromFields(QString::fromLatin1(bad[0]), QString::fromLatin1(bad[1]), QString::fromLatin1(bad[2]),
                                     QString::fromLatin1(bad[3]), QStringLiteral("none"), ph);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining arrays are still tried.
            ADD_FAILURE() << "accepted " << bad[0] << " " << bad[1] << " " << bad[2] << " " << bad[3];
        } catch (const EQvtError& e) {
            EXPECT_EQ(e.text(), QStringLiteral("Error setting port options"));
        }
    }
}

TEST(TCOMSettings, PortNamesMapToDevices)
{
    // The entry has to exist before the lookups. Without one, COMn maps to ttyS(n-1), so COM3
    // gives /dev/ttyS2; with one, the entry wins, so COM9 gives /dev/ttyUSB3 and not /dev/ttyS8.
    // The lookup of "com9" shows that case does not matter.
    RegistryStore::shared().writeString(kPortsKey, QStringLiteral("COM9"), QStringLiteral("/dev/ttyUSB3"));
    EXPECT_EQ(TCOM::deviceForName(QStringLiteral("COM3")), QStringLiteral("/dev/ttyS2"));
    EXPECT_EQ(TCOM::deviceForName(QStringLiteral("com9")), QStringLiteral("/dev/ttyUSB3"));
    EXPECT_EQ(TCOM::deviceForName(QStringLiteral("/dev/pts/7")), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(TCOM::deviceForName(QStringLiteral("offline")), QString());
    EXPECT_EQ(TCOM::deviceForName(QString()), QString());

    TCOM com;
    // The reverse direction: a device path gets its number from the registry entry if one names
    // it, here 9, and otherwise from the ttyS rule, where ttyS4 gives 4 + 1 = 5.
    com.setPortName(QStringLiteral("/dev/ttyUSB3"));
    EXPECT_EQ(com.portNumber(), 9);
    com.setPortName(QStringLiteral("/dev/ttyS4"));
    EXPECT_EQ(com.portNumber(), 5);
    com.setPortName(QStringLiteral("COM12"));
    EXPECT_EQ(com.portNumber(), 12);
    EXPECT_EQ(com.portDevice(), QStringLiteral("/dev/ttyS11"));
    // The store is shared, so the entry would otherwise stay visible to later tests. The checks
    // above are all EXPECT, which do not return early, so this line is reached even when one
    // fails; an ASSERT belongs below it.
    RegistryStore::shared().deleteValue(kPortsKey, QStringLiteral("COM9"));

    const QStringList list = TCOM::availablePortNames();
    // Fatal on purpose, because first() must not be called on an empty list.
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(list.first(), QStringLiteral("offline"));
}

TEST(TCOMSettings, SheetsCarryTheFieldNames)
{
    TCOM com;
    // Declared after the port manager it points to, so it is destroyed first.
    TCOMSheets sheets(&com);
    for (const char* name : {"PortNumber", "ButtonFindDeviceOnPort", "zvSerialOptionPortLabel"})
        EXPECT_NE(sheets.serialSheet()->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"Baudrate", "Startbits", "StopBits", "Datenbits", "Parity", "zvMoreSerialOptionBaudrateLabel",
                             "zvMoreSerialOptionStartbitLabel", "zvMoreSerialOptionStopbitLabel",
                             "zvMoreSerialOptionDatabitLabel", "zvMoreSerialOptionPariyLabel"})
        EXPECT_NE(sheets.moreSerialSheet()->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    // As designed: no port chosen, the baud rate at its placeholder.
    EXPECT_EQ(sheets.PortNumber->currentText(), QString());
    // The count before the sheet has been shown; showing it replaces the items with the ports of
    // the machine.
    EXPECT_EQ(sheets.PortNumber->count(), 5);
    EXPECT_EQ(sheets.Baudrate->currentText(), QStringLiteral("zvMoreSerialOptionBaudrateLabel"));
    com.StandardSerialOptions();
    EXPECT_EQ(sheets.Baudrate->currentText(), QStringLiteral("9600"));
    EXPECT_EQ(sheets.Parity->currentText(), QStringLiteral("none"));
    EXPECT_EQ(sheets.Datenbits->currentText(), QStringLiteral("8"));
    EXPECT_FALSE(sheets.Startbits->isEnabled());
}

// The sheets edit the port manager's fields, and show what the port manager puts there itself.
TEST(TCOMSettings, SheetsAndThePortManagerShowTheSameFields)
{
    TCOM com;
    TCOMSheets sheets(&com);
    sheets.Baudrate->setCurrentText(QStringLiteral("4800"));
    // findText gives -1 for a text that is not in the list, which would clear the selection and
    // fail the parity check below.
    sheets.Parity->setCurrentIndex(sheets.Parity->findText(QStringLiteral("odd")));
    sheets.PortNumber->setCurrentText(QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(com.fields().Baudrate, QStringLiteral("4800"));
    EXPECT_EQ(com.fields().Parity, QStringLiteral("odd"));
    EXPECT_EQ(com.portName(), QStringLiteral("/dev/ttyUSB7"));
    const TSerialSettings s = com.currentFieldSettings();
    EXPECT_EQ(s.baudRate, 4800);
    EXPECT_EQ(s.parity, QSerialPort::OddParity);

    // Applying an empty selection resets the fields to 9600 8N1 "offline"; the sheets follow.
    com.setPortName(QString());
    com.ApplySettings();
    EXPECT_EQ(sheets.PortNumber->currentText(), QStringLiteral("offline"));
    EXPECT_EQ(sheets.Baudrate->currentText(), QStringLiteral("9600"));
    // The reset writes "NONE" in capitals, while StandardSerialOptions writes "none"; the exact
    // text matters to this comparison.
    EXPECT_EQ(sheets.Parity->currentText(), QStringLiteral("NONE"));

    // Shown, the port sheet lists the ports that exist; the selection stays.
    com.setPortName(QStringLiteral("COM3"));
    sheets.show(); // the port sheet is the current page
    EXPECT_EQ(sheets.PortNumber->itemText(0), QStringLiteral("offline"));
    // The list depends on the machine, so it is compared with a fresh query and only its first
    // entry is fixed. COM3 need not be among the entries to stay selected.
    EXPECT_EQ(com.fields().PortNumberItems, TCOM::availablePortNames());
    EXPECT_EQ(sheets.PortNumber->currentText(), QStringLiteral("COM3"));
    sheets.hide();
}

TEST(TCOMOpen, SettingsAPseudoTerminalRefusesReachThePort)
{
    // A port that is not there keeps the settings it was given (and is awaited).
    Station st(QStringLiteral("/nonexistent/ttyQ"));
    // Must follow the construction of the Station, whose constructor puts the standard options
    // into the fields.
    st.com.editFields([](TSerialFields& f) {
        f.Baudrate = QStringLiteral("4800");
        f.Datenbits = QStringLiteral("7");
        f.StopBits = QStringLiteral("2");
        f.Parity = QStringLiteral("Even");
    });
    st.com.ApplySettings();
    EXPECT_FALSE(st.com.isOpen());
    EXPECT_EQ(st.com.baudRate(), 4800);
    EXPECT_EQ(st.com.dataBits(), 7);
    EXPECT_EQ(st.com.stopBits(), 2);
    EXPECT_EQ(st.com.parity(), QSerialPort::EvenParity);
    // The failed open has already been reported by the time ApplySettings returns; no event loop
    // is run here to wait for it.
    EXPECT_TRUE(st.caller.hasWaitingTick());
    st.com.closeCOM();
    // closeCOM also ends the waiting for a port that was never opened, otherwise the timer would
    // go on trying.
    EXPECT_FALSE(st.com.TimerWaitingForCom->isActive());

    // The placeholder of the baud-rate field gives 9600 8N1 whatever the other fields say.
    st.com.editFields([](TSerialFields& f) { f.Baudrate = QStringLiteral("zvMoreSerialOptionBaudrateLabel"); });
    // The edit above touches the baud rate alone, so the 7, 2 and Even set earlier are not what
    // produces the 8, 1 and none expected below.
    st.com.setPortName(QStringLiteral("offline"));
    st.com.ApplySettings();
    st.com.setPortName(QStringLiteral("/nonexistent/ttyQ"));
    st.com.ApplySettings();
    EXPECT_EQ(st.com.baudRate(), 9600);
    EXPECT_EQ(st.com.dataBits(), 8);
    EXPECT_EQ(st.com.stopBits(), 1);
    EXPECT_EQ(st.com.parity(), QSerialPort::NoParity);
    st.com.closeCOM();
}

// Both selections end as "offline" with the port closed and a WM_COM_WAITING message of (1, 0).
// They differ in the fields: the empty one also resets them, so the 4800 set here becomes 9600.
TEST(TCOMOpen, OfflineAndEmptyNeverOpenAnything)
{
    for (const char* sel : {"offline", ""}) {
        Station st(QString::fromLatin1(sel));
        st.com.editFields([](TSerialFields& f) { f.Baudrate = QStringLiteral("4800"); });
        st.com.ApplySettings();
        EXPECT_FALSE(st.com.isOpen());
        EXPECT_TRUE(st.caller.has(WM_COM_WAITING, 1, 0)) << sel;
        EXPECT_EQ(st.com.portName(), QStringLiteral("offline"));
        if (QString::fromLatin1(sel).isEmpty()) {
            EXPECT_EQ(st.com.fields().Baudrate, QStringLiteral("9600")); // fields reset
        }
        // Asks for the port directly, without ApplySettings, which must not get round the offline
        // selection.
        st.com.openCOM();
        EXPECT_FALSE(st.com.isOpen());
    }
}

TEST(TCOMOpen, OpensTheSimulatedPortAndSendsToTheDevice)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    // The path is read only after the simulator has started successfully, hence the fatal check
    // before it.
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    EXPECT_EQ(st.com.baudRate(), 9600);
    EXPECT_TRUE(pollUntil([&] { return st.caller.hasState(0, comStateConnected); }, 1000));
    // DTR and RTS cannot be set on a pseudo-terminal: that is no reason to wait for the port.
    waitMs(700);
    // The connected report has 0 as its first parameter, while hasWaitingTick looks for one above
    // 0, so the two cannot be confused. The 700 ms before this give a tick time to show up.
    EXPECT_FALSE(st.caller.hasWaitingTick());
    EXPECT_FALSE(st.com.TimerWaitingForCom->isActive());

    // Set before the byte goes out, so that the answer is collected in StrWaitBuffer from its
    // first character.
    st.com.ReceiveMode = rmCollect;
    st.com.sendByte(0x14);
    EXPECT_TRUE(pollUntil([&] { return st.com.StrWaitBuffer == "OK"; }, 2000));
    // An exact comparison: opening the port must not have sent anything of its own to the device.
    EXPECT_EQ(dev.receivedBytes(), QByteArray("\x14"));

    // openCOM on an open port: closed (reported to the caller) and open again.
    st.caller.msgs.clear();
    // The recorder was emptied just before, so the closed report checked below can only come from
    // this call.
    st.com.openCOM();
    EXPECT_TRUE(st.com.isOpen());
    EXPECT_TRUE(st.caller.hasState(0, comStateClosedByUser));
    st.com.closeCOM();
    EXPECT_FALSE(st.com.isOpen());
}

TEST(TCOMWaitForString, CaseRulesTimeOutAndModeRestored)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    struct Case {
        // The text is found anywhere in what arrives and regardless of case, so "xx ok yy"
        // satisfies "OK". It must be in one piece: "o k" does not match "ok". The last row sends
        // nothing at all.
        const char* deviceSends;
        const char* waitFor;
        bool found;
    };
    const Case cases[] = {{"ok", "ok", true}, {"xx ok yy", "OK", true}, {"Ok", "oK", true}, {"o k", "ok", false}, {"", "ok", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deviceSends) + " / " + c.waitFor);
        st.com.ReceiveMode = rmNormal;
        QByteArray normal;
        st.com.OnReceive = [&normal](TCOM*, const QByteArray& d) { normal += d; };
        // WaitForString blocks this function, so the sending is put on a timer. It fires 100 ms
        // into the wait, which works only because the wait keeps processing events.
        QTimer::singleShot(100, [&] { dev.send(c.deviceSends); });
        QElapsedTimer t;
        t.start();
        const bool found = st.com.WaitForString(QString::fromLatin1(c.waitFor), 1000, 0);
        EXPECT_EQ(found, c.found);
        if (!c.found) {
            // A miss has to use up the whole time limit; giving up early would lose answers that
            // are merely slow.
            EXPECT_GE(t.elapsed(), 1000);
        }
        EXPECT_EQ(st.com.ReceiveMode, rmNormal);
        EXPECT_TRUE(normal.isEmpty()); // collected, not passed on, during the wait
        // The end of a reply, such as " yy", may still be on its way when the match ends the wait.
        // It should arrive while this row's buffer exists and not in the next row's wait.
        waitMs(50);
    }
}

TEST(TCOMReceive, NoByteLostOrReorderedWhateverTheAmount)
{
    DevSim::Options o = gatewayOptions();
    // At a true 9600 baud, with ten bits to a byte, the 200000 bytes below would take about 208
    // seconds, far more than the 30 allowed.
    o.pace = false;
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());

    QByteArray pattern;
    // i * 7 alone would repeat every 256 bytes and hide the loss of a whole block of that size.
    // The i / 251 term shifts it: byte 0 is 0, while byte 256 is (1792 + 1) & 0xff = 1.
    for (int i = 0; i < 200000; ++i)
        pattern.append(char((i * 7 + i / 251) & 0xff));
    // A handler that takes only a few bytes at a time: the rest must come back to it.
    QByteArray got;
    int calls = 0;
    // At no more than 7 bytes a call, the pattern needs at least 28572 calls. The handler
    // therefore has to be called again for bytes already waiting, even when nothing new arrives.
    st.com.setDataHandler([&](int count) {
        ++calls;
        EXPECT_GT(count, 0);
        got += st.com.readAvailable(7);
    });
    dev.send(pattern);
    // Waiting for "at least" lets surplus bytes through to the comparison below, which then fails
    // on them.
    ASSERT_TRUE(pollUntil([&] { return got.size() >= pattern.size(); }, 30000)) << got.size();
    EXPECT_EQ(got, pattern);

    // The port manager's own handler collects everything as well.
    st.com.installOwnHandler();
    // Mode and buffer are set before the sending, so the buffer holds this text and nothing else.
    st.com.ReceiveMode = rmCollect;
    st.com.ClearCollectString();
    const QByteArray text = QByteArray("abc").repeated(20000);
    dev.send(text);
    ASSERT_TRUE(pollUntil([&] { return st.com.StrWaitBuffer.size() >= text.size(); }, 30000));
    // The port manager collects in upper case, so "abc" comes back as "ABC". Code that searches
    // StrWaitBuffer has to look for capitals.
    EXPECT_EQ(st.com.StrWaitBuffer, text.toUpper());
}

TEST(TCOMReceive, AHandlerThatTakesNothingIsNotCalledInALoop)
{
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    int calls = 0;
    int lastCount = 0;
    // Reads nothing and only notes the count, which is the total waiting and not just what is new.
    st.com.setDataHandler([&](int count) {
        ++calls;
        lastCount = count;
    });
    dev.send("12345");
    ASSERT_TRUE(pollUntil([&] { return lastCount == 5; }, 2000));
    const double cpu0 = processCpuMs();
    waitMs(300);
    // Five bytes may arrive one by one, giving up to five calls; the limit leaves room for one
    // more.
    EXPECT_LE(calls, 6);
    // A thread calling the handler in a loop would burn close to 300 ms of CPU time in this wait.
    // The figure covers the whole process, so the simulator's thread counts as well.
    EXPECT_LT(processCpuMs() - cpu0, 150.0);
    // More arrives: the handler is asked again and sees everything waiting.
    dev.send("678");
    // The five bytes left unread plus the three new ones make 8.
    ASSERT_TRUE(pollUntil([&] { return lastCount == 8; }, 2000));
    EXPECT_EQ(st.com.readAvailable(), QByteArray("12345678"));
}

TEST(TCOMRestart, StartupTextAndTwoAnsweredProbesEndTheWait)
{
    DevSimThread dev(gatewayOptions({{"bootTime", "400"}}));
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    st.com.installOwnHandler();
    st.com.ReceiveMode = rmNormal;

    // The way the program restarts a device after a download: shell, "reset", restart wait.
    st.com.sendByte(0x13);
    // The shell prompt has to be there before "reset" is sent. The fatal check stops the test here
    // if the device is not in its shell.
    ASSERT_TRUE(st.com.WaitForString(QStringLiteral("zorvex $"), 2000, 0));
    dev.clearLogs();
    st.com.Send("reset\n");
    const bool restarted = st.com.WaitForDeviceRestart(5000, 100, 100);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(st.com.StrWaitBuffer.contains("READY"));
    // Each answered probe adds "OK", so two answers in a row read "OKOK".
    EXPECT_TRUE(st.com.StrWaitBuffer.endsWith("OKOK"));
    // Probes only after the start-up text began; the wait ends at the first check that sees "OKOK",
    // which comes after the probe of its turn, so one more probe may follow the two answered ones.
    const QByteArray probes = dev.receivedBytes().mid(6);
    // The logs were cleared after the prompt, so the first six bytes must be "reset\n"; that is
    // what makes mid(6) above cut out exactly the probes.
    EXPECT_TRUE(dev.receivedBytes().startsWith("reset\n"));
    EXPECT_TRUE(probes == "\x14\x14" || probes == "\x14\x14\x14") << probes.toHex().toStdString();
    EXPECT_EQ(st.com.ReceiveMode, rmNormal);
}

TEST(TCOMRestart, ASilentDeviceGivesFalseWithoutAnyProbe)
{
    // A boot time of 60 seconds lies far beyond the 1.5 seconds waited below, so no start-up text
    // can arrive in time.
    DevSimThread dev(gatewayOptions({{"bootTime", "60000"}}));
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    dev.restartDevice(); // booting: silent for a minute
    // A mode other than rmNormal shows that the wait puts back the mode it found and not a fixed
    // one, also when it fails.
    st.com.ReceiveMode = rmDiscard;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(st.com.WaitForDeviceRestart(1500, 100, 100));
    EXPECT_GE(t.elapsed(), 1500);
    // The upper limit leaves room for a slow machine but still catches a wait that runs on well
    // past its 1500 ms.
    EXPECT_LT(t.elapsed(), 3000);
    // Probing starts only once start-up text has been seen, so a silent device receives nothing.
    EXPECT_EQ(dev.receivedBytes(), QByteArray());
    EXPECT_EQ(st.com.ReceiveMode, rmDiscard);
}

TEST(TCOMClose, TheLastBytesWrittenBeforeACloseArriveInTheDevice)
{
    // A command sent right before the port is closed (a hand-over, a reset, a rate change that
    // reopens) must reach the device: the port drains before it closes.
    DevSimThread dev(gatewayOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    st.com.setDataHandler([&](int) { st.com.readAvailable(); });
    dev.clearLogs();
    // 12 + 300 + 1 = 313 bytes, about a third of a second on a 9600 baud line, so a close without
    // draining could cut it short.
    const QByteArray command = QByteArray("tpsfwupdate ") + QByteArray(300, 'x') + '\n';
    st.com.Send(command);
    // Follows Send directly, with no wait in between; a pause here would let the bytes leave by
    // themselves and the test would prove nothing.
    st.com.closeLine();
    EXPECT_FALSE(st.com.isOpen());
    EXPECT_TRUE(pollUntil([&] { return dev.receivedBytes().size() >= command.size(); }, 3000));
    EXPECT_EQ(dev.receivedBytes(), command);
}
