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
#include <limits>

// ---------------------------------------------------------------------------------------------
// TRadioGroup

TRadioGroup::TRadioGroup(const QString& title, QWidget* parent) : QGroupBox(title, parent), m_group(new QButtonGroup(this))
{
    new QVBoxLayout(this);
}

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

enum class Kind { None, Combo, Edit, Check, Radio, List, Memo, Grid, RadioGroup };

Kind kindOf(const QWidget* w)
{
    if (qobject_cast<const QComboBox*>(w))
        return Kind::Combo;
    if (qobject_cast<const QLineEdit*>(w))
        return Kind::Edit;
    if (qobject_cast<const QCheckBox*>(w))
        return Kind::Check;
    if (qobject_cast<const QRadioButton*>(w))
        return Kind::Radio;
    if (qobject_cast<const QListWidget*>(w))
        return Kind::List;
    if (qobject_cast<const QPlainTextEdit*>(w))
        return Kind::Memo;
    if (qobject_cast<const QTableWidget*>(w))
        return Kind::Grid;
    if (qobject_cast<const TRadioGroup*>(w))
        return Kind::RadioGroup;
    return Kind::None;
}

QString indexedName(const QString& name, int i) { return name + QLatin1Char('(') + QString::number(i) + QLatin1Char(')'); }
QString cellName(const QString& name, int col, int row)
{
    return name + QLatin1Char('[') + QString::number(col) + QLatin1Char(':') + QString::number(row) + QLatin1Char(']');
}

// Typed reads that refuse a value of the wrong kind, as the registry does: the caller decides
// whether that ends the whole read.
QString readText(const RegistryStore& reg, const QString& key, const QString& name)
{
    const auto v = reg.value(key, name);
    if (!v)
        return {};
    if (v->type != RegType::String)
        throw EQvtError(QStringLiteral("Invalid data type for '%1'").arg(name));
    return v->text;
}

qint32 readNumber(const RegistryStore& reg, const QString& key, const QString& name)
{
    const auto v = reg.value(key, name);
    if (!v)
        throw EQvtError(QStringLiteral("Missing value '%1'").arg(name));
    if (v->type != RegType::Integer)
        throw EQvtError(QStringLiteral("Invalid data type for '%1'").arg(name));
    return static_cast<qint32>(v->number);
}

void setComboText(QComboBox* c, const QString& text)
{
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
    g->clearContents();
    g->setRowCount(rows);
    g->setColumnCount(cols);
}

QString cellText(const QTableWidget* g, int row, int col)
{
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

void readControl(RegistryStore& reg, const QString& key, QWidget* w)
{
    const QString name = w->objectName();
    switch (kindOf(w)) {
    case Kind::Combo: {
        auto* c = static_cast<QComboBox*>(w);
        if (reg.valueExists(key, name))
            setComboText(c, readText(reg, key, name));
        else
            clearCombo(c);
        break;
    }
    case Kind::Edit:
        static_cast<QLineEdit*>(w)->setText(readText(reg, key, name));
        break;
    case Kind::Check: {
        auto* c = static_cast<QCheckBox*>(w);
        const auto v = reg.value(key, name);
        if (!v)
            break; // keeps its designed state
        if (v->type == RegType::String) {
            // An older version kept check boxes as text: replace it by the number form.
            reg.writeBool(key, name, false);
            c->setChecked(false);
        } else {
            c->setChecked(readNumber(reg, key, name) != 0);
        }
        break;
    }
    case Kind::Radio:
        static_cast<QRadioButton*>(w)->setChecked(reg.valueExists(key, name) && readNumber(reg, key, name) != 0);
        break;
    case Kind::List: {
        auto* l = static_cast<QListWidget*>(w);
        l->clear();
        const int count = reg.valueExists(key, name) ? readNumber(reg, key, name) : 0;
        for (int i = 0; i < count; ++i)
            l->addItem(readText(reg, key, indexedName(name, i)));
        break;
    }
    case Kind::Memo: {
        auto* m = static_cast<QPlainTextEdit*>(w);
        m->clear();
        try {
            bool ok = false;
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
        break;
    }
    case Kind::Grid: {
        auto* g = static_cast<QTableWidget*>(w);
        const int rows = readNumber(reg, key, name + QStringLiteral("Rows"));
        const int cols = readNumber(reg, key, name + QStringLiteral("Cols"));
        if (rows <= 0 || cols <= 0) {
            setGridSize(g, 2, 2);
            break;
        }
        setGridSize(g, rows, cols);
        for (int c = 0; c < cols; ++c)
            for (int r = 1; r < rows; ++r)
                setCellText(g, r, c, readText(reg, key, cellName(name, c, r)));
        break;
    }
    case Kind::RadioGroup:
        static_cast<TRadioGroup*>(w)->setItemIndex(reg.valueExists(key, name) ? readNumber(reg, key, name) : -1);
        break;
    case Kind::None:
        break;
    }
}

void storeControl(RegistryStore& reg, const QString& key, const QWidget* w)
{
    const QString name = w->objectName();
    switch (kindOf(w)) {
    case Kind::Combo:
        reg.writeString(key, name, static_cast<const QComboBox*>(w)->currentText());
        break;
    case Kind::Edit:
        reg.writeString(key, name, static_cast<const QLineEdit*>(w)->text());
        break;
    case Kind::Check:
    case Kind::Radio:
        reg.writeBool(key, name, static_cast<const QAbstractButton*>(w)->isChecked());
        break;
    case Kind::List: {
        const auto* l = static_cast<const QListWidget*>(w);
        reg.writeInteger(key, name, l->count());
        for (int i = 0; i < l->count(); ++i)
            reg.writeString(key, indexedName(name, i), l->item(i)->text());
        break;
    }
    case Kind::Memo: {
        const auto* m = static_cast<const QPlainTextEdit*>(w);
        const QStringList lines = m->toPlainText().isEmpty() ? QStringList() : m->toPlainText().split(QLatin1Char('\n'));
        reg.writeString(key, name, QString::number(lines.size()));
        for (int i = 0; i < lines.size(); ++i)
            reg.writeString(key, indexedName(name, i), lines[i]);
        break;
    }
    case Kind::Grid: {
        const auto* g = static_cast<const QTableWidget*>(w);
        reg.writeInteger(key, name + QStringLiteral("Rows"), g->rowCount());
        reg.writeInteger(key, name + QStringLiteral("Cols"), g->columnCount());
        for (int c = 0; c < g->columnCount(); ++c)
            for (int r = 1; r < g->rowCount(); ++r)
                reg.writeString(key, cellName(name, c, r), cellText(g, r, c));
        break;
    }
    case Kind::RadioGroup:
        reg.writeInteger(key, name, static_cast<const TRadioGroup*>(w)->itemIndex());
        break;
    case Kind::None:
        break;
    }
}

// The tab text a sheet had in the window that designed it (its caption), else its title.
QString captionOf(QWidget* page)
{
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

    connect(OKBtn, &QPushButton::clicked, this, &TOptions::okClicked);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

QString TOptions::translate(const QString& key) const { return language ? language->translate(key) : key; }

void TOptions::RegisterSheet(QWidget* page, const QString& newName)
{
    if (!page)
        return;
    const QString caption = captionOf(page);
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
    return RegPath + FFieldBusName + QLatin1Char('\\') + page->objectName();
}

QList<QWidget*> TOptions::persistedControls(const QWidget* page) const
{
    QList<QWidget*> out;
    for (QWidget* w : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->objectName().isEmpty() && kindOf(w) != Kind::None)
            out << w;
    return out;
}

void TOptions::Read()
{
    if (FFieldBusName.isEmpty())
        throw EQvtError(translate(QStringLiteral("exceptionOptionsNoFieldbusnameset")));
    try {
        for (QWidget* page : sheets()) {
            const QString key = sheetKey(page);
            try {
                if (!Reg->keyExists(key))
                    Reg->createKey(key);
            } catch (const EQvtError&) {
                MessageBox::error(this, windowTitle(), translate(QStringLiteral("messageRegistryAccessError")));
                continue;
            }
            for (QWidget* w : persistedControls(page))
                if (!isExcludeControl(w))
                    readControl(*Reg, key, w);
        }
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
        for (QWidget* page : sheets()) {
            const QString key = sheetKey(page);
            try {
                Reg->createKey(key);
            } catch (const EQvtError&) {
                // This sheet cannot be kept; the others still are.
                MessageBox::error(this, windowTitle(), translate(QStringLiteral("messageRegistryAccessError")));
                continue;
            }
            for (QWidget* w : persistedControls(page))
                if (!isExcludeControl(w))
                    storeControl(*Reg, key, w);
        }
        batch.commit();
    } catch (const EQvtError&) {
        MessageBox::error(this, windowTitle(), translate(QStringLiteral("messageRegistryCannotNotStore")));
    }
    setResult(QDialog::Accepted);
}

bool TOptions::execute() { return exec() == QDialog::Accepted; }

int TOptions::ShowModal()
{
    execute();
    return result();
}

void TOptions::okClicked()
{
    try {
        Store();
    } catch (const EQvtError& e) {
        MessageBox::error(this, windowTitle(), e.text());
    }
    accept();
}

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
        Read();
    } catch (const EQvtError& err) {
        MessageBox::error(this, windowTitle(), err.text());
    }
    QDialog::showEvent(e);
}

bool TOptions::event(QEvent* e)
{
    if (WinMessageEvent* m = asWinMessage(e)) {
        if (m->msg == WM_OPTIONS_STORE) {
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
    for (QWidget* page : sheets())
        for (QWidget* w : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->objectName().compare(key, Qt::CaseInsensitive) == 0)
                return w;
    throw EQvtError(translate(QStringLiteral("exceptionSettingsStringProp")) + QLatin1Char(' ') + key + QLatin1Char(' ') +
                    translate(QStringLiteral("exceptionSettingsNotFound")));
}

QString TOptions::GetProp(const QString& key) const
{
    QWidget* w = findControl(key);
    switch (kindOf(w)) {
    case Kind::Edit: return static_cast<QLineEdit*>(w)->text();
    case Kind::Combo: return static_cast<QComboBox*>(w)->currentText();
    case Kind::Check:
    case Kind::Radio: return static_cast<QAbstractButton*>(w)->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    case Kind::RadioGroup: return QString::number(static_cast<TRadioGroup*>(w)->itemIndex());
    default: return {};
    }
}

void TOptions::SetProp(const QString& key, const QString& value)
{
    QWidget* w = findControl(key);
    switch (kindOf(w)) {
    case Kind::Edit: static_cast<QLineEdit*>(w)->setText(value); break;
    case Kind::Combo: setComboText(static_cast<QComboBox*>(w), value); break;
    case Kind::Check:
    case Kind::Radio: static_cast<QAbstractButton*>(w)->setChecked(value != QLatin1String("0")); break;
    case Kind::RadioGroup: {
        bool ok = false;
        const int i = value.toInt(&ok, 10);
        if (!ok)
            throw EQvtError(QStringLiteral("'%1' is not an index").arg(value));
        static_cast<TRadioGroup*>(w)->setItemIndex(i);
        break;
    }
    default: break;
    }
    Store();
}

bool TOptions::GetBoolProp(const QString& key) const
{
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
        n = GetProp(key).toULongLong(&ok, 10);
    } catch (const EQvtError&) {
        ok = false;
    }
    if (!ok || n > std::numeric_limits<quint32>::max())
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorReadingKey")) + key);
    return static_cast<quint32>(n);
}

void TOptions::SetIntProp(const QString& key, quint32 value)
{
    try {
        SetProp(key, QString::number(value));
    } catch (const EQvtError&) {
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorWritingKey")) + key);
    }
}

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

void TOptions::SetRadioProp(const QString& key, int value)
{
    try {
        SetProp(key, QString::number(value));
    } catch (const EQvtError&) {
        throw EQvtError(translate(QStringLiteral("exceptionSettingsErrorWritingKey")) + key);
    }
}
