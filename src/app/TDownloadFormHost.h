#pragma once

#include "methods/c51/TFirmwareDownloadHost.h"

class TDownloadForm;

// The main window as the legacy download wizard sees it: its status bar, its buttons, its modes,
// the settings window and the test adapter.
class TDownloadFormHost : public TFirmwareDownloadHost {
public:
    explicit TDownloadFormHost(TDownloadForm& form) : m_form(form) {}

    QWidget* mainWindow() const override;
    int logLevel() const override;
    bool testAdapterMode() const override;
    bool automaticMode() const override;
    void startTestAdapter(const QString& prefix, bool resume) override;
    void setStatusText(int panel, const QString& text) override;
    void setConnected(bool on) override;
    void enableButton(TMainButton button, bool on) override;
    bool serialOffline() const override;
    bool showSerialSettings() override;
    // The legacy Ethernet download (a marked ".bin" image) in its window.
    bool isLegacyEthernetImage(const QString& fileName) override;
    bool runLegacyEthernet(const QString& fileName, bool resumeMode, const QString& address) override;
    // The Ethernet load file (".zip" / ".ldz") in its window: started at once in resume mode.
    void runEthernetPackage(const QString& fileName, bool resumeMode, const QString& address) override;

private:
    TDownloadForm& m_form;
};
