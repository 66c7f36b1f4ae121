#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The small range dialog ("Select") of the LPC flash maintenance: two labelled values and OK /
// Cancel. Each command relabels it (configure) before it is shown. OK takes the values only when
// both are numbers within their limits (and, for a sector range, the first is not above the
// second); otherwise the dialog says which value is wrong and stays open, so nothing out of range
// reaches the controller.
class TFormSectorSelect : public QDialog {
    Q_OBJECT
public:
    explicit TFormSectorSelect(QWidget* parent = nullptr);

    struct Field {
        QString caption;
        QString value;
        int maxLength = 10;
        bool digitsOnly = false;
        quint32 maximum = 0xFFFFFFFFu;
    };
    void configure(const Field& first, const Field& second, bool range);

    quint32 firstValue() const;
    quint32 secondValue() const;
    // Why the values are not taken; empty when they are.
    QString problem() const;

    QLabel* LabelStartSector;
    QLineEdit* EditStartSector;
    QLabel* LabelEndSector;
    QLineEdit* EditEndSector;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;

public slots:
    void accept() override;

private:
    Field m_first, m_second;
    bool m_range = false;
};
