/*
 * The window of the Ethernet image download, which is also the view its engine reports to. The
 * buttons start a download, ping the device, or abort or close; the engine calls back through the
 * view methods while Download() is still on the stack. The close button's caption is shared state:
 * the engine writes it and ClosebuttonClick() reads it to choose its action. The address is loaded
 * from and saved to a store the caller passes, the window position to the one given to the
 * constructor.
 */
#include "methods/ethernet/TNimbo_download.h"

#include "core/LogSink.h"
#include "core/MessageBox.h"
#include "core/WindowPlacement.h"
#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {

const QString kKey = QString::fromLatin1(RegistryStore::kProgramKey);
// Built from kKey, which must stay defined above it: objects in one source file are initialized in
// the order of their definition.
const QString kSettingsSection = kKey + QStringLiteral("\\NIMBOSET");
const WindowPlace kPlace = WindowPlacement::methodWindowPlace(QStringLiteral("NimboDown"), QStringLiteral("NIMBO_SET"));

} // namespace

// The engine gets the window twice, as its view and as its QObject parent. Without a registry the
// shared one is used for the window position.
TNimbo_download::TNimbo_download(QWidget* parent, RegistryStore* registry)
    : QWidget(parent, Qt::Window),
      Label3(new QLabel(QStringLiteral("IP-Address"), this)),
      Edit1(new QLineEdit(QStringLiteral("127.0.0.1"), this)),
      Label1(new QLabel(this)),
      Label2(new QLabel(this)),
      Label4(new QLabel(this)),
      ProgressBar1(new QProgressBar(this)),
      Button1(new QPushButton(QStringLiteral("Start Download"), this)),
      Button2(new QPushButton(QStringLiteral("PING"), this)),
      Closebutton(new QPushButton(QStringLiteral("Stop"), this)),
      m_reg(registry ? registry : &RegistryStore::shared()),
      m_engine(new TNimboDownloadEngine(this, this))
{
    setWindowTitle(QStringLiteral("Bin download (Ethernet)"));
    setObjectName(QStringLiteral("Nimbo_download"));
    resize(335, 200);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);

    auto* grid = new QGridLayout(this);
    grid->addWidget(Label3, 0, 0);
    grid->addWidget(Edit1, 0, 1, 1, 2);
    grid->addWidget(Label1, 1, 0, 1, 3);
    grid->addWidget(Label2, 2, 0, 1, 2);
    grid->addWidget(Label4, 2, 2);
    grid->addWidget(ProgressBar1, 3, 0, 1, 3);
    grid->addWidget(Button1, 4, 0);
    grid->addWidget(Button2, 4, 1);
    grid->addWidget(Closebutton, 4, 2);

    connect(Button1, &QPushButton::clicked, this, &TNimbo_download::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TNimbo_download::Button2Click);
    connect(Closebutton, &QPushButton::clicked, this, &TNimbo_download::ClosebuttonClick);

    // FormCreate
    RestoreWindowPos(parent);
}

// The engine has the window as its parent and needs no delete here. Its destructor closes the
// socket and calls no view method, so it does not reach into a window that is half gone.
TNimbo_download::~TNimbo_download() = default;

QString TNimbo_download::address() const { return Edit1->text(); }
void TNimbo_download::setAddress(const QString& address) { Edit1->setText(address); }

bool TNimbo_download::Download(const QString& filename)
{
    // Kept so that the start button can send the same file again. Button1Click() passes this very
    // member, which makes the assignment a harmless one to itself.
    downfilename = filename;
    return m_engine->Download(filename, address());
}

QString TNimbo_download::Ping(const QString& address, quint16 seq) { return icmpPing(address, seq); }

// ---------------------------------------------------------------------------------------------
// Buttons

void TNimbo_download::Button1Click()
{
    // Replaced by the engine's "ABORT" before its first wait. ClosebuttonClick() compares case, so
    // it is the engine's spelling that makes the button abort.
    Closebutton->setText(QStringLiteral("Abort"));
    // Blocks until the download has ended, while clicks on the other buttons are still handled. By
    // the time downloadEnded is emitted the engine is no longer running, so a slot may start
    // another download.
    const bool ok = Download(downfilename);
    emit downloadEnded(ok);
}

void TNimbo_download::ClosebuttonClick()
{
    // Other captions, such as "CLOSE", "OK" and the initial "Stop", close the window.
    if (Closebutton->text() == QLatin1String("ABORT"))
        m_engine->abort();
    else
        close();
}

void TNimbo_download::Button2Click()
{
    setStateText(QStringLiteral("Ping sent ..."));
    Button2->setEnabled(false);
    QString reply;
    try {
        reply = Ping(address(), pn);
    } catch (const EQvtError& e) {
        // The error text takes the place of the reply, so the steps below still log it, set the
        // state and enable the button again.
        reply = e.text();
        MessageBox::error(this, windowTitle(), e.text());
    }
    LogSink::withTime(QStringLiteral("Ping reply: ") + reply);
    // The verdict hangs on this phrase. If the wording of icmpPing()'s reply changes, this line
    // must follow, or a device that answers is shown as "Device not ok".
    setStateText(reply.contains(QLatin1String("Antwort in")) ? QStringLiteral("Device ok") : QStringLiteral("Device not ok"));
    ++pn;
    Button2->setEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// The view

void TNimbo_download::setStateText(const QString& text) { Label1->setText(text); }
void TNimbo_download::setFileSizeText(const QString& text) { Label2->setText(text); }
void TNimbo_download::setCountdownText(const QString& text) { Label4->setText(text); }
// A maximum below the minimum is raised to it, which also keeps the bounds valid for the clamp in
// setProgress().
void TNimbo_download::setProgressRange(int minimum, int maximum) { ProgressBar1->setRange(minimum, std::max(minimum, maximum)); }
void TNimbo_download::setProgress(int position)
{
    // QProgressBar ignores a value outside its range and would keep the old position; clamped, the
    // bar goes to the nearer end.
    ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum()));
}
void TNimbo_download::setStartEnabled(bool on) { Button1->setEnabled(on); }
void TNimbo_download::setCloseCaption(const QString& caption) { Closebutton->setText(caption); }
void TNimbo_download::message(const QString& text) { MessageBox::information(this, windowTitle(), text); }

// ---------------------------------------------------------------------------------------------
// Form events, settings and placement

void TNimbo_download::showEvent(QShowEvent* e)
{
    // FormActivate
    pn = 1;
    QWidget::showEvent(e);
}

void TNimbo_download::closeEvent(QCloseEvent* e)
{
    // A download does not go on behind a closed window.
    if (m_engine->running())
        m_engine->abort();
    // abort() has only set a flag: when the window is closed during a download, Download() is
    // still on the stack below this handler and goes on to call the view methods. A slot on
    // closed() must therefore not delete the window directly.
    SaveWindowPos();
    QWidget::closeEvent(e);
    emit closed();
}

void TNimbo_download::loadSettings(RegistryStore& reg)
{
    // The fallback is the same address the constructor puts into the field.
    setAddress(reg.readString(kSettingsSection, QStringLiteral("IP"), QStringLiteral("127.0.0.1")));
}

// Stored as typed; the address is checked when a download starts.
void TNimbo_download::saveSettings(RegistryStore& reg) const { reg.writeString(kSettingsSection, QStringLiteral("IP"), address()); }

void TNimbo_download::SaveWindowPos() { WindowPlacement::store(*m_reg, this, kPlace); }

// The constructor calls this with its parent, which is null for a window without one.
void TNimbo_download::RestoreWindowPos(const QWidget* mainWindow)
{
    WindowPlacement::restoreOrBeside(*m_reg, this, kPlace, mainWindow);
}

// ---------------------------------------------------------------------------------------------

bool startLegacyEthernetDownload(TNimbo_download* window, const QString& file, const QString& address,
                                 const QWidget* mainWindow, bool runNow)
{
    if (!window)
        return false;
    // Set even when nothing is run now, so that the start button has a file to send.
    window->downfilename = file;
    // Overrides the position the constructor restored.
    if (mainWindow)
        window->move(mainWindow->x() + 30, mainWindow->y() + 100);
    window->show();
    // False also stands for "not started", so the caller cannot tell it from a failed download.
    if (!runNow)
        return false;
    // An empty address keeps the one already in the field.
    if (!address.isEmpty())
        window->setAddress(address);
    // Blocks until the end. downloadEnded is not emitted on this path, since Button1Click() does
    // that; the outcome is the return value.
    return window->Download(file);
}
