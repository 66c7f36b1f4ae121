// The package run without any window: the sequencing of entries with their error actions and
// answers (recording starters stand in for the transfer methods), and the restart of the device
// through its shell after a successful entry, against the simulated gateway on a pseudo-terminal.
#include "DevSimThread.h"
#include "app/AppMessages.h"
#include "app/DownloadRun.h"
#include "app/RunReport.h"
#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "package/TEvalPackage.h"
#include "serial/SerialFixture.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// What the run showed and asked.
struct RecordingView : DownloadRunView {
    bool answer = false;             // to "ask"
    bool automatic = false;
    QStringList asked, informed, warned, errors, statuses, logLines;
    QList<int> exitCodes;
    int ended = 0;
    TCOM* com = nullptr;             // the port whose handler collects into `text`
    QString text;

    void log(const QString& line) override { logLines << line; }
    void setStatus(const QString& s) override { statuses << s; }
    bool askGoOn(const QString& caption, const QString& t) override
    {
        asked << caption + QStringLiteral(": ") + t;
        return answer;
    }
    void information(const QString& caption, const QString& t) override { informed << caption + QStringLiteral(": ") + t; }
    void warning(const QString& caption, const QString& t) override { warned << caption + QStringLiteral(": ") + t; }
    void error(const QString& caption, const QString& t) override { errors << caption + QStringLiteral(": ") + t; }
    void portToMain() override
    {
        if (com)
            com->setDataHandler([this](int count) { text += QString::fromLatin1(com->readAvailable(count)); });
    }
    QString received() const override { return text; }
    void clearReceived() override { text.clear(); }
    bool automaticRun() const override { return automatic; }
    void runEndedShown() override
    {
        ++ended;
        waitConditionsChanged();
    }
    void endAutomaticRun(int code) override { exitCodes << code; }
};

// Stands in for the main window's message table: keeps every dispatch message and hands it to the
// run as the window does.
class Relay : public QObject {
public:
    DownloadRun* run = nullptr;
    struct Msg {
        int msg;
        qint64 w, l;
        bool operator==(const Msg&) const = default;
    };
    QList<Msg> msgs;

    QList<int> finishedCodes() const
    {
        QList<int> codes;
        for (const Msg& m : msgs)
            if (m.msg == WM_RUN_FINISHED)
                codes << int(m.w);
        return codes;
    }

protected:
    bool event(QEvent* e) override
    {
        WinMessageEvent* m = asWinMessage(e);
        if (!m)
            return QObject::event(e);
        msgs.push_back({m->msg, m->wParam, m->lParam});
        switch (m->msg) {
        case WM_NEXT_ENTRY:
            run->nextEntry(int(m->lParam));
            break;
        case WM_ENTRY_SUCCEEDED:
            run->entrySucceeded();
            break;
        case WM_ENTRY_FAILED:
            run->entryFailed(int(m->wParam));
            break;
        case WM_RUN_FINISHED:
            run->finished(int(m->wParam));
            break;
        }
        return true;
    }
};

TDownlaodFileInfo entry(const char* file, TFileMethods method, TDoMethods onError = dmAbort, TDoMethods onSuccess = dmNop)
{
    TDownlaodFileInfo e;
    e.filename = QString::fromUtf8(file);
    e.filemethod = method;
    e.onError = onError;
    e.onSuccess = onSuccess;
    e.errorMsg = QStringLiteral("error of ") + e.filename;
    e.successMsg = QStringLiteral("success of ") + e.filename;
    return e;
}

// A run over `entries` with recording starters for the 8051 and TPS methods: the file names
// "fail-*" fail with the error text "method failed" (code `failCode`), the others succeed the way
// each method reports (TPS: WM_ENTRY_SUCCEEDED; 8051: the next entry directly).
struct SequenceRun {
    QTemporaryDir dir;
    RecordingView view;
    Relay relay;
    std::unique_ptr<TEvalPackage> package;
    DownloadRun run{&view};
    QStringList started;
    QList<int> startKinds;

    SequenceRun(const QVector<TDownlaodFileInfo>& entries, int failCode = rrFileError)
    {
        // A package object of its own folder; the entries are set as getFiles would.
        package = std::make_unique<TEvalPackage>(nullptr, dir.filePath(QStringLiteral("none.dfp")), &relay);
        package->downLoadFiles = entries;
        run.package = package.get();
        run.messageTarget = &relay;
        relay.run = &run;
        const auto record = [this, failCode](const TDownlaodFileInfo& e, int kind, int successMsg) {
            started << e.filename;
            startKinds << kind;
            if (e.filename.startsWith(QLatin1String("fail-")))
                run.methodFailed(QStringLiteral("method failed"), failCode);
            else if (successMsg == WM_ENTRY_SUCCEEDED)
                postWinMessage(&relay, WM_ENTRY_SUCCEEDED, 0, 10);
            else
                sendWinMessage(&relay, WM_NEXT_ENTRY, 0, kind);
        };
        run.setStarter(TransferMethod::Tps, [record](const TDownlaodFileInfo& e, int kind) { record(e, kind, WM_ENTRY_SUCCEEDED); });
        run.setStarter(TransferMethod::C51Serial, [record](const TDownlaodFileInfo& e, int kind) { record(e, kind, WM_NEXT_ENTRY); });
    }

    bool go(int startKind = skNormal, int ms = 5000)
    {
        sendWinMessage(&relay, WM_NEXT_ENTRY, 0, startKind);
        return waitUntil([this] { return view.ended > 0; }, ms);
    }
};

TEST(DownloadRunTest, ErrorActionAndAnswerDecideTheNextEntry)
{
    const struct {
        const char* what;
        TDoMethods onError;
        bool answer;       // to "ask"
        int failCode;      // what the method reported
        bool secondStarted;
        int finishedWith;
        bool asked;
    } cases[] = {
        {"abort", dmAbort, false, rrFileError, false, rrFileError, false},
        {"abort, communication", dmAbort, false, rrCommunicationError, false, rrCommunicationError, false},
        {"continue", dmContinue, false, rrFileError, true, rrDone, false},
        {"ask, Yes", dmAsk, true, rrFileError, true, rrDone, true},
        {"ask, No", dmAsk, false, rrFileError, false, rrStopped, true},
        {"ask, No, communication", dmAsk, false, rrCommunicationError, false, rrStopped, true},
        {"nop", dmNop, true, rrFileError, false, rrFileError, false},
        {"restart", dmRestart, true, rrFileError, false, rrFileError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SequenceRun r({entry("fail-a.tps", fmTPS, c.onError), entry("b.tps", fmTPS)}, c.failCode);
        r.view.answer = c.answer;
        ASSERT_TRUE(r.go());

        EXPECT_EQ(r.started, (c.secondStarted ? QStringList{"fail-a.tps", "b.tps"} : QStringList{"fail-a.tps"}));
        EXPECT_EQ(r.relay.finishedCodes(), QList<int>{c.finishedWith});
        EXPECT_EQ(r.view.ended, 1);
        if (c.asked) {
            ASSERT_EQ(r.view.asked.size(), 1);
            EXPECT_EQ(r.view.asked[0], QStringLiteral("error.on.download: method failed\n\r\n\rerror of fail-a.tps"));
        } else {
            EXPECT_TRUE(r.view.asked.isEmpty());
        }
        // What the user is left with.
        switch (c.finishedWith) {
        case rrDone:
            EXPECT_EQ(r.view.statuses.last(), QStringLiteral("donwload.success.default"));
            // Two entries: the last one's success text, after the box of the TPS entry itself.
            EXPECT_EQ(r.view.informed.last(), QStringLiteral("Quorvane: success of b.tps"));
            break;
        case rrFileError:
            EXPECT_EQ(r.view.errors, QStringList{"Quorvane: method failed\n\r\n\rerror of fail-a.tps"});
            EXPECT_EQ(r.view.statuses.last(), QStringLiteral("error of fail-a.tps"));
            break;
        case rrCommunicationError:
            EXPECT_EQ(r.view.warned, QStringList{"communication.error: method failed"});
            EXPECT_EQ(r.view.statuses.last(), QStringLiteral("method failed"));
            break;
        case rrStopped:
            EXPECT_TRUE(r.view.errors.isEmpty());
            EXPECT_EQ(r.view.statuses.last(), QStringLiteral("method failed"));
            break;
        }
    }
}

TEST(DownloadRunTest, MethodsWithoutStarterFailNamingTheMethod)
{
    const struct {
        TDownlaodFileInfo first;
        const char* text;
    } cases[] = {
        {entry("boot.abin", fmLPC, dmContinue), "The LPC serial download is not available in this version"},
        {entry("x.dfu", fmLPC_DFU, dmContinue), "The USB DFU download is not available in this version"},
        {entry("", fmCommonInterface, dmContinue), "The Ethernet download (common interface) is not available in this version"},
        {entry("net.ZIP", fmLegacy, dmContinue), "The Ethernet download (common interface) is not available in this version"},
        {entry("img.bin", fmLegacy, dmContinue), "The legacy Ethernet download (.bin) is not available in this version"},
        {entry("FW.AHEX", fmLegacy, dmContinue), "The LPC serial download is not available in this version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SequenceRun r({c.first, entry("gw.hex", fmLegacy)});
        ASSERT_TRUE(r.go());
        // Nothing was started for the first entry; it went through the error path with its text,
        // and "continue" carried the run on to the 8051 entry.
        EXPECT_EQ(r.started, QStringList{"gw.hex"});
        EXPECT_EQ(r.run.errorMessageEvents, QString::fromUtf8(c.text));
        EXPECT_TRUE(r.view.statuses.contains(QString::fromUtf8(c.text)));
        EXPECT_TRUE(r.view.logLines.contains(QStringLiteral("ERROR - ") + QString::fromUtf8(c.text)));
        EXPECT_EQ(r.relay.msgs.at(1), (Relay::Msg{WM_ENTRY_FAILED, rrFileError, 0}));
        EXPECT_EQ(r.relay.finishedCodes(), QList<int>{rrDone});
    }

    // A method registered later is started through the same table.
    SequenceRun r({entry("boot.abin", fmLPC)});
    r.run.setStarter(TransferMethod::Lpc, [&r](const TDownlaodFileInfo& e, int) {
        r.started << e.filename;
        postWinMessage(&r.relay, WM_ENTRY_SUCCEEDED, 0, 50);
    });
    ASSERT_TRUE(r.go());
    EXPECT_EQ(r.started, QStringList{"boot.abin"});
    EXPECT_EQ(r.relay.finishedCodes(), QList<int>{rrDone});
}

TEST(DownloadRunTest, SkippedEntriesAndTheStartKind)
{
    TDownlaodFileInfo done = entry("other-rev.abin", fmNotApplicable);
    done.processed = true;
    TDownlaodFileInfo lpcDone = entry("this-rev.abin", fmLPC);
    lpcDone.processed = true;
    SequenceRun r({done, entry("a.tps", fmTPS), entry("nothing", fmNotApplicable), lpcDone, entry("b.hex", fmLegacy)});
    ASSERT_TRUE(r.go(skResume));
    // Entries no method applies to, and those the LPC method already dealt with, are passed over.
    EXPECT_EQ(r.started, (QStringList{"a.tps", "b.hex"}));
    // The first entry starts as the run was started; after a report the run goes on as a normal
    // (not unattended) run.
    EXPECT_EQ(r.startKinds, (QList<int>{skResume, skNormal}));
    EXPECT_EQ(r.relay.finishedCodes(), QList<int>{rrDone});
    EXPECT_TRUE(r.view.exitCodes.isEmpty());
}

TEST(DownloadRunTest, AnUnattendedRunEndsWithItsExitCode)
{
    const struct {
        const char* first;
        int exitCode;
    } cases[] = {{"a.hex", 1}, {"fail-a.hex", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SequenceRun r({entry(c.first, fmLegacy), entry("b.tps", fmTPS)});
        r.view.automatic = true;
        ASSERT_TRUE(r.go(skAutomatic));
        EXPECT_EQ(r.view.exitCodes, QList<int>{c.exitCode});
        // Unattended, no box waits for a user.
        EXPECT_TRUE(r.view.informed.isEmpty());
        EXPECT_TRUE(r.view.asked.isEmpty());
        for (int kind : r.startKinds)
            EXPECT_EQ(kind, skAutomatic);
    }
}

// The run's report holds one record per entry started, with how it ended, whichever way the
// method reported: success message, straight to the next entry, failure, no method at all.
TEST(DownloadRunTest, TheReportRecordsEachEntryWithItsOutcome)
{
    SequenceRun r({entry("fail-a.tps", fmTPS, dmContinue), entry("b.tps", fmTPS), entry("img.bin", fmLegacy, dmContinue),
                   entry("c.hex", fmLegacy)});
    RunReport report;
    r.run.report = &report;
    // A method reports through the run's progress while its entry is under way.
    r.run.setStarter(TransferMethod::C51Serial, [&r](const TDownlaodFileInfo&, int kind) {
        r.run.progress().lineRate(57600);
        r.run.progress().written(4096);
        r.run.progress().verified(true);
        sendWinMessage(&r.relay, WM_NEXT_ENTRY, 0, kind);
    });
    ASSERT_TRUE(r.go());
    EXPECT_FALSE(report.entryOpen());
    const QVector<RunReport::Entry>& e = report.entries();
    ASSERT_EQ(e.size(), 4);
    EXPECT_EQ(e[0].file, QStringLiteral("fail-a.tps"));
    EXPECT_FALSE(e[0].ok);
    EXPECT_EQ(e[0].error, QStringLiteral("method failed"));
    EXPECT_EQ(e[1].file, QStringLiteral("b.tps"));
    EXPECT_TRUE(e[1].ok);
    EXPECT_EQ(e[1].method, QStringLiteral("TPS serial update"));
    EXPECT_FALSE(e[2].ok);
    EXPECT_EQ(e[2].error, QStringLiteral("The legacy Ethernet download (.bin) is not available in this version"));
    EXPECT_TRUE(e[3].ok);
    EXPECT_EQ(e[3].bytes, 4096);
    EXPECT_EQ(e[3].lineRate, 57600);
    EXPECT_TRUE(e[3].verified);
    // Progress reported outside an entry belongs to none.
    r.run.progress().written(1);
    EXPECT_EQ(report.entries()[3].bytes, 4096);
}

TEST(DownloadRunTest, SummaryRateAndPosixCodes)
{
    RunReport::Entry e;
    e.file = QStringLiteral("/tmp/x/fw.hex");
    e.method = QStringLiteral("8051-family serial download");
    e.bytes = 2880;
    e.durationMs = 1000;
    e.lineRate = 57600; // 5760 characters a second
    e.ok = true;
    e.verified = true;
    EXPECT_EQ(RunReport::summaryText(e),
              QStringLiteral("fw.hex, 8051-family serial download: 2880 bytes written in 1.00 s, 2880 bytes/s = 50.0 % of the "
                             "line rate (57600 bit/s), verified"));
    e.lineRate = 0;
    e.verified = false;
    EXPECT_EQ(RunReport::summaryText(e), QStringLiteral("fw.hex, 8051-family serial download: 2880 bytes written in 1.00 s, 2880 bytes/s, not verified"));
    e.ok = false;
    e.error = QStringLiteral("Verify Error.\r\nRetry");
    EXPECT_EQ(RunReport::summaryText(e), QStringLiteral("fw.hex, 8051-family serial download: FAILED after 1.00 s, 2880 bytes written: Verify Error. Retry"));

    const struct {
        RunReport::Outcome outcome;
        int code;
    } codes[] = {{RunReport::Outcome::Completed, 0}, {RunReport::Outcome::Failed, 1}, {RunReport::Outcome::Refused, 1}, {RunReport::Outcome::UsageError, 64}};
    for (const auto& c : codes) {
        SCOPED_TRACE(RunReport::outcomeName(c.outcome).toStdString());
        EXPECT_EQ(RunReport::posixExitCode(c.outcome), c.code);
    }
}

// After a successful entry with the success action "restart", the run wakes the device's shell,
// has it reset itself and waits for its restart report: against the simulated gateway.
TEST(DownloadRunTest, RestartThroughTheShellAfterASuccessfulEntry)
{
    const struct {
        const char* bootTime;
        bool restarts;
    } cases[] = {{"300", true}, {"60000", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bootTime);
        DevSimThread dev(gatewayOptions({{"deviceType", "ZV1A2B"}, {"bootTime", c.bootTime}}));
        ASSERT_TRUE(dev.start());
        Station st(dev.portPath());
        st.com.ApplySettings();
        ASSERT_TRUE(st.com.isOpen());
        QStringList logged;
        LogSink::setSink([&logged](const QString& line, TEntry) { logged << line; });
        struct SinkReset {
            ~SinkReset() { LogSink::setSink({}); }
        } sinkReset;

        SequenceRun r({entry("a.tps", fmTPS, dmAbort, dmRestart)});
        r.run.line = &st.com;
        r.view.com = &st.com;
        ASSERT_TRUE(r.go(skNormal, 30000));

        // What the device heard: the shell wake-up, "reset", and probes only once it spoke again.
        const QByteArray heard = dev.receivedBytes();
        EXPECT_TRUE(heard.startsWith("\x13reset\n")) << heard.toHex(' ').toStdString();
        // Then only probes. The main window's wait does not clear its text first (it still holds
        // the shell's echo), so it probes from its first look on.
        const QByteArray probes = heard.mid(7);
        EXPECT_TRUE(probes.size() >= 2 && probes.count('\x14') == probes.size()) << probes.toHex(' ').toStdString();
        if (c.restarts) {
            EXPECT_TRUE(r.view.text.contains(QStringLiteral("OKOK")));
            EXPECT_EQ(r.view.informed.first(), QStringLiteral("Success: success of a.tps"));
            EXPECT_TRUE(r.view.warned.isEmpty());
            EXPECT_TRUE(logged.contains(QStringLiteral("Main get out of it")));
        } else {
            EXPECT_FALSE(r.view.text.contains(QStringLiteral("OKOK")));
            EXPECT_EQ(r.view.warned, QStringList{"Warning: device.did.not.restart.automatically"});
            EXPECT_TRUE(logged.contains(QStringLiteral("Main Zeit ist abgelaufen, es ist nichts eingegangen")));
        }
        // The restart wait of the main window names itself.
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString& l) { return l.startsWith(QLatin1String("Main Waitfordevicerestart ")); }));
        // The run goes on after the restart either way; the port is back at 9600 baud and open.
        EXPECT_EQ(r.relay.finishedCodes(), QList<int>{rrDone});
        EXPECT_TRUE(st.com.isOpen());
        EXPECT_EQ(st.com.baudRate(), 9600);
        st.com.installOwnHandler();
    }
}

} // namespace
