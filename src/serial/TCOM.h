#pragma once

#include "serial/PortAccess.h"
#include "serial/SerialLine.h"

#include <QByteArray>
#include <QPointer>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>

class LanguageSelect;
class QTimer;
class TUsbNotifier;

// What the port manager's own receive handler does with arriving characters. Only rmCollect and
// rmNormal act; the others are kept for the transfer methods that name them.
enum TReceiveMode { rmDiscard, rmSwitch, rmMessage, rmBeep, rmUpload, rmManual, rmPins, rmDownload,
                    rmWaitForString, rmCollect, rmNormal, rmButton };

// The port settings as the settings sheets hold them, turned into values a port takes. Kept apart
// from the port so that settings a pseudo-terminal refuses (parity, 7 data bits) can be checked.
struct TSerialSettings {
    bool offline = true;       // "offline" or nothing chosen: no serial communication
    QString portSelection;     // "COMn" or a device path
    int portNumber = 0;        // n of "COMn"; 0 for a device path
    int baudRate = 9600;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::Parity parity = QSerialPort::NoParity;
};

// The settings the port manager's sheets show, as the texts of their fields: the settings window
// keeps each under the name of its field. The sheets (TCOMSheets) edit these; the port manager
// reads them when it applies its settings.
struct TSerialFields {
    QString PortNumber;            // the port selection: "COMn", a device path, "offline" or nothing
    // The selection's list: "offline" and the ports that exist once the port sheet was shown.
    QStringList PortNumberItems{QStringLiteral("none"), QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                                QStringLiteral("COM4")};
    // Unset, the baud-rate field holds its placeholder (its label's text): 9600 8N1 until set.
    QString Baudrate = QStringLiteral("zvMoreSerialOptionBaudrateLabel");
    QString Startbits = QStringLiteral("0");
    QString StopBits = QStringLiteral("1");
    QString Datenbits = QStringLiteral("7");
    QString Parity = QStringLiteral("none");

    bool operator==(const TSerialFields&) const = default;
};

// The serial port manager: owns the program's one serial port for the whole run, with its settings,
// the sharing of the port between instances, the wait for a port that is away and the following of
// USB serial adapters. It has no window: its settings sheets (TCOMSheets) edit its fields and are
// shown inside the settings window. Transfer methods see only its SerialLine side.
//
// Transfer methods borrow the port by installing their own "data available" handler; the main
// window installs its own again when they report. Port state goes to `callerHandle` as
// WM_COM_STATE messages (SerialMessages.h).
class TCOM : public QObject, public SerialLine {
    Q_OBJECT
public:
    // The handler contract and the error codes (onComError) are SerialLine's.

    explicit TCOM(QObject* parent = nullptr);
    ~TCOM() override;

    // --- The handler ------------------------------------------------------------------------
    void setDataHandler(DataHandler h) override;   // exactly one handler; replaces the previous one
    DataHandler dataHandler() const override { return m_handler; }
    void installOwnHandler() override;    // collect / OnReceive according to ReceiveMode
    QByteArray readAvailable(int max = -1) override;  // takes waiting bytes in arrival order
    int bytesWaiting() const override;

    // --- Sending and the line -------------------------------------------------------------
    void Send(const QByteArray& data) override;
    void sendNow(const QByteArray& data) override;
    bool waitForSent(int ms) override;    // until the output buffer is empty (event loop, no spin)
    void flushInput() override;
    void flushOutput() override;

    bool isOpen() const override;
    QString openRefusal() const override { return portRefusal; }
    int portNumber() const;               // n of "COMn" (also for a path that "COMn" names); else 0
    QString portName() const override;    // the selection: "COMn", a device path or "offline"
    QString portDevice() const;           // the device path the selection opens ("" for offline)
    void setPortName(const QString& nameOrPath);  // sets the selection (the PortNumber field)

    LineResult setBaudRate(int baud) override;
    int baudRate() const override;
    LineResult setDataBits(int bits) override;
    LineResult setStopBits(int bits) override;
    LineResult setParity(QSerialPort::Parity parity) override;
    int dataBits() const;
    int stopBits() const;
    QSerialPort::Parity parity() const;
    bool setReadThreshold(int chars) override;  // the terminal's VMIN (VTIME 0)
    bool setDtr(bool on) override;        // false when the line cannot be set (e.g. a pseudo-terminal)
    bool setRts(bool on) override;

    // --- Settings and opening -------------------------------------------------------------
    const TSerialFields& fields() const { return m_fields; }
    void setFields(const TSerialFields& fields);   // fieldsChanged() when they differ
    void editFields(const std::function<void(TSerialFields&)>& edit);
    void StandardSerialOptions() override;
    void ApplySettings();
    void openCOM();
    void closeCOM();
    // SerialLine: openCOM / closeCOM with the outcome.
    LineResult openLine() override;
    void closeLine() override;

    // The settings the sheets' fields describe; `placeholder` is the baud-rate field's unset text.
    // Throws EQvtError("Error setting port options") for a value that is not a number.
    static TSerialSettings settingsFromFields(const QString& port, const QString& baud, const QString& stopBits,
                                              const QString& dataBits, const QString& parity,
                                              const QString& placeholder);
    TSerialSettings currentFieldSettings() const;

    // --- Port names -----------------------------------------------------------------------
    // "COMn" → the registry value "COMn" of the Ports subkey, else /dev/ttyS(n-1); a device path
    // as it is; "offline" and "" → "".
    static QString deviceForName(const QString& nameOrPath);
    // n of "COMn" (case ignored), else 0.
    static int comNumberOf(const QString& name);
    // "offline" followed by the serial ports that exist ("COMn" where a name exists, else the path).
    static QStringList availablePortNames();
    static bool portAvailable(const QString& nameOrPath);
    void refillPortList();                // the selection's list: "offline" + the ports that exist

    // --- Waiting for strings and the device ------------------------------------------------
    void ClearCollectString();
    bool WaitForString(const QString& waitStr, int minTime, int delayAfter) override;
    bool WaitForDeviceRestart(int maxWait, int initialWait, int lastWait);

    // --- Port sharing and USB serial detection ---------------------------------------------
    void onComError(int errorCode);
    // The port search over the selection's list: the COM number of the port where the device
    // answers the probe, 0 when it answered on a device path without a COM number (lastFoundPort()
    // names it), -1 when none.
    int findPort();
    QString lastFoundPort() const { return m_lastFoundPort; }
    QString findUSBComePort(const QString& deviceName);
    // The lookup behind findUSBComePort, on a given list of ports (tests give their own).
    struct UsbPortInfo {
        quint16 vendorId = 0;
        quint16 productId = 0;
        QString devicePath;
    };
    static QString findUSBComePortIn(const QString& deviceName, const QList<UsbPortInfo>& ports);
    // Lists the USB serial ports for findUSBComePort; unset: the system's (QSerialPortInfo).
    std::function<QList<UsbPortInfo>()> usbPortLister;
    void usbArrival(const QString& deviceName);
    void usbRemoval(const QString& deviceName);
    // Asks the user an OK/Cancel question (whether to switch to a USB adapter that arrived under
    // another port name); true for OK. The settings sheets answer it with a message box; unset,
    // nobody can be asked and the port stays as it is.
    std::function<bool(const QString& caption, const QString& text)> askUser;

    // The number a "Broadcast COM" carries for this port: the COM number, or for a device path
    // without one a negative number derived from the path, so two instances on one path match.
    qint64 broadcastPortNumber() const;
    qint64 windowHandle() const;

    void setState(const QString& s);

    // --- Fields ------------------------------------------------------------------------------
    std::function<void(TCOM*, const QByteArray&)> OnReceive;   // rmNormal arrivals
    std::function<void(TCOM*)> OnStateChanged;                // State changed
    bool doComOpen = false;               // the user wants the port connected
    DataHandler OldReceiveProc;           // saved while the port search borrows the port
    LanguageSelect* language = nullptr;
    TReceiveMode ReceiveMode = rmNormal;
    QByteArray StrWaitBuffer;             // collected characters, upper-cased
    QString State;
    QPointer<QObject> callerHandle;       // receives WM_COM_WAITING / WM_COM_STATE
    QPointer<QObject> optionsHandle;      // the settings window (receives WM_OPTIONS_STORE)
    int maxComWait = 0;                   // most waiting ticks; 0 = no limit
    // Why the last open failed, where the port manager could tell: the system refused this user
    // the port (the text for the user; empty otherwise), or the process that holds it (unknown when
    // the port is free, its holder left no lock file, or the port was not in use). Both are cleared
    // when the port opens.
    QString portRefusal;
    PortLockHolder portHolder;

    QTimer* TimerWaitingForCom;           // 500 ms; waitingTicks counts
    QTimer* TimerUsbCheck;                // 500 ms; usbCheckTicks counts
    int waitingTicks = 0;
    int usbCheckTicks = 0;
    TUsbNotifier* usbNotify = nullptr;

signals:
    void portOpened();
    void portClosed();
    void fieldsChanged();

protected:
    bool event(QEvent* e) override;

private:
    void ownHandler(int count);
    void onReadyRead();
    void deliver();
    void queueDeliver();
    void onPortError(QSerialPort::SerialPortError error);
    void lostPort(int code);
    void onWaitingForCom(qint64 wParam);
    void onReopen(qint64 wParam);
    void onTimerWaitingForCom();
    void onTimerUsbCheck();
    void onComWaitBroadcast(qint64 sender, qint64 portNumber);
    void offerUsbPort(const QString& deviceName);
    bool openPort();
    bool reopenPort();
    void closePort();
    void drainBeforeClose();
    void classifyRefusedOpen();
    LineResult settingResult(bool applied, const QString& what) const;
    void toCaller(int msg, qint64 w, qint64 l, bool post);
    void log(const QString& line) const;

    QSerialPort* COM;
    TSerialFields m_fields;
    DataHandler m_handler;
    qint64 m_readTotal = 0;            // bytes handed out by readAvailable
    bool m_delivering = false;
    bool m_arrivedWhileDelivering = false;
    bool m_redeliverQueued = false;
    bool m_lostQueued = false;
    bool m_searching = false;
    QString m_lastFoundPort;
};
