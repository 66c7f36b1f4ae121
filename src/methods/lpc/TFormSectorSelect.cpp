/*
 * Builds the two-field range dialog and checks what is typed into it. configure() copies both
 * field descriptions into m_first and m_second, and problem() later judges the edits against those
 * copies, so captions, limits and messages agree. accept() closes the dialog only when problem()
 * returns an empty string. The two value getters read the edits afresh at each call and do no
 * checking of their own.
 */
#include "methods/lpc/TFormSectorSelect.h"

#include "core/MessageBox.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

TFormSectorSelect::TFormSectorSelect(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Select"));
    LabelStartSector = new QLabel(QStringLiteral("Start sector"), this);
    EditStartSector = new QLineEdit(QStringLiteral("0"), this);
    LabelEndSector = new QLabel(QStringLiteral("End sector"), this);
    EditEndSector = new QLineEdit(QStringLiteral("15"), this);
    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    ButtonOK->setDefault(true);
    for (QLineEdit* e : {EditStartSector, EditEndSector}) {
        e->setToolTip(QStringLiteral("A value from 0 to 29"));
        e->setMaxLength(2);
    }
    auto* grid = new QGridLayout(this);
    grid->addWidget(LabelStartSector, 0, 0);
    grid->addWidget(EditStartSector, 0, 1);
    grid->addWidget(LabelEndSector, 1, 0);
    grid->addWidget(EditEndSector, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonOK);
    buttons->addWidget(ButtonCancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    connect(ButtonOK, &QPushButton::clicked, this, &TFormSectorSelect::accept);
    connect(ButtonCancel, &QPushButton::clicked, this, &TFormSectorSelect::reject);
    // Ends the construction with a usable sector setup, so the limits and the range rule hold even
    // before a caller relabels the dialog.
    configure({QStringLiteral("Start sector"), QStringLiteral("0"), 2, true, 29}, {QStringLiteral("End sector"), QStringLiteral("15"), 2, true, 29}, true);
}

void TFormSectorSelect::configure(const Field& first, const Field& second, bool range)
{
    // Copied first: the loop below points at the members, and the arguments may be temporaries, as
    // in the constructor.
    m_first = first;
    m_second = second;
    m_range = range;
    const QPair<QLabel*, QLineEdit*> pairs[] = {{LabelStartSector, EditStartSector}, {LabelEndSector, EditEndSector}};
    const Field* fields[] = {&m_first, &m_second};
    for (int i = 0; i < 2; ++i) {
        pairs[i].first->setText(fields[i]->caption);
        QLineEdit* e = pairs[i].second;
        e->setMaxLength(fields[i]->maxLength);
        // Detaches the validator of an earlier configure(), so a field without digitsOnly takes
        // other characters again.
        e->setValidator(nullptr);
        if (fields[i]->digitsOnly)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
        // The length limit is already in force, so a longer value is cut: with maxLength 2, "100"
        // becomes "10".
        e->setText(fields[i]->value);
        e->setToolTip(QStringLiteral("A value from 0 to ") + QString::number(fields[i]->maximum));
    }
}

// Text that is no number reads as 0, so a 0 can be trusted only when problem() is empty.
quint32 TFormSectorSelect::firstValue() const { return EditStartSector->text().trimmed().toUInt(); }
quint32 TFormSectorSelect::secondValue() const { return EditEndSector->text().trimmed().toUInt(); }

QString TFormSectorSelect::problem() const
{
    const QPair<const QLineEdit*, const Field*> pairs[] = {{EditStartSector, &m_first}, {EditEndSector, &m_second}};
    for (const auto& [edit, field] : pairs) {
        bool ok = false;
        // The digits pattern also matches an empty edit; it is this conversion that rejects it.
        // With a maximum of 29, "29" passes, while "30" converts but fails the comparison.
        const qulonglong v = edit->text().trimmed().toULongLong(&ok, 10);
        if (!ok || v > field->maximum)
            return field->caption + QStringLiteral(": a value from 0 to ") + QString::number(field->maximum);
    }
    // Both texts have passed the loop, so the getters cannot fall back to 0 here. Equal values
    // pass: 5 to 5 is a range of one.
    if (m_range && firstValue() > secondValue())
        return m_first.caption + QStringLiteral(" must not be above ") + m_second.caption;
    return {};
}

void TFormSectorSelect::accept()
{
    const QString why = problem();
    if (!why.isEmpty()) {
        MessageBox::warning(this, windowTitle(), why);
        return;
    }
    QDialog::accept();
}
