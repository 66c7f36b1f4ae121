// The legacy wizard as the view of a USB DFU download: its warning, download, error and finish pages
// answered as a user would, against the simulated gateway on a pseudo-terminal (which restarts into
// its DFU loader) and the stand-in for dfu-util.
#include "methods/c51/TFirmwareDownload.h"
#include "methods/dfu/TDFUutil.h"
#include "methods/dfu/TDfuDownload.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"
#include "DfuTestSupport.h"
#include "support/TestSupport.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

class StatusHost : public TFirmwareDownloadHost {
public:
    void setStatusText(int panel, const QString& text) override
    {
        if (panel == 0)
            status << text;
    }
    QStringList status;
};

// Reduces the log to its message numbers in order of arrival, so one comparison with a case's list
// checks which reports came, in what order, and that nothing extra was sent.
QList<int> numbers(const MessageLog& log)
{
    QList<int> out;
    for (const MessageLog::Msg& m : log.msgs)
        out << m.msg;
    return out;
}

} // namespace

TEST(WizardDfuTest, PagesOfTheDownloadAnsweredByTheUser)
{
    // The script holds one scenario for each expected dfu-util call. The hand-over row needs
    // three: a count, a second count after the device has restarted, and the write. Only in that
    // row does the serial line carry data, Ctrl+F (0x06) and then "J", and only there is
    // WM_PORT_BACK reported before WM_NEXT_ENTRY.
    const struct {
        const char* name;
        const char* warningButton;  // on the warning page
        QStringList script;
        QList<int> reports;
        const char* lastPage;       // the page the user closes last (its name; "" none)
        QByteArray toDevice;
    } cases[] = {
        {"hand-over and download", "Button2", {"list-present", "list-present", "ok-011"}, {WM_PORT_BACK, WM_NEXT_ENTRY},
         "Finish", "\x06J"},
        {"dfu-util fails", "Button2", {"list-one", "pipe-error"}, {WM_DFU_FAILED}, "Error", ""},
        {"warning declined", "Button4", {"list-one", "ok-011"}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDfu fake;
        DevSim::Options o;
        o.model = QStringLiteral("gateway");
        o.config = {{QStringLiteral("bootloader"), QStringLiteral("dfu")},
                    {QStringLiteral("handoverText"), QStringLiteral("StartISPok")},
                    {QStringLiteral("usbPresenceFile"), fake.path(QStringLiteral("usb-present"))},
                    {QStringLiteral("bootTime"), QStringLiteral("300")}};
        DevSimThread dev(o);
        QString error;
        ASSERT_TRUE(dev.start(&error)) << error.toStdString();
        TCOM com;
        com.setPortName(dev.portPath());
        com.setBaudRate(9600);
        com.openCOM();
        ASSERT_TRUE(com.isOpen());
        com.setDataHandler([&com](int) { com.readAvailable(); });

        StatusHost host;
        // The wizard gets plain pointers to the port and the host, so both are declared before it
        // and are destroyed after it.
        TFirmwareDownload wizard(&com, &host);
        wizard.Warning = false;
        MessageLog mainWindow;
        TDownlaodFileInfo entry;
        entry.filename = fake.path(QStringLiteral("fw.dfu"));
        writeFile(entry.filename, randomImage(3000, 8));
        fake.script(c.script);

        // The user: answers the warning page, then closes the error or finish page once it is shown.
        QStringList pagesSeen;
        // Declared after the wizard and the page list because its handler refers to both; being
        // destroyed first, it cannot fire on objects that are gone.
        QTimer user;
        // The clicks have to come from a timer: once the download is started, the test itself sits
        // in pollUntil until the job has gone.
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (!wizard.isVisible())
                return;
            const QString page = wizard.currentPage()->objectName();
            // A page that stays up for many ticks is noted once, but a page that is shown again
            // after another one gets a new entry.
            if (pagesSeen.isEmpty() || pagesSeen.last() != page)
                pagesSeen << page;
            if (wizard.currentPage() == wizard.WarnSheet)
                wizard.findChild<QPushButton*>(QString::fromLatin1(c.warningButton))->click();
            else if (wizard.currentPage() == wizard.FinishSheet && wizard.FinishBtn->isEnabled())
                wizard.FinishBtn->click();
            else if (wizard.currentPage() == wizard.ErrorSheet)
                wizard.CloseBtn->click();
        });
        user.start(20);

        // The job deletes itself when it is done and the QPointer then turns null, which is the
        // only sign of the end this test waits for.
        QPointer<TDfuDownload> job = startDfuDownload(entry, &com, wizard.dfuView(), &mainWindow, 0, FakeDfu::program());
        ASSERT_TRUE(pollUntil([&] { return job.isNull(); }, 60000));
        user.stop();

        EXPECT_EQ(numbers(mainWindow), c.reports);
        EXPECT_EQ(dev.receivedBytes(), c.toDevice);
        EXPECT_FALSE(wizard.isVisible());
        // value(0) gives an empty string when no page was seen, so the check fails with a message
        // where first() would not be allowed on an empty list.
        EXPECT_EQ(pagesSeen.value(0), QStringLiteral("WarnSheet"));
        const QList<QStringList> calls = fake.calls();
        if (QByteArray(c.lastPage).isEmpty()) {
            // Declined: dfu-util was never asked, the device heard nothing.
            EXPECT_TRUE(calls.isEmpty());
            EXPECT_EQ(pagesSeen, QStringList{QStringLiteral("WarnSheet")});
            continue;
        }
        EXPECT_EQ(pagesSeen.last(), QString::fromLatin1(c.lastPage));
        // A mismatch has to end the test here, because the next check takes the last call and
        // needs at least one. Each recorded call begins with the working directory, which mid(1)
        // drops before the arguments are compared.
        ASSERT_EQ(calls.size(), c.script.size());
        EXPECT_EQ(calls.last().mid(1), TDFUutil::downloadArguments(entry.filename));
        const QStringList memo = wizard.Memo1->toPlainText().split(QLatin1Char('\n'));
        if (c.reports.last() == WM_NEXT_ENTRY) {
            // The progress line was rewritten in place, never added: no percentage is left over, and
            // dfu-util's closing lines end the memo.
            EXPECT_TRUE(memo.filter(QStringLiteral("%")).isEmpty()) << memo.join('|').toStdString();
            EXPECT_EQ(memo.mid(memo.size() - 2), (QStringList{QStringLiteral("Download done."), QStringLiteral("Done!")}));
            EXPECT_TRUE(memo.contains(QStringLiteral("Download done.")));
            EXPECT_TRUE(wizard.MemoFinishSheet->toPlainText().contains(QLatin1String("After restarting the device")));
            EXPECT_EQ(host.status.last(), QStringLiteral("Download success"));
            // The simulated device now reports itself as the loader, which shows that it really
            // left its gateway firmware after the "J".
            EXPECT_EQ(dev.modelName(), QStringLiteral("dfu"));
        } else {
            EXPECT_TRUE(wizard.errorMessage.startsWith(QLatin1String("An error occured during the update \r\ndfu-util: Error during")))
                << wizard.errorMessage.toStdString();
            EXPECT_TRUE(wizard.Memo7->toPlainText().contains(QLatin1String("LIBUSB_ERROR_PIPE")));
            // The error page shows an introduction followed by the error, while the main window is
            // sent the error alone. Cutting the length of the introduction off the page's text
            // must therefore give exactly the reported text.
            EXPECT_EQ(mainWindow.msgs.back().text, wizard.errorMessage.mid(QStringLiteral("An error occured during the update \r\n").size()));
            EXPECT_EQ(host.status.last(), QStringLiteral("Download error"));
        }
    }
}
