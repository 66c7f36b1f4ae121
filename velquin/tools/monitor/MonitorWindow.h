#pragma once

#include <velquin/HostFunctions.h>

#include <QMainWindow>
#include <QTimer>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

// A small example of a program built on libvelquin: choose a port, connect, watch the 32 slave
// addresses and set their outputs, update the master's firmware.
class MonitorWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MonitorWindow(QWidget* parent = nullptr);

    Velquin::HOSTfunctions& host() { return m_host; }
    QTableWidget* table() const { return m_table; }
    QLabel* statusLabel() const { return m_status; }
    QLineEdit* portField() const { return m_port; }
    void connectTo(const QString& port, int baud);
    void disconnectPort();

private:
    void exchange();
    void poll();
    void showData();
    void outputChanged(int address, int value);

    Velquin::HOSTfunctions m_host;
    QTimer m_exchange;   // DataExchange every 10 ms
    QTimer m_poll;       // the inputs and the slave status every 200 ms
    QLineEdit* m_port;
    QComboBox* m_baud;
    QPushButton* m_connect;
    QPushButton* m_disconnect;
    QLabel* m_status;
    QTableWidget* m_table;
    bool m_connected = false;
};
