#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>

// The outcome of asking the line for something it may refuse (a rate, a data format, opening):
// refused settings come back with the reason in words, never through a swallowed exception.
struct LineResult {
    bool ok = true;
    QString reason;

    explicit operator bool() const { return ok; }
    static LineResult success() { return {}; }
    static LineResult failure(const QString& why) { return {false, why}; }
};

// What a line reports on its own, for whoever borrows it.
class SerialLineEvents : public QObject {
    Q_OBJECT
signals:
    void opened();
    void closed();
    // The port reported an error; `code` is one of SerialLine's ec* codes where it maps to one.
    void lineError(int code, const QString& text);
    // The device side went away (a USB adapter pulled, the other end of a pseudo-terminal closed).
    void hungUp();
};

// The part of the program's one serial port that a transfer method needs: write, take what
// arrived, borrow the "data available" handler and give it back, set rate and data format, drain,
// wait for a string, open and close. Engines depend on this and on a view of their own, never on
// the port manager's window, so they link no widgets and a test can drive them against the
// simulator's pseudo-terminal.
//
// The handler contract: the handler is called on the UI thread with the count of waiting bytes.
// When it leaves bytes unread after taking some, or more arrived while it ran, it is called again;
// a handler that takes nothing is called again when more arrives. Handlers are not re-entered:
// bytes arriving while a handler waits inside itself are offered after it returns.
class SerialLine {
public:
    using DataHandler = std::function<void(int count)>;

    // Error codes of lineError.
    static constexpr int ecPortInUse = -2008;   // the port is held by another application
    static constexpr int ecBadId = -2001;       // no such port (gone, e.g. its USB adapter pulled)
    static constexpr int ecDeviceRead = -161;   // read error
    static constexpr int ecDeviceWrite = -160;  // write error
    static constexpr int ecAccessDenied = -5;   // the system refused this user the port (its rights)

    virtual ~SerialLine() = default;

    // --- Opening and closing -----------------------------------------------------------------
    // Opens the chosen port with the current settings (true at once when it is open already).
    virtual LineResult openLine() = 0;
    // Drains the bytes written so far (bounded in time), then closes. Nothing written is lost.
    virtual void closeLine() = 0;
    virtual bool isOpen() const = 0;
    // "COMn", a device path or "offline", for messages.
    virtual QString portName() const = 0;
    // Why the last open failed when the system refused this user the port: the port, its group
    // and what to do. Empty when the port opened or failed for another reason (in use, missing).
    virtual QString openRefusal() const { return {}; }

    // --- The handler ---------------------------------------------------------------------------
    virtual void setDataHandler(DataHandler h) = 0;   // exactly one handler; replaces the previous
    virtual DataHandler dataHandler() const = 0;
    virtual void installOwnHandler() = 0;             // the port manager's own handler again
    virtual QByteArray readAvailable(int max = -1) = 0;
    virtual int bytesWaiting() const = 0;

    // --- Sending -------------------------------------------------------------------------------
    virtual void Send(const QByteArray& data) = 0;
    // Send, with the bytes handed to the system at once, in this wake-up, instead of when the event
    // loop next offers the write: a reply-driven engine's next command leaves with the reply that
    // asked for it. What the line does not take at once follows as with Send.
    virtual void sendNow(const QByteArray& data) { Send(data); }
    void sendByte(quint8 b) { Send(QByteArray(1, char(b))); }
    // Until every written byte has left the program (event loop, no spinning); false on time-out
    // or when the port is not open.
    virtual bool waitForSent(int ms) = 0;
    virtual void flushInput() = 0;
    virtual void flushOutput() = 0;

    // --- Rate and data format (on the open port; no close and reopen) ---------------------------
    virtual LineResult setBaudRate(int baud) = 0;
    virtual int baudRate() const = 0;
    virtual LineResult setDataBits(int bits) = 0;
    virtual LineResult setStopBits(int bits) = 0;
    virtual LineResult setParity(QSerialPort::Parity parity) = 0;
    // The port manager's settings back to 9600 8N1 (its settings sheets), as a transfer leaves them.
    virtual void StandardSerialOptions() {}
    // How many characters must wait before the line counts as readable (1 or less: each one). A
    // reader that knows how long the answer it awaits is gets one wake-up for it instead of one per
    // character; it sets 1 again when the answer is in. False when the line cannot do it (then each
    // character wakes the reader as before).
    virtual bool setReadThreshold(int /*chars*/) { return false; }
    virtual bool setDtr(bool on) = 0;   // false when the line cannot be set (e.g. a pseudo-terminal)
    virtual bool setRts(bool on) = 0;

    // --- Waiting ---------------------------------------------------------------------------------
    // Collects arriving characters (upper-cased) until `waitStr` (case ignored) is among them or
    // `minTime` ms pass; after a find waits `delayAfter` ms more. The handler in force is kept.
    virtual bool WaitForString(const QString& waitStr, int minTime, int delayAfter) = 0;

    SerialLineEvents* events() { return &m_events; }

private:
    SerialLineEvents m_events;
};
