// qvt-results: lists, exports and sums up the records qvt keeps of every download entry.
#include "ResultsTool.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return runResultsTool(QCoreApplication::arguments().mid(1), out, err);
}
