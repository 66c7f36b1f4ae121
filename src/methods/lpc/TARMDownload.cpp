/*
 * Builds the LPC download window and connects its buttons to the session it creates. Clicks go to
 * the session, partly through a dialog that asks for a range, and the session comes back through
 * the view methods with log lines, read data and questions. The buttons follow the session's
 * state: its signals and the view callbacks lead to updateButtons, which works out the enabled
 * state afresh. The log level comes from the main window when its hooks are set, otherwise from
 * the window's own value.
 */
#include "methods/lpc/TARMDownload.h"

#include "core/LogSink.h"
#include "core/MessageBox.h"
#include "methods/lpc/TFormSectorSelect.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

TARMDownload::TARMDownload(SerialLine* line, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("ARM Download"));
    resize(683, 615);
    session = new LpcIspSession(line, this, this);
    sectorSelect = new TFormSectorSelect(this);

    SynMemo1 = new QPlainTextEdit(this);
    SynMemo1->setReadOnly(true);
    // Beyond 20000 lines the oldest ones are dropped, so a long session does not grow the log
    // without limit.
    SynMemo1->setMaximumBlockCount(20000);
    SynMemo1->setContextMenuPolicy(Qt::ActionsContextMenu);
    ActionHide = new QAction(QStringLiteral("Do not show this window again"), SynMemo1);
    ActionLogAll = new QAction(QStringLiteral("Log everything"), SynMemo1);
    ActionLogAll->setCheckable(true);
    SynMemo1->addAction(ActionHide);
    SynMemo1->addAction(ActionLogAll);
    connect(ActionHide, &QAction::triggered, this, [this] {
        if (setLogLevel)
            setLogLevel(0);
        // The window's own level follows as well, so the choice also takes effect when no hooks
        // are set.
        m_logLevel = 0;
        hide();
    });
    connect(ActionLogAll, &QAction::toggled, this, [this](bool on) {
        // Checked means level 10 and unchecked level 5; at 5, lines logged with level 10 are left
        // out.
        const int level = on ? 10 : 5;
        if (setLogLevel)
            setLogLevel(level);
        m_logLevel = level;
    });

    auto make = [this](const char* text) { return new QPushButton(QString::fromUtf8(text), this); };
    ButtonInit = make("Init communication");
    ButtonStartTransfer = make("Start transfer");
    ButtonReadFlash = make("Read Flash");
    ButtonEraseFlash = make("Erase Flash");
    ButtonBlankCheck = make("Blank Check");
    ButtonCalcSignature = make("Calc Signature");
    ButtonCalcChecksum = make("Calc Checksum");
    ButtonClose = make("Close");
    connect(ButtonInit, &QPushButton::clicked, this, &TARMDownload::onInitCommunication);
    connect(ButtonStartTransfer, &QPushButton::clicked, this, &TARMDownload::onStartTransfer);
    connect(ButtonReadFlash, &QPushButton::clicked, this, &TARMDownload::onReadFlash);
    connect(ButtonEraseFlash, &QPushButton::clicked, this, &TARMDownload::onEraseFlash);
    connect(ButtonBlankCheck, &QPushButton::clicked, this, &TARMDownload::onBlankCheck);
    connect(ButtonCalcSignature, &QPushButton::clicked, this, &TARMDownload::onCalcSignature);
    connect(ButtonCalcChecksum, &QPushButton::clicked, this, &TARMDownload::onCalcChecksum);
    connect(ButtonClose, &QPushButton::clicked, this, &TARMDownload::onClose);

    auto* row = new QHBoxLayout;
    row->addStretch();  // the buttons sit at the bottom right
    for (QPushButton* b : {ButtonInit, ButtonStartTransfer, ButtonReadFlash, ButtonEraseFlash, ButtonBlankCheck,
                           ButtonCalcSignature, ButtonCalcChecksum, ButtonClose})
        row->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(SynMemo1, 1);
    layout->addLayout(row);

    // The session changes state as replies and timeouts come in, not only on clicks, so the
    // buttons must follow its signals.
    connect(session, &LpcIspSession::stateChanged, this, &TARMDownload::updateButtons);
    connect(session, &LpcIspSession::sessionEnded, this, &TARMDownload::updateButtons);
    updateButtons();
}

TARMDownload::~TARMDownload() = default;

void TARMDownload::showEvent(QShowEvent* e)
{
    // Without the blocker, setting the check mark would run the toggled handler and overwrite the
    // level. A level of 7, for example, would become 5 when the mark goes from on to off.
    const QSignalBlocker block(ActionLogAll);
    ActionLogAll->setChecked(logLevel() == 10);
    QWidget::showEvent(e);
}

void TARMDownload::updateButtons()
{
    // The state alone is not enough: a session that has ended must not offer the maintenance
    // commands either.
    const bool ready = session->running() && session->state() == LpcIspSession::ISP_READY;
    // The session of a download run is never started over from here.
    ButtonInit->setEnabled(!m_heldByRun);
    ButtonStartTransfer->setEnabled(session->canStartTransfer());
    for (QPushButton* b : {ButtonReadFlash, ButtonEraseFlash, ButtonBlankCheck, ButtonCalcSignature, ButtonCalcChecksum})
        b->setEnabled(ready);
}

// --- View --------------------------------------------------------------------------------------

void TARMDownload::logLine(const QString& line, int level)
{
    // A line's level is the lowest log level at which it is shown, so lines of level 0 still
    // appear at log level 0.
    if (logLevel() < level)
        return;
    SynMemo1->appendPlainText(line);
    // The view jumps to the newest line after each entry, even if the user had scrolled up.
    SynMemo1->verticalScrollBar()->setValue(SynMemo1->verticalScrollBar()->maximum());
}

// The text is trimmed only for the status log; a monitor callback gets it unchanged.
void TARMDownload::monitorText(const QString& text)
{
    if (monitor)
        monitor(text);
    else
        LogSink::only(text.trimmed());
}

void TARMDownload::errorBox(const QString& text) { MessageBox::error(this, QStringLiteral("ERROR"), text); }

void TARMDownload::warningBox(const QString& text) { MessageBox::warning(this, QStringLiteral("ARM download"), text); }

// The Yes and No buttons carry the captions for the two modes, so the answers are translated back
// here. Any other answer counts as cancel.
LpcSessionView::DeviceMode TARMDownload::askDeviceMode()
{
    const auto answer = MessageBox::showCaptioned(
        this, QMessageBox::Information, QStringLiteral("ARM download"),
        QStringLiteral("Device is not respondig, please select device mode, restart the device and press the corresponding button.\r\n"
                       "If this message appears repeatedly, check the settings of the COM port."),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
        {{QMessageBox::Yes, QStringLiteral("Bootmode")}, {QMessageBox::No, QStringLiteral("Configmode")}}, QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
        return modeBoot;
    if (answer == QMessageBox::No)
        return modeConfig;
    return modeCancel;
}

void TARMDownload::readData(const QByteArray& bytes)
{
    // The data as address and hex lines of 16 bytes.
    for (qsizetype i = 0; i < bytes.size(); i += 16) {
        const QByteArray row = bytes.mid(i, 16);
        // The address is padded to eight hex digits. It runs on from one call to the next because
        // a UU read delivers its data group by group: after 900 bytes from address 0 the next row
        // starts at 00000384, even though the row before held only 4 bytes.
        logLine(QStringLiteral("%1  %2").arg(m_readAddress, 8, 16, QLatin1Char('0')).arg(QString::fromLatin1(row.toHex(' '))), 5);
        m_readAddress += quint32(row.size());
    }
}

// --- Buttons -----------------------------------------------------------------------------------

void TARMDownload::onInitCommunication()
{
    // A session still under way is ended first, so its end report goes out before the new start.
    if (session->running())
        session->abort();  // the session before ends with its own report
    // "Init" synchronises with the loader and prepares the image; only "Start transfer" writes the
    // flash, whatever the log level (a download of the run decides this for itself).
    session->holdForStartButton = true;
    // The argument false means no boot mode, so the running firmware is asked to hand over first.
    // If the start fails, the session's lastError holds the reason shown here.
    if (!session->start(false))
        MessageBox::warning(this, windowTitle(), session->lastError);
    updateButtons();
}

void TARMDownload::onStartTransfer()
{
    // The button is normally disabled when no transfer can start, but the session decides again
    // here, and a refusal leads to the hint.
    if (!session->startTransfer())
        MessageBox::show(this, QMessageBox::Information, QStringLiteral("Not initialized"),
                         QStringLiteral("Please press reset and click \"Init communication\" first"), QMessageBox::Ok | QMessageBox::Cancel);
    updateButtons();
}

namespace {

using Field = TFormSectorSelect::Field;
const Field kStartAddress{QStringLiteral("Start addr."), QStringLiteral("0"), 10, false, 0xFFFFFFFFu};
const Field kByteCount{QStringLiteral("No. of bytes"), QStringLiteral("4096"), 10, false, 0xFFFFFFFFu};
const QString kNotReady = QStringLiteral("The loader is not ready.");
const QString kNotReadyOrCount = QStringLiteral("The loader is not ready, or the number of bytes is not a multiple of 4.");

} // namespace

// Common path of the maintenance buttons. A cancelled dialog sends nothing. The command checks its
// own conditions after the dialog has closed, since the session can change while it is open; false
// brings up the text in refused.
void TARMDownload::askAndRun(const TFormSectorSelect::Field& first, const TFormSectorSelect::Field& second, bool range,
                             const std::function<bool(quint32, quint32)>& command, const QString& refused)
{
    sectorSelect->configure(first, second, range);
    if (sectorSelect->exec() != QDialog::Accepted)
        return;
    if (!command(sectorSelect->firstValue(), sectorSelect->secondValue()))
        MessageBox::warning(this, windowTitle(), refused);
}

// Erase and blank check differ only in the session method called, so that method is passed in as a
// member pointer.
void TARMDownload::askSectorsAndRun(bool (LpcIspSession::*command)(int, int))
{
    // Sectors count from 0, so a part with 30 sectors has 29 as its highest. The same 29 serves as
    // the limit while no part is known.
    const quint32 last = quint32(session->part() ? session->part()->sectorCount - 1 : 29);
    askAndRun({QStringLiteral("Start sector"), QStringLiteral("0"), 2, true, last}, {QStringLiteral("End sector"), QStringLiteral("15"), 2, true, last},
              true, [this, command](quint32 first, quint32 second) { return (session->*command)(int(first), int(second)); }, kNotReady);
}

void TARMDownload::onReadFlash()
{
    // The limit of 0x80000 bytes matches the one readFlash applies; the multiple of 4 is left to
    // the command's own check.
    askAndRun(kStartAddress, {QStringLiteral("No. of bytes"), QStringLiteral("4096"), 5, false, 0x80000}, false,
              [this](quint32 start, quint32 count) {
                  // Set before the command goes out, because the rows that readData prints count
                  // up from this address.
                  m_readAddress = start;
                  return session->readFlash(start, count);
              },
              kNotReadyOrCount);
}

void TARMDownload::onEraseFlash() { askSectorsAndRun(&LpcIspSession::eraseSectors); }

void TARMDownload::onBlankCheck() { askSectorsAndRun(&LpcIspSession::blankCheck); }

void TARMDownload::onCalcSignature()
{
    // The signature command does not check the byte count, so its refusal text speaks only of the
    // loader.
    askAndRun(kStartAddress, kByteCount, false, [this](quint32 start, quint32 count) { return session->calcSignature(start, count); }, kNotReady);
}

void TARMDownload::onCalcChecksum()
{
    // Here the count must also be a multiple of 4 and not 0, hence the wider refusal text.
    askAndRun(kStartAddress, kByteCount, false, [this](quint32 start, quint32 count) { return session->calcChecksum(start, count); },
              kNotReadyOrCount);
}

void TARMDownload::onClose()
{
    session->close();  // reports "closed" when a session was under way
    // The window is hidden and not destroyed, because it is created once and used again for later
    // downloads.
    hide();
}
