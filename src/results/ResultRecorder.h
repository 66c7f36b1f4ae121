#pragma once

#include "results/ResultStore.h"

#include <QElapsedTimer>
#include <QString>

#include <memory>

// Keeps the records of one program run. Every record goes into the local SQLite store first, in a
// transaction of its own, so that nothing the server or the network does can lose it. With a
// PostgreSQL server as the destination, the record is marked unsent there and everything unsent
// for that server (this record and what earlier runs left) is then sent; what the server takes is
// marked sent. A server that cannot be reached holds nothing up: the records wait, and the next
// record or the next run sends them. The server keeps each record once (by its id), however often
// a lost answer makes a station send it.
class ResultRecorder {
public:
    // `destination`: empty for the default local store, a file for another SQLite store, or a
    // postgresql:// address. `local` is where records wait for the server (the default store
    // when empty).
    explicit ResultRecorder(const QString& destination, const QString& local = QString());
    ~ResultRecorder();

    // False with the reason when the destination cannot be read (a malformed URL).
    bool valid(QString* error = nullptr) const;

    // Keeps `record`; answers a line for the user when something did not go as planned (the
    // server unreachable, the store not writable), else an empty text.
    QString record(const ResultRecord& record);

    // Sends what waits for the server; answers how many records are still waiting (-1: no server).
    int sendUnsent(QString* line = nullptr);

    QString destinationText() const;

private:
    bool openLocal(QString* why);
    bool openServer(QString* why);

    bool m_valid = true;
    QString m_invalidReason;
    ResultLocation m_local;
    ResultLocation m_server;
    bool m_hasServer = false;
    std::unique_ptr<ResultStore> m_localStore;
    std::unique_ptr<ResultStore> m_serverStore;
    QElapsedTimer m_serverFailed;  // valid: the last attempt failed at that time
};
