#include "methods/tps/TTFTPupdate.h"

#include "core/TOptions.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

TTFTPupdate::TTFTPupdate(SerialLine* com, QWidget* parent)
    : QWidget(parent), engine(new TpsUpdateEngine(com, this)), Memo1(new QPlainTextEdit(this)),
      m_memoTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("TFTPupdate"));
    setWindowTitle(QStringLiteral("TFTPupdate"));
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setFont(QFont(QStringLiteral("Courier New")));
    // A long image writes thousands of lines; the oldest go first.
    Memo1->setMaximumBlockCount(kMemoLines);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);
    resize(600, 400);

    // The lines reach the memo in batches: laying out text is not to hold up the answer to the
    // device, which is waiting while a block's lines are written. The form is mostly hidden: then
    // the lines wait (as many as the memo keeps) until it is shown, and nothing is laid out for
    // nobody on every block.
    m_memoTimer->setSingleShot(true);
    m_memoTimer->setInterval(100);
    connect(m_memoTimer, &QTimer::timeout, this, &TTFTPupdate::flushTranscript);
    connect(engine, &TpsUpdateEngine::transcriptLine, this, [this](const QString& line, int) {
        m_pendingLines << line;
        if (m_pendingLines.size() > kMemoLines)
            m_pendingLines.removeFirst();
        if (isVisible() && !m_memoTimer->isActive())
            m_memoTimer->start();
    });
}

void TTFTPupdate::flushTranscript()
{
    m_memoTimer->stop();
    if (m_pendingLines.isEmpty())
        return;
    Memo1->appendPlainText(m_pendingLines.join(QLatin1Char('\n')));
    m_pendingLines.clear();
}

void TTFTPupdate::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    flushTranscript();
}

void TTFTPupdate::setOptions(TOptions* options)
{
    if (!options) {
        engine->downloadBaudrateTPS = {};
        return;
    }
    QPointer<TOptions> settings(options);
    engine->downloadBaudrateTPS = [settings]() -> QString {
        // Without the settings window the setting cannot be read: not a number, so the update
        // says so and takes the production default.
        return settings ? settings->GetProp(QStringLiteral("DownloadBaudrateTPS")) : QStringLiteral("(no settings window)");
    };
}
