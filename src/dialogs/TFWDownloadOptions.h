#pragma once

#include <QWidget>

class LanguageSelect;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class TCOM;
class TOptions;

// "FWDownloadOptions": holds the sheet "Download Options" (object name `Settings`) with the
// production settings of the transfer methods. The sheet is moved into the settings window, which
// persists its controls under their names and hands their values to the methods by name.
class TFWDownloadOptions : public QWidget {
    Q_OBJECT
public:
    explicit TFWDownloadOptions(QWidget* parent = nullptr);

    QWidget* settingsSheet() const { return Settings; }

    // Registers the sheet in the settings window and fills the three baud-rate lists from the
    // language values "baudrate8081", "baudrateLPC" and "baudrateTPS"; `port` is the serial port
    // the rate search tries. The settings window reads the stored values afterwards.
    void registerIn(TOptions* options, const LanguageSelect& language, TCOM* port);
    void fillBaudrateLists(const LanguageSelect& language);

    // Empties the four network values (also the hidden adapter MAC).
    void resetNetworkSettings();

    TCOM* com = nullptr;

    QWidget* Settings;
    QComboBox* DownloadBaudrate;
    QCheckBox* DefaultBaud;
    QComboBox* DownloadBaudrateLPC;
    QPushButton* ButtonFindBaudrate;
    QComboBox* DownloadBaudrateTps;
    QLabel* LabelInfo;
    QLineEdit* DefaultNetworkAdapter;
    QLineEdit* DefaultAdapterIp;
    QLineEdit* DefaultMacId;
    QLineEdit* DefaultAdapterMacId;
    QPushButton* ButtonResetNetworkSettings;

public slots:
    void ButtonResetNetworkSettingsClick();
    // Selects the first LPC rate the serial port accepts; leaves the selection when none is.
    void ButtonFindBaudrateClick();

private:
    QTabWidget* m_pages;
};
