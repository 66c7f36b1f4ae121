// The rows of the method table: for each method the job of one entry. The jobs of the TPS update,
// the LPC session and the USB DFU download live with their methods; the 8051-family job and the two
// Ethernet jobs drive the methods' windows, which only the main window holds.
#include "app/MethodJobs.h"

#include "app/DownloadRun.h"
#include "app/TDownloadForm.h"
#include "core/LanguageSelect.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/WaitMs.h"
#include "dialogs/TProgress.h"
#include "methods/c51/TFirmwareDownload.h"
#include "methods/c51/TFirmwareDownloadHost.h"
#include "methods/c51/THexImageLoader.h"
#include "methods/dfu/DfuJob.h"
#include "methods/dfu/TDFUutil.h"
#include "methods/dfu/TDfuMessageBoxView.h"
#include "methods/ethernet/TNimbo_download.h"
#include "methods/ethernet/Tnimbo_down2.h"
#include "methods/lpc/LpcJob.h"
#include "methods/lpc/TARMDownload.h"
#include "methods/tps/TTFTPupdate.h"
#include "methods/tps/TpsJob.h"
#include "package/TEvalPackage.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"

#include <QAction>
#include <QPointer>
#include <QTimer>

namespace {

// The 8051-family serial download of one Intel HEX image through the legacy wizard's pages. The
// wizard runs from the event loop (its pages wait for the user), so that start() returns first.
class C51Job : public TransferJob {
public:
    C51Job(TDownloadForm& form, const QString& file) : m_form(form), m_file(file), m_wizard(form.FirmwareDownload) {}
    ~C51Job() override
    {
        // The wizard may have gone before the run that keeps this job (at the program's end).
        if (m_wizard)
            m_wizard->job()->setProgress(nullptr);
    }

    void start(int startKind) override
    {
        if (!m_form.FirmwareDownload)
            throw EQvtError(DownloadRun::notAvailableText(TransferMethod::C51Serial));
        m_form.FirmwareDownload->job()->setProgress(&progress());
        QPointer<C51Job> self(this);
        QTimer::singleShot(0, this, [self, startKind] {
            JobResult r;
            try {
                r = self->m_form.runC51Entry(self->m_file, startKind);
            } catch (const EQvtError& e) {
                r = JobResult::failed(e.text());
            } catch (const std::exception& e) {
                r = JobResult::failed(QString::fromLocal8Bit(e.what()));
            }
            // The run may have ended meanwhile (and this job with it).
            if (self)
                self->finish(r);
        });
    }

    // An Intel HEX file is read and checked whole before the device is switched into its loader:
    // a corrupt or missing file fails here, with the loader's text, and nothing is sent. The check
    // takes the larger (two-bank) address space; the processor's own limit is checked once the
    // device has said which one it is.
    void prepare() override
    {
        if (!m_file.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive))
            return;
        TC51RunState scratch;
        THexImageLoader check(scratch);
        if (!check.LoadHexFileRE2(m_file))
            throw EQvtError(QStringLiteral("%1: %2").arg(m_file, check.errorText()));
    }

    // The wizard's own pages are the way to stop it; a stop of the run ends the job at once.

private:
    TDownloadForm& m_form;
    QString m_file;
    QPointer<TFirmwareDownload> m_wizard;
};

const QString kEthernetWindowClosed = QStringLiteral("The Ethernet download window was closed");

// The legacy Ethernet download of one marked ".bin" image over UDP, in its window. An entry of a
// package, a resumed and an unattended run send it at once to the address of /I (else the stored
// one); a single file started from the list waits in the window for "Start Download".
class LegacyEthernetJob : public TransferJob {
public:
    LegacyEthernetJob(TDownloadForm& form, const QString& file) : m_form(form), m_file(file) {}
    ~LegacyEthernetJob() override
    {
        if (m_window)
            m_window->engine()->progress = &TransferProgress::none();
    }

    void start(int startKind) override
    {
        m_window = m_form.Nimbo_download;
        if (!m_window)
            throw EQvtError(DownloadRun::notAvailableText(TransferMethod::LegacyEthernet));
        m_form.wrs232 = false;
        m_form.setStatusText(QStringLiteral("NIMBO download running"));
        // The UDP ports of the download: 4000 on both sides on the wire; the settings may name
        // others (a device behind a port forwarding, a simulated device on loopback).
        const QString section = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\NIMBOSET");
        const qint32 devicePort = m_form.Reg->readInteger(section, QStringLiteral("DevicePort"), NimboProtocol::kDevicePort);
        const qint32 localPort = m_form.Reg->readInteger(section, QStringLiteral("LocalPort"), NimboProtocol::kDevicePort);
        TNimboDownloadEngine* engine = m_window->engine();
        engine->setDevicePort(devicePort > 0 && devicePort <= 65535 ? quint16(devicePort) : NimboProtocol::kDevicePort);
        engine->setLocalPort(localPort >= 0 && localPort <= 65535 ? quint16(localPort) : NimboProtocol::kDevicePort);
        engine->progress = &progress();
        const QString typed = m_form.FirmwareDownload ? m_form.FirmwareDownload->IP_Adress : QString();
        const QString to = typed.isEmpty() ? m_form.nimboIp : typed;
        if (m_form.usedForTest)
            m_form.wizardHost()->startTestAdapter(QStringLiteral("Nimbo - "), false);
        connect(m_window, &TNimbo_download::downloadEnded, this, [this](bool ok) { ended(ok); });
        stopWhenClosed(m_window.data(), kEthernetWindowClosed);
        const bool runNow = startKind != skNormal || m_form.packageRun;
        if (!runNow) {
            startLegacyEthernetDownload(m_window, m_file, QString(), &m_form, false);
            m_window->setAddress(to);
            return;
        }
        QPointer<LegacyEthernetJob> self(this);
        QTimer::singleShot(0, this, [self, to] {
            const bool ok = startLegacyEthernetDownload(self->m_window, self->m_file, to, &self->m_form, true);
            if (self)
                self->ended(ok);
        });
    }

    void abort() override
    {
        if (m_window && m_window->engine()->running())
            m_window->engine()->abort();
        finish(JobResult::stopped(QStringLiteral("The download was aborted")));
    }

private:
    void ended(bool ok)
    {
        if (ok) {
            finish(JobResult::done());
            return;
        }
        const QString why = m_window ? m_window->engine()->lastStateText() : QString();
        finish(JobResult::failed(why.isEmpty() ? QStringLiteral("The Ethernet download did not complete") : why, rrCommunicationError));
    }

    TDownloadForm& m_form;
    QString m_file;
    QPointer<TNimbo_download> m_window;
};

// The Ethernet download of a load file (".zip"/".ldz", or a "CI" entry of a package) through the
// device's shell and the program's TFTP server, in its window. Straight from the file kind: no baud
// rate is asked and nothing goes out on the serial line. An unattended single load file counts as
// done once the restarted device greets on the serial line.
class EthernetShellJob : public TransferJob {
public:
    EthernetShellJob(TDownloadForm& form, const QString& file) : m_form(form), m_file(file) {}
    ~EthernetShellJob() override
    {
        if (m_window)
            m_window->session()->progress = &TransferProgress::none();
    }

    void start(int startKind) override
    {
        m_window = m_form.nimbo_down2;
        if (!m_window)
            throw EQvtError(DownloadRun::notAvailableText(TransferMethod::EthernetShell));
        m_form.wrs232 = false;
        m_form.log(QStringLiteral("------ Start Ethernet download (common interface) ") + m_file);
        m_form.setStatusText(QStringLiteral("NIMBO download running"));
        m_window->session()->progress = &progress();
        m_waitForBanner = m_form.autflag > 0 && !m_form.packageRun && !m_form.usedForTest;
        const QString typed = m_form.FirmwareDownload ? m_form.FirmwareDownload->IP_Adress : QString();
        if (!typed.isEmpty())
            m_window->setAddress(typed);
        bool runNow = startKind != skNormal || m_form.packageRun;
        if (m_form.usedForTest) {
            m_form.wizardHost()->startTestAdapter(QStringLiteral("Nimbo CI - "), true);
            // The adapter has restarted the device for this download: it goes on by itself.
            runNow = true;
        }
        connect(m_window, &Tnimbo_down2::deviceRestarting, this, [this] { restartCommanded(); });
        connect(m_window, &Tnimbo_down2::downloadEnded, this, [this](bool restarted) { ended(restarted); });
        stopWhenClosed(m_window.data(), kEthernetWindowClosed);
        m_window->handOver(m_file, runNow, m_form.autflag > 0 && !m_form.packageRun);
    }

private:
    // The device was told to restart: the serial line is listened to from this moment, so a device
    // that restarts within the pause after the command greets into the text the banner is looked
    // for in, not before it is cleared.
    void restartCommanded()
    {
        if (!m_waitForBanner || m_listening)
            return;
        m_form.takePortBack();
        m_form.charIn.clear();
        m_listening = true;
    }

    void ended(bool restarted)
    {
        if (!restarted) {
            const QString why = m_window ? m_window->session()->lastError() : QString();
            finish(JobResult::failed(why.isEmpty() ? QStringLiteral("The Ethernet download did not complete") : why, rrCommunicationError));
            return;
        }
        if (!m_waitForBanner) {
            finish(JobResult::done());
            return;
        }
        // The device restarted: it has taken the files when its banner arrives on the serial line.
        restartCommanded();
        m_form.mMonitor->appendPlainText(QStringLiteral("Waiting for restart of device"));
        QPointer<EthernetShellJob> self(this);
        TDownloadForm* form = &m_form;
        const bool banner = waitUntil([form] { return form->charIn.contains(QLatin1String("(c)Kq")); }, 30000);
        if (!self)
            return;
        finish(banner ? JobResult::done()
                      : JobResult::failed(QStringLiteral("The device did not greet on the serial line after its restart"), rrCommunicationError));
    }

    TDownloadForm& m_form;
    QString m_file;
    QPointer<Tnimbo_down2> m_window;
    bool m_waitForBanner = false;
    bool m_listening = false;  // the serial line is heard since the restart command
};

} // namespace

void registerMethods(DownloadRun& run, TDownloadForm& f)
{
    run.setMethod(TransferMethod::C51Serial, [&f](const TDownlaodFileInfo& entry) { return std::make_unique<C51Job>(f, entry.filename); });

    run.setMethod(TransferMethod::Tps, [&f](const TDownlaodFileInfo& entry) -> std::unique_ptr<TransferJob> {
        if (!f.TFTPupdate || !f.COM)
            throw EQvtError(QStringLiteral("The TPS update is not available"));
        f.log(QStringLiteral("------ UsrDownload Start TPS Download"));
        // The progress window comes up over the main window: a third across, half way down.
        if (f.Progress) {
            f.Progress->xpos = f.x() + f.width() / 3;
            f.Progress->ypos = f.y() + f.height() / 2;
            f.Progress->doPositioning();
        }
        return std::make_unique<TpsJob>(f.TFTPupdate->engine, f.COM, entry.filename, &f);
    });

    run.setMethod(TransferMethod::Lpc, [&f](const TDownlaodFileInfo&) -> std::unique_ptr<TransferJob> {
        f.wrs232 = false;
        f.log(QStringLiteral("------ fmLPC UsrDownload Start ARM Download senderCaption ") + f.senderCaption);
        if (!f.ARMDownload)
            throw EQvtError(DownloadRun::notAvailableText(TransferMethod::Lpc));
        if (f.FirmwareDownload)
            f.FirmwareDownload->hide();
        LpcStartContext ctx;
        ctx.window = f.ARMDownload;
        ctx.com = f.COM;
        ctx.language = f.language;
        ctx.logLevel = f.logLevel;
        ctx.productionRate = f.KestrovaVersion;
        if (f.Options) {
            try {
                ctx.productionBaudrate = int(f.Options->GetIntProp(QStringLiteral("DownloadBaudrateLPC")));
            } catch (const EQvtError&) {
                ctx.productionBaudrate = 0;
            }
        }
        if (f.usedForTest) {
            // A test program drives the adapter: port, supply, reset and boot lines for the ARM part.
            ctx.startTestAdapter = [&f](const QString& prefix) { f.wizardHost()->startTestAdapter(prefix, false); };
            ctx.bootJumperHint = f.usedForTestBootJumperSet;
        }
        ctx.log = [&f](const QString& line) { f.logWithTime(line); };
        // The session opens the port itself when it is closed; "Connected" shows it.
        if (f.COM && !f.COM->isOpen()) {
            f.Connected->setChecked(true);
            f.ConnectedClick();
        }
        auto job = std::make_unique<LpcJob>(f.evalPackage, f.senderCaption, ctx, &f);
        job->portBack = [&f] {
            f.takePortBack();
            if (f.COM) {
                f.COM->flushInput();
                f.COM->flushOutput();
            }
        };
        return job;
    });

    run.setMethod(TransferMethod::Dfu, [&f](const TDownlaodFileInfo& entry) -> std::unique_ptr<TransferJob> {
        // A single ".DFU" file gets its own status text; a package's entry got the translated one
        // from the run.
        if (entry.filemethod == fmLegacy)
            f.setStatusText(QStringLiteral("DFU mode download"));
        // The wizard shows the download on its pages, with the package it belongs to; without the
        // wizard, message boxes and the status bar do.
        TDFUView* view = nullptr;
        if (f.FirmwareDownload) {
            f.FirmwareDownload->evalPackage = f.evalPackage;
            view = f.FirmwareDownload->dfuView();
        } else {
            view = f.dfuMessageBoxView();
        }
        auto job = std::make_unique<DfuJob>(entry, f.COM, view);
        job->program = TDFUutil::configuredProgram(*f.Reg);
        job->portBack = [&f] { f.installMainHandler(); };
        // The download takes the line itself for its hand-over and gives it back (portBack).
        f.installMainHandler();
        return job;
    });

    run.setMethod(TransferMethod::LegacyEthernet,
                  [&f](const TDownlaodFileInfo& entry) { return std::make_unique<LegacyEthernetJob>(f, entry.filename); });
    run.setMethod(TransferMethod::EthernetShell,
                  [&f](const TDownlaodFileInfo& entry) { return std::make_unique<EthernetShellJob>(f, entry.filename); });
}
