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

private:
    TDownloadForm& m_form;
};
