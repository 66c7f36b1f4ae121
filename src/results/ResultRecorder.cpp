/*
 * Stores each record locally and then forwards it to a server, if one is the destination. record()
 * writes the row together with the server's name, and sendUnsent() later reads the rows waiting
 * under that name, inserts them on the server and marks them sent. Both stores are opened on first
 * use and kept open. A failed server attempt starts a timer that holds back further attempts for a
 * while.
 */
#include "results/ResultRecorder.h"

namespace {
// After a failed attempt, the server is not tried again for this long within the same run: a
// package of many entries waits once for an unreachable server, not once per entry.
constexpr qint64 kRetryAfterMs = 30000;
// Records sent to the server in one transaction.
constexpr int kSendBatch = 500;
} // namespace

ResultRecorder::ResultRecorder(const QString& destination, const QString& local)
{
    m_local = local.isEmpty() ? ResultLocation::defaultLocal() : ResultLocation{};
    if (!local.isEmpty()) {
        QString error;
        ResultLocation::parse(local, &m_local, &error);
    }
    if (destination.trimmed().isEmpty())
        return;
    // A server address leaves m_local as the waiting place; a file as destination replaces m_local
    // and no server is involved.
    ResultLocation target;
    QString error;
    if (!ResultLocation::parse(destination.trimmed(), &target, &error)) {
        m_valid = false;
        m_invalidReason = error;
        return;
    }
    if (target.isServer()) {
        m_server = target;
        m_hasServer = true;
    } else {
        m_local = target;
    }
}

ResultRecorder::~ResultRecorder() = default;

bool ResultRecorder::valid(QString* error) const
{
    if (!m_valid && error)
        *error = m_invalidReason;
    return m_valid;
}

QString ResultRecorder::destinationText() const { return m_hasServer ? m_server.display() : m_local.display(); }

bool ResultRecorder::openLocal(QString* why)
{
    // An open store is reused. One that failed to open is replaced by a fresh object on the next
    // call, but stays in place until then so that record() can read its lastError().
    if (m_localStore && m_localStore->isOpen())
        return true;
    m_localStore = std::make_unique<ResultStore>(m_local);
    return m_localStore->open(why);
}

bool ResultRecorder::openServer(QString* why)
{
    if (m_serverStore && m_serverStore->isOpen())
        return true;
    m_serverStore = std::make_unique<ResultStore>(m_server);
    if (m_serverStore->open(why))
        return true;
    // A failed server store is dropped at once; its reason survives only in `why`.
    m_serverStore.reset();
    return false;
}

QString ResultRecorder::record(const ResultRecord& record)
{
    if (!m_valid)
        return QStringLiteral("results: not recorded, %1").arg(m_invalidReason);
    QString why;
    const QString server = m_hasServer ? m_server.display() : QString();
    // The server's name marks the row as unsent; with no server it is empty and the row waits for
    // nothing.
    bool kept = openLocal(&why) && m_localStore->insert(record, server);
    if (!kept && m_localStore)
        why = m_localStore->lastError();
    if (!m_hasServer)
        return kept ? QString() : QStringLiteral("results: the record could not be stored in %1: %2").arg(m_local.path, why);

    if (!kept) {
        // Without the local queue the server is the only place left: straight there.
        QString serverWhy;
        if (openServer(&serverWhy) && m_serverStore->insert(record))
            return QStringLiteral("results: the local store %1 failed (%2); the record went to %3").arg(m_local.path, why, server);
        return QStringLiteral("results: the record is LOST: local store %1: %2; server %3: %4")
            .arg(m_local.path, why, server, serverWhy.isEmpty() && m_serverStore ? m_serverStore->lastError() : serverWhy);
    }
    // The line stays empty when sending succeeds, which the caller reads as nothing to report.
    QString line;
    sendUnsent(&line);
    return line;
}

int ResultRecorder::sendUnsent(QString* line)
{
    if (!m_hasServer)
        return -1;
    QString why;
    if (!openLocal(&why)) {
        if (line)
            *line = QStringLiteral("results: the local store %1 cannot be opened: %2").arg(m_local.path, why);
        return -1;
    }
    const QString server = m_server.display();
    const auto waiting = [&] { return m_localStore->unsentCount(server); };
    // With a failure at 0 ms, a call at 12000 ms only counts what waits, and one at 31000 ms tries
    // the server again.
    if (m_serverFailed.isValid() && m_serverFailed.elapsed() < kRetryAfterMs) {
        const int n = waiting();
        if (line)
            *line = QStringLiteral("results: %1 cannot be reached; the record waits unsent in %2 (%3 unsent)").arg(server, m_local.path).arg(n);
        return n;
    }
    // With 1200 waiting, the batches are 500, 500 and 200, and the short one ends the loop; with
    // exactly 1000, a third query comes back empty and ends it.
    for (;;) {
        const QVector<ResultRecord> batch = m_localStore->unsent(server, kSendBatch);
        if (batch.isEmpty())
            break;
        // `why` is filled only by a failed open; after a failed insert it is still empty, so the
        // text comes from the store, before the reset below discards it.
        if (!openServer(&why) || !m_serverStore->insertAll(batch)) {
            if (why.isEmpty() && m_serverStore)
                why = m_serverStore->lastError();
            // A connection that broke is opened afresh the next time.
            m_serverStore.reset();
            m_serverFailed.start();
            const int n = waiting();
            if (line)
                *line = QStringLiteral("results: %1 cannot be reached (%2); the record waits unsent in %3 (%4 unsent)")
                            .arg(server, why.simplified(), m_local.path)
                            .arg(n);
            return n;
        }
        // Marked only after the server has committed the whole batch, so a break in between leaves
        // the records waiting.
        QStringList ids;
        ids.reserve(batch.size());
        for (const ResultRecord& r : batch)
            ids << r.recordId;
        // Should this fail, the records are sent once more and the server keeps them once.
        m_localStore->markSent(ids);
        if (batch.size() < kSendBatch)
            break;
    }
    m_serverFailed.invalidate();
    return waiting();
}
