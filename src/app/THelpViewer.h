#pragma once

#include <QWidget>

class QTextBrowser;

// Shows the help pages (HTML files in "help/" beside the program), starting at their contents.
class THelpViewer : public QWidget {
    Q_OBJECT
public:
    explicit THelpViewer(QWidget* parent = nullptr);

    // Opens the contents page; false (and an error page) when the file does not exist.
    bool showContents(const QString& indexFile);

    QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser;
};
