// Saves a picture of each window of the program (offscreen), so that a reviewer can look at them
// without a desktop: scripts/screenshots runs it.
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "app/THelpViewer.h"
#include "core/LanguageSelect.h"
#include "methods/c51/TFirmwareDownload.h"
#include "core/TMyMemo.h"
#include "core/TOptions.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "core/ProgressMessages.h"
#include "dialogs/TFTP_Set.h"
#include "dialogs/THelpAbout.h"
#include "dialogs/TProgress.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <cstdio>

namespace {

// Set in main before the first call of save(), which builds each picture's path from it.
QString g_out;
int g_failures = 0;

// A picture that cannot be written is counted and reported, and the run goes on, so one bad file
// does not cost the others; main turns the count into the exit status.
void save(QWidget* w, const QString& name)
{
    waitMs(50);
    const QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
    // No format is passed, so Qt takes it from the ".png" suffix added above.
    if (!w->grab().save(path)) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// Some firmware files for the file list.
QStringList sampleFiles(const QString& dir)
{
    QStringList paths;
    for (const char* name : {"gateway_v2.31.dfp", "zorvex_rd2.hex", "lpc_io_module.abin", "ethernet_board.ldz"}) {
        const QString p = QDir(dir).filePath(QString::fromLatin1(name));
        QFile f(p);
        // A file that cannot be created still gets its path into the result.
        if (f.open(QIODevice::WriteOnly))
            f.write("sample");
        paths << p;
    }
    return paths;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settings;
    // The settings go to a registry file in a temporary directory, which keeps the run away from
    // the user's own settings. It is set before the first use of RegistryStore::shared() below.
    qputenv("QVT_REGISTRY", QDir(settings.path()).filePath(QStringLiteral("Quorvane.reg")).toLocal8Bit());
    QApplication app(argc, argv);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(g_out);

    // The file list as a user left it.
    QTemporaryDir files;
    const QStringList paths = sampleFiles(files.path());
    RegistryStore& reg = RegistryStore::shared();
    const QString filesKey = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Files");
    // The list has to be stored before a program shows its window. The active index counts in the
    // sorted list: ethernet_board, gateway, lpc_io_module, zorvex_rd2, so 3 selects
    // zorvex_rd2.hex.
    reg.writeInteger(filesKey, QStringLiteral("count"), paths.size());
    for (int i = 0; i < paths.size(); ++i)
        reg.writeString(filesKey, QString::number(i), paths[i]);
    reg.writeInteger(filesKey, QStringLiteral("ActiveIndex"), 3);

    {
        // Each face gets its own block, so the first program is destroyed before the second is
        // built.
        QvtProgram full;
        TDownloadForm* f = full.DownloadForm();
        // The face is chosen before show(), as the first activation already works with it.
        f->KestrovaVersion = true;
        f->show();
        // Waits for at most 50 rounds of 10 ms, then takes the picture whether or not the first
        // activation has run.
        for (int i = 0; i < 50 && f->firstActivation; ++i)
            waitMs(10);
        f->mMonitor->Output("Zorvex gateway RD2 V2.31\r\nzorvex $ ");
        save(f, QStringLiteral("main_full_face"));

        TOptions* o = full.Options();
        o->show();
        for (int i = 0; i < o->OptionPages->count(); ++i) {
            o->OptionPages->setCurrentIndex(i);
            save(o, QStringLiteral("settings_") + o->OptionPages->widget(i)->objectName());
        }
        o->hide();

        THelpAbout* about = full.HelpAbout();
        about->show();
        for (int i = 0; i < about->PageControlVersionInfo->count(); ++i) {
            about->PageControlVersionInfo->setCurrentIndex(i);
            save(about, QStringLiteral("about_") + about->PageControlVersionInfo->widget(i)->objectName());
        }
        about->hide();

        TStatusFenster* log = full.StatusFenster();
        log->resize(600, 400);
        log->show();
        save(log, QStringLiteral("status_log"));
        log->hide();

        full.FTP_Set()->show();
        save(full.FTP_Set(), QStringLiteral("ftp_settings"));
        full.FTP_Set()->hide();

        TProgress* p = full.Progress();
        // 120 is announced and only 45 steps follow, so the picture shows a transfer under way and
        // not a finished one.
        p->applyMessage(WM_PROGRESS_START, 120, progressTps);
        for (int i = 0; i < 45; ++i)
            p->applyMessage(WM_PROGRESS_STEP, 0, progressTps, {QStringLiteral("Transferring block"), 120, {}});
        save(p, QStringLiteral("progress"));
        p->hide();

        // The viewer is fetched only after Help1Click(), which opens it.
        f->Help1Click();
        save(f->helpViewer(), QStringLiteral("help"));
        f->helpViewer()->hide();
        f->hide();
        full.COM()->callerHandle = nullptr;
    }
    {
        QvtProgram simple;
        TDownloadForm* f = simple.DownloadForm();
        f->show();
        for (int i = 0; i < 50 && f->firstActivation; ++i)
            waitMs(10);
        f->mMonitor->Output("Zorvex gateway RD2 V2.31\r\n");
        save(f, QStringLiteral("main_simple_face"));

        // Every page of the download wizard, with the texts a run would give it.
        TFirmwareDownload* w = simple.FirmwareDownload();
        w->resetPages();
        w->show();
        // This file is not created, so the Select File page is pictured with its "File not found"
        // word.
        w->FileNameEdit->setText(QDir(files.path()).filePath(QStringLiteral("missing.hex")));
        w->Memo1->setPlainText(QStringLiteral("Manufacturer: Atmel\nDevice: RD2"));
        w->showFinishText(true);
        w->Memo7->setPlainText(simple.DownloadForm()->language->translate(QStringLiteral("evaluate.file.does.not.match.the.device")));
        for (int i = 0; i < w->PageControl->count(); ++i) {
            w->PageControl->setCurrentIndex(i);
            // Spaces and dots are taken out of the page's object name to keep the file name plain:
            // "Page 1.a" would give "wizard_Page1a.png".
            save(w, QStringLiteral("wizard_") + w->PageControl->widget(i)->objectName().remove(QLatin1Char(' ')).remove(QLatin1Char('.')));
        }
        w->hide();
        f->hide();
    }
    return g_failures == 0 ? 0 : 1;
}
