/*
 * Builds a separate window that displays local HTML pages, with buttons to go back and to return
 * to the start page. The constructor connects the buttons to the browser, and showContents then
 * gives it the index file. Each page change returns through sourceChanged to refresh the window
 * title.
 */
#include "app/THelpViewer.h"

#include "core/LanguageSelect.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

QString THelpViewer::text(const char* key, const char* english) const
{
    return LanguageSelect::textOr(m_language, QString::fromLatin1(key), QString::fromUtf8(english));
}

// Qt::Window keeps this a top-level window even with a parent. The language pointer is not owned
// and is used again on page changes, so it must outlive the viewer.
THelpViewer::THelpViewer(const LanguageSelect* language, QWidget* parent) : QWidget(parent, Qt::Window), m_language(language)
{
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(text("helpviewer.caption", "Quorvane Help"));
    resize(720, 640);

    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("HelpBrowser"));
    m_browser->setOpenExternalLinks(true);

    auto* back = new QPushButton(text("helpviewer.back", "Back"), this);
    back->setObjectName(QStringLiteral("HelpBack"));
    auto* contents = new QPushButton(text("helpviewer.contents", "Contents"), this);
    contents->setObjectName(QStringLiteral("HelpContents"));
    connect(back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(contents, &QPushButton::clicked, m_browser, &QTextBrowser::home);
    connect(m_browser, &QTextBrowser::backwardAvailable, back, &QWidget::setEnabled);
    // There is no history yet; backwardAvailable enables the button later.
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
        setWindowTitle(title.isEmpty() ? text("helpviewer.caption", "Quorvane Help") : title);
    });
}

bool THelpViewer::showContents(const QString& indexFile)
{
    if (!QFileInfo(indexFile).isFile()) {
        // The path is inserted before escaping, so "&" or "<" in it shows literally.
        m_browser->setHtml(QStringLiteral("<h1>%1</h1><p>%2</p>")
                               .arg(text("helpviewer.not.found", "Help not found").toHtmlEscaped(),
                                    text("helpviewer.missing", "The help pages are missing: %1").arg(indexFile).toHtmlEscaped()));
        return false;
    }
    m_browser->setSearchPaths({QFileInfo(indexFile).absolutePath()});
    // An absolute path is needed, since fromLocalFile would turn a relative one into a relative
    // URL.
    m_browser->setSource(QUrl::fromLocalFile(QFileInfo(indexFile).absoluteFilePath()));
    return true;
}
