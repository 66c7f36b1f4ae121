/*
 * Keeps the controls of a tabbed settings dialog in step with the registry and lets other code
 * reach them by name. A table of ControlKind entries ties a widget class to the functions that
 * read it, store it and turn it into text, so the dialog methods need not know the classes. Object
 * names link everything: a page's name ends its registry key, and a control's name is both its
 * value name and its key for typed access. Sheets must be registered and the bus name set before
 * Read or Store. Showing the dialog reads, OK stores, and SetProp stores at once.
 */
#include "core/TOptions.h"

#include "core/CoreMessages.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "platform/RegistryStore.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

// ---------------------------------------------------------------------------------------------
// TRadioGroup

TRadioGroup::TRadioGroup(const QString& title, QWidget* parent) : QGroupBox(title, parent), m_group(new QButtonGroup(this))
{
    // Passing this installs the layout on the group box, where setItems finds it through layout().
    new QVBoxLayout(this);
}

// Replaces all buttons. None of the new ones is checked, so itemIndex gives -1 until an index is
// set.
void TRadioGroup::setItems(const QStringList& items)
{
    for (QAbstractButton* b : m_group->buttons()) {
        m_group->removeButton(b);
        delete b;
    }
    int id = 0;
    for (const QString& text : items) {
        auto* b = new QRadioButton(text, this);
        m_group->addButton(b, id++);
        layout()->addWidget(b);
    }
}

QStringList TRadioGroup::items() const
{
    QStringList out;
    for (QAbstractButton* b : m_group->buttons())
        out << b->text();
    return out;
}

int TRadioGroup::count() const { return static_cast<int>(m_group->buttons().size()); }

int TRadioGroup::itemIndex() const
{
    const auto buttons = m_group->buttons();
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->isChecked())
            return i;
    return -1;
}

// An index out of range, -1 included, leaves no button checked. A stored -1 therefore comes back
// as "nothing chosen".
void TRadioGroup::setItemIndex(int index)
{
    const auto buttons = m_group->buttons();
    if (index >= 0 && index < buttons.size()) {
        buttons[index]->setChecked(true);
        return;
    }
    // An exclusive group does not let its last checked button go: lift that for a moment.
    m_group->setExclusive(false);
    for (QAbstractButton* b : buttons)
        b->setChecked(false);
    m_group->setExclusive(true);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing one control

namespace {

QString indexedName(const QString& name, int i) { return name + QLatin1Char('(') + QString::number(i) + QLatin1Char(')'); }
// The column comes before the row, the reverse of the Qt calls: column 2 of row 1 in a grid named
// Grid is "Grid[2:1]".
QString cellName(const QString& name, int col, int row)
{
    return name + QLatin1Char('[') + QString::number(col) + QLatin1Char(':') + QString::number(row) + QLatin1Char(']');
}

// Typed reads that refuse a value of the wrong kind, as the registry does: the caller decides
// whether that ends the whole read.
QString readText(const RegistryStore& reg, const QString& key, const QString& name)
{
    const auto v = reg.value(key, name);
    // A missing value counts as empty text; only a value of another type throws.
    if (!v)
        return {};
    if (v->type != RegType::String)
        throw EQvtError(QStringLiteral("Invalid data type for '%1'").arg(name));
    return v->text;
}

qint32 readNumber(const RegistryStore& reg, const QString& key, const QString& name)
{
    const auto v = reg.value(key, name);
    // Unlike readText, a missing value is an error here. Callers for which the value is optional
    // ask valueExists first; readGrid does not, so a grid without a stored size ends the whole
    // read.
    if (!v)
        throw EQvtError(QStringLiteral("Missing value '%1'").arg(name));
    if (v->type != RegType::Integer)
        throw EQvtError(QStringLiteral("Invalid data type for '%1'").arg(name));
    return static_cast<qint32>(v->number);
}

void setComboText(QComboBox* c, const QString& text)
{
    // A text that is not in the list gives index -1. The index is set before the edit text,
    // because changing it also overwrites the text of an editable box.
    const int i = c->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    c->setCurrentIndex(i);
    if (c->isEditable())
        c->setEditText(text);
}

void clearCombo(QComboBox* c)
{
    c->setCurrentIndex(-1);
    if (c->isEditable())
        c->clearEditText();
}

void setGridSize(QTableWidget* g, int rows, int cols)
{
    // Removes the cell items but keeps the headers.
    g->clearContents();
    g->setRowCount(rows);
    g->setColumnCount(cols);
}

QString cellText(const QTableWidget* g, int row, int col)
{
    // A cell that was never filled has no item and counts as empty.
    const QTableWidgetItem* item = g->item(row, col);
    return item ? item->text() : QString();
}

void setCellText(QTableWidget* g, int row, int col, const QString& text)
{
    if (QTableWidgetItem* item = g->item(row, col))
        item->setText(text);
    else
        g->setItem(row, col, new QTableWidgetItem(text));
}

// --- Reading and storing each kind (the registry values are described in TOptions.h) ---------

void readCombo(RegistryStore& reg, const QString& key, QComboBox* c)
{
    // Without a stored value the box is cleared and does not keep its designed choice, in contrast
    // to a check box.
    if (reg.valueExists(key, c->objectName()))
        setComboText(c, readText(reg, key, c->objectName()));
    else
        clearCombo(c);
}
void storeCombo(RegistryStore& reg, const QString& key, const QComboBox* c)
{
    reg.writeString(key, c->objectName(), c->currentText());
}
QString comboText(const QComboBox* c) { return c->currentText(); }

void readEdit(RegistryStore& reg, const QString& key, QLineEdit* e) { e->setText(readText(reg, key, e->objectName())); }
void storeEdit(RegistryStore& reg, const QString& key, const QLineEdit* e) { reg.writeString(key, e->objectName(), e->text()); }
QString editText(const QLineEdit* e) { return e->text(); }
void setEditText(QLineEdit* e, const QString& value) { e->setText(value); }

void readCheck(RegistryStore& reg, const QString& key, QCheckBox* c)
{
    const QString name = c->objectName();
    const auto v = reg.value(key, name);
    if (!v)
        return; // keeps its designed state
    if (v->type == RegType::String) {
        // An older version kept check boxes as text: replace it by the number form.
        reg.writeBool(key, name, false);
        c->setChecked(false);
    } else {
        // Goes through readNumber so that a value that is neither text nor a number still throws.
        c->setChecked(readNumber(reg, key, name) != 0);
    }
}

void readRadio(RegistryStore& reg, const QString& key, QRadioButton* r)
{
    // The test for existence comes first, since readNumber would throw on a missing value. A radio
    // button without a value is set to unchecked.
    r->setChecked(reg.valueExists(key, r->objectName()) && readNumber(reg, key, r->objectName()) != 0);
}

// Check boxes and radio buttons alike.
template <class Button>
void storeChecked(RegistryStore& reg, const QString& key, const Button* b)
{
    reg.writeBool(key, b->objectName(), b->isChecked());
}
template <class Button>
QString checkedText(const Button* b)
{
    return b->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
}
template <class Button>
void setChecked(Button* b, const QString& value)
{
    // Every text except "0" checks the button, the empty text included. GetBoolProp uses the same
    // rule.
    b->setChecked(value != QLatin1String("0"));
}

void readList(RegistryStore& reg, const QString& key, QListWidget* l)
{
    const QString name = l->objectName();
    l->clear();
    // The value under the list's own name is the item count; the items follow as name(0), name(1)
    // and so on. A missing item is added as an empty line, so later items keep their index.
    const int count = reg.valueExists(key, name) ? readNumber(reg, key, name) : 0;
    for (int i = 0; i < count; ++i)
        l->addItem(readText(reg, key, indexedName(name, i)));
}

void storeList(RegistryStore& reg, const QString& key, const QListWidget* l)
{
    // Entries of a longer earlier list are not deleted here. The new count keeps readList from
    // reaching them.
    reg.writeInteger(key, l->objectName(), l->count());
    for (int i = 0; i < l->count(); ++i)
        reg.writeString(key, indexedName(l->objectName(), i), l->item(i)->text());
}

void readMemo(RegistryStore& reg, const QString& key, QPlainTextEdit* m)
{
    const QString name = m->objectName();
    m->clear();
    // Errors are caught here, so a memo with a missing or damaged value ends up empty and the
    // controls after it are still read.
    try {
        bool ok = false;
        // The line count is kept as text, unlike the count of a list. A missing count reads as ""
        // and fails the conversion.
        const int count = readText(reg, key, name).toInt(&ok, 10);
        if (!ok)
            throw EQvtError(QStringLiteral("No line count for '%1'").arg(name));
        QStringList lines;
        for (int i = 0; i < count; ++i)
            lines << readText(reg, key, indexedName(name, i));
        m->setPlainText(lines.join(QLatin1Char('\n')));
    } catch (const EQvtError&) {
        m->clear();
    }
}

void storeMemo(RegistryStore& reg, const QString& key, const QPlainTextEdit* m)
{
    // Splitting an empty text would give one empty line, so the empty memo is handled apart and
    // stored with the count 0.
    const QStringList lines = m->toPlainText().isEmpty() ? QStringList() : m->toPlainText().split(QLatin1Char('\n'));
    reg.writeString(key, m->objectName(), QString::number(lines.size()));
    for (int i = 0; i < lines.size(); ++i)
        reg.writeString(key, indexedName(m->objectName(), i), lines[i]);
}

void readGrid(RegistryStore& reg, const QString& key, QTableWidget* g)
{
    const QString name = g->objectName();
    const int rows = readNumber(reg, key, name + QStringLiteral("Rows"));
    const int cols = readNumber(reg, key, name + QStringLiteral("Cols"));
    // A stored size without rows or columns falls back to an empty grid of 2 by 2.
    if (rows <= 0 || cols <= 0) {
        setGridSize(g, 2, 2);
        return;
    }
    setGridSize(g, rows, cols);
    // Row 0 is neither read nor stored, so this loop and the one in storeGrid must start at the
    // same row. A grid of 3 rows and 2 columns has four cell values: [0:1], [0:2], [1:1] and
    // [1:2].
    for (int c = 0; c < cols; ++c)
        for (int r = 1; r < rows; ++r)
            setCellText(g, r, c, readText(reg, key, cellName(name, c, r)));
}

void storeGrid(RegistryStore& reg, const QString& key, const QTableWidget* g)
{
    const QString name = g->objectName();
    reg.writeInteger(key, name + QStringLiteral("Rows"), g->rowCount());
    reg.writeInteger(key, name + QStringLiteral("Cols"), g->columnCount());
    for (int c = 0; c < g->columnCount(); ++c)
        for (int r = 1; r < g->rowCount(); ++r)
            reg.writeString(key, cellName(name, c, r), cellText(g, r, c));
}

void readRadioGroup(RegistryStore& reg, const QString& key, TRadioGroup* g)
{
    g->setItemIndex(reg.valueExists(key, g->objectName()) ? readNumber(reg, key, g->objectName()) : -1);
}
void storeRadioGroup(RegistryStore& reg, const QString& key, const TRadioGroup* g)
{
    reg.writeInteger(key, g->objectName(), g->itemIndex());
}
QString radioGroupText(const TRadioGroup* g) { return QString::number(g->itemIndex()); }
void setRadioGroupText(TRadioGroup* g, const QString& value)
{
    bool ok = false;
    const int i = value.toInt(&ok, 10);
    // Throws before anything changes, so SetProp does not get as far as storing. A number outside
    // the range is accepted and clears the choice.
    if (!ok)
        throw EQvtError(QStringLiteral("'%1' is not an index").arg(value));
    g->setItemIndex(i);
}

// --- The kinds of control the settings window persists -----------------------------------------

// One kind of control: how it is read from and stored in the registry, and how the typed access
// (GetProp/SetProp) sees it as text. A kind without text access reads as "" and ignores SetProp.
struct ControlKind {
    // Must have returned true for a widget before the other functions get it, as they cast without
    // a check. Derived classes match too.
    std::function<bool(const QWidget*)> is;
    std::function<void(RegistryStore&, const QString& key, QWidget*)> read;
    std::function<void(RegistryStore&, const QString& key, const QWidget*)> store;
    // Empty for kinds without text access, as is setText, so callers test it before the call.
    std::function<QString(const QWidget*)> text;
    std::function<void(QWidget*, const QString& value)> setText;
};

// Wraps functions written for one widget class in the common QWidget form. The static casts rely
// on kindOf having picked this entry through is.
template <class T>
ControlKind kindOfClass(void (*read)(RegistryStore&, const QString&, T*), void (*store)(RegistryStore&, const QString&, const T*),
                        QString (*text)(const T*) = nullptr, void (*setText)(T*, const QString&) = nullptr)
{
    ControlKind k;
    k.is = [](const QWidget* w) { return qobject_cast<const T*>(w) != nullptr; };
    k.read = [read](RegistryStore& reg, const QString& key, QWidget* w) { read(reg, key, static_cast<T*>(w)); };
    k.store = [store](RegistryStore& reg, const QString& key, const QWidget* w) { store(reg, key, static_cast<const T*>(w)); };
    // A lambda around a null pointer would make k.text look usable, so the member stays empty
    // instead.
    if (text)
        k.text = [text](const QWidget* w) { return text(static_cast<const T*>(w)); };
    if (setText)
        k.setText = [setText](QWidget* w, const QString& value) { setText(static_cast<T*>(w), value); };
    return k;
}

// In the order a control's kind is looked up.
const std::vector<ControlKind>& controlKinds()
{
    // Built once and kept until the program ends, which is why kindOf may hand out pointers into
    // it. The first entry that matches wins. A new kind of control needs only its functions and a
    // line here.
    static const std::vector<ControlKind> kinds{
        kindOfClass<QComboBox>(readCombo, storeCombo, comboText, setComboText),
        kindOfClass<QLineEdit>(readEdit, storeEdit, editText, setEditText),
        kindOfClass<QCheckBox>(readCheck, storeChecked, checkedText, setChecked),
        kindOfClass<QRadioButton>(readRadio, storeChecked, checkedText, setChecked),
        kindOfClass<QListWidget>(readList, storeList),
        kindOfClass<QPlainTextEdit>(readMemo, storeMemo),
        kindOfClass<QTableWidget>(readGrid, storeGrid),
        kindOfClass<TRadioGroup>(readRadioGroup, storeRadioGroup, radioGroupText, setRadioGroupText),
    };
    return kinds;
}

// The kind of a control; null for the kinds that are not persisted (labels, buttons, ...).
const ControlKind* kindOf(const QWidget* w)
{
    for (const ControlKind& k : controlKinds())
        if (k.is(w))
            return &k;
    return nullptr;
}

// The tab text a sheet had in the window that designed it (its caption), else its title.
QString captionOf(QWidget* page)
{
    // A page in a QTabWidget is a child of the stacked widget inside it, so the tab widget is
    // found two levels up.
    if (QWidget* stack = page->parentWidget())
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget()))
            if (const int i = tabs->indexOf(page); i >= 0)
                return tabs->tabText(i);
    return page->windowTitle().isEmpty() ? page->objectName() : page->windowTitle();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TOptions

TOptions::TOptions(QWidget* parent, RegistryStore* registry)
    : QDialog(parent), Reg(registry ? registry : &RegistryStore::shared())
{
    // Without a registry argument the dialog works on the shared store.
    setObjectName(QStringLiteral("Options"));
    setWindowTitle(QStringLiteral("Settings"));
    QFont f(QStringLiteral("Arial"));
    f.setStyleHint(QFont::SansSerif);
    setFont(f);
    resize(557, 436);

    OptionPages = new QTabWidget(this);
    OptionPages->setObjectName(QStringLiteral("OptionPages"));
    OptionPages->setDocumentMode(true);

    auto* buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("PanelButtons"));
    OKBtn = new QPushButton(QStringLiteral("&OK"), buttons);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), buttons);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    auto* bl = new QVBoxLayout(buttons);
    bl->addWidget(OKBtn);
    bl->addWidget(CancelBtn);
    bl->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(OptionPages, 1);
    layout->addWidget(buttons);

    // OK goes through okClicked, which stores before closing. Cancel only closes, and the next
    // showing reads the stored values again.
    connect(OKBtn, &QPushButton::clicked, this, &TOptions::okClicked);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// Without a language the key itself is shown.
QString TOptions::translate(const QString& key) const { return language ? language->translate(key) : key; }

void TOptions::RegisterSheet(QWidget* page, const QString& newName)
{
    if (!page)
        return;
    // The caption has to be fetched before addTab, which takes the page out of its former tab
    // widget and so loses the tab text.
    const QString caption = captionOf(page);
    // The name becomes part of the registry key, so a new name makes the sheet use other stored
    // values.
    if (!newName.isEmpty())
        page->setObjectName(newName);
    const int i = OptionPages->addTab(page, caption);
    OptionPages->setTabVisible(i, true);
    page->setVisible(true);
    OptionPages->setCurrentIndex(i);
}

void TOptions::UnRegisterSheet(QWidget* page, const QString& newName)
{
    const int i = OptionPages->indexOf(page);
    if (i < 0)
        return;
    OptionPages->removeTab(i);
    // removeTab does not delete the page. Without a parent it is no longer destroyed with this
    // dialog, and its further life is up to the caller.
    page->setParent(nullptr);
    if (!newName.isEmpty())
        page->setObjectName(newName);
    if (OptionPages->count() > 0)
        OptionPages->setCurrentIndex(0);
}

QList<QWidget*> TOptions::sheets() const
{
    QList<QWidget*> out;
    for (int i = 0; i < OptionPages->count(); ++i)
        out << OptionPages->widget(i);
    return out;
}

void TOptions::setActiveSheet(QWidget* page)
{
    if (const int i = OptionPages->indexOf(page); i >= 0)
        OptionPages->setCurrentIndex(i);
}

QWidget* TOptions::activeSheet() const { return OptionPages->currentWidget(); }

// Null and repeated controls are ignored. Excluded controls are passed over by Read and Store, but
// GetProp and SetProp still reach them.
void TOptions::addExcludeControl(QWidget* control)
{
    if (control && !isExcludeControl(control))
        excludeControls.push_back(control);
}

bool TOptions::isExcludeControl(const QWidget* control) const
{
    return std::find(excludeControls.begin(), excludeControls.end(), control) != excludeControls.end();
}

QString TOptions::sheetKey(const QWidget* page) const
{
    // The bus name is part of the key, so the same sheet keeps separate settings for each bus
    // name.
    return RegPath + FFieldBusName + QLatin1Char('\\') + page->objectName();
}

QList<QWidget*> TOptions::persistedControls(const QWidget* page) const
{
    QList<QWidget*> out;
    // Only direct children of the page count, so a control inside a nested panel or group box is
    // not persisted. One without an object name is left out as well, since it would have no value
    // name.
    for (QWidget* w : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->objectName().isEmpty() && kindOf(w))
            out << w;
    return out;
}

// A sheet whose key cannot be made is said and passed over; an existing key is only read, so a
// settings file that cannot be written is still read.
void TOptions::forEachControl(const std::function<void(const QString& key, QWidget* control)>& visit)
{
    for (QWidget* page : sheets()) {
        const QString key = sheetKey(page);
        try {
            if (!Reg->keyExists(key))
                Reg->createKey(key);
        } catch (const EQvtError&) {
            MessageBox::error(this, windowTitle(), translate(QStringLiteral("messageRegistryAccessError")));
            continue;
        }
        // The visits run outside the try block above, so an error in one control ends the walk
        // over all sheets and reaches the handler in Read or Store.
        for (QWidget* w : persistedControls(page))
            if (!isExcludeControl(w))
                visit(key, w);
    }
}

void TOptions::Read()
{
    // This check stands before the try block, so a missing bus name is thrown to the caller, while
    // errors in the values end in a message box.
    if (FFieldBusName.isEmpty())
        throw EQvtError(translate(QStringLiteral("exceptionOptionsNoFieldbusnameset")));
    try {
        // kindOf cannot be null here because persistedControls lets through only controls that
        // have a kind.
        forEachControl([this](const QString& key, QWidget* w) { kindOf(w)->read(*Reg, key, w); });
    } catch (const EQvtError&) {
        // What was read so far stays; the rest keeps what the controls hold.
        MessageBox::warning(this, windowTitle(), translate(QStringLiteral("messageRegistryContinueDefaults")));
    }
}

void TOptions::Store()
{
    if (FFieldBusName.isEmpty())
        throw EQvtError(translate(QStringLiteral("exceptionOptionsNoFieldbusnameset")));
    try {
        // One write of the settings file for all sheets.
        RegistryStore::Batch batch(*Reg);
        forEachControl([this](const QString& key, QWidget* w) { kindOf(w)->store(*Reg, key, w); });
        // Reached only if no visit threw. A sheet skipped for its key does not prevent the commit.
        batch.commit();
    } catch (const EQvtError&) {
        MessageBox::error(this, windowTitle(), translate(QStringLiteral("messageRegistryCannotNotStore")));
    }
    // Sets only the result code and does not close the dialog, as Store also runs for SetProp and
    // for the store message.
    setResult(QDialog::Accepted);
}

bool TOptions::execute() { return exec() == QDialog::Accepted; }

// Returns the dialog's result code, where execute gives only yes or no.
int TOptions::ShowModal()
{
    execute();
    return result();
}

void TOptions::okClicked()
{
    // Store reports write errors itself; what arrives here is chiefly the missing bus name. The
    // dialog closes in either case.
    try {
        Store();
    } catch (const EQvtError& e) {
        MessageBox::error(this, windowTitle(), e.text());
    }
    accept();
}

// Runs each time the window is activated, so a change of language shows up then. Without a
// language the built-in captions stay.
void TOptions::applyButtonCaptions()
{
    if (!language)
        return;
    OKBtn->setText(translate(QStringLiteral("buttonOK")));
    CancelBtn->setText(translate(QStringLiteral("buttonCancel")));
}

void TOptions::showEvent(QShowEvent* e)
{
    if (language)
        setWindowTitle(translate(QStringLiteral("optionsCaption")));
    OKBtn->setEnabled(!testRunning);
    try {
        // Reads on each showing, so edits dropped with Cancel give way to the stored values. An
        // error is shown and the dialog still opens.
        Read();
    } catch (const EQvtError& err) {
        MessageBox::error(this, windowTitle(), err.text());
    }
    QDialog::showEvent(e);
}

bool TOptions::event(QEvent* e)
{
    // A posted WM_OPTIONS_STORE saves the controls without the OK button. Other window messages
    // are returned as not handled and do not reach QDialog.
    if (WinMessageEvent* m = asWinMessage(e)) {
        if (m->msg == WM_OPTIONS_STORE) {
            // Exceptions must not leave a Qt event handler, so they end in a message here.
            try {
                Store();
            } catch (const EQvtError& err) {
                MessageBox::error(this, windowTitle(), err.text());
            }
            return true;
        }
        return false;
    }
    if (e->type() == QEvent::WindowActivate)
        applyButtonCaptions();
    return QDialog::event(e);
}

// ---------------------------------------------------------------------------------------------
// Typed access

QWidget* TOptions::findControl(const QString& key) const
{
    // Looks through the sheets in tab order, ignoring case, and the first match wins. It sees the
    // same direct children as persistedControls but also those of no known kind. It throws instead
    // of returning null, so callers use the result unchecked.
    for (QWidget* page : sheets())
        for (QWidget* w : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->objectName().compare(key, Qt::CaseInsensitive) == 0)
                return w;
    throw EQvtError(translate(QStringLiteral("exceptionSettingsStringProp")) + QLatin1Char(' ') + key + QLatin1Char(' ') +
                    translate(QStringLiteral("exceptionSettingsNotFound")));
}

QString TOptions::GetProp(const QString& key) const
{
    const QWidget* w = findControl(key);
    const ControlKind* kind = kindOf(w);
    // A label or a list gives "" here; only an unknown name throws.
    return kind && kind->text ? kind->text(w) : QString();
}

void TOptions::SetProp(const QString& key, const QString& value)
{
    QWidget* w = findControl(key);
    if (const ControlKind* kind = kindOf(w); kind && kind->setText)
        kind->setText(w, value);
    // Stores all sheets, not just the changed control, so other pending edits in the dialog are
    // saved as well. This happens even if the control ignored the value.
    Store();
}

bool TOptions::GetBoolProp(const QString& key) const
{
    // An unknown key reads as false, but a control without text access gives "" and so reads as
    // true.
    try {
        return GetProp(key) != QLatin1String("0");
    } catch (const EQvtError&) {
        return false;
    }
}

void TOptions::SetBoolProp(const QString& key, bool value) { SetProp(key, value ? QStringLiteral("1") : QStringLiteral("0")); }

quint32 TOptions::GetIntProp(const QString& key) const
{
    bool ok = false;
    qulonglong n = 0;
    try {
        // Parsed in 64 bits so that a number too large for the result is noticed: 4294967296
        // converts without error and is then refused by the range check.
        n = GetProp(key).toULongLong(&ok, 10);
    } catch (const EQvtError&) {
        ok = false;
    }
    // An unknown key, text that is no number and a value out of range all end in the same
    // exception, which names the key.
    if (!ok || n > std::numeric_limits<quint32>::max())
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorReadingKey")) + key);
    return static_cast<quint32>(n);
}

void TOptions::SetIntProp(const QString& key, quint32 value)
{
    try {
        SetProp(key, QString::number(value));
    } catch (const EQvtError&) {
        // Replaces the cause, such as an unknown key or a missing bus name, by one message with
        // the key. Failed registry writes do not arrive here, because Store shows them itself.
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorWritingKey")) + key);
    }
}

// Signed, unlike GetIntProp, because -1 is a valid answer and means that no button is chosen.
int TOptions::GetRadioGroupProp(const QString& key) const
{
    bool ok = false;
    int n = 0;
    try {
        n = GetProp(key).toInt(&ok, 10);
    } catch (const EQvtError&) {
        ok = false;
    }
    if (!ok)
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorReadingKey")) + key);
    return n;
}

// With -1 no button stays checked, and that state is stored.
void TOptions::SetRadioProp(const QString& key, int value)
{
    try {
        SetProp(key, QString::number(value));
    } catch (const EQvtError&) {
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorWritingKey")) + key);
    }
}
