#include "app/THelpViewer.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

THelpViewer::THelpViewer(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(QStringLiteral("Quorvane Help"));
    resize(720, 640);

    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("HelpBrowser"));
    m_browser->setOpenExternalLinks(true);

    auto* back = new QPushButton(QStringLiteral("Back"), this);
    auto* contents = new QPushButton(QStringLiteral("Contents"), this);
    connect(back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(contents, &QPushButton::clicked, m_browser, &QTextBrowser::home);
    connect(m_browser, &QTextBrowser::backwardAvailable, back, &QWidget::setEnabled);
    back->setEnabled(false);

    auto* bar = new QHBoxLayout;
    bar->addWidget(back);
    bar->addWidget(contents);
    bar->addStretch();
    auto* l = new QVBoxLayout(this);
    l->addLayout(bar);
    l->addWidget(m_browser, 1);
    connect(m_browser, &QTextBrowser::sourceChanged, this, [this] {
        const QString title = m_browser->documentTitle();
        setWindowTitle(title.isEmpty() ? QStringLiteral("Quorvane Help") : title);
    });
}

bool THelpViewer::showContents(const QString& indexFile)
{
    if (!QFileInfo(indexFile).isFile()) {
        m_browser->setHtml(QStringLiteral("<h1>Help not found</h1><p>The help pages are missing: %1</p>").arg(indexFile.toHtmlEscaped()));
        return false;
    }
    m_browser->setSearchPaths({QFileInfo(indexFile).absolutePath()});
    m_browser->setSource(QUrl::fromLocalFile(QFileInfo(indexFile).absoluteFilePath()));
    return true;
}
