/*
 * Builds the sheet of download settings and hands it over to the settings window. The constructor
 * creates the controls with their built-in captions; registerIn then passes on the sheet, fills
 * the rate lists, applies the language and keeps the serial port. Until that call the lists are
 * empty and the rate search has no port to work with. The two buttons act on the controls alone:
 * one empties the network fields, the other tries the listed LPC rates on the port and selects
 * one.
 */
#include "dialogs/TFWDownloadOptions.h"

#include "core/LanguageSelect.h"
#include "core/TOptions.h"
#include "serial/TCOM.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The object name is set apart from the visible text, so translating a caption leaves the name
// under which the control is found unchanged.
QLabel* addLabel(QWidget* sheet, const QString& name, const QString& text)
{
    auto* l = new QLabel(text, sheet);
    l->setObjectName(name);
    return l;
}

QComboBox* addList(QWidget* sheet, const QString& name)
{
    auto* c = new QComboBox(sheet);
    c->setObjectName(name);
    c->setEditable(false); // a drop-down list: only its items can be chosen
    return c;
}

QLineEdit* addText(QWidget* sheet, const QString& name, bool readOnly)
{
    auto* e = new QLineEdit(sheet);
    e->setObjectName(name);
    e->setReadOnly(readOnly);
    return e;
}

} // namespace

// The object names given here are part of the stored settings, because the settings window
// persists the controls under them. Renaming one would detach it from the value already stored.
TFWDownloadOptions::TFWDownloadOptions(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FWDownloadOptions"));
    setWindowTitle(QStringLiteral("FWDownloadOptions"));
    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(m_pages);

    // Created without a parent: addTab() makes the tab widget its owner until registerIn hands the
    // sheet to the settings window.
    Settings = new QWidget;
    Settings->setObjectName(QStringLiteral("Settings"));
    m_pages->addTab(Settings, QStringLiteral("Download Options"));

    // Every control sits directly on the sheet: the settings window persists exactly those.
    QWidget* s = Settings;
    QLabel* l8081 = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelBaudrate8081"), QStringLiteral("Baudrate 8081")), "options.label.baudrate8081");
    DownloadBaudrate = addList(s, QStringLiteral("DownloadBaudrate"));
    DefaultBaud = new QCheckBox(QStringLiteral("Use as default"), s);
    DefaultBaud->setObjectName(QStringLiteral("DefaultBaud"));
    LanguageSelect::setCaptionKey(DefaultBaud, "options.default.baud");
    DefaultBaud->setToolTip(QStringLiteral("When ticked, the baud rate is no longer asked for"));
    // Ticked until a stored value says otherwise.
    DefaultBaud->setChecked(true);
    QLabel* lLpc = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelBaudrateLPC"), QStringLiteral("Baudrate LPC Download")), "options.label.baudrateLPC");
    DownloadBaudrateLPC = addList(s, QStringLiteral("DownloadBaudrateLPC"));
    ButtonFindBaudrate = new QPushButton(QStringLiteral("Find the highest baud rate"), s);
    ButtonFindBaudrate->setObjectName(QStringLiteral("ButtonFindBaudrate"));
    LanguageSelect::setCaptionKey(ButtonFindBaudrate, "options.find.baudrate");
    QLabel* lTps = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelBaudrateTPS"), QStringLiteral("Baudrate TPS")), "options.label.baudrateTPS");
    DownloadBaudrateTps = addList(s, QStringLiteral("DownloadBaudrateTps"));

    LabelInfo = addLabel(s, QStringLiteral("LabelInfo"),
                         QStringLiteral("Network settings for Common Interface download (retrieved automatically)"));
    LanguageSelect::setCaptionKey(LabelInfo, "options.label.info");
    LabelInfo->setWordWrap(true);
    QLabel* lAdapter = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelNetworkAdapter"), QStringLiteral("Selected adapter")), "options.label.adapter");
    DefaultNetworkAdapter = addText(s, QStringLiteral("DefaultNetworkAdapter"), true);
    QLabel* lIp = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelAdapterIp"), QStringLiteral("IP from selected adapter")), "options.label.adapter.ip");
    DefaultAdapterIp = addText(s, QStringLiteral("DefaultAdapterIp"), true);
    QLabel* lMac = LanguageSelect::keyed(addLabel(s, QStringLiteral("LabelMacId"), QStringLiteral("Default MacId from device")), "options.label.macid");
    DefaultMacId = addText(s, QStringLiteral("DefaultMacId"), false);
    // This field carries the adapter's MAC without showing it. It is a control on the sheet like
    // the others so that it is persisted along with them; the text set here is only a filler.
    DefaultAdapterMacId = addText(s, QStringLiteral("DefaultAdapterMacId"), true);
    DefaultAdapterMacId->setText(QStringLiteral("DefaultAdapterMacId - not visible"));
    DefaultAdapterMacId->setVisible(false);
    ButtonResetNetworkSettings = new QPushButton(QStringLiteral("Reset network settings"), s);
    ButtonResetNetworkSettings->setObjectName(QStringLiteral("ButtonResetNetworkSettings"));
    LanguageSelect::setCaptionKey(ButtonResetNetworkSettings, "options.reset.network");

    auto* g = new QGridLayout(s);
    int row = 0;
    g->addWidget(l8081, row, 0);
    g->addWidget(DownloadBaudrate, row, 1);
    // The row counter moves on with the last control of a row, so a control added to a row must
    // come before the one that holds the increment.
    g->addWidget(DefaultBaud, row++, 2);
    g->addWidget(lLpc, row, 0);
    g->addWidget(DownloadBaudrateLPC, row, 1);
    g->addWidget(ButtonFindBaudrate, row++, 2);
    g->addWidget(lTps, row, 0);
    g->addWidget(DownloadBaudrateTps, row++, 1);
    // An empty row of 12 pixels separates the serial settings from the network settings.
    g->setRowMinimumHeight(row++, 12);
    g->addWidget(LabelInfo, row++, 0, 1, 3);
    g->addWidget(lAdapter, row, 0);
    g->addWidget(DefaultNetworkAdapter, row++, 1, 1, 2);
    g->addWidget(lIp, row, 0);
    g->addWidget(DefaultAdapterIp, row++, 1, 1, 2);
    g->addWidget(lMac, row, 0);
    g->addWidget(DefaultMacId, row++, 1, 1, 2);
    g->addWidget(DefaultAdapterMacId, row++, 1, 1, 2);
    g->addWidget(ButtonResetNetworkSettings, row++, 1);
    // At this point the counter names the first unused row. Giving it all the stretch keeps the
    // controls together at the top when the sheet grows.
    g->setRowStretch(row, 1);
    g->setColumnStretch(1, 1);

    connect(ButtonResetNetworkSettings, &QPushButton::clicked, this, &TFWDownloadOptions::ButtonResetNetworkSettingsClick);
    connect(ButtonFindBaudrate, &QPushButton::clicked, this, &TFWDownloadOptions::ButtonFindBaudrateClick);
}

void TFWDownloadOptions::fillBaudrateLists(const LanguageSelect& language)
{
    const struct {
        QComboBox* list;
        const char* prefix;
    } lists[] = {{DownloadBaudrate, "baudrate8081"}, {DownloadBaudrateLPC, "baudrateLPC"}, {DownloadBaudrateTps, "baudrateTPS"}};
    for (const auto& l : lists) {
        // Emptied first, so that a second call, for example after a change of language, replaces
        // the rates instead of listing them twice. The current selection is lost with the old
        // items.
        l.list->clear();
        l.list->addItems(language.translateToList(QString::fromLatin1(l.prefix)));
    }
}

// The lists must be filled in here, before the settings window reads the stored values, since a
// list that is not editable can only select an item it already holds.
void TFWDownloadOptions::registerIn(TOptions* options, const LanguageSelect& language, TCOM* port)
{
    options->RegisterSheet(Settings, {});
    // The tab's caption is set only where the sheet is really found among the pages; indexOf()
    // gives -1 otherwise.
    if (const int i = options->OptionPages->indexOf(Settings); i >= 0)
        options->OptionPages->setTabText(i, language.translate(QStringLiteral("zvDownloadOptionCaption")));
    fillBaudrateLists(language);
    language.applyCaptionKeys(Settings);
    DefaultBaud->setToolTip(LanguageSelect::textOr(&language, QStringLiteral("options.default.baud.hint"), DefaultBaud->toolTip()));
    // From here on ButtonFindBaudrateClick has a port to try. The pointer is only borrowed, so the
    // port must outlive this object or at least its last search.
    com = port;
}

// Only the controls are emptied here; this method writes nothing to the settings store itself.
void TFWDownloadOptions::resetNetworkSettings()
{
    DefaultMacId->clear();
    DefaultNetworkAdapter->clear();
    DefaultAdapterMacId->clear();
    DefaultAdapterIp->clear();
}

void TFWDownloadOptions::ButtonResetNetworkSettingsClick() { resetNetworkSettings(); }

// Tries the rates in list order and stops at the first one with which the port opens, so the
// result is the highest rate only if the list runs from fast to slow. With the items 460800, "abc"
// and 115200, and a port that refuses 460800, the text fails the number check and index 2 is
// selected.
void TFWDownloadOptions::ButtonFindBaudrateClick()
{
    if (!com)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (int i = 0; i < DownloadBaudrateLPC->count(); ++i) {
        bool isNumber = false;
        const int rate = DownloadBaudrateLPC->itemText(i).trimmed().toInt(&isNumber, 10);
        // The port is closed before each new rate is set, which also ends a connection that was
        // open before the search. After a search through a list with entries it stays closed, with
        // the last rate set on it.
        com->closeCOM();
        if (!isNumber || !com->setBaudRate(rate))
            continue;
        com->openCOM();
        if (!com->isOpen())
            continue;
        DownloadBaudrateLPC->setCurrentIndex(i);
        com->closeCOM();
        // Leaves the loop rather than the method, because each setOverrideCursor() needs its
        // restoreOverrideCursor() or the wait cursor would stay.
        break;
    }
    QApplication::restoreOverrideCursor();
}
