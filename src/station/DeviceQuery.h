#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class QSerialPort;

// What a device on a serial port says it is, asked the way a package download asks before it
// writes anything: 0x15 (the configuration answer), 10 ms, two presence probes 0x14, and
// everything that comes back, upper-cased, until "OKOK" or 2000 ms. The firmware answers "OKOK"
// after its configuration answer; a device waiting in a boot loader answers the bytes its own way
// or not at all.
struct DeviceIdentity {
    enum class Answer { Firmware, Loader, Nothing, NoPort };
    Answer answer = Answer::Nothing;
    QString deviceType;   // the first word of the configuration answer (firmware only)
    QString revision;     // its HWREV= field; empty when it names none
    QByteArray raw;       // everything received, upper-cased
    QString error;        // NoPort: why the port could not be opened

    static QString answerName(Answer a);
    QString text() const;  // one line for people
    QJsonObject toJson() const;
};

namespace DeviceQuery {

// The device path of a port given as "COMn" or a path.
QString devicePath(const QString& port);

// Opens `port` at 9600 baud, 8N1, and asks. Blocks for at most about 2 s (waiting costs no CPU).
DeviceIdentity identify(const QString& port, int waitMs = 2000);

// Asks an open port; `raw` collects the answer.
DeviceIdentity ask(QSerialPort& port, int waitMs = 2000);

// The presence probe on an open port: 0x14, "OK" within `waitMs`.
bool probe(QSerialPort& port, int waitMs);

} // namespace DeviceQuery
