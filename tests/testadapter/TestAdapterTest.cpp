/*
 * Runs TTestAdapter against a simulated adapter and compares the bytes that arrive there, the
 * resulting pins, the announced states and the log lines. A Station opens the simulator's port, so
 * the device must be started before portPath() is used. The rules for port states are tested with
 * a TCOM that is not open. The log window is a local object, so the tests that install it with
 * setStatusLog() take it out again before they end.
 */
#include "testadapter/TTestAdapter.h"

#include "TestAdapterModel.h"
#include "core/TStatusFenster.h"
#include "platform/QvtError.h"
#include "serial/SerialFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

QByteArray pinBytes(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b += char(v);
    return b;
}

// The model name selects TestAdapterModel, on which the static_casts of s.model() below rely.
DevSim::Options adapterOptions()
{
    DevSim::Options o;
    o.model = QStringLiteral("testadapter");
    return o;
}

TEST(TestAdapter, StartSequenceSendsThePinCommandsOfAFirstAndASecondRun)
{
    TStatusFenster log;
    setStatusLog(&log);
    DevSimThread dev(adapterOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    st.com.setBaudRate(57600); // a method's rate: the adapter works at 9600

    TTestAdapter adapter;
    QList<TPortState> changes;
    // Stores the state seen inside the handler, not the one being set.
    adapter.OnStateChanged = [&changes](TTestAdapter* a) { changes << a->Portstate(); };
    auto devicePins = [&dev] { return dev.call([](DevSim& s) { return static_cast<TestAdapterModel*>(s.model())->pins(); }); };

    startTestAdapter(adapter, st.com, QStringLiteral("ARM - "), 15);
    // Each command is 0x01 followed by the complete pin state. Clearing BE gives 0x00, CFG (0x40)
    // with RESET (0x20) gives 0x60, the supply (0x01) makes 0x61, and the hardware reset drops
    // RESET to 0x41 and raises it to 0x61 again.
    const QByteArray first = pinBytes({0x01, 0x00, 0x01, 0x60, 0x01, 0x61, 0x01, 0x41, 0x01, 0x61});
    // The bytes arrive some time after the call returns, so the test waits for their number first
    // and compares the content afterwards.
    EXPECT_TRUE(pollUntil([&] { return dev.receivedBytes().size() >= first.size(); }, 2000));
    EXPECT_EQ(dev.receivedBytes(), first);
    EXPECT_EQ(devicePins(), 0x61); // BE clear; CFG, RESET and supply set
    EXPECT_EQ(adapter.pins, 0x61);
    EXPECT_EQ(adapter.Portstate(), ps232);
    // Each change of state is announced before it is taken, so the handler sees the state being
    // left: off (the start state) -> 485 -> off -> 232; setting off at first is no change.
    EXPECT_EQ(changes, (QList<TPortState>{psoff, ps485, psoff}));

    // The port is back with the manager: open, at 9600 baud, with its own handler collecting.
    EXPECT_TRUE(st.com.isOpen());
    // The 57600 set above would still be here if the sequence had not changed the rate.
    EXPECT_EQ(st.com.baudRate(), 9600);
    const QStringList lines = log.lines();
    auto logged = [&lines](const QString& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); });
    };
    for (const char* text : {"ARM - Testadapter ansteuern - hole port", "ARM - Active Baudrate usedforTest 9600",
                             "ARM - erst mal alles aus Portstate off", "ARM - do set Portstate 485", "ARM - clearPin BE",
                             "ARM - setPin RESET or CFG", "ARM - setPin VXPower", "ARM - DeviceHWReset",
                             "ARM - do set Portstate off", "ARM - do set Portstate 232", "ARM - Port zurück geben",
                             "ARM - Active Baudrate end usedforTest 9600"})
        EXPECT_TRUE(logged(QString::fromUtf8(text))) << text;
    // A pseudo-terminal cannot carry DTR and RTS: said in the log, not a failure.
    EXPECT_TRUE(logged(QStringLiteral("no control lines")));
    EXPECT_EQ(log.height(), 500);

    // The records are emptied but the adapter keeps its pins and state, which is what makes the
    // second run differ.
    dev.clearLogs();
    changes.clear();
    startTestAdapter(adapter, st.com, QString(), 0);
    // Starting from 0x61, the first three commands change no pin and are sent all the same; only
    // the reset shows, as 0x41 and then 0x61.
    const QByteArray second = pinBytes({0x01, 0x61, 0x01, 0x61, 0x01, 0x61, 0x01, 0x41, 0x01, 0x61});
    EXPECT_TRUE(pollUntil([&] { return dev.receivedBytes().size() >= second.size(); }, 2000));
    EXPECT_EQ(dev.receivedBytes(), second);
    EXPECT_EQ(devicePins(), 0x61);
    // 232 -> off -> 485 -> off -> 232: every step is a change now.
    EXPECT_EQ(changes, (QList<TPortState>{ps232, psoff, ps485, psoff}));
    EXPECT_EQ(dev.call([](DevSim& s) { return static_cast<TestAdapterModel*>(s.model())->unknownBytes(); }), 0);
    setStatusLog(nullptr);
}

TEST(TestAdapter, PortStateRules)
{
    TTestAdapter adapter;
    try {
        // Without a port even a valid state raises an error. The line after the call is reached
        // only if nothing was thrown.
        adapter.SetPortstate(ps232);
        ADD_FAILURE() << "no exception";
    } catch (const EQvtError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("TTestAdapter.SetPortState: Keine Schnittstelle"));
    }

    TCOM com; // not open: the lines cannot be set, which is no failure
    adapter.setPort(&com);
    int changes = 0;
    adapter.OnStateChanged = [&changes](TTestAdapter*) { ++changes; };
    adapter.SetPortstate(ps485);
    // Setting the same state again is no change, so the handler count stays at 1.
    adapter.SetPortstate(ps485);
    EXPECT_EQ(changes, 1);
    adapter.SetPortstate(psopen);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(adapter.Portstate(), psopen);
    try {
        // A refused value must leave the state as it was, which is checked after the catch.
        adapter.SetPortstate(psError);
        ADD_FAILURE() << "no exception";
    } catch (const EQvtError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("TTestAdapter.SetPortState: ungültiger Wert Fehler"));
    }
    EXPECT_EQ(adapter.Portstate(), psopen);
    // The value of the state is the index into this list, so the names must follow the order of
    // the enumeration, and a new state needs its name here.
    const QStringList names{"aus", "RS 232", "RS 485", "an", "Fehler", "undefiniert"};
    for (int s = psoff; s <= psUndefined; ++s)
        EXPECT_EQ(portStateName(TPortState(s)), names[s]);
}

TEST(TestAdapter, PinOperationsLoggedWhenAsked)
{
    TStatusFenster log;
    setStatusLog(&log);
    DevSimThread dev(adapterOptions());
    ASSERT_TRUE(dev.start());
    Station st(dev.portPath());
    st.com.ApplySettings();
    ASSERT_TRUE(st.com.isOpen());
    TTestAdapter adapter;
    adapter.setPort(&st.com);
    // Has to be set before the pin operations, whose log lines are checked at the end.
    adapter.doLog = true;
    adapter.SetPin(TTestAdapter::pinCFG | TTestAdapter::pinVXPower);
    adapter.ClearPin(TTestAdapter::pinVXPower);
    adapter.DeviceHWReset(10);
    EXPECT_TRUE(pollUntil([&] { return dev.receivedBytes().size() >= 8; }, 2000));
    // 0x40 and 0x01 set together give 0x41, and clearing 0x01 leaves 0x40. The reset clears 0x20,
    // which is not set, so 0x40 is sent again, and then sets it: 0x60. Four commands make the
    // eight bytes awaited above.
    EXPECT_EQ(dev.receivedBytes(), pinBytes({0x01, 0x41, 0x01, 0x40, 0x01, 0x40, 0x01, 0x60}));
    const QString text = log.lines().join('\n');
    EXPECT_TRUE(text.contains("SetPin 01000001"));
    EXPECT_TRUE(text.contains("ClearPin 00000001"));
    EXPECT_TRUE(text.contains(" --- DeviceHWReset - clear/setPin(reset)"));
    setStatusLog(nullptr);
}

} // namespace
