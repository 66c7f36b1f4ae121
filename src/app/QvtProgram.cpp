#include "app/QvtProgram.h"

#include "app/TDownloadForm.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/TFWDownloadOptions.h"
#include "dialogs/THelpAbout.h"
#include "dialogs/TProgress.h"
#include "serial/TCOM.h"

QvtProgram::QvtProgram()
{
    // In this order, each once. The legacy wizard follows the main window, the legacy Ethernet
    // window follows it; the Ethernet window, the LPC session and its sector selection follow
    // TCOM; the TPS update follows the status log. They join here as they are written.
    m_downloadForm = std::make_unique<TDownloadForm>();
    m_ftpSet = std::make_unique<TFTP_Set>();
    m_fwDownloadOptions = std::make_unique<TFWDownloadOptions>();
    m_options = std::make_unique<TOptions>();
    m_com = std::make_unique<TCOM>();
    m_helpAbout = std::make_unique<THelpAbout>();
    m_statusFenster = std::make_unique<TStatusFenster>();
    setStatusLog(m_statusFenster.get());
    m_progress = std::make_unique<TProgress>();

    TDownloadForm* f = m_downloadForm.get();
    f->FTP_Set = m_ftpSet.get();
    f->FWDownloadOptions = m_fwDownloadOptions.get();
    f->Options = m_options.get();
    f->COM = m_com.get();
    f->HelpAbout = m_helpAbout.get();
    f->StatusFenster = m_statusFenster.get();
    f->Progress = m_progress.get();
}

QvtProgram::~QvtProgram()
{
    // The port manager may still report to the main window while it closes its port.
    if (m_com)
        m_com->callerHandle = nullptr;
    if (statusLog() == m_statusFenster.get())
        setStatusLog(nullptr);
}
