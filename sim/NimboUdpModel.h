#pragma once

#include "DeviceModel.h"

#include <QHostAddress>
#include <QList>

#include <utility>

class QTimer;
class QUdpSocket;

// The loader of an older network device that takes one binary image over UDP (its port 4000, or
// `udpPort`; 0 chooses a free port, see udpPort()). It does not use the serial line.
//
// After a restart it ignores the first `ignoreStarts` announcements (the time the device needs to
// come up), then checks the 13-byte announcement ($04, size, 16-bit sum of the image, the constant
// 00 02 00 00, the sum of bytes 0..10) and answers ".". Each block must come at the offset it
// expects and is answered "."; a repeat of the previous block is answered "." again and not
// written twice. When the whole size is there it answers "O" if the image's sum matches, else "E";
// "F" follows after the programming time (`programMsPerKiB` per started KiB), and only then does
// the image become the device's flash.
//
// Faults (settings, counted from the start of the model; N is 1-based):
//   dropData=N      the Nth data datagram is lost on the way to the device
//   dropAck=N       the Nth acknowledgement of a block is lost on the way back
//   doubleDot=N     the Nth acknowledgement of a block is ".." (no acknowledgement)
//   duplicateDot=N  the Nth acknowledgement of a block is sent twice
//   strangerDot=N   the Nth data datagram is lost, and another host (`strangerAddress`, default
//                   127.0.0.2; the device's own address: another port) answers it with "."
//   noO=1, noF=1    the device never says "O" / "F" (without "O" it still programs)
//   forceE=1        the device answers "E" instead of "O"
//   stallAt=N:MS    the Nth data datagram (and all after it) is taken only MS ms later
//   silentFrom=N[:MS]  from the Nth data datagram on the device takes and answers nothing (for MS
//                   ms; without MS until its restart)
//   garbageFrom=N[:MS] from the Nth data datagram on every answer is noise of the same length
//   goneFrom=N[:MS] at the Nth data datagram the loader's port closes (datagrams to it are refused),
//                   open again after MS ms or at the restart
class NimboUdpModel : public DeviceModel {
    Q_OBJECT
public:
    explicit NimboUdpModel(DevSim* sim);
    ~NimboUdpModel() override;

    void start(const QString& reason) override;
    void received(const QByteArray&) override {}
    void restart() override;

    quint16 udpPort() const;
    QString error() const { return m_error; }

    // What arrived and what happened, for tests.
    QList<QByteArray> datagrams() const { return m_datagrams; }  // every datagram the device got
    int announcementsSeen() const { return m_startsSeen; }
    int blockWrites() const { return m_blockWrites; }            // blocks stored (repeats not counted)
    int repeatsAnswered() const { return m_repeats; }
    bool programmed() const { return m_programmed; }

private:
    enum State { Idle, Receiving, Programming };

    void onReadyRead();
    void handle(const QByteArray& d, const QHostAddress& from, quint16 port);
    void handleData(const QByteArray& d);
    void acknowledge();
    void reply(const QByteArray& text);
    void finishProgramming();
    int setting(const char* key) const { return config(QString::fromLatin1(key), QStringLiteral("0")).toInt(); }
    // A fault setting "N[:MS]": N (0: none) and MS (-1 when not given).
    std::pair<int, int> faultAt(const char* key) const;
    bool openSocket();
    void takeHeld();

    QUdpSocket* m_socket = nullptr;
    QUdpSocket* m_stranger = nullptr;
    QTimer* m_programTimer;
    QString m_error;
    State m_state = Idle;
    QHostAddress m_host;
    quint16 m_hostPort = 0;
    QByteArray m_image;
    quint32 m_size = 0;
    quint16 m_sum = 0;
    quint32 m_expected = 0;
    qint64 m_lastOffset = -1;
    int m_lastLength = 0;
    int m_startsSeen = 0;
    int m_dataCount = 0;
    int m_ackCount = 0;
    int m_blockWrites = 0;
    int m_repeats = 0;
    bool m_programmed = false;
    QList<QByteArray> m_datagrams;
    // Line faults in force.
    QTimer* m_faultTimer;
    bool m_stalled = false;
    struct Held {
        QByteArray d;
        QHostAddress from;
        quint16 port;
    };
    QList<Held> m_held;  // taken when a stall ends
    quint16 m_boundPort = 0;
    bool m_silent = false;
    bool m_garbage = false;
    quint8 m_noise = 0xA7;
};
