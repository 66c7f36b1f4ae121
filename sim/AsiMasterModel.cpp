#include "AsiMasterCore.h"
#include "DevSim.h"
#include "DeviceModel.h"

#include <QFile>
#include <QTimer>

namespace {

bool flag(const QString& v) { return v == QLatin1String("1") || v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0; }

// The AS-Interface master on the simulated line (AsiMasterCore). Settings: pastEnd (full, none,
// short), truncateRecords, burst (bytes of extra telegrams after each answer), statusEvery (ms
// between unsolicited status telegrams; 0: none), chunk (answers go out in pieces of this many
// bytes), and the update faults refuseUpdate, silentUpdate, busy, status3OnLine, silentReboot,
// noFinalAck, strayQuit, bootCommands. The flash holds the image of the last update. With
// telegramLog=FILE every whole telegram from the host is appended to FILE as one line of hex, so
// that a test sees what really arrived.
class AsiMasterModel : public DeviceModel {
public:
    explicit AsiMasterModel(DevSim* sim)
        : DeviceModel(sim)
    {
        m_status = new QTimer(this);
        connect(m_status, &QTimer::timeout, this, [this] { out(m_core.statusTelegram()); });
    }

    void start(const QString&) override
    {
        AsiMasterCore::Settings s;
        const QString pastEnd = config(QStringLiteral("pastEnd"), QStringLiteral("full"));
        s.pastEnd = pastEnd == QLatin1String("none")    ? AsiMasterCore::PastEnd::None
                    : pastEnd == QLatin1String("short") ? AsiMasterCore::PastEnd::Short
                                                        : AsiMasterCore::PastEnd::Full;
        s.truncateRecords = flag(config(QStringLiteral("truncateRecords")));
        s.burst = config(QStringLiteral("burst"), QStringLiteral("0")).toInt();
        s.refuseUpdate = flag(config(QStringLiteral("refuseUpdate")));
        s.silentUpdate = flag(config(QStringLiteral("silentUpdate")));
        s.busy = flag(config(QStringLiteral("busy")));
        s.status3OnLine = config(QStringLiteral("status3OnLine"), QStringLiteral("0")).toInt();
        s.silentReboot = flag(config(QStringLiteral("silentReboot")));
        s.noFinalAck = flag(config(QStringLiteral("noFinalAck")));
        s.strayQuit = flag(config(QStringLiteral("strayQuit")));
        s.bootCommands = config(QStringLiteral("bootCommands"), QStringLiteral("2")).toInt();
        m_core = AsiMasterCore(s);
        if (sim()->flash().size() < 200000)
            sim()->resizeFlash(200000);
        m_core.setFlash(sim()->flash());
        m_chunk = config(QStringLiteral("chunk"), QStringLiteral("0")).toInt();
        m_logged = 0;
        m_log.close();
        const QString log = config(QStringLiteral("telegramLog"));
        if (!log.isEmpty()) {
            m_log.setFileName(log);
            if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
                qWarning("asi-master: cannot write the telegram log %s", qPrintable(log));
        }
        const int every = config(QStringLiteral("statusEvery"), QStringLiteral("0")).toInt();
        if (every > 0)
            m_status->start(every);
        else
            m_status->stop();
    }

    void received(const QByteArray& bytes) override
    {
        const QByteArray answer = m_core.received(bytes);
        if (m_log.isOpen()) {
            const QList<QByteArray> seen = m_core.telegramsSeen();
            for (; m_logged < seen.size(); ++m_logged)
                m_log.write(seen[m_logged].toHex(' ') + '\n');
            m_log.flush();
        }
        if (m_core.flash() != sim()->flash())
            sim()->flash() = m_core.flash();
        out(answer);
    }

private:
    void out(const QByteArray& bytes)
    {
        if (m_chunk <= 0) {
            if (!bytes.isEmpty())
                send(bytes);
            return;
        }
        for (qsizetype i = 0; i < bytes.size(); i += m_chunk)
            send(bytes.mid(i, m_chunk));
    }

    AsiMasterCore m_core;
    QTimer* m_status;
    int m_chunk = 0;
    QFile m_log;
    qsizetype m_logged = 0;
};

} // namespace

QVT_DEVSIM_MODEL("asi-master", "AS-Interface master: host telegrams, data blocks, firmware update sequence",
                 [](DevSim* s) -> DeviceModel* { return new AsiMasterModel(s); });
