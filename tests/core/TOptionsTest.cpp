/*
 * Checks the settings dialog that keeps the controls of its registered pages in the registry, one
 * key per page below the bus name. Each test builds pages with known controls, registers them, and
 * then compares three places: the controls, the stored values and the message boxes that were
 * raised. Language and bus name are set before anything is read or stored. Most tests work on the
 * shared store under a bus name of their own; the one for a store that cannot be written brings
 * its own. Failures show up either as a recorded message or as an exception, depending on the
 * call.
 */
#include "core/TOptions.h"

#include "core/CoreMessages.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "platform/RegistryStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QDir>
#include <QTemporaryDir>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// One recorded message box, so that a test can count the messages and compare their texts.
struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
};

// A sheet with one control of every persisted kind, a label and a control nested in a group box
// (neither of which is persisted).
struct Sheet {
    // Members are initialised in the order they are declared: the page must come first because the
    // controls take it as parent, and the box must come before the nested edit field.
    QWidget* page = new QWidget;
    QComboBox* combo = new QComboBox(page);
    QComboBox* list = new QComboBox(page); // a drop-down list: not editable
    QLineEdit* edit = new QLineEdit(page);
    QCheckBox* check = new QCheckBox(QStringLiteral("check"), page);
    QRadioButton* radio = new QRadioButton(QStringLiteral("radio"), page);
    QListWidget* listBox = new QListWidget(page);
    QPlainTextEdit* memo = new QPlainTextEdit(page);
    QTableWidget* grid = new QTableWidget(page);
    TRadioGroup* group = new TRadioGroup(QStringLiteral("group"), page);
    QLabel* label = new QLabel(QStringLiteral("label text"), page);
    QGroupBox* box = new QGroupBox(page);
    QLineEdit* nested = new QLineEdit(box);

    explicit Sheet(const QString& name)
    {
        page->setObjectName(name);
        page->setWindowTitle(QStringLiteral("Sheet ") + name);
        combo->setObjectName(QStringLiteral("Combo"));
        combo->setEditable(true);
        combo->addItems({QStringLiteral("one"), QStringLiteral("two")});
        list->setObjectName(QStringLiteral("DownloadBaudrateTps"));
        list->addItems({QStringLiteral("9600"), QStringLiteral("115200")});
        edit->setObjectName(QStringLiteral("Edit"));
        check->setObjectName(QStringLiteral("Check"));
        // Being checked from the start lets the tests tell a box that was left alone from one that
        // a read has cleared.
        check->setChecked(true); // as designed
        radio->setObjectName(QStringLiteral("Radio"));
        listBox->setObjectName(QStringLiteral("ListBox"));
        memo->setObjectName(QStringLiteral("Memo"));
        grid->setObjectName(QStringLiteral("Grid"));
        group->setObjectName(QStringLiteral("Group"));
        group->setItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        label->setObjectName(QStringLiteral("Label"));
        box->setObjectName(QStringLiteral("Box"));
        nested->setObjectName(QStringLiteral("Nested"));
    }
};

// Gives each test a fresh bus name and a list of the messages raised. The number in the name comes
// from a static counter, so tests in one process never share a key, and TearDown deletes the whole
// branch again.
class TOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lang.setBaseDir(sourceDir());
        lang.readDefaultLang();
        fieldBus = QStringLiteral("OptionsTest%1").arg(++s_counter);
        // The hook records the box and returns at once; a real box would wait for a click and
        // stall the run.
        MessageBox::setHook([this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
            shown.append({icon, caption, text});
            return QMessageBox::NoButton;
        });
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture, so it has to be removed before the fixture
        // goes away.
        MessageBox::setHook({});
        reg().deleteKey(QStringLiteral("SOFTWARE\\Kestrova\\") + fieldBus);
    }

    static RegistryStore& reg() { return RegistryStore::shared(); }
    // Builds the path where the dialog is expected to keep a page, from the bus name and the
    // object name of the page.
    QString key(const QString& sheet) const { return QStringLiteral("SOFTWARE\\Kestrova\\") + fieldBus + QLatin1Char('\\') + sheet; }

    // Builds a dialog with one page. The empty name passed to RegisterSheet leaves the page its
    // own object name, which then becomes its key.
    std::unique_ptr<TOptions> makeOptions(Sheet& s)
    {
        auto o = std::make_unique<TOptions>();
        o->language = &lang;
        o->setFieldBusName(fieldBus);
        o->RegisterSheet(s.page, {});
        return o;
    }

    LanguageSelect lang{nullptr, QString()};
    QString fieldBus;
    QList<Shown> shown;
    static inline int s_counter = 0;
};

TEST_F(TOptionsTest, EveryControlKindSurvivesStoreAndRead)
{
    Sheet first(QStringLiteral("Page"));
    auto o1 = makeOptions(first);
    first.combo->setEditText(QStringLiteral("typed"));
    first.list->setCurrentIndex(1);
    first.edit->setText(QStringLiteral("some text"));
    first.check->setChecked(false);
    first.radio->setChecked(true);
    first.listBox->addItems({QStringLiteral("x"), QStringLiteral("y")});
    first.memo->setPlainText(QStringLiteral("line 1\nline 2\nline 3"));
    first.grid->setRowCount(3);
    first.grid->setColumnCount(2);
    // Row 0 is filled on purpose: the title row must not be stored, as the check for Grid[0:0]
    // below shows.
    first.grid->setItem(0, 0, new QTableWidgetItem(QStringLiteral("title")));
    first.grid->setItem(1, 0, new QTableWidgetItem(QStringLiteral("r1c0")));
    first.grid->setItem(2, 1, new QTableWidgetItem(QStringLiteral("r2c1")));
    first.group->setItemIndex(2);
    first.nested->setText(QStringLiteral("not stored"));
    o1->Store();
    EXPECT_EQ(o1->result(), QDialog::Accepted);
    EXPECT_TRUE(shown.isEmpty());

    // The values as other versions of the program read them.
    const QString k = key(QStringLiteral("Page"));
    // Lists keep their count under the plain name and their entries under an index from 0, so
    // ListBox(1) is the second entry. The memo does the same, but its count is a text. Grid cells
    // are named column first: the item at row 2, column 1 is Grid[1:2]. A cell without an item,
    // such as Grid[1:1], is stored as an empty text.
    const struct {
        const char* name;
        RegValue value;
    } expected[] = {
        {"Combo", RegValue::ofString(QStringLiteral("typed"))},
        {"DownloadBaudrateTps", RegValue::ofString(QStringLiteral("115200"))},
        {"Edit", RegValue::ofString(QStringLiteral("some text"))},
        {"Check", RegValue::ofInteger(0)},
        {"Radio", RegValue::ofInteger(1)},
        {"ListBox", RegValue::ofInteger(2)},
        {"ListBox(1)", RegValue::ofString(QStringLiteral("y"))},
        {"Memo", RegValue::ofString(QStringLiteral("3"))},
        {"Memo(2)", RegValue::ofString(QStringLiteral("line 3"))},
        {"GridRows", RegValue::ofInteger(3)},
        {"GridCols", RegValue::ofInteger(2)},
        {"Grid[0:1]", RegValue::ofString(QStringLiteral("r1c0"))},
        {"Grid[1:2]", RegValue::ofString(QStringLiteral("r2c1"))},
        {"Grid[1:1]", RegValue::ofString(QString())},
        {"Group", RegValue::ofInteger(2)},
    };
    for (const auto& e : expected) {
        const auto v = reg().value(k, QString::fromLatin1(e.name));
        ASSERT_TRUE(v.has_value()) << e.name;
        EXPECT_TRUE(*v == e.value) << e.name;
    }
    // Beside the title cell, labels, group boxes and controls nested inside a box leave no value
    // behind.
    for (const char* absent : {"Grid[0:0]", "Label", "Nested", "Box"})
        EXPECT_FALSE(reg().valueExists(k, QString::fromLatin1(absent))) << absent;

    // A second window with the same sheet reads it all back.
    Sheet second(QStringLiteral("Page"));
    // The second page has the same object name and the same bus name as the first, so both dialogs
    // use one key.
    auto o2 = makeOptions(second);
    o2->Read();
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_EQ(second.combo->currentText(), QStringLiteral("typed"));
    EXPECT_EQ(second.list->currentIndex(), 1);
    EXPECT_EQ(second.edit->text(), QStringLiteral("some text"));
    EXPECT_FALSE(second.check->isChecked());
    EXPECT_TRUE(second.radio->isChecked());
    // The count is asserted first because item(1) would be null in a shorter list.
    ASSERT_EQ(second.listBox->count(), 2);
    EXPECT_EQ(second.listBox->item(1)->text(), QStringLiteral("y"));
    EXPECT_EQ(second.memo->toPlainText(), QStringLiteral("line 1\nline 2\nline 3"));
    EXPECT_EQ(second.grid->rowCount(), 3);
    EXPECT_EQ(second.grid->columnCount(), 2);
    EXPECT_EQ(second.grid->item(1, 0)->text(), QStringLiteral("r1c0"));
    EXPECT_EQ(second.grid->item(2, 1)->text(), QStringLiteral("r2c1"));
    EXPECT_EQ(second.group->itemIndex(), 2);
    EXPECT_TRUE(second.nested->text().isEmpty());

    // The typed access reads what the controls hold.
    EXPECT_EQ(o2->GetProp(QStringLiteral("downloadbaudratetps")), QStringLiteral("115200"));
    // Control names are found without regard to case, and the selected text 115200 is converted to
    // a number.
    EXPECT_EQ(o2->GetIntProp(QStringLiteral("DownloadBaudrateTPS")), 115200u);
    EXPECT_EQ(o2->GetProp(QStringLiteral("Radio")), QStringLiteral("1"));
    EXPECT_EQ(o2->GetProp(QStringLiteral("Check")), QStringLiteral("0"));
    EXPECT_EQ(o2->GetRadioGroupProp(QStringLiteral("Group")), 2);
    // A label is found but holds no setting, so it gives an empty text instead of an error.
    EXPECT_EQ(o2->GetProp(QStringLiteral("Label")), QString());
}

TEST_F(TOptionsTest, NothingStoredGivesEmptyTextsWhileCheckBoxesKeepTheirDesign)
{
    Sheet s(QStringLiteral("Fresh"));
    s.combo->setEditText(QStringLiteral("old"));
    s.list->setCurrentIndex(1);
    s.edit->setText(QStringLiteral("old"));
    s.radio->setChecked(true);
    s.group->setItemIndex(1);
    s.listBox->addItem(QStringLiteral("old"));
    // The grid is the one kind that needs stored values: without its size the read stops there
    // and says so; everything placed before it has been read.
    s.grid->setObjectName(QStringLiteral("ZGridLast"));
    // Taking the grid out and putting it back moves it to the end of the page's child list.
    // Controls are read in that order, so the others are done before the grid stops the read.
    // Setting the same parent without detaching first would not change the order.
    s.grid->setParent(nullptr);
    s.grid->setParent(s.page);
    auto o = makeOptions(s);
    o->Read();

    EXPECT_EQ(s.combo->currentText(), QString());
    // No entry matches the missing text, so the drop-down list ends up with no selection instead
    // of keeping its second entry.
    EXPECT_EQ(s.list->currentIndex(), -1);
    EXPECT_EQ(s.edit->text(), QString());
    EXPECT_FALSE(s.radio->isChecked());
    EXPECT_EQ(s.group->itemIndex(), -1);
    EXPECT_EQ(s.listBox->count(), 0);
    EXPECT_TRUE(s.check->isChecked());
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, lang.translate(QStringLiteral("messageRegistryContinueDefaults")));
    // Reading creates the key of a page that has none yet.
    EXPECT_TRUE(reg().keyExists(key(QStringLiteral("Fresh"))));
}

TEST_F(TOptionsTest, OlderTextFormOfACheckBoxBecomesAnUncheckedNumber)
{
    Sheet s(QStringLiteral("Older"));
    // The box is stored as a text here, where the dialog itself writes a number. Reading does not
    // interpret the text: even True clears the box, and the value is replaced by the number 0.
    reg().writeString(key(QStringLiteral("Older")), QStringLiteral("Check"), QStringLiteral("True"));
    // The grid size has to be present, otherwise the read would report it and the check for no
    // messages would fail.
    reg().writeInteger(key(QStringLiteral("Older")), QStringLiteral("GridRows"), 2);
    reg().writeInteger(key(QStringLiteral("Older")), QStringLiteral("GridCols"), 2);
    auto o = makeOptions(s);
    // If the box were not checked beforehand, the unchecked state after the read would prove
    // nothing.
    ASSERT_TRUE(s.check->isChecked());
    o->Read();
    EXPECT_FALSE(s.check->isChecked());
    const auto v = reg().value(key(QStringLiteral("Older")), QStringLiteral("Check"));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v == RegValue::ofInteger(0));
    EXPECT_TRUE(shown.isEmpty());

    reg().writeInteger(key(QStringLiteral("Older")), QStringLiteral("Check"), 1);
    o->Read();
    EXPECT_TRUE(s.check->isChecked());
}

TEST_F(TOptionsTest, ExcludedControlIsNeitherReadNorStored)
{
    Sheet s(QStringLiteral("Excl"));
    auto o = makeOptions(s);
    s.edit->setText(QStringLiteral("stored"));
    s.combo->setEditText(QStringLiteral("COM3"));
    // This first store puts COM3 into the registry while the combo box still takes part. The later
    // checks need it: a read that ignored the exclusion would bring COM3 back, and a store that
    // ignored it would overwrite COM3.
    o->Store();

    o->addExcludeControl(s.combo);
    EXPECT_TRUE(o->isExcludeControl(s.combo));
    EXPECT_FALSE(o->isExcludeControl(s.edit));
    s.combo->setEditText(QStringLiteral("/dev/pts/9"));
    s.edit->setText(QStringLiteral("changed"));
    o->Read();
    EXPECT_EQ(s.combo->currentText(), QStringLiteral("/dev/pts/9"));
    // The edit field of the same page is still read, so the exclusion concerns the one control and
    // not its page.
    EXPECT_EQ(s.edit->text(), QStringLiteral("stored"));

    o->Store();
    EXPECT_EQ(reg().readString(key(QStringLiteral("Excl")), QStringLiteral("Combo")), QStringLiteral("COM3"));
}

TEST_F(TOptionsTest, TypedAccessorsAndTheirErrors)
{
    Sheet s(QStringLiteral("Typed"));
    auto o = makeOptions(s);

    // Unknown names.
    EXPECT_FALSE(o->GetBoolProp(QStringLiteral("NoSuchControl")));
    try {
        o->GetProp(QStringLiteral("NoSuchControl"));
        // Reached only when the call above did not throw. The test uses try and catch because it
        // also compares the message text.
        ADD_FAILURE() << "no error";
    } catch (const EQvtError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Setting NoSuchControl not found."));
    }
    EXPECT_THROW(o->SetProp(QStringLiteral("NoSuchControl"), QStringLiteral("1")), EQvtError);
    try {
        o->SetIntProp(QStringLiteral("NoSuchControl"), 5);
        ADD_FAILURE() << "no error";
    } catch (const EQvtError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Error writing the setting NoSuchControl"));
    }

    // Reading a number from a control that holds none.
    const struct {
        const char* key;
        const char* text;
    } notNumbers[] = {{"Edit", "abc"}, {"Edit", ""}, {"Edit", "-1"}, {"Label", "7"}};
    for (const auto& c : notNumbers) {
        // In the last case the 7 also goes into the edit field. The label is what gets asked, and
        // as its text reads as empty, no number can be made of it. A minus sign is refused as
        // well.
        s.edit->setText(QString::fromLatin1(c.text));
        try {
            o->GetIntProp(QString::fromLatin1(c.key));
            ADD_FAILURE() << c.key << " " << c.text;
        } catch (const EQvtError& e) {
            EXPECT_EQ(e.text(), QStringLiteral("Error reading the setting ") + QString::fromLatin1(c.key));
        }
    }
    EXPECT_THROW(o->GetRadioGroupProp(QStringLiteral("Nothing")), EQvtError);

    // Writing goes to the control and at once to the registry.
    o->SetIntProp(QStringLiteral("edit"), 4711);
    EXPECT_EQ(s.edit->text(), QStringLiteral("4711"));
    EXPECT_EQ(reg().readString(key(QStringLiteral("Typed")), QStringLiteral("Edit")), QStringLiteral("4711"));
    o->SetBoolProp(QStringLiteral("Check"), false);
    EXPECT_FALSE(o->GetBoolProp(QStringLiteral("Check")));
    // The default of 1 differs from the expected 0, so a value that was never written would fail
    // here. The -5 further down serves the same purpose.
    EXPECT_EQ(reg().readInteger(key(QStringLiteral("Typed")), QStringLiteral("Check"), 1), 0);
    o->SetProp(QStringLiteral("Radio"), QStringLiteral("yes"));
    EXPECT_TRUE(s.radio->isChecked());
    o->SetRadioProp(QStringLiteral("Group"), 1);
    EXPECT_EQ(s.group->itemIndex(), 1);
    EXPECT_EQ(reg().readInteger(key(QStringLiteral("Typed")), QStringLiteral("Group"), -5), 1);
    o->SetProp(QStringLiteral("DownloadBaudrateTps"), QStringLiteral("9600"));
    EXPECT_EQ(s.list->currentIndex(), 0);
    o->SetProp(QStringLiteral("DownloadBaudrateTps"), QStringLiteral("4800")); // not an item of the list
    // A text that is not in the list clears the selection; the earlier 9600 does not stay.
    EXPECT_EQ(s.list->currentText(), QString());
    // An empty text is not "0": it reads as true.
    s.edit->clear();
    EXPECT_TRUE(o->GetBoolProp(QStringLiteral("Edit")));
}

TEST_F(TOptionsTest, FirstMatchInPageOrderWins)
{
    Sheet a(QStringLiteral("A")), b(QStringLiteral("B"));
    auto o = makeOptions(a);
    // A name given here replaces the object name of the page, and with it the key it is stored
    // under. The page registered last becomes the active one.
    o->RegisterSheet(b.page, QStringLiteral("Renamed"));
    EXPECT_EQ(b.page->objectName(), QStringLiteral("Renamed"));
    EXPECT_EQ(o->activeSheet(), b.page);
    a.edit->setText(QStringLiteral("first"));
    b.edit->setText(QStringLiteral("second"));
    // Both pages have a control named Edit; the page registered first answers.
    EXPECT_EQ(o->GetProp(QStringLiteral("EDIT")), QStringLiteral("first"));
    o->Store();
    EXPECT_EQ(reg().readString(key(QStringLiteral("Renamed")), QStringLiteral("Edit")), QStringLiteral("second"));
    o->UnRegisterSheet(a.page, {});
    // With the first page gone, the same name now finds the control on the second.
    EXPECT_EQ(o->GetProp(QStringLiteral("EDIT")), QStringLiteral("second"));
    EXPECT_EQ(o->activeSheet(), b.page);
    // The unregistered page is deleted by the test itself.
    delete a.page;
}

TEST_F(TOptionsTest, EscapeClosesWithoutStoringAndOkStores)
{
    Sheet s(QStringLiteral("Modal"));
    auto o = makeOptions(s);
    // Only this value is stored, not the grid size, so showing the dialog also raises a message.
    // The hook swallows it; the edit field is placed before the grid and is read all the same.
    reg().writeString(key(QStringLiteral("Modal")), QStringLiteral("Edit"), QStringLiteral("before"));

    // ShowModal does not return until the dialog closes. The timer is set before the call and
    // fires inside its event loop, where the checks and the closing key can reach the open dialog.
    QTimer::singleShot(0, o.get(), [&] {
        EXPECT_EQ(o->windowTitle(), QStringLiteral("Settings"));
        EXPECT_EQ(s.edit->text(), QStringLiteral("before")); // read when shown
        s.edit->setText(QStringLiteral("edited"));
        QTest::keyClick(o.get(), Qt::Key_Escape);
    });
    EXPECT_EQ(o->ShowModal(), QDialog::Rejected);
    // The edited text was in the control when Escape was pressed, so the unchanged registry shows
    // that closing this way stores nothing.
    EXPECT_EQ(reg().readString(key(QStringLiteral("Modal")), QStringLiteral("Edit")), QStringLiteral("before"));

    QTimer::singleShot(0, o.get(), [&] {
        // Showing the dialog again reads the stored text back into the field, so the edit has to
        // be repeated before OK.
        s.edit->setText(QStringLiteral("edited"));
        o->OKBtn->click();
    });
    EXPECT_TRUE(o->execute());
    EXPECT_EQ(reg().readString(key(QStringLiteral("Modal")), QStringLiteral("Edit")), QStringLiteral("edited"));

    // While a test runs, OK is not available.
    o->testRunning = true;
    QTimer::singleShot(0, o.get(), [&] {
        EXPECT_FALSE(o->OKBtn->isEnabled());
        // Cancel still works while OK is disabled, and execute reports false for it.
        o->CancelBtn->click();
    });
    EXPECT_FALSE(o->execute());
}

TEST_F(TOptionsTest, StoreMessageAndMissingBusName)
{
    Sheet s(QStringLiteral("Msg"));
    auto o = makeOptions(s);
    s.edit->setText(QStringLiteral("by message"));
    // The value is checked directly after this call, so the message must have been handled by the
    // time it returns.
    sendWinMessage(o.get(), WM_OPTIONS_STORE);
    EXPECT_EQ(reg().readString(key(QStringLiteral("Msg")), QStringLiteral("Edit")), QStringLiteral("by message"));

    // Without a bus name no key can be built. Read then throws to its caller instead of showing a
    // message box.
    o->setFieldBusName(QString());
    try {
        o->Read();
        ADD_FAILURE() << "no error";
    } catch (const EQvtError& e) {
        EXPECT_EQ(e.text(), lang.translate(QStringLiteral("exceptionOptionsNoFieldbusnameset")));
    }
}

TEST_F(TOptionsTest, ASheetWhoseKeyCannotBeMadeIsReportedAndTheOthersAreStored)
{
    // A line break cannot stand in a key name of the settings file: that sheet's key is refused.
    Sheet before(QStringLiteral("Before"));
    // The refused page stands between two good ones, so the test shows both that earlier work is
    // kept and that the loop goes on afterwards.
    Sheet bad(QStringLiteral("Bad\nSheet"));
    Sheet after(QStringLiteral("After"));
    TOptions o;
    o.language = &lang;
    o.setFieldBusName(fieldBus);
    o.RegisterSheet(before.page, {});
    o.RegisterSheet(bad.page, {});
    o.RegisterSheet(after.page, {});
    before.edit->setText(QStringLiteral("first"));
    bad.edit->setText(QStringLiteral("lost"));
    after.edit->setText(QStringLiteral("last"));

    o.Store();
    // Three pages give one message, for the refused one only, and the dialog still ends as
    // accepted.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].text, lang.translate(QStringLiteral("messageRegistryAccessError")));
    EXPECT_EQ(o.result(), QDialog::Accepted);
    // What the file holds now, read by a fresh store: both good sheets, and nothing broken.
    RegistryStore file(reg().filePath());
    // A line break written into the file would split a key line and appear as a load problem. The
    // second store object parses the file anew, so values held only in the memory of the first
    // cannot hide that.
    EXPECT_TRUE(file.loadProblems().isEmpty()) << file.loadProblems().join('\n').toStdString();
    EXPECT_EQ(file.readString(key(QStringLiteral("Before")), QStringLiteral("Edit")), QStringLiteral("first"));
    EXPECT_EQ(file.readString(key(QStringLiteral("After")), QStringLiteral("Edit")), QStringLiteral("last"));

    // Reading goes on past that sheet in the same way.
    before.edit->clear();
    // Both fields are emptied so that their texts can only come from the registry, and the message
    // list is cleared so that it counts the read alone.
    after.edit->clear();
    shown.clear();
    o.Read();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, lang.translate(QStringLiteral("messageRegistryAccessError")));
    EXPECT_EQ(before.edit->text(), QStringLiteral("first"));
    EXPECT_EQ(after.edit->text(), QStringLiteral("last"));
    EXPECT_EQ(bad.edit->text(), QStringLiteral("lost")); // nothing to read: the control keeps its value
}

TEST_F(TOptionsTest, AnUnwritableRegistryIsReportedAndTheValuesStay)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("settings"));
    RegistryStore own(folder + QStringLiteral("/Quorvane.reg"));
    const QString page = QStringLiteral("SOFTWARE\\Kestrova\\RO\\Page");
    // The values are written while the folder still works. The grid size of 0 by 0 lets this page
    // be read without a message, so the single message expected later belongs to the new page.
    own.writeString(page, QStringLiteral("Edit"), QStringLiteral("kept"));
    own.writeInteger(page, QStringLiteral("GridRows"), 0);
    own.writeInteger(page, QStringLiteral("GridCols"), 0);
    // The folder of the settings file turns into a file: nothing can be written there any more,
    // not even by root.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // A plain file now has the name of the folder, so no path below it can be created.
    writeFile(folder, "in the way");

    Sheet s(QStringLiteral("Page"));
    Sheet t(QStringLiteral("NewPage"));
    // The second argument makes the dialog use this store instead of the shared one.
    TOptions o(nullptr, &own);
    o.language = &lang;
    o.setFieldBusName(QStringLiteral("RO"));
    o.RegisterSheet(s.page, {});
    o.RegisterSheet(t.page, {});
    t.edit->setText(QStringLiteral("untouched"));
    o.Read(); // an existing key is read without being written
    EXPECT_EQ(s.edit->text(), QStringLiteral("kept"));
    EXPECT_EQ(t.edit->text(), QStringLiteral("untouched")); // its key could not be made
    // Only the page without a key causes a message, because reading it would have to create the
    // key.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, lang.translate(QStringLiteral("messageRegistryAccessError")));

    s.edit->setText(QStringLiteral("new"));
    o.Store();
    // The list was not cleared, so entry 1 is the message from Store. Both pages together add just
    // one.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[1].text, lang.translate(QStringLiteral("messageRegistryCannotNotStore")));
    // The same store object is asked, so a failed write must not leave the new text in its memory
    // either.
    EXPECT_EQ(own.readString(QStringLiteral("SOFTWARE\\Kestrova\\RO\\Page"), QStringLiteral("Edit")), QStringLiteral("kept"));
}

} // namespace
