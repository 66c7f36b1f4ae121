#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "hex " << b.toHex(' ').toStdString(); }

// The checkout's own folder (for sample files) and helpers shared by the tests.
QString sourceDir();
QByteArray readAll(const QString& path);
void writeFile(const QString& path, const QByteArray& data);
// `size` bytes of a firmware image, the same for the same seed.
QByteArray randomImage(int size, quint32 seed);
// Intel HEX records (16 bytes each, then the end record) for `data` from address 0.
QByteArray intelHex(const QByteArray& data);

// The program's own settings file with `values` under the program's key `subKey`: strings, and
// integers written as dword(…).
void writeSettings(const QString& path, const QString& subKey, const QMap<QString, QString>& values);
QString dword(quint32 v);

// The text of the EQvtError that `f` raises, or "<no error>".
QString errorOf(const std::function<void()>& f);

// Runs the event loop until `done` holds or `ms` pass; returns done(). For tests only: it looks
// at the condition every few milliseconds while the loop runs, because a test watches things that
// tell nobody when they change (the simulator's flash, another process). The program's own waits
// use waitUntil, which does not poll.
bool pollUntil(const std::function<bool()>& done, int ms);
