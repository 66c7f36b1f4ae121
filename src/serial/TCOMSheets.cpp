/*
 * Builds two tabbed sheets of combo boxes and keeps them in step with the settings held by the
 * port manager. A change in a box runs takeFields, which writes the boxes into those settings; the
 * manager's fieldsChanged signal runs showFields, which goes the other way. Both share the
 * m_syncing flag, so neither sets off the other while it works. Showing a sheet refreshes its
 * contents through eventFilter, and the form also supplies the port manager's question dialog for
 * as long as it lives.
 */
#include "serial/TCOMSheets.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "serial/TCOM.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// A field shows `text`: the list's item of that text selected where there is one.
void showText(QComboBox* c, const QString& text)
{
    // An equal text is left alone, so no change signal goes out for it.
    if (c->currentText() == text)
        return;
    // The match covers the whole text and its case. A text outside the list, such as a typed
    // device path, gives -1 and goes into the edit line without becoming a list item.
    const int i = c->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (i >= 0)
        c->setCurrentIndex(i);
    else
        c->setEditText(text);
}

} // namespace

TCOMSheets::TCOMSheets(TCOM* com, QWidget* parent) : QWidget(parent), m_com(com)
{
    setObjectName(QStringLiteral("TCOM"));
    m_pages = new QTabWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(m_pages);
    buildPortSheet();
    buildMoreSheet();
    m_serialSheet->installEventFilter(this);
    m_moreSerialSheet->installEventFilter(this);

    // The boxes are filled before their signals are connected, so the text a new list starts with,
    // such as 1200 for the baud rate, is not taken for a user's edit.
    showFields();
    for (QComboBox* c : {PortNumber, Baudrate, Startbits, StopBits, Datenbits, Parity})
        connect(c, &QComboBox::currentTextChanged, this, &TCOMSheets::takeFields);
    if (m_com) {
        connect(m_com, &TCOM::fieldsChanged, this, &TCOMSheets::showFields);
        // Only Ok counts as consent; after any other answer TCOM::offerUsbPort leaves the selected
        // port as it is. The lambda captures this form, which is why the destructor has to remove
        // it.
        m_com->askUser = [this](const QString& caption, const QString& text) {
            return MessageBox::show(this, QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                                    QMessageBox::Ok) == QMessageBox::Ok;
        };
    }
}

// The port manager can outlive this form. With askUser emptied, a later adapter arrival is logged
// as "nobody to ask" instead of calling into a destroyed widget. A port manager that went first
// has already turned m_com null.
TCOMSheets::~TCOMSheets()
{
    if (m_com)
        m_com->askUser = nullptr;
}

void TCOMSheets::buildPortSheet()
{
    m_serialSheet = new QWidget;
    m_serialSheet->setObjectName(QStringLiteral("zvSerialOptionCaption"));
    m_serialSheet->setWindowTitle(QStringLiteral("Serial Port"));
    auto* lay = new QHBoxLayout(m_serialSheet);
    auto* label = new QLabel(QStringLiteral("Port"), m_serialSheet);
    label->setObjectName(QStringLiteral("zvSerialOptionPortLabel"));
    PortNumber = new QComboBox(m_serialSheet);
    PortNumber->setObjectName(QStringLiteral("PortNumber"));
    PortNumber->setEditable(true); // a device path may be typed
    PortNumber->setMinimumContentsLength(16);
    label->setBuddy(PortNumber);
    ButtonFindDeviceOnPort = new QPushButton(m_serialSheet);
    ButtonFindDeviceOnPort->setObjectName(QStringLiteral("ButtonFindDeviceOnPort"));
    ButtonFindDeviceOnPort->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    // Until the sheet is first shown with a language set, the tooltip is the bare translation key;
    // eventFilter then replaces it.
    ButtonFindDeviceOnPort->setToolTip(QStringLiteral("find.com.with.device"));
    connect(ButtonFindDeviceOnPort, &QPushButton::clicked, this, &TCOMSheets::onFindDeviceOnPort);
    lay->addWidget(label);
    lay->addWidget(PortNumber, 1);
    lay->addWidget(ButtonFindDeviceOnPort);
    m_pages->addTab(m_serialSheet, m_serialSheet->windowTitle());
}

void TCOMSheets::buildMoreSheet()
{
    m_moreSerialSheet = new QWidget;
    m_moreSerialSheet->setObjectName(QStringLiteral("zvMoreSerialOptionCaption"));
    m_moreSerialSheet->setWindowTitle(QStringLiteral("Serial Settings"));
    auto* form = new QFormLayout(m_moreSerialSheet);
    // Every box is editable so that showText can display a value its list lacks, for example a
    // baud rate of 250000.
    auto combo = [this](const char* name, const QStringList& items) {
        auto* c = new QComboBox(m_moreSerialSheet);
        c->setObjectName(QString::fromLatin1(name));
        c->addItems(items);
        c->setEditable(true);
        return c;
    };
    auto label = [this](const char* name, const char* text) {
        auto* l = new QLabel(QString::fromLatin1(text), m_moreSerialSheet);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    Baudrate = combo("Baudrate", {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    Startbits = combo("Startbits", {"0", "1"});
    StopBits = combo("StopBits", {"1"});
    Datenbits = combo("Datenbits", {"7", "8"});
    Parity = combo("Parity", {"none", "even", "odd", "mark", "space"});
    // Disabling only keeps the user out: showFields still sets the text, and eventFilter puts the
    // field to 1 whenever this sheet is shown.
    Startbits->setEnabled(false);
    QLabel* startLabel = label("zvMoreSerialOptionStartbitLabel", "Start bits");
    startLabel->setEnabled(false);
    form->addRow(label("zvMoreSerialOptionBaudrateLabel", "Baud rate"), Baudrate);
    form->addRow(startLabel, Startbits);
    form->addRow(label("zvMoreSerialOptionStopbitLabel", "Stop bits"), StopBits);
    form->addRow(label("zvMoreSerialOptionDatabitLabel", "Data bits"), Datenbits);
    form->addRow(label("zvMoreSerialOptionPariyLabel", "Parity"), Parity);
    m_pages->addTab(m_moreSerialSheet, m_moreSerialSheet->windowTitle());
}

void TCOMSheets::showFields()
{
    // Besides blocking re-entry, this covers sheets that were deleted along with the settings
    // window: their combo boxes are gone too, and the plain pointers to them must not be used.
    if (m_syncing || !alive())
        return;
    // Each box set below emits its change signal. Without the flag the first one would run
    // takeFields and overwrite the remaining settings with the old texts of boxes not yet updated.
    m_syncing = true;
    const TSerialFields& f = m_com->fields();
    QStringList items;
    for (int i = 0; i < PortNumber->count(); ++i)
        items << PortNumber->itemText(i);
    if (items != f.PortNumberItems) {
        PortNumber->clear();
        PortNumber->addItems(f.PortNumberItems);
        PortNumber->setEditText(QString()); // the text is set below, whatever the list selected
    }
    const std::pair<QComboBox*, QString> texts[] = {{PortNumber, f.PortNumber}, {Baudrate, f.Baudrate},   {Startbits, f.Startbits},
                                                    {StopBits, f.StopBits},     {Datenbits, f.Datenbits}, {Parity, f.Parity}};
    for (const auto& [combo, text] : texts)
        showText(combo, text);
    m_syncing = false;
}

void TCOMSheets::takeFields()
{
    if (m_syncing || !alive())
        return;
    m_syncing = true;
    // Whichever box changed, all six texts are written in a single edit. A fieldsChanged raised
    // meanwhile finds m_syncing set and does not touch the box being typed in.
    m_com->editFields([this](TSerialFields& f) {
        f.PortNumber = PortNumber->currentText();
        f.Baudrate = Baudrate->currentText();
        f.Startbits = Startbits->currentText();
        f.StopBits = StopBits->currentText();
        f.Datenbits = Datenbits->currentText();
        f.Parity = Parity->currentText();
    });
    m_syncing = false;
}

bool TCOMSheets::eventFilter(QObject* watched, QEvent* e)
{
    // The filter only observes: the event is passed on to the base class, so the sheet is still
    // shown normally.
    if (e->type() == QEvent::Show && m_com) {
        if (watched == m_serialSheet) {
            if (m_com->language)
                ButtonFindDeviceOnPort->setToolTip(m_com->language->translate(QStringLiteral("find.com.with.device")));
            m_com->refillPortList();
        } else if (watched == m_moreSerialSheet) {
            // The field is rewritten from the number baudRate() returns, so a differing text left
            // in it does not survive showing the sheet again.
            const QString rate = QString::number(m_com->baudRate());
            m_com->editFields([&rate](TSerialFields& f) {
                f.Baudrate = rate;
                f.Startbits = QStringLiteral("1");
            });
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TCOMSheets::onFindDeviceOnPort()
{
    if (!m_com)
        return;
    // The search blocks here and waits up to 200 ms for an answer on each port it can open.
    // Override cursors stack, so this one needs exactly one restore.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_com->findPort();
    QApplication::restoreOverrideCursor();
    const QString found = m_com->lastFoundPort();
    // With nothing found the selection falls back to the first list entry, which findPort skips by
    // starting at index 1. An empty list yields an empty name.
    m_com->setPortName(found.isEmpty() ? m_com->fields().PortNumberItems.value(0) : found);
}
