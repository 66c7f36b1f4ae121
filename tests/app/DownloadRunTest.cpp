// The package run without any window: the sequencing of entries with their error actions and
// answers (recording starters stand in for the transfer methods), and the restart of the device
// through its shell after a successful entry, against the simulated gateway on a pseudo-terminal.
#include "DevSimThread.h"
#include "app/AppMessages.h"
#include "app/DownloadRun.h"
#include "app/RunReport.h"
#include "core/LogSink.h"
#include "core/TransferJob.h"
#include "platform/QvtError.h"
#include "core/WaitMs.h"
#include "package/TEvalPackage.h"
#include "serial/SerialFixture.h"
#include "serial/TCOM.h"
#include "support/TestSupport.h"

#include <QPointer>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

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

// The small method the tests register: its job ends by the name of its file. "fail-*" fails with
// the text "method failed" (code `failCode`), "decline-*" is declined, "stop-*" stopped, "throw-*"
// throws in start(), "sync-*" ends inside start(); any other succeeds from the event loop.
class TestJob : public TransferJob {
public:
    TestJob(const TDownlaodFileInfo& e, int failCode) : m_entry(e), m_failCode(failCode) {}
    QString file() const { return m_entry.filename; }
    // Reports `r` as this job's end (a second report of an ended job among them).
    void report(const JobResult& r) { finish(r); }

    void start(int) override
    {
        const QString f = m_entry.filename;
        if (f.startsWith(QLatin1String("throw-")))
            throw EQvtError(QStringLiteral("erase of sector 3: no answer"));
        if (f.startsWith(QLatin1String("sync-"))) {
            report(JobResult::done(10));
            return;
        }
        QTimer::singleShot(0, this, [this, f] {
            if (f.startsWith(QLatin1String("fail-")))
                report(JobResult::failed(QStringLiteral("method failed"), m_failCode));
            else if (f.startsWith(QLatin1String("decline-")))
                report(JobResult::declined(QStringLiteral("the warning was not confirmed")));
            else if (f.startsWith(QLatin1String("stop-")))
                report(JobResult::stopped(QStringLiteral("cancelled")));
            else
                report(JobResult::done());
        });
    }

private:
    TDownlaodFileInfo m_entry;
    int m_failCode;
};

// A run over `entries` with the test method registered for the 8051 and TPS methods.
struct SequenceRun {
    QTemporaryDir dir;
    RecordingView view;
    Relay relay;
    std::unique_ptr<TEvalPackage> package;
    DownloadRun run{&view};
    QStringList started;
    QList<int> startKinds;
    QList<QPointer<TestJob>> jobs;

    SequenceRun(const QVector<TDownlaodFileInfo>& entries, int failCode = rrFileError)
    {
        // A package object of its own folder; the entries are set as getFiles would.
        package = std::make_unique<TEvalPackage>(nullptr, dir.filePath(QStringLiteral("none.dfp")), &relay);
        package->downLoadFiles = entries;
        run.package = package.get();
        run.messageTarget = &relay;
        relay.run = &run;
        const auto make = [this, failCode](const TDownlaodFileInfo& e) -> std::unique_ptr<TransferJob> {
            started << e.filename;
            auto job = std::make_unique<RecordingJob>(e, failCode, startKinds);
            jobs << job.get();
            return job;
        };
        run.setMethod(TransferMethod::Tps, make);
        run.setMethod(TransferMethod::C51Serial, make);
    }

    // Records the start kind each job was started with.
    class RecordingJob : public TestJob {
    public:
        RecordingJob(const TDownlaodFileInfo& e, int failCode, QList<int>& kinds) : TestJob(e, failCode), m_kinds(kinds) {}
        void start(int kind) override
        {
            m_kinds << kind;
            TestJob::start(kind);
        }

    private:
        QList<int>& m_kinds;
    };

    bool go(int startKind = skNormal, int ms = 5000)
    {
        EXPECT_TRUE(run.begin());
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
        {entry("fw.dfu", fmLegacy, dmContinue), "The USB DFU download is not available in this version"},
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
    r.run.setMethod(TransferMethod::Lpc, [&r](const TDownlaodFileInfo& e) {
        r.started << e.filename;
        return std::make_unique<TestJob>(e, rrFileError);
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
    SequenceRun r({entry("fail-a.tps", fmTPS, dmContinue), entry("b.tps", fmTPS), entry("img.dfu", fmLegacy, dmContinue),
                   entry("c.hex", fmLegacy)});
    RunReport report;
    r.run.report = &report;
    // A method reports through the run's progress while its entry is under way.
    class ProgressJob : public TestJob {
    public:
        using TestJob::TestJob;
        void start(int kind) override
        {
            progress().lineRate(57600);
            progress().written(4096);
            progress().verified(true);
            TestJob::start(kind);
        }
    };
    r.run.setMethod(TransferMethod::C51Serial, [](const TDownlaodFileInfo& e) { return std::make_unique<ProgressJob>(e, rrFileError); });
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
    EXPECT_EQ(e[2].error, QStringLiteral("The USB DFU download is not available in this version"));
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

// Every way a job of a method can end, through the run: what the run does next, what the report
// holds, and that a report of a job that has ended changes nothing.
TEST(DownloadRunTest, EveryEndOfAJobIsTakenOnceThroughOneLifecycle)
{
    const struct {
        const char* file;
        int finishedWith;
        const char* outcome;   // of the entry in the report
        const char* error;     // of the entry in the report
        bool secondStarted;
    } cases[] = {
        {"a.hex", rrDone, "done", "", true},
        {"sync-a.hex", rrDone, "done", "", true},
        {"fail-a.hex", rrFileError, "failed", "method failed", false},
        {"decline-a.hex", rrStopped, "declined", "the warning was not confirmed", false},
        {"stop-a.hex", rrStopped, "stopped", "cancelled", false},
        {"throw-a.hex", rrFileError, "failed", "erase of sector 3: no answer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SequenceRun r({entry(c.file, fmLegacy), entry("b.tps", fmTPS)});
        RunReport report;
        r.run.report = &report;
        ASSERT_TRUE(r.go());
        EXPECT_FALSE(r.run.running());
        EXPECT_EQ(r.relay.finishedCodes(), QList<int>{c.finishedWith});
        EXPECT_EQ(r.started, (c.secondStarted ? QStringList{c.file, "b.tps"} : QStringList{c.file}));
        ASSERT_FALSE(report.entries().isEmpty());
        const RunReport::Entry& first = report.entries().first();
        EXPECT_EQ(RunReport::entryOutcomeName(first.outcome), QString::fromUtf8(c.outcome));
        EXPECT_EQ(first.error, QString::fromUtf8(c.error));
        // Declined is never counted as written, in the summary and the result file alike.
        if (QLatin1String(c.outcome) == QLatin1String("declined")) {
            EXPECT_EQ(first.bytes, 0);
            EXPECT_TRUE(RunReport::summaryText(first).contains(QLatin1String("DECLINED")));
            EXPECT_EQ(report.toJson(0)[QStringLiteral("entries")].toArray().first().toObject()[QStringLiteral("outcome")].toString(),
                      QStringLiteral("declined"));
        }
        // A job that reports once more after its end changes nothing.
        const auto before = r.relay.msgs;
        for (const QPointer<TestJob>& j : r.jobs)
            if (j)
                j->report(JobResult::failed(QStringLiteral("late")));
        QCoreApplication::processEvents();
        EXPECT_EQ(r.relay.msgs, before);
        EXPECT_EQ(r.view.ended, 1);
    }
}

// A run under way refuses a second begin; a report of a job of an earlier entry, or of a job still
// under way when the run ended, is ignored.
TEST(DownloadRunTest, ASecondStartAndStaleReportsChangeNothing)
{
    QTemporaryDir dir;
    RecordingView view;
    Relay relay;
    TEvalPackage package(nullptr, dir.filePath(QStringLiteral("none.dfp")), &relay);
    package.downLoadFiles = {entry("slow.hex", fmLegacy, dmAbort), entry("b.hex", fmLegacy)};
    DownloadRun run(&view);
    run.package = &package;
    run.messageTarget = &relay;
    relay.run = &run;

    // A job that ends only when the test says so, and keeps its handle after the run dropped it.
    class HeldJob : public TransferJob {
    public:
        void start(int) override {}
        void abort() override {}  // a device that does not stop at once
        void report(const JobResult& r) { finish(r); }
    };
    QList<QPointer<HeldJob>> jobs;
    run.setMethod(TransferMethod::C51Serial, [&jobs](const TDownlaodFileInfo&) {
        auto j = std::make_unique<HeldJob>();
        jobs << j.get();
        return j;
    });
    ASSERT_TRUE(run.begin());
    sendWinMessage(&relay, WM_NEXT_ENTRY, 0, skNormal);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(run.running());
    // A second start while the first runs: refused, nothing new is made.
    EXPECT_FALSE(run.begin());
    sendWinMessage(&relay, WM_NEXT_ENTRY, 0, skNormal);
    EXPECT_EQ(jobs.size(), 1);

    // The run ends under the job (an error action elsewhere, the user's stop): the job's report
    // that comes after it changes nothing.
    sendWinMessage(&relay, WM_RUN_FINISHED, rrStopped, 0);
    EXPECT_FALSE(run.running());
    ASSERT_FALSE(jobs[0].isNull());
    jobs[0]->report(JobResult::done());
    QCoreApplication::processEvents();
    EXPECT_EQ(relay.finishedCodes(), QList<int>{rrStopped});
    EXPECT_FALSE(std::any_of(relay.msgs.begin(), relay.msgs.end(), [](const Relay::Msg& m) { return m.msg == WM_ENTRY_SUCCEEDED; }));
    EXPECT_EQ(view.ended, 1);

    // A new run starts cleanly after it; the ended job is gone then.
    package.currentDownloadFileInfo = -1;
    ASSERT_TRUE(run.begin());
    EXPECT_TRUE(jobs[0].isNull());
    sendWinMessage(&relay, WM_NEXT_ENTRY, 0, skNormal);
    ASSERT_EQ(jobs.size(), 2);
    jobs[1]->report(JobResult::failed(QStringLiteral("erase of sector 3: no answer")));
    ASSERT_TRUE(waitUntil([&view] { return view.ended == 2; }, 2000));
    EXPECT_EQ(relay.finishedCodes(), (QList<int>{rrStopped, rrFileError}));
    EXPECT_EQ(view.errors.last(), QStringLiteral("Quorvane: erase of sector 3: no answer\n\r\n\rerror of slow.hex"));
}

} // namespace
