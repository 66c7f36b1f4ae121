/*
 * Runs an LPC programming session against a simulated device and records what the session reports.
 * startDevice() starts the simulator, opens its port through a TCOM and builds the session on that
 * port; run() then starts the session and spins a local event loop until it ends or time runs out.
 * Results come back by two paths: window messages collected by the caller object, and direct calls
 * collected by the log view. A test calls startDevice() before run() or cfg(), since both use
 * objects created there.
 */
#pragma once

#include "core/LanguageSelect.h"
#include "methods/lpc/LpcIspSession.h"
#include "serial/TCOM.h"

#include "DevSimThread.h"
#include "support/TestSupport.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

// Stands in for the main window: keeps every report.
class LpcCaller : public QObject {
public:
    struct Msg {
        int msg;
        qint64 w, l;
    };
    std::vector<Msg> msgs;
    int count(int msg) const
    {
        int n = 0;
        for (const Msg& m : msgs)
            n += m.msg == msg;
        return n;
    }
    // Takes the first WM_LPC_ENDED in the list. A report whose own wParam is -1 looks the same as
    // no report.
    qint64 endW() const
    {
        for (const Msg& m : msgs)
            if (m.msg == WM_LPC_ENDED)
                return m.w;
        return -1;
    }
    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            msgs.push_back({m->msg, m->wParam, m->lParam});
            return true;
        }
        return QObject::event(e);
    }
};

// Keeps the session's log lines, so a failure shows where it went astray.
class LogView : public LpcSessionView {
public:
    QStringList lines;
    QStringList monitor;
    // Errors and warnings share this list in order of arrival, so it does not show which kind a
    // text was.
    QStringList boxes;
    int prepared = 0;
    int done = 0;
    void logLine(const QString& line, int) override { lines << line; }
    void monitorText(const QString& text) override { monitor << text; }
    void errorBox(const QString& text) override { boxes << text; }
    void warningBox(const QString& text) override { boxes << text; }
    void imagePrepared() override { ++prepared; }
    void commandDone() override { ++done; }
};

class LpcFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    LanguageSelect lang{nullptr, QString()};
    std::unique_ptr<DevSimThread> dev;
    std::unique_ptr<TCOM> com;
    LpcCaller caller;
    LogView view;
    std::unique_ptr<LpcIspSession> session;
    QVector<TDownlaodFileInfo> files;

    void SetUp() override
    {
        lang.setBaseDir(sourceDir());
        ASSERT_TRUE(lang.initLangs());
        ASSERT_TRUE(lang.readDefaultLang());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            // Prints at most the last 60 lines: with 200 lines it starts at index 140, with 12 the
            // qMax turns -48 into 0.
            for (const QString& line : view.lines.mid(qMax<qsizetype>(0, view.lines.size() - 60)))
                std::fprintf(stderr, "  | %s\n", qPrintable(line));
        }
        // The session holds raw pointers to the port and the view, so it goes first; the port goes
        // before the simulator at its other end.
        session.reset();
        com.reset();
        dev.reset();
    }

    // The simulated LPC (at power-on in boot mode unless `model` says otherwise), unpaced unless
    // `pace` is set, and a session on a port manager that has its port open at 9600 baud.
    void startDevice(QMap<QString, QString> config = {}, const QString& model = QStringLiteral("lpc-isp"), bool pace = false)
    {
        DevSim::Options o;
        o.model = model;
        o.pace = pace;
        if (!config.contains(QStringLiteral("bootTime")))
            config[QStringLiteral("bootTime")] = QStringLiteral("300");
        o.config = config;
        dev = std::make_unique<DevSimThread>(o);
        QString error;
        // A failed assertion leaves only this function, with the session still null.
        ASSERT_TRUE(dev->start(&error)) << error.toStdString();
        com = std::make_unique<TCOM>();
        com->StandardSerialOptions();
        com->setPortName(dev->portPath());
        com->setBaudRate(9600);
        com->openCOM();
        ASSERT_TRUE(com->isOpen());
        session = std::make_unique<LpcIspSession>(com.get(), &view);
        configure(session.get());
    }

    void configure(LpcIspSession* s)
    {
        s->caller = &caller;
        s->language = &lang;
        s->syncstrings = lang.translateToList(QStringLiteral("syncstring"));
        s->baudrates = lang.translateToList(QStringLiteral("baudrateLPC"));
        // The session gets the address of the list, so a test can still add entries after
        // startDevice().
        s->files = &files;
        s->replyTimeoutMs = 1500;
        s->detectTimeoutMs = 1500;
    }

    // The default name gives the same path each time, so two files in one test need different
    // names.
    QString file(const QByteArray& content, const QString& name = QStringLiteral("fw.abin"))
    {
        const QString path = dir.filePath(name);
        writeFile(path, content);
        return path;
    }
    static TDownlaodFileInfo entry(const QString& path, const QString& revision = QStringLiteral("auto"))
    {
        TDownlaodFileInfo e;
        e.filename = path;
        e.revisionId = revision;
        e.filemethod = fmLPC;
        return e;
    }

    // Runs a session to its end (bounded) and returns the report's wParam, -1 when none came.
    qint64 run(bool bootMode = true, int ms = 120000)
    {
        // Without this a second run would return the first run's report, because endW() stops at
        // the earliest match.
        caller.msgs.clear();
        QEventLoop loop;
        QObject::connect(session.get(), &LpcIspSession::sessionEnded, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        if (session->start(bootMode))
            loop.exec();
        // The report is posted: let it arrive.
        pollUntil([&] { return caller.count(WM_LPC_ENDED) > 0; }, 2000);
        return caller.endW();
    }

    QString cfg(const char* key) { return dev->call([&](DevSim& s) { return s.configValue(QString::fromLatin1(key)); }); }
};
