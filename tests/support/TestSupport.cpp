#include "support/TestSupport.h"

#include "platform/QvtError.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

QString sourceDir()
{
    const QByteArray env = qgetenv("QVT_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(QVT_SOURCE_DIR_DEFAULT) : QString::fromLocal8Bit(env);
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

QByteArray randomImage(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(size, '\0');
    for (char& c : b)
        c = char(rng.bounded(256));
    return b;
}

bool pollUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QTest::qWait(5);
    }
    return true;
}

QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EQvtError& e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}
