#pragma once

#include "serial/TCOM.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QPushButton;
class QTabWidget;

// The port manager's two settings sheets: `zvSerialOptionCaption` (the port selection and the
// button that searches the ports for the device) and `zvMoreSerialOptionCaption` (baud rate and
// data format). A form that is never shown itself; the settings window shows the port sheet and
// persists its fields by their names. The fields edit the port manager's settings (TCOM::fields())
// and follow them when the port manager changes them (a USB adapter taken, the defaults applied).
// It also answers the port manager's questions to the user.
class TCOMSheets : public QWidget {
    Q_OBJECT
public:
    explicit TCOMSheets(TCOM* com, QWidget* parent = nullptr);
    ~TCOMSheets() override;

    TCOM* com() const { return m_com; }
    QWidget* serialSheet() const { return m_serialSheet; }
    QWidget* moreSerialSheet() const { return m_moreSerialSheet; }
    void onFindDeviceOnPort();            // the button ButtonFindDeviceOnPort

    // The settings fields (combo boxes of the sheets).
    QComboBox* PortNumber;
    QComboBox* Baudrate;
    QComboBox* Startbits;
    QComboBox* StopBits;
    QComboBox* Datenbits;
    QComboBox* Parity;
    QPushButton* ButtonFindDeviceOnPort;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void buildPortSheet();
    void buildMoreSheet();
    void showFields();     // the port manager's fields into the combo boxes
    void takeFields();     // the combo boxes into the port manager's fields
    bool alive() const { return m_com && m_serialSheet && m_moreSerialSheet; }

    QPointer<TCOM> m_com;
    QTabWidget* m_pages;
    // The port sheet moves into the settings window, which may delete it before this form.
    QPointer<QWidget> m_serialSheet;
    QPointer<QWidget> m_moreSerialSheet;
    bool m_syncing = false;
};
