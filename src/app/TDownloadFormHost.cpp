/*
 * Gives the download wizard its access to the main window by turning each call of the host
 * interface into a read or change on the form it holds by reference. It keeps no state of its own,
 * so answers such as the log level or the offline state follow the form at the moment of the call,
 * and the form must outlive this object.
 */
#include "app/TDownloadFormHost.h"

#include "app/TDownloadForm.h"
#include "core/MessageBox.h"
#include "core/TOptions.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/ethernet/TNimboDownloadEngine.h"
#include "methods/ethernet/TNimbo_download.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"
#include "serial/TCOMSheets.h"
#include "testadapter/TTestAdapter.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>

QWidget* TDownloadFormHost::mainWindow() const { return &m_form; }

int TDownloadFormHost::logLevel() const { return m_form.logLevel; }

bool TDownloadFormHost::testAdapterMode() const { return m_form.usedForTest; }

// Exactly 1 counts as automatic; another nonzero autflag does not.
bool TDownloadFormHost::automaticMode() const { return m_form.autflag == 1; }

void TDownloadFormHost::startTestAdapter(const QString& prefix, bool)
{
    // Without a port object there is nothing to hand to the adapter, so the call does nothing.
    if (m_form.COM)
        ::startTestAdapter(testAdapter(), *m_form.COM, prefix, m_form.logLevel);
}

void TDownloadFormHost::setStatusText(int panel, const QString& text)
{
    switch (panel) {
    case 0: m_form.setStatusText(text); break;
    case 1: m_form.StatusPanel1->setText(text); break;
    case 2: m_form.setPortPanelText(text); break;
    // A panel number outside 0 to 2 is ignored.
    default: break;
    }
}

void TDownloadFormHost::setConnected(bool on) { m_form.Connected->setChecked(on); }

void TDownloadFormHost::enableButton(TMainButton button, bool on)
{
    // The start controls stay disabled until the run under way has ended.
    if (on && button != btnLoadFile && m_form.runUnderWay())
        return;
    // Disabling gets here even during a run: btnDownload with false is applied, with true it has
    // already returned. The form's enableStartButtons turns the start controls on again when the
    // run ends.
    switch (button) {
    case btnUsrDownload: m_form.Button1->setEnabled(on); break;
    case btnDownload: m_form.DownloadBtn->setEnabled(on); break;
    case btnResume: m_form.ResumeBtn->setEnabled(on); break;
    case btnLoadFile: m_form.BitBtn1->setEnabled(on); break;
    }
}

bool TDownloadFormHost::serialOffline() const { return m_form.isOffline(); }

bool TDownloadFormHost::showSerialSettings()
{
    TOptions* options = m_form.Options;
    // Without a user (/N) nobody could choose a port in the modal window: the serial link stays
    // unusable and the download fails instead of waiting for ever.
    if (!options || MessageBox::nonInteractive())
        return false;
    if (m_form.COMSheets)
        options->setActiveSheet(m_form.COMSheets->serialSheet());
    // Blocks until the window closes; any result but Accepted counts as no port chosen.
    return options->ShowModal() == QDialog::Accepted;
}
