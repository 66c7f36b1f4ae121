#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class RegistryStore;

// "FTP-Settings": keeps an IP address for FTP download ("FTPSET": "IP" and "Defaultip").
class TFTP_Set : public QDialog {
    Q_OBJECT
public:
    explicit TFTP_Set(QWidget* parent = nullptr, RegistryStore* registry = nullptr);

    static QString sectionKey();

    QLabel* Label1;
    QLineEdit* Edit1;
    QCheckBox* CheckBox1;
    QPushButton* Button1;

public slots:
    // Writes "IP" and "Defaultip" and closes the dialog.
    void Button1Click();

private:
    RegistryStore* m_reg;
};
