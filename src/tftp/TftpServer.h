#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// The TFTP server the network download serves its unpacked files from (RFC 1350, read requests
// only, with the option extension of RFC 2347 and the blksize, timeout and tsize options of
// RFC 2348/2349).
//
// It runs on threads of its own: one takes the requests on the server's port, and each transfer
// runs on a thread and a socket of its own (a new transfer id, RFC 1350 section 4), so that clients
// served at once do not wait for each other. A block goes out as soon as the previous one is
// acknowledged; a block is repeated only when its acknowledgement is overdue, and at most
// `retries` times, so a repeated ACK never doubles the traffic (the Sorcerer's Apprentice fault).
//
// Only regular files directly in the folder given with setFolder() are served, opened without
// following links; the request's name is cut to its last component after "/" or "\". Writes are
// refused with error 2, and a packet from anyone but the transfer's peer gets error 5 while the
// transfer goes on. Bytes go out unchanged whatever the mode; the mode is only reported.
//
// Only the device being loaded is served: a request from any other host gets error 2 ("access
// violation") and is reported once per host with peerRefused(); its packets are no sign of life.
// Without a peer nobody is served, unless `anyPeer` widens it to every host.
//
// The signals are emitted from the server's threads, so receivers in other threads get them queued.
class TftpServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress address = QHostAddress::AnyIPv4;
        quint16 port = 69;
        int timeoutMs = 1000;  // until a block is sent again, unless the client asks another timeout
        int retries = 5;       // sendings of the same block after the first before giving up
        QHostAddress peer;     // the one host served (the device); none: nobody
        bool anyPeer = false;  // every host is served, whatever `peer` says
    };

    explicit TftpServer(QObject* parent = nullptr);
    ~TftpServer() override;

    // Binds the server's port and starts serving. On failure returns false and a text that says
    // what went wrong and, for a missing privilege, what to do about it.
    bool start(const Options& options, QString* error);
    // Serves with `options`: a server already running on the same address and port keeps its
    // socket and its transfers and takes the new peer for the next request; otherwise it is
    // started, or stopped and started again on the new address or port.
    bool serve(const Options& options, QString* error);
    // Ends every transfer and the thread; returns when the sockets are closed.
    void stop();
    bool isRunning() const;
    // The port bound (the chosen one when started with port 0).
    quint16 port() const;
    // The address listened on.
    QHostAddress address() const;

    // The host served from the next request on (see Options::peer and Options::anyPeer).
    void setPeer(const QHostAddress& peer, bool anyPeer = false);

    // The address to listen on for a device: the adapter's address when it is known, else the
    // address the system's routes send traffic to the device from, else every IPv4 address.
    static QHostAddress listenAddressToward(const QHostAddress& device, const QHostAddress& adapter = {});

    // The folder to serve from; an empty folder serves nothing. A non-empty `files` narrows it to
    // those names (the files of the current download). Takes effect for the next request.
    void setFolder(const QString& dir, const QStringList& files = {});

    // The name a request may reach in the folder: its last component after "/" or "\"; empty when
    // that is "", "." or "..", which are refused.
    static QByteArray servedName(QByteArrayView requested);

    // The privilege text for a port below 1024 that could not be bound.
    static QString privilegeHint(quint16 port);

signals:
    void readRequest(QString peer, QString name, QString mode);
    void writeRefused(QString peer, QString name);
    // A host that is not the device asked for something (its first packet since the peer was set).
    void peerRefused(QString peer, QString name);
    void transferComplete(QString name, bool ok, qint64 bytes, QString error);
    // Some packet came from a peer (at most a few times a second during a transfer).
    void activity();
    void exception(QString text);

private:
    class Engine;
    std::unique_ptr<Engine> m_engine;
};
