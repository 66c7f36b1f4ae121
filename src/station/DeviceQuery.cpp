/*
 * Finds out what is listening on a serial port by sending single control bytes and sorting
 * whatever comes back. identify() opens and sets up the port and hands it to ask(), which sends
 * the query, lets collect() gather the upper-cased reply until a marker or a deadline, and cuts
 * type and revision out of it. probe() is the short form for a caller that already holds an open
 * port and wants a yes or no. The resulting DeviceIdentity is plain data, shown as one line of
 * text or as JSON.
 */
#include "station/DeviceQuery.h"

#include "serial/TCOM.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSerialPort>
#include <QThread>

namespace {

// Reads until `until` is in the collected (upper-cased) answer or the deadline passes.
bool collect(QSerialPort& port, QByteArray* into, const QByteArray& until, int ms)
{
    // One deadline covers the whole answer, so bytes that trickle in do not extend it. On false,
    // `into` keeps what did arrive, and ask() needs that to tell a loader from silence. `until`
    // must be upper case because the input is made so.
    QDeadlineTimer deadline(ms);
    while (!into->contains(until)) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        if (port.bytesAvailable() == 0 && !port.waitForReadyRead(int(left)))
            continue;
        into->append(port.readAll().toUpper());
    }
    return true;
}

void sendNow(QSerialPort& port, char byte)
{
    port.write(&byte, 1);
    port.waitForBytesWritten(200);
}

} // namespace

QString DeviceIdentity::answerName(Answer a)
{
    switch (a) {
    case Answer::Firmware:
        return QStringLiteral("firmware");
    case Answer::Loader:
        return QStringLiteral("loader");
    case Answer::NoPort:
        return QStringLiteral("no-port");
    case Answer::Nothing:
        break;
    }
    return QStringLiteral("nothing");
}

QString DeviceIdentity::text() const
{
    switch (answer) {
    case Answer::Firmware:
        return QStringLiteral("device type %1, revision %2, the firmware answered")
            .arg(deviceType, revision.isEmpty() ? QStringLiteral("(none reported)") : revision);
    case Answer::Loader:
        return QStringLiteral("a loader answered (no configuration answer): %1").arg(QString::fromLatin1(raw.toHex(' ')));
    case Answer::NoPort:
        return QStringLiteral("the port cannot be opened: ") + error;
    case Answer::Nothing:
        break;
    }
    return QStringLiteral("nothing answered");
}

QJsonObject DeviceIdentity::toJson() const
{
    QJsonObject o;
    o[QStringLiteral("answered")] = answerName(answer);
    o[QStringLiteral("deviceType")] = deviceType;
    o[QStringLiteral("revision")] = revision;
    o[QStringLiteral("answer")] = QString::fromLatin1(raw);
    if (!error.isEmpty())
        o[QStringLiteral("error")] = error;
    return o;
}

namespace DeviceQuery {

QString devicePath(const QString& port) { return TCOM::deviceForName(port); }

bool probe(QSerialPort& port, int waitMs)
{
    // Drops leftover input, so that an "OK" from an earlier probe is not counted for this one.
    port.readAll();
    sendNow(port, 0x14);
    QByteArray answer;
    return collect(port, &answer, QByteArrayLiteral("OK"), waitMs);
}

DeviceIdentity ask(QSerialPort& port, int waitMs)
{
    DeviceIdentity id;
    port.clear(QSerialPort::Input);
    sendNow(port, 0x15);
    QThread::msleep(10);
    sendNow(port, 0x14);
    sendNow(port, 0x14);
    const bool okok = collect(port, &id.raw, QByteArrayLiteral("OKOK"), waitMs);
    if (okok) {
        id.answer = DeviceIdentity::Answer::Firmware;
        // With "AB12 HWREV=1.3 OKOK" the part before the marker gives type "AB12" and revision
        // "1.3". Cutting first keeps the marker out of a revision that runs straight into it.
        const QByteArray config = id.raw.left(id.raw.indexOf("OKOK")).trimmed();
        id.deviceType = QString::fromLatin1(config).section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
        static const QRegularExpression rev(QStringLiteral("HWREV=([A-Z0-9.\\-]+)"));
        const QRegularExpressionMatch m = rev.match(QString::fromLatin1(config));
        if (m.hasMatch())
            id.revision = m.captured(1);
    } else {
        // Any bytes without "OKOK" count as a loader, even a lone "OK".
        id.answer = id.raw.isEmpty() ? DeviceIdentity::Answer::Nothing : DeviceIdentity::Answer::Loader;
    }
    return id;
}

DeviceIdentity identify(const QString& port, int waitMs)
{
    DeviceIdentity id;
    const QString path = devicePath(port);
    QSerialPort serial;
    serial.setPortName(path);
    if (path.isEmpty() || !serial.open(QIODevice::ReadWrite)) {
        id.answer = DeviceIdentity::Answer::NoPort;
        // An empty path short-circuits the open above, so errorString() is read only after a real
        // attempt.
        id.error = path.isEmpty() ? QStringLiteral("no port given") : path + QStringLiteral(": ") + serial.errorString();
        return id;
    }
    serial.setBaudRate(9600);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    id = ask(serial, waitMs);
    serial.waitForBytesWritten(200);
    serial.close();
    return id;
}

} // namespace DeviceQuery
