#pragma once

#include <QWidget>

class LanguageSelect;
class QTextBrowser;

// Shows the help pages (HTML files in "help/" beside the program), starting at their contents.
class THelpViewer : public QWidget {
    Q_OBJECT
public:
    // `language`: the texts of the viewer's own buttons and messages (English without one).
    explicit THelpViewer(const LanguageSelect* language = nullptr, QWidget* parent = nullptr);

    // Opens the contents page; false (and an error page) when the file does not exist.
    bool showContents(const QString& indexFile);

    QTextBrowser* browser() const { return m_browser; }

private:
    QString text(const char* key, const char* english) const;

    const LanguageSelect* m_language;
    QTextBrowser* m_browser;
};
