#pragma once

#include <QString>

#include <functional>

class SerialLine;

// The production test adapter on the PC's serial line. It switches the device's serial interface
// by the PC's DTR and RTS lines and drives the device's supply, reset, configuration and boot pins
// on two-byte commands (0x01, pin image) sent over the same line. The adapter never answers.

enum TPortState { psoff, ps232, ps485, psopen, psError, psUndefined };
QString portStateName(TPortState state); // "aus", "RS 232", "RS 485", "an", "Fehler", "undefiniert"

class TTestAdapter {
public:
    // Pin bits of the pin image.
    static constexpr quint8 pinVXPower = 0x01; // device supply on when set
    static constexpr quint8 pinRESET = 0x20;   // reset released when set
    static constexpr quint8 pinCFG = 0x40;     // configuration pin
    static constexpr quint8 pinBE = 0x80;      // boot enable pin

    // The port in use: the serial port manager's, borrowed, never owned.
    SerialLine* Port() const { return FPort; }
    void setPort(SerialLine* port) { FPort = port; }

    TPortState Portstate() const { return FLastSetState; }
    // Sets DTR and RTS for the state. Raises without a port or for a state other than the four
    // line states. A port that cannot carry the lines (a pseudo-terminal) is reported in the log.
    void SetPortstate(TPortState value);
    std::function<void(TTestAdapter*)> OnStateChanged; // a different state is being set

    void SetPin(quint8 mask);
    void ClearPin(quint8 mask);
    void DeviceHWReset(int resetTime);

    quint8 pins = 0;    // the pin image last sent
    bool doLog = false; // log each pin operation with a time stamp

private:
    void sendPins();

    SerialLine* FPort = nullptr;
    TPortState FLastSetState = psoff;
};

// The program's one test adapter, kept for the whole run.
TTestAdapter& testAdapter();

// Before a download in test mode: the adapter takes the port at 9600 baud, powers the device up
// and resets it, leaves it on RS-232 and hands the port back open, with the receive handler that
// was in force before (a transfer method that had borrowed the port keeps it). `whichDownload`
// prefixes the log lines; a `logLevel` above 14 logs each step.
void startTestAdapter(TTestAdapter& adapter, SerialLine& com, const QString& whichDownload, int logLevel);
