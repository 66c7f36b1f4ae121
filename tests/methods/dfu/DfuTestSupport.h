#pragma once

#include "methods/dfu/DfuMessages.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <vector>

// The stand-in for dfu-util and what the DFU tests share: a folder for its scenarios and call log,
// and a receiver that records the messages it gets.
struct FakeDfu {
    QTemporaryDir dir;

    FakeDfu()
    {
        qputenv("QVT_FAKEDFU_DIR", dir.path().toLocal8Bit());
        qunsetenv("QVT_FAKEDFU_CUT");
        qunsetenv("QVT_FAKEDFU_SCENARIO");
    }
    ~FakeDfu()
    {
        qunsetenv("QVT_FAKEDFU_DIR");
        qunsetenv("QVT_FAKEDFU_CUT");
    }
    static QString program() { return QStringLiteral(QVT_FAKEDFU_PROGRAM); }
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // The scenarios of the next calls, one per call (the last one repeats).
    void script(const QStringList& names) const
    {
        QFile f(path(QStringLiteral("scenarios")));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(names.join(QLatin1Char('\n')).toUtf8() + '\n');
        QFile::remove(path(QStringLiteral("calls.log")));
    }
    // Every call so far: the working directory, then the arguments.
    QList<QStringList> calls() const
    {
        QFile f(path(QStringLiteral("calls.log")));
        QList<QStringList> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QString::fromUtf8(line).split(QLatin1Char('\t'));
        return out;
    }
};

// Stands in for whoever receives the DFU messages (the job, the main window).
class MessageLog : public QObject {
public:
    struct Msg {
        int msg;
        qint64 w, l;
        QString text;
    };
    std::vector<Msg> msgs;

    bool event(QEvent* e) override
    {
        if (WinMessageEvent* m = asWinMessage(e)) {
            msgs.push_back({m->msg, m->wParam, m->lParam, dfuMessageText(m)});
            if (onMessage)
                onMessage(msgs.back());
            return true;
        }
        return QObject::event(e);
    }
    int count(int msg) const
    {
        int n = 0;
        for (const Msg& m : msgs)
            n += m.msg == msg;
        return n;
    }
    std::function<void(const Msg&)> onMessage;
};
