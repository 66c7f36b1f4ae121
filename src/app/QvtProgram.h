/*
 * Owns the main window, the other windows and the serial port manager for the life of the program
 * and lends them out as plain pointers. The constructor builds them so that an object needed by
 * another exists first, then stores their pointers in the main window and connects their
 * callbacks. Teardown begins in the destructor body, which cuts the links that could still be
 * used, before the members themselves go.
 */
#pragma once

#include <memory>

class TARMDownload;
class TNimbo_download;
class Tnimbo_down2;
class TCOM;
class TCOMSheets;
class TDownloadForm;
class TFirmwareDownload;
class TTFTPupdate;
class TFTP_Set;
class TFWDownloadOptions;
class THelpAbout;
class TOptions;
class TProgress;
class TStatusFenster;

// The program's windows, each created once at start in a fixed order (main window first) and kept
// for the whole run. The main window gets to know the others.
class QvtProgram {
public:
    QvtProgram();
    ~QvtProgram();
    // Windows and callbacks hold plain pointers to the members, so there can be only one owner.
    QvtProgram(const QvtProgram&) = delete;
    QvtProgram& operator=(const QvtProgram&) = delete;

    // The accessors lend the pointer; ownership stays here, so callers must not delete it.
    TDownloadForm* DownloadForm() const { return m_downloadForm.get(); }
    TFirmwareDownload* FirmwareDownload() const { return m_firmwareDownload.get(); }
    TTFTPupdate* TFTPupdate() const { return m_tftpUpdate.get(); }
    TFTP_Set* FTP_Set() const { return m_ftpSet.get(); }
    TFWDownloadOptions* FWDownloadOptions() const { return m_fwDownloadOptions.get(); }
    TOptions* Options() const { return m_options.get(); }
    TCOM* COM() const { return m_com.get(); }
    TCOMSheets* COMSheets() const { return m_comSheets.get(); }
    THelpAbout* HelpAbout() const { return m_helpAbout.get(); }
    TStatusFenster* StatusFenster() const { return m_statusFenster.get(); }
    TProgress* Progress() const { return m_progress.get(); }

private:
    // Called in the constructor after the settings and download options exist, because the
    // callbacks capture plain pointers to them.
    void wireEthernetShellWindow();

    // Destroyed in reverse order: the main window last.
    std::unique_ptr<TDownloadForm> m_downloadForm;
    // The port pages, the wizard, the TPS update and the LPC session are built with this pointer,
    // so it is declared before them.
    std::unique_ptr<TCOM> m_com;
    std::unique_ptr<TCOMSheets> m_comSheets;
    std::unique_ptr<TFirmwareDownload> m_firmwareDownload;
    std::unique_ptr<TNimbo_download> m_nimboDownload;
    std::unique_ptr<TFTP_Set> m_ftpSet;
    std::unique_ptr<TFWDownloadOptions> m_fwDownloadOptions;
    std::unique_ptr<TOptions> m_options;
    std::unique_ptr<Tnimbo_down2> m_nimboDown2;
    std::unique_ptr<THelpAbout> m_helpAbout;
    std::unique_ptr<TStatusFenster> m_statusFenster;
    std::unique_ptr<TTFTPupdate> m_tftpUpdate;
    std::unique_ptr<TProgress> m_progress;
    std::unique_ptr<TARMDownload> m_armDownload;
};
