#include "methods/tps/TTFTPupdate.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QVBoxLayout>

TTFTPupdate::TTFTPupdate(TCOM* com, QWidget* parent)
    : QWidget(parent), engine(new TpsUpdateEngine(com, this)), Memo1(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("TFTPupdate"));
    setWindowTitle(QStringLiteral("TFTPupdate"));
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setFont(QFont(QStringLiteral("Courier New")));
    // A long image writes thousands of lines; the oldest go first.
    Memo1->setMaximumBlockCount(20000);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);
    resize(600, 400);
    connect(engine, &TpsUpdateEngine::transcriptLine, Memo1,
            [this](const QString& line, int) { Memo1->appendPlainText(line); });
}
