#pragma once

#include "core/Pauses.h"
#include "core/TransferProgress.h"
#include "methods/ethernet/NimboProtocol.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class QUdpSocket;

// What the legacy Ethernet download shows while it runs. The window implements it with its labels,
// progress bar and buttons; every method has a default, so a test drives the download without a
// window.
class TNimboView {
public:
    virtual ~TNimboView() = default;

    virtual void setStateText(const QString& /*text*/) {}      // Label1
    virtual void setFileSizeText(const QString& /*text*/) {}   // Label2
    virtual void setCountdownText(const QString& /*text*/) {}  // Label4
    virtual void setProgressRange(int /*minimum*/, int /*maximum*/) {}
    virtual void setProgress(int /*position*/) {}
    virtual void setStartEnabled(bool /*on*/) {}                // Button1
    virtual void setCloseCaption(const QString& /*caption*/) {} // Closebutton
    // A message box (the window shows it through MessageBox, so unattended runs answer it).
    virtual void message(const QString& /*text*/) {}
};

// Timings of the exchange. The defaults are what the devices expect; tests shorten the waits that
// only decide how long a silent device is waited for.
struct TNimboTiming {
    int settleMs = pauses::udp::settle.ms;          // pause after the socket is opened
    int announceAttempts = 100;   // start datagrams sent while the user restarts the device
    int announceWaitMs = 200;     // wait for the dot after each of them
    int blockAttempts = 5;        // sends of one block before giving up
    int blockWaitMs = 1000;       // wait for the dot after each send
    int blockPauseMs = pauses::udp::block.ms;        // pause before each block
    int transmitOkWaitMs = 5000;  // wait for "O" after the last block
    int finishMarginMs = 10000;   // wait for "F": the programming estimate plus this
    int finishStepMs = 4000;      // progress steps while waiting for "F"
};

// The legacy Ethernet image download without a window: announces the image over UDP until the
// device's loader answers, sends it block by block, each acknowledged, and waits until the device
// has programmed its flash.
//
// Download() blocks while the event loop runs (the socket's read events set the reply flags, the
// waits end as soon as the awaited reply is there); abort() ends it from a handler that runs inside
// it (the window's Abort button). Only datagrams from the device's address and port count: a dot
// from anybody else is logged and ignored. Every way out closes the socket, so the next Download()
// can bind the port again.
class TNimboDownloadEngine : public QObject {
    Q_OBJECT
public:
    explicit TNimboDownloadEngine(TNimboView* view = nullptr, QObject* parent = nullptr);
    ~TNimboDownloadEngine() override;

    // The local port the download binds (on all local addresses) and the device's port. Both are
    // 4000 on the wire; tests on loopback choose others (local port 0: any free port).
    void setLocalPort(quint16 port) { m_localPort = port; }
    void setDevicePort(quint16 port) { m_devicePort = port; }
    quint16 localPort() const { return m_localPort; }
    quint16 devicePort() const { return m_devicePort; }
    void setTiming(const TNimboTiming& t) { m_timing = t; }
    const TNimboTiming& timing() const { return m_timing; }
    void setView(TNimboView* view);

    // The image file: true when the name's first four bytes are the image marker "[Kq]". A file
    // that cannot be read or is shorter than four bytes is no image.
    static bool Check_File(const QString& filename);
    // Where a firmware file goes: the legacy Ethernet download or the serial wizard (reads the head
    // of a ".bin" file only).
    static NimboProtocol::TBinRoute routeOf(const QString& filename);

    // The whole transfer of `filename` to the device at `address`; true when the device reported
    // "F" after programming. The outcome's text is the state text at the end (lastStateText()).
    bool Download(const QString& filename, const QString& address);
    // Ends a running Download() with "Download aborted" (false), in any phase.
    void abort();
    bool running() const { return m_running; }
    QString lastStateText() const { return m_stateText; }

    // --- Reply flags of the running download ------------------------------------------------
    bool empfangen = false;   // a dot arrived
    // Where the phases of a download are reported (never null).
    TransferProgress* progress = &TransferProgress::none();

    bool transmitok = false;  // "O" arrived
    bool finished = false;    // "F" arrived
    bool errorbit = false;    // "E" arrived
    bool aborted = false;     // the user aborted
    int fehler = 0;           // 1 when the last wait ended without acknowledgement
    QHostAddress Hsockadr;    // the sender of the last datagram received
    quint16 HsockPort = 0;
    QString downfilename;

signals:
    void stateTextChanged(const QString& text);
    // The download ended: ok, and the text it ended with.
    void downloadFinished(bool ok, const QString& text);

private:
    void onReadyRead();
    // Waits up to `ms` for an acknowledgement (a dot, or "O" which counts as one); sets `fehler`.
    void WaitforDot(int ms);
    bool send(const QByteArray& datagram);
    bool openSocket();
    void closeSocket();
    void state(const QString& text);
    bool end(bool ok, const QString& text);
    // The download's steps after the image is read; each ends the download itself when it fails.
    bool announce(const QByteArray& announcement);
    bool sendBlocks(const QByteArray& image);
    bool awaitProgramming(qint64 size);
    // Ends the download as failed, the window's close button saying `closeCaption`.
    bool stop(const QString& closeCaption, const QString& text);

    TNimboView m_noView;
    TNimboView* m_view;
    QUdpSocket* m_socket = nullptr;
    QHostAddress m_device;
    quint16 m_localPort = NimboProtocol::kDevicePort;
    quint16 m_devicePort = NimboProtocol::kDevicePort;
    TNimboTiming m_timing;
    bool m_running = false;
    QString m_stateText;
};
