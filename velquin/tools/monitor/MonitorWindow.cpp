/*
 * Shows the inputs and status of 32 slave address pairs in a table and sends the outputs edited
 * there. Two timers drive it through one host object: the fast one exchanges data and refreshes
 * the display, the slow one queues requests for fresh blocks. Requests and display are thus
 * decoupled, as an answer is noticed by its arrival flag in a later exchange. The fast timer runs
 * from construction on, the slow one only between connecting and disconnecting.
 */
#include "MonitorWindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace Velquin;
using K = HOSTconst;

namespace {
// The last entry is the number of columns, so new ones belong before it.
enum Column { StatusA, InputA, OutputA, StatusB, InputB, OutputB, Columns };
}

MonitorWindow::MonitorWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("velquin monitor"));
    auto* central = new QWidget(this);
    auto* top = new QHBoxLayout;
    m_port = new QLineEdit(QStringLiteral("USB"), central);
    m_port->setToolTip(QStringLiteral("USB, COMn or a device path"));
    m_baud = new QComboBox(central);
    // The rate is also stored as item data, from which the Connect button reads it as a number.
    for (int b : {9600, 19200, 38400, 57600, 115200})
        m_baud->addItem(QString::number(b), b);
    m_baud->setCurrentText(QStringLiteral("38400"));
    m_connect = new QPushButton(QStringLiteral("Connect"), central);
    m_disconnect = new QPushButton(QStringLiteral("Disconnect"), central);
    auto* update = new QPushButton(QStringLiteral("Firmware update…"), central);
    auto* info = new QPushButton(QStringLiteral("Info"), central);
    top->addWidget(new QLabel(QStringLiteral("Port:"), central));
    top->addWidget(m_port, 1);
    top->addWidget(new QLabel(QStringLiteral("Baud:"), central));
    top->addWidget(m_baud);
    top->addWidget(m_connect);
    top->addWidget(m_disconnect);
    top->addWidget(update);
    top->addWidget(info);

    m_table = new QTableWidget(32, Columns, central);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Status A"), QStringLiteral("In A"), QStringLiteral("Out A"),
                                        QStringLiteral("Status B"), QStringLiteral("In B"), QStringLiteral("Out B")});
    QStringList rows;
    for (int a = 0; a < 32; ++a) {
        rows << QString::number(a);
        for (int c : {StatusA, InputA, StatusB, InputB}) {
            // showData uses these items without a null check, so each cell it fills must get one
            // here. The flags leave out editing.
            auto* item = new QTableWidgetItem;
            item->setFlags(Qt::ItemIsEnabled);
            m_table->setItem(a, c, item);
        }
        for (int c : {OutputA, OutputB}) {
            auto* spin = new QSpinBox(m_table);
            // Set before the signal is connected, so that building the table sends nothing. The
            // range is the four bits of one slave.
            spin->setRange(0, 15);
            spin->setDisplayIntegerBase(16);
            const int address = a | (c == OutputB ? K::B_SLAVE : 0);
            connect(spin, &QSpinBox::valueChanged, this, [this, address](int v) { outputChanged(address, v); });
            m_table->setCellWidget(a, c, spin);
        }
    }
    m_table->setVerticalHeaderLabels(rows);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    auto* layout = new QVBoxLayout(central);
    layout->addLayout(top);
    layout->addWidget(m_table);
    setCentralWidget(central);
    m_status = new QLabel(central);
    statusBar()->addWidget(m_status, 1);
    resize(720, 760);

    connect(m_connect, &QPushButton::clicked, this, [this] { connectTo(m_port->text().trimmed(), m_baud->currentData().toInt()); });
    connect(m_disconnect, &QPushButton::clicked, this, &MonitorWindow::disconnectPort);
    connect(update, &QPushButton::clicked, this, [this] { m_host.UpdateFirmware(0); });
    connect(info, &QPushButton::clicked, this, [this] { m_host.InfoMenue(); });
    connect(&m_exchange, &QTimer::timeout, this, &MonitorWindow::exchange);
    connect(&m_poll, &QTimer::timeout, this, &MonitorWindow::poll);
    m_exchange.start(10);
    // No port is selected until connectTo is called, although the exchange timer is already
    // started.
    m_host.SetComPort(QStringLiteral("none"));
    showData();
}

void MonitorWindow::connectTo(const QString& port, int baud)
{
    // The fields show the port in use, also when it came from the command line.
    m_port->setText(port);
    m_baud->setCurrentText(QString::number(baud));
    m_host.SetComPortBaudrate(baud);
    m_host.SetComPort(port);
    // Means that a port was chosen, not that it is open; exchange() uses it to decide whether an
    // error text is shown.
    m_connected = true;
    m_poll.start(200);
}

void MonitorWindow::disconnectPort()
{
    // Only the requests stop. The exchange timer keeps running and the status line stays up to
    // date.
    m_poll.stop();
    m_connected = false;
    m_host.SetComPort(QStringLiteral("none"));
}

void MonitorWindow::exchange()
{
    m_host.DataExchange(K::DATA_MODE_NORMAL);
    bool changed = false;
    // The call stands left of || so that both flags are read in every tick. The other way round, a
    // first hit would skip the second flag and leave it for the next tick.
    for (std::uint8_t id : {K::KENNER_IDI, K::KENNER_SST})
        changed = (m_host.GetTeleStatus(id, 0) != 0) || changed;
    if (changed)
        showData();
    static const char* names[] = {"not connected", "error", "connected", "active"};
    QString text = QString::fromLatin1(names[m_host.GetComPortStatus() & 3]);
    if (m_connected && !m_host.GetComPortError().isEmpty() && m_host.GetComPortStatus() < K::COM_PORT_CONNECT)
        text += QStringLiteral(": ") + m_host.GetComPortError();
    // Runs about a hundred times a second, so the label is touched only when its text differs.
    if (m_status->text() != text)
        m_status->setText(text);
}

// Skips its turn while telegrams still wait in the send queue; on a slow line requests would
// otherwise pile up faster than they leave.
void MonitorWindow::poll()
{
    // During an update the line belongs to it: requests in between would slow it down and their
    // answers would mix with the master's status telegrams.
    if (m_host.GetComPortStatus() < K::COM_PORT_CONNECT || m_host.GetSendFiFoIn() > 0 || m_host.UpdateFirmwareActive())
        return;
    m_host.SendTele(K::KENNER_IDI, 0, 32);
    m_host.SendTele(K::KENNER_SST, 0, 64);
}

// Reads the host's copy of the blocks and sends nothing. The output columns are left alone, as
// they hold what the user entered.
void MonitorWindow::showData()
{
    for (int a = 0; a < 32; ++a) {
        const std::uint8_t adrA = std::uint8_t(a), adrB = std::uint8_t(a | K::B_SLAVE);
        m_table->item(a, StatusA)->setText(QStringLiteral("%1").arg(m_host.GetSlaveData(K::KENNER_SST, adrA), 2, 16, QLatin1Char('0')));
        m_table->item(a, InputA)->setText(QString::number(m_host.GetSlaveData(K::KENNER_IDI, adrA), 16));
        m_table->item(a, StatusB)->setText(QStringLiteral("%1").arg(m_host.GetSlaveData(K::KENNER_SST, adrB), 2, 16, QLatin1Char('0')));
        m_table->item(a, InputB)->setText(QString::number(m_host.GetSlaveData(K::KENNER_IDI, adrB), 16));
    }
}

// Runs at each change of a spin box. The value goes into the host's output image first, then the
// one byte that the A and B slave share is sent, so the other slave's half goes out again as the
// image holds it.
void MonitorWindow::outputChanged(int address, int value)
{
    m_host.SetSlaveData(K::KENNER_ODI, std::uint8_t(address), std::uint64_t(value));
    m_host.SendTele(K::KENNER_ODI, std::uint8_t(address & K::SLAVE_ADR_MASKE), 1);
}
