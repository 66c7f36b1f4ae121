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
#include "testadapter/TTestAdapter.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>

QWidget* TDownloadFormHost::mainWindow() const { return &m_form; }

int TDownloadFormHost::logLevel() const { return m_form.logLevel; }

bool TDownloadFormHost::testAdapterMode() const { return m_form.usedForTest; }

bool TDownloadFormHost::automaticMode() const { return m_form.autflag == 1; }

void TDownloadFormHost::startTestAdapter(const QString& prefix, bool)
{
    if (m_form.COM)
        ::startTestAdapter(testAdapter(), *m_form.COM, prefix, m_form.logLevel);
}

void TDownloadFormHost::setStatusText(int panel, const QString& text)
{
    switch (panel) {
    case 0: m_form.setStatusText(text); break;
    case 1: m_form.StatusPanel1->setText(text); break;
    case 2: m_form.setPortPanelText(text); break;
    default: break;
    }
}

void TDownloadFormHost::setConnected(bool on) { m_form.Connected->setChecked(on); }

void TDownloadFormHost::enableButton(TMainButton button, bool on)
{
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
    if (m_form.COM)
        options->setActiveSheet(m_form.COM->serialSheet());
    return options->ShowModal() == QDialog::Accepted;
}

bool TDownloadFormHost::isLegacyEthernetImage(const QString& fileName)
{
    return TNimboDownloadEngine::routeOf(fileName) == NimboProtocol::TBinRoute::LegacyEthernet;
}

bool TDownloadFormHost::runLegacyEthernet(const QString& fileName, bool resumeMode, const QString& address)
{
    TNimbo_download* w = m_form.Nimbo_download;
    if (!w)
        return false;
    // The UDP ports of the download: 4000 on both sides on the wire; the settings may name others
    // (a device behind a port forwarding, a simulated device on loopback).
    const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBOSET");
    const qint32 devicePort = m_form.Reg->readInteger(section, QStringLiteral("DevicePort"), NimboProtocol::kDevicePort);
    const qint32 localPort = m_form.Reg->readInteger(section, QStringLiteral("LocalPort"), NimboProtocol::kDevicePort);
    w->engine()->setDevicePort(devicePort > 0 && devicePort <= 65535 ? quint16(devicePort) : NimboProtocol::kDevicePort);
    w->engine()->setLocalPort(localPort >= 0 && localPort <= 65535 ? quint16(localPort) : NimboProtocol::kDevicePort);
    // The address: the one given for this run (/I), else the window's (the stored one).
    const QString to = address.isEmpty() ? m_form.nimboIp : address;
    const bool ok = startLegacyEthernetDownload(w, fileName, to, &m_form, resumeMode);
    // The wizard reports why its run failed: the download's last state ("Device not responding").
    if (resumeMode && !ok && m_form.FirmwareDownload && m_form.FirmwareDownload->errorMessage.isEmpty())
        m_form.FirmwareDownload->errorMessage = w->engine()->lastStateText();
    if (!resumeMode && !to.isEmpty())
        w->setAddress(to);
    return ok;
}

void TDownloadFormHost::runEthernetPackage(const QString& fileName, bool resumeMode, const QString& address)
{
    Tnimbo_down2* w = m_form.nimbo_down2;
    if (!w)
        return;
    if (!address.isEmpty())
        w->setAddress(address);
    w->handOver(fileName, resumeMode, automaticMode());
}
