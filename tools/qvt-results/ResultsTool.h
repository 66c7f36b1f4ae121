#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

// The commands of qvt-results on the arguments after the program name; the output goes to `out`,
// the complaints to `err`. Answers the exit code: 0 done, 1 the store cannot be read, 2 wrong usage.
int runResultsTool(const QStringList& arguments, QTextStream& out, QTextStream& err);

// One CSV field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line end.
QString csvField(const QString& text);
