/*
 * Shows an about dialog with version details, a read-me text, a licence text and pages that other
 * code adds. The constructor builds the widgets once, while the contents are filled in by
 * FormActivate each time the window is shown or activated. That refresh takes its texts from the
 * version map, the language object and files below the base directory, and it adds or removes the
 * two file tabs according to what it finds. A double click on the title field opens the change
 * log.
 */
#include "dialogs/THelpAbout.h"

#include "QvtVersion.h"
#include "core/DataDir.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

// The values are fixed at build time through the macros of QvtVersion.h. The keys are the names
// that FormActivate asks for, so both must change together.
QMap<QString, QString> programVersionResource()
{
    return {
        {QStringLiteral("CompanyName"), QStringLiteral(QVT_COMPANY_NAME)},
        {QStringLiteral("ProductName"), QStringLiteral(QVT_PRODUCT_NAME)},
        {QStringLiteral("ProductVersion"), QStringLiteral(QVT_PRODUCT_VERSION)},
        {QStringLiteral("FileVersion"), QStringLiteral(QVT_FILE_VERSION)},
        {QStringLiteral("LegalCopyright"), QStringLiteral(QVT_LEGAL_COPYRIGHT)},
        {QStringLiteral("LegalTrademarks"), QStringLiteral(QVT_LEGAL_TRADEMARKS)},
    };
}

// An entry that is missing and one that is empty are treated alike. For "ProductName" the text is
// then " ProductName not available", with the leading space.
QString versionValue(const QMap<QString, QString>& resource, const QString& name)
{
    const QString v = resource.value(name);
    return v.isEmpty() ? QLatin1Char(' ') + name + QStringLiteral(" not available") : v;
}

namespace {

// The view gets the tab's whole area: the layout has no margins and is installed on the tab
// itself, so a tab can be passed here only once.
QTextEdit* addView(QWidget* tab, const QString& name)
{
    auto* t = new QTextEdit(tab);
    t->setObjectName(name);
    t->setReadOnly(true);
    auto* l = new QVBoxLayout(tab);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(t);
    return t;
}

} // namespace

THelpAbout::THelpAbout(QWidget* parent) : QDialog(parent), versionResource(programVersionResource())
{
    setObjectName(QStringLiteral("HelpAbout"));
    setWindowTitle(QStringLiteral("About"));
    resize(584, 419);

    PageControlVersionInfo = new QTabWidget(this);
    PageControlVersionInfo->setObjectName(QStringLiteral("PageControlVersionInfo"));

    TabSheetVersionInfo = new QWidget;
    TabSheetVersionInfo->setObjectName(QStringLiteral("TabSheetVersionInfo"));
    Memo1 = new QTextEdit(TabSheetVersionInfo);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    QFont big = Memo1->font();
    big.setPointSize(13);
    Memo1->setFont(big);
    Memo1->setFixedHeight(70);
    // Lines are centred across the visible width; the separator line is wider and is cut off.
    Memo1->setLineWrapMode(QTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A QTextEdit receives its mouse events through its viewport, so the filter has to sit there
    // and not on Memo1 itself.
    Memo1->viewport()->installEventFilter(this);
    Memo2 = new QTextEdit(TabSheetVersionInfo);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setReadOnly(true);
    auto* vl = new QVBoxLayout(TabSheetVersionInfo);
    vl->addWidget(Memo1);
    vl->addWidget(Memo2, 1);
    PageControlVersionInfo->addTab(TabSheetVersionInfo, QStringLiteral("Version Info"));

    TabSheetReadMe = new QWidget;
    TabSheetReadMe->setObjectName(QStringLiteral("TabSheetReadMe"));
    fileLines = addView(TabSheetReadMe, QStringLiteral("fileLines"));
    PageControlVersionInfo->addTab(TabSheetReadMe, QStringLiteral("Read me"));

    TabSheetEulatext = new QWidget;
    TabSheetEulatext->setObjectName(QStringLiteral("TabSheetEulatext"));
    eulaLines = addView(TabSheetEulatext, QStringLiteral("eulaLines"));
    eulaLines->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    PageControlVersionInfo->addTab(TabSheetEulatext, QStringLiteral("End-user licence agreement"));

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControlVersionInfo, 1);
    layout->addLayout(buttons);
}

// A directory set in m_baseDir takes precedence over the program's data directory, for the help
// files as well as for the change log.
QString THelpAbout::baseDir() const { return m_baseDir.isEmpty() ? qvtDataDir() : m_baseDir; }

// Without a language object the key itself is returned, so callers always get a text to show or to
// use as a file name.
QString THelpAbout::translate(const QString& key) const { return language ? language->translate(key) : key; }

void THelpAbout::addMultiLines(const QString& toAdd, QStringList& lines)
{
    // The pair \r\n must stand first in the pattern. Otherwise "a\r\nb" would be split at both
    // characters and give an empty line between a and b. An empty text still adds one empty line.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    lines << toAdd.split(lineBreak);
}

// The page's window title becomes its tab caption, so it must be set before the call. The tab
// widget takes over the page as its child, and the version page is brought back to the front
// afterwards.
void THelpAbout::RegisterSheet(QWidget* NewPage)
{
    if (!NewPage)
        return;
    PageControlVersionInfo->addTab(NewPage, NewPage->windowTitle());
    NewPage->setVisible(true);
    PageControlVersionInfo->setCurrentWidget(TabSheetVersionInfo);
}

void THelpAbout::UnRegisterSheet(QWidget* NewPage)
{
    const int i = PageControlVersionInfo->indexOf(NewPage);
    if (i < 0)
        return;
    // Removing a tab does not delete its page, so the page can be registered again. A page that
    // has no tab was already turned away above.
    PageControlVersionInfo->removeTab(i);
    if (PageControlVersionInfo->count() > 0)
        PageControlVersionInfo->setCurrentIndex(0);
}

// The identifier is translated into a file name, so each language can name its own file. The text
// is read anew on every call, while the tab is inserted only if it is not there yet.
void THelpAbout::showFileTab(QWidget* tab, QTextEdit* view, const QString& identifier, int position)
{
    // The files are installed with the help pages; beside the program they are found as well.
    QString path = baseDir() + QStringLiteral("/help/") + translate(identifier);
    if (!QFileInfo(path).isFile())
        path = baseDir() + QLatin1Char('/') + translate(identifier);
    QFile f(path);
    const bool present = !identifier.isEmpty() && QFileInfo(path).isFile() && f.open(QIODevice::ReadOnly);
    int i = PageControlVersionInfo->indexOf(tab);
    if (!present) {
        // Only the tab goes; the page and its view live on, and a later call can insert them again
        // once the file is found.
        if (i >= 0)
            PageControlVersionInfo->removeTab(i);
        view->clear();
        return;
    }
    view->setPlainText(QString::fromUtf8(f.readAll()));
    if (i < 0) {
        const QString caption = tab == TabSheetReadMe ? translate(QStringLiteral("captionReadMe")) : translate(QStringLiteral("captionEula"));
        // The position is limited to the number of tabs present. With only the version page left,
        // the licence asked for at 2 goes to 1, and the read-me inserted at 1 afterwards moves it
        // to 2.
        PageControlVersionInfo->insertTab(qMin(position, PageControlVersionInfo->count()), tab, caption);
    }
}

// Runs again on every activation, so each step replaces what the last run left instead of adding
// to it. Without a language object the captions already set stay as they are.
void THelpAbout::FormActivate()
{
    if (language) {
        setWindowTitle(translate(QStringLiteral("captionHelpAbout")));
        BitBtn1->setText(translate(QStringLiteral("buttonOK")));
        const struct {
            QWidget* tab;
            const char* key;
        } tabs[] = {{TabSheetVersionInfo, "captionVersionInfo"}, {TabSheetReadMe, "captionReadMe"}, {TabSheetEulatext, "captionEula"}};
        // A file tab that an earlier run removed has no index and is skipped; showFileTab gives it
        // its caption when it comes back.
        for (const auto& t : tabs)
            if (const int i = PageControlVersionInfo->indexOf(t.tab); i >= 0)
                PageControlVersionInfo->setTabText(i, translate(QString::fromLatin1(t.key)));
    }
    Memo1->clear();
    Memo2->clear();

    // A product name "Abc" and a version "1.2" give "Abc V1.2", followed directly by the
    // additional info. The second line is the separator of 102 dashes.
    Memo1->setPlainText(versionValue(versionResource, QStringLiteral("ProductName")) + QStringLiteral(" V") +
                        versionValue(versionResource, QStringLiteral("ProductVersion")) + additionalVersionInfo + QLatin1Char('\n') +
                        QString(102, QLatin1Char('-')));
    // The alignment belongs to the text blocks, which setPlainText() has just replaced, so it must
    // be applied after the text is set. Merging changes the alignment and keeps the rest of the
    // block format.
    QTextCursor all(Memo1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);

    QStringList about;
    addMultiLines(versionValue(versionResource, QStringLiteral("LegalCopyright")), about);
    about << QString();
    addMultiLines(versionValue(versionResource, QStringLiteral("LegalTrademarks")), about);
    about << QString();
    addMultiLines(language ? language->translateBlock(QStringLiteral("helpAbout")) : QString(), about);
    Memo2->setPlainText(about.join(QLatin1Char('\n')));

    showFileTab(TabSheetEulatext, eulaLines, fileEulaIdentifier, 2);
    showFileTab(TabSheetReadMe, fileLines, filenameIdentifier, 1);
}

// A file that cannot be opened and one without content both give an empty text, on which
// Memo1DblClick shows nothing.
QString THelpAbout::changeLogText() const
{
    QFile f(baseDir() + QStringLiteral("/lastCommits.ini"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString text;
    while (!f.atEnd()) {
        QString line = QString::fromUtf8(f.readLine());
        // Strips whatever line ending is left, so that each entry is followed by the same
        // separator, whichever way the file was written.
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        text += line + QStringLiteral("\n\r \n\r");
    }
    return text;
}

void THelpAbout::Memo1DblClick()
{
    const QString text = changeLogText();
    if (!text.isEmpty())
        MessageBox::show(this, QMessageBox::NoIcon, QStringLiteral("Change log"), text);
}

bool THelpAbout::event(QEvent* e)
{
    // Opening the dialog can bring both events, so the contents may be built twice in a row. The
    // refresh comes before the base class handles the event.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::Show)
        FormActivate();
    return QDialog::event(e);
}

bool THelpAbout::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == Memo1->viewport() && e->type() == QEvent::MouseButtonDblClick) {
        Memo1DblClick();
        // The double click ends here; passed on, it would also select a word in the title field.
        return true;
    }
    return QDialog::eventFilter(watched, e);
}
