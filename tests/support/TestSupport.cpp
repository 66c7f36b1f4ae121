/*
 * Gives the tests file access, repeatable data, Intel HEX and settings text, and ways to wait for
 * a condition or catch an error text. writeSettings() builds its text and stores it through
 * writeFile(), and it recognises the form that dword() produces.
 */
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

// A file that cannot be opened gives the same empty result as an empty file.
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
        // One last look after the deadline counts a condition that came true during the final
        // wait.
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
        // Other exception types pass through to the test.
        return e.text();
    }
    return QStringLiteral("<no error>");
}

// Intel HEX records for `data` from address 0.
QByteArray intelHex(const QByteArray& data)
{
    QByteArray out;
    for (int off = 0; off < data.size(); off += 16) {
        const QByteArray chunk = data.mid(off, 16);
        QByteArray rec;
        rec.append(char(chunk.size()));
        rec.append(char((off >> 8) & 0xFF));
        rec.append(char(off & 0xFF));
        rec.append('\0');
        rec.append(chunk);
        quint8 sum = 0;
        for (char c : rec)
            sum += quint8(c);
        // The checksum makes all bytes of a record add up to 0 modulo 256. The single byte 01 at
        // address 0 sums to 02, so FE follows: ":0100000001FE".
        rec.append(char(quint8(-sum)));
        out += ':' + rec.toHex().toUpper() + "\r\n";
    }
    return out + ":00000001FF\r\n";
}

void writeSettings(const QString& path, const QString& subKey, const QMap<QString, QString>& values)
{
    QByteArray text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\" +
                      subKey.toUtf8() + "]\n";
    for (auto it = values.begin(); it != values.end(); ++it) {
        // A dword stays unquoted; other values are quoted with doubled backslashes, so C:\a is
        // written as "C:\\a".
        const QByteArray value = it.value().startsWith(QLatin1String("dword:"))
                                     ? it.value().toUtf8()
                                     : '"' + QString(it.value()).replace('\\', "\\\\").toUtf8() + '"';
        text += '"' + it.key().toUtf8() + "\"=" + value + "\n";
    }
    writeFile(path, text);
}

// Eight hex digits with leading zeros: 9600 gives dword:00002580.
QString dword(quint32 v) { return QStringLiteral("dword:%1").arg(v, 8, 16, QLatin1Char('0')); }
