#pragma once

#include <QDialog>
#include <QMap>
#include <QStringList>

class LanguageSelect;
class QPushButton;
class QTabWidget;
class QTextEdit;

// The program's version values as a version resource holds them ("ProductName", "ProductVersion",
// "LegalCopyright", "LegalTrademarks", ...), generated at build time.
QMap<QString, QString> programVersionResource();
// One value; a missing or empty one reads as " " + name + " not available".
QString versionValue(const QMap<QString, QString>& resource, const QString& name);

// "About": name, version, legal notice and trademarks of the program, a translated about text,
// and the read-me and licence files that lie beside the program. A double click on the version
// line shows the change log ("lastCommits.ini").
class THelpAbout : public QDialog {
    Q_OBJECT
public:
    explicit THelpAbout(QWidget* parent = nullptr);

    QString filenameIdentifier;
    QString fileEulaIdentifier;
    LanguageSelect* language = nullptr;
    QString additionalVersionInfo;
    // The version values shown (the program's own unless replaced).
    QMap<QString, QString> versionResource;
    // The folder holding the read-me, the licence and the change log: the program's own unless set.
    void setBaseDir(const QString& dir) { m_baseDir = dir; }
    QString baseDir() const;

    void setContentFile(const QString& fileIdentifier) { filenameIdentifier = fileIdentifier; }
    void setEulaText(const QString& fileIdentifier) { fileEulaIdentifier = fileIdentifier; }
    static void addMultiLines(const QString& toAdd, QStringList& lines);

    void RegisterSheet(QWidget* NewPage);
    void UnRegisterSheet(QWidget* NewPage);

    void FormActivate();
    void Memo1DblClick();
    // The change log text as the double click shows it; empty when the file cannot be read.
    QString changeLogText() const;

    QTabWidget* PageControlVersionInfo;
    QWidget* TabSheetVersionInfo;
    QWidget* TabSheetReadMe;
    QWidget* TabSheetEulatext;
    QTextEdit* Memo1;
    QTextEdit* Memo2;
    QTextEdit* fileLines;
    QTextEdit* eulaLines;
    QPushButton* BitBtn1;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QString translate(const QString& key) const;
    // Shows the tab with the file's text when the file exists, else takes the tab away.
    void showFileTab(QWidget* tab, QTextEdit* view, const QString& identifier, int position);

    QString m_baseDir;
};
