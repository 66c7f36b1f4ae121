// Writes to a registry file without end, each round a whole consistent set of values, so a test
// can kill it in the middle of a write and check what the file holds afterwards.
// With a name and a count: writes that many values of its own, one write each, and ends (several
// of these at once play instances of the program sharing one settings file).
#include "platform/RegistryStore.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    RegistryStore store(QString::fromLocal8Bit(argv[1]));
    if (argc >= 4) {
        const QString name = QString::fromLocal8Bit(argv[2]);
        const int count = QString::fromLocal8Bit(argv[3]).toInt();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        for (int i = 0; i < count; ++i)
            store.writeString(QStringLiteral("SOFTWARE\\Kestrova\\Quorvane\\Stations"), name + QString::number(i), name);
        return 0;
    }
    const QString key = QStringLiteral("SOFTWARE\\Kestrova\\Quorvane\\Files");
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (qint64 round = 1;; ++round) {
        RegistryStore::Batch batch(store);
        store.writeInteger(key, QStringLiteral("count"), 50);
        for (int i = 0; i < 50; ++i)
            store.writeString(key, QString::number(i), QStringLiteral("round %1 entry %2 ").arg(round).arg(i).repeated(8));
        store.writeInteger(key, QStringLiteral("round"), round);
    }
}
