#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QStringList>

#include <functional>
#include <vector>

class LanguageSelect;
class QButtonGroup;
class QPushButton;
class QTabWidget;
class RegistryStore;

// A radio group: a group box whose radio buttons belong to one button group, so exactly one (or
// none) of them is selected. The settings window stores it as the index of the selected button.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit TRadioGroup(const QString& title = {}, QWidget* parent = nullptr);

    void setItems(const QStringList& items);
    QStringList items() const;
    int count() const;

    // −1 when no button is selected; an index outside the items selects none.
    int itemIndex() const;
    void setItemIndex(int index);

    QButtonGroup* buttons() const { return m_group; }

private:
    QButtonGroup* m_group;
};

// "Settings": shows the option sheets that other windows hand over, persists every control on them
// under "\SOFTWARE\Kestrova\<FieldBusName>\<sheet name>" without knowing what the controls mean, and
// gives the rest of the program typed access to a setting by the name of its control.
//
// Persisted kinds (controls placed directly on a sheet): combo box and line edit (text), check box
// and radio button (0/1), list widget (count + items), plain text edit (line count + lines), table
// widget (a string grid: rows, columns and the cells below the title row 0) and TRadioGroup (index).
class TOptions : public QDialog {
    Q_OBJECT
public:
    explicit TOptions(QWidget* parent = nullptr, RegistryStore* registry = nullptr);

    QString FieldBusName() const { return FFieldBusName; }
    void setFieldBusName(const QString& name) { FFieldBusName = name; }

    LanguageSelect* language = nullptr;
    // The registry object of the settings; the main window keeps its window positions through it.
    RegistryStore* Reg;
    const QString RegPath = QStringLiteral("\\SOFTWARE\\Kestrova\\");
    bool testRunning = false;

    void RegisterSheet(QWidget* page, const QString& newName = {});
    void UnRegisterSheet(QWidget* page, const QString& newName = {});
    QList<QWidget*> sheets() const;
    void setActiveSheet(QWidget* page);
    QWidget* activeSheet() const;

    void addExcludeControl(QWidget* control);
    bool isExcludeControl(const QWidget* control) const;

    void Read();
    void Store();
    bool execute();
    int ShowModal();

    // Typed access by control name (letter case ignored; the first match in page and control
    // order wins). Unknown names raise EQvtError, except in GetBoolProp, which then answers false.
    QString GetProp(const QString& key) const;
    void SetProp(const QString& key, const QString& value);
    bool GetBoolProp(const QString& key) const;
    void SetBoolProp(const QString& key, bool value);
    quint32 GetIntProp(const QString& key) const;
    void SetIntProp(const QString& key, quint32 value);
    int GetRadioGroupProp(const QString& key) const;
    void SetRadioProp(const QString& key, int value);

    // The registry key of one sheet.
    QString sheetKey(const QWidget* page) const;

    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QTabWidget* OptionPages;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QString translate(const QString& key) const;
    QWidget* findControl(const QString& key) const;
    QList<QWidget*> persistedControls(const QWidget* page) const;
    // Every persisted control of every sheet, not excluded, with its sheet's registry key.
    void forEachControl(const std::function<void(const QString& key, QWidget* control)>& visit);
    void okClicked();
    void applyButtonCaptions();

    QString FFieldBusName;
    std::vector<QWidget*> excludeControls;
};
