#include "app/QvtProgram.h"

#include "app/AppMessages.h"
#include "app/TDownloadForm.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/TFWDownloadOptions.h"
#include "dialogs/THelpAbout.h"
#include "dialogs/TProgress.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/ethernet/TNimbo_download.h"
#include "methods/ethernet/DeviceScanControl.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "platform/QvtError.h"
#include "methods/lpc/TARMDownload.h"
#include "methods/tps/TTFTPupdate.h"
#include "serial/TCOM.h"
#include "serial/TCOMSheets.h"

#include <QCheckBox>
#include <QLineEdit>

QvtProgram::QvtProgram()
{
    // Each once, main window first. The serial port manager comes right after it: the legacy
    // wizard and the TPS update are built around the port. The legacy Ethernet window joins after
    // the wizard, the Ethernet window, the LPC session and its sector selection after the settings
    // window, as they are written.
    m_downloadForm = std::make_unique<TDownloadForm>();
    m_com = std::make_unique<TCOM>();
    m_comSheets = std::make_unique<TCOMSheets>(m_com.get());
    m_firmwareDownload = std::make_unique<TFirmwareDownload>(m_com.get(), m_downloadForm->wizardHost());
    m_nimboDownload = std::make_unique<TNimbo_download>(nullptr, m_downloadForm->Reg);
    m_ftpSet = std::make_unique<TFTP_Set>();
    m_fwDownloadOptions = std::make_unique<TFWDownloadOptions>();
    m_options = std::make_unique<TOptions>();
    m_nimboDown2 = std::make_unique<Tnimbo_down2>(nullptr, m_downloadForm->Reg);
    m_helpAbout = std::make_unique<THelpAbout>();
    m_statusFenster = std::make_unique<TStatusFenster>();
    setStatusLog(m_statusFenster.get());
    m_tftpUpdate = std::make_unique<TTFTPupdate>(m_com.get());
    m_progress = std::make_unique<TProgress>();
    m_armDownload = std::make_unique<TARMDownload>(m_com.get());

    TDownloadForm* f = m_downloadForm.get();
    f->COM = m_com.get();
    f->COMSheets = m_comSheets.get();
    f->FirmwareDownload = m_firmwareDownload.get();
    f->FTP_Set = m_ftpSet.get();
    f->FWDownloadOptions = m_fwDownloadOptions.get();
    f->Options = m_options.get();
    f->HelpAbout = m_helpAbout.get();
    f->StatusFenster = m_statusFenster.get();
    f->TFTPupdate = m_tftpUpdate.get();
    f->Progress = m_progress.get();
    f->ARMDownload = m_armDownload.get();
    f->Nimbo_download = m_nimboDownload.get();
    // The legacy Ethernet window closed: the main window's buttons may be pressed again ($0785).
    QObject::connect(m_nimboDownload.get(), &TNimbo_download::closed, f, [f] { postWinMessage(f, WM_ETH_WINDOW_CLOSED, 0, 0); });
    // An address the user types into that window is the one the main window keeps.
    QObject::connect(m_nimboDownload->Edit1, &QLineEdit::textEdited, f, [f](const QString& text) { f->nimboIp = text.trimmed(); });
    wireEthernetShellWindow();
    f->FormSectorSelect = m_armDownload->sectorSelect;
    // The LPC window shows the main window's log level and writes to its monitor area.
    m_armDownload->getLogLevel = [f] { return f->logLevel; };
    m_armDownload->setLogLevel = [f](int level) { f->logLevel = level; };
    m_armDownload->monitor = [f](const QString& text) { f->mMonitor->appendPlainText(text); };
}

// The Ethernet load file window: the main window's log level, production flag and port, and its
// report $0785 when it is closed (the end of a download goes to the run's job).
void QvtProgram::wireEthernetShellWindow()
{
    TDownloadForm* f = m_downloadForm.get();
    Tnimbo_down2* w = m_nimboDown2.get();
    f->nimbo_down2 = w;
    // Its placement beside the main window needs the main window.
    w->RestoreWindowPos(f);
    w->getLogLevel = [f] { return f->logLevel; };
    w->setLogLevel = [f](int level) { f->logLevel = level; };
    w->productionMode = [f] { return f->KestrovaVersion; };
    w->portToMain = [f] { f->takePortBack(); };
    w->showHelpTopic = [f](const QString& page) { f->showHelpTopic(page); };
    TFWDownloadOptions* options = m_fwDownloadOptions.get();
    TOptions* settings = m_options.get();
    w->resetNetworkSettings = [options, settings] {
        options->resetNetworkSettings();
        settings->Store();
    };
    // The device stored in production mode lives on the download options page.
    DeviceScanControl* scan = w->scanControl();
    scan->getSetting = [settings](const QString& name) {
        try {
            return settings->GetProp(name);
        } catch (const EQvtError&) {
            return QString();
        }
    };
    scan->setSetting = [settings](const QString& name, const QString& value) {
        try {
            settings->SetProp(name, value);
        } catch (const EQvtError&) {
        }
    };
    scan->storeSettings = [settings] { settings->Store(); };
    QObject::connect(w, &Tnimbo_down2::closed, f, [f] { postWinMessage(f, WM_ETH_WINDOW_CLOSED, 0, 0); });
    QObject::connect(w->EditIpAdress, &QLineEdit::textChanged, f, [f](const QString& text) { f->nimboCiIp = text.trimmed(); });
    QObject::connect(w->CheckBox1, &QCheckBox::toggled, f, [f](bool on) { f->nimboCiBootmode = on; });
}

QvtProgram::~QvtProgram()
{
    // The port manager may still report to the main window while it closes its port.
    if (m_com)
        m_com->callerHandle = nullptr;
    // The LPC session reports to the main window and talks to the port: it goes first.
    m_armDownload.reset();
    if (statusLog() == m_statusFenster.get())
        setStatusLog(nullptr);
}
