// The main window's download dispatch inside the process, against the simulated TPS device on a
// pseudo-terminal: a package whose first entry fails with the error action "ask" goes on with its
// second entry only when the user answers Yes.
#include "DevSimThread.h"
#include "ZipFixture.h"
#include "app/AppMessages.h"
#include "app/ProgramExit.h"
#include "app/QvtProgram.h"
#include "app/TDownloadForm.h"
#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/WaitMs.h"
#include "dialogs/TProgress.h"
#include "platform/RegistryStore.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Takes the box hook and the process end away again however a case ends.
struct HooksReset {
    ~HooksReset()
    {
        MessageBox::setHook({});
        ProgramExit::setTerminator({});
    }
};

TEST(DispatchAskTest, TheAnswerToAFailedEntryDecidesWhetherTheNextOneIsTransferred)
{
    // The first entry's load file is no archive: it fails before the network is touched.
    const QString ciMissing = QStringLiteral("Error in zip-file, nothing to load");
    const struct {
        QMessageBox::StandardButton answer;
        bool secondTransferred;
    } cases[] = {
        {QMessageBox::No, false},
        {QMessageBox::Yes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer == QMessageBox::Yes ? "Yes" : "No");
        RegistryStore::shared().deleteKey(QString::fromLatin1(RegistryStore::kProgramKey));
        HooksReset hooksReset;
        QList<int> exitCodes;
        ProgramExit::setTerminator([&](int code) { exitCodes << code; });

        DevSim::Options o;
        o.model = QStringLiteral("tps");
        o.config = {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}, {QStringLiteral("bootTime"), QStringLiteral("300")}};
        DevSimThread dev(o);
        QString error;
        ASSERT_TRUE(dev.start(&error)) << error.toStdString();

        // The first entry fails through the error path (its load file is no archive).
        QTemporaryDir dir;
        const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
        const QByteArray image = randomImage(700, 3);
        ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [
            {"filename": "fw.zip", "filemethod": "CI", "onError": {"do": "ask"}},
            {"filename": "fw.tps", "filemethod": "TPS"}]}})",
                                 {{"fw.zip", randomImage(100, 2)}, {"fw.tps", image}}));

        auto program = std::make_unique<QvtProgram>();
        TDownloadForm* f = program->DownloadForm();
        f->KestrovaVersion = true;
        f->show();
        ASSERT_TRUE(pollUntil([f] { return !f->firstActivation; }, 5000));
        const QString askCaption = f->language->translate(QStringLiteral("error.on.download"));
        QStringList asked, shown;
        MessageBox::setHook([&](QMessageBox::Icon, const QString& caption, const QString& text) {
            if (caption != askCaption) {
                shown << caption + QStringLiteral(": ") + text;
                return QMessageBox::NoButton;
            }
            asked << text;
            return c.answer;
        });

        program->COM()->setPortName(dev.portPath());
        f->Connected->setChecked(true);
        f->ConnectedClick();
        ASSERT_TRUE(program->COM()->isOpen());
        f->loadFiles({pkg});
        ASSERT_EQ(f->Label2->text(), pkg);
        f->DownloadBtnClick();

        if (c.secondTransferred) {
            const QString done = f->language->translate(QStringLiteral("donwload.success.default"));
            EXPECT_TRUE(pollUntil([&] { return f->StatusText() == done; }, 60000)) << f->StatusText().toStdString();
            EXPECT_EQ(dev.flash(), image);
        } else {
            // A No ends the run at once: the device was only asked for its type, the TPS shell was
            // never woken and the flash holds nothing.
            waitMs(500);
            EXPECT_TRUE(f->StatusText().startsWith(ciMissing)) << f->StatusText().toStdString();
            EXPECT_TRUE(f->StatusPanel0->text().startsWith(ciMissing)) << f->StatusPanel0->text().toStdString();
            EXPECT_FALSE(dev.receivedBytes().contains('\x13')) << dev.receivedBytes().toHex(' ').toStdString();
            EXPECT_TRUE(dev.flash().isEmpty());
            EXPECT_TRUE(f->DownloadBtn->isEnabled());
        }
        ASSERT_EQ(asked.size(), 1) << shown.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(asked[0].startsWith(ciMissing)) << asked[0].toStdString();
        EXPECT_TRUE(exitCodes.isEmpty());
        program.reset();
    }
}

// The progress window of a TPS transfer comes up over the main window (a third across, half way
// down) while the transfer runs, wherever the main window stands.
TEST(DispatchAskTest, TheProgressWindowOfATpsTransferStandsOverTheMainWindow)
{
    RegistryStore::shared().deleteKey(QString::fromLatin1(RegistryStore::kProgramKey));
    HooksReset hooksReset;
    QList<int> exitCodes;
    ProgramExit::setTerminator([&](int code) { exitCodes << code; });
    MessageBox::setHook([](QMessageBox::Icon, const QString&, const QString&) { return QMessageBox::Ok; });

    QTemporaryDir dir;
    const QString pkg = dir.filePath(QStringLiteral("p.dfp"));
    const QByteArray image = randomImage(3000, 5);
    ASSERT_TRUE(writePackage(pkg, R"({"data": {"devicetype": "ZV1A2B", "files": [{"filename": "fw.tps", "filemethod": "TPS"}]}})",
                             {{"fw.tps", image}}));

    auto program = std::make_unique<QvtProgram>();
    TDownloadForm* f = program->DownloadForm();
    f->KestrovaVersion = true;
    f->show();
    ASSERT_TRUE(pollUntil([f] { return !f->firstActivation; }, 5000));
    ASSERT_NE(f->Progress, nullptr);
    for (const QPoint at : {QPoint(40, 30), QPoint(260, 180)}) {
        SCOPED_TRACE(at.x());
        f->move(at);
        ASSERT_TRUE(pollUntil([&] { return f->pos() == at; }, 2000));
        DevSim::Options o;
        o.model = QStringLiteral("tps");
        o.config = {{QStringLiteral("deviceType"), QStringLiteral("ZV1A2B")}, {QStringLiteral("bootTime"), QStringLiteral("300")}};
        DevSimThread dev(o);
        QString error;
        ASSERT_TRUE(dev.start(&error)) << error.toStdString();

        program->COM()->setPortName(dev.portPath());
        f->Connected->setChecked(true);
        f->ConnectedClick();
        ASSERT_TRUE(program->COM()->isOpen());
        f->loadFiles({pkg});
        f->DownloadBtnClick();

        // While the transfer runs: the window the user sees, and where it stands.
        ASSERT_TRUE(pollUntil([&] { return f->Progress->isVisible(); }, 30000));
        const QPoint expected(f->x() + f->width() / 3, f->y() + f->height() / 2);
        EXPECT_EQ(f->Progress->pos(), expected);
        EXPECT_TRUE(f->frameGeometry().contains(f->Progress->pos()));
        EXPECT_TRUE(dev.flash().isEmpty() || dev.flash() != image); // not finished yet

        const QString done = f->language->translate(QStringLiteral("donwload.success.default"));
        ASSERT_TRUE(pollUntil([&] { return f->StatusText() == done; }, 60000)) << f->StatusText().toStdString();
        EXPECT_EQ(dev.flash(), image);
        EXPECT_FALSE(f->Progress->isVisible());
    }
    EXPECT_TRUE(exitCodes.isEmpty());
    program.reset();
}

} // namespace

