#pragma once

// A serial line for fuzz targets: every Send is answered at once with the next answer of a script,
// handed to the data handler as if the device had sent it. When the script is used up the
// `fallback` gives the answer (empty: silence). Unlike a real line it calls the handler inside
// Send, so a caller that looks for its answer right after sending finds it without waiting (and a
// fuzz run never sits out a time-out). Nothing of it touches a real port.

#include "serial/SerialLine.h"

#include <QByteArray>
#include <QList>

#include <functional>

class ScriptedLine : public SerialLine {
public:
    QList<QByteArray> script;
    std::function<QByteArray(const QByteArray& sent)> fallback;
    QByteArray sent; // everything the program wrote

    // Hands `bytes` to the data handler as an arrival.
    void deliver(const QByteArray& bytes)
    {
        m_rx += bytes;
        if (m_handler && !m_rx.isEmpty())
            m_handler(int(m_rx.size()));
    }

    LineResult openLine() override { m_open = true; return LineResult::success(); }
    void closeLine() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    QString portName() const override { return QStringLiteral("/dev/scripted"); }
    void setDataHandler(DataHandler h) override { m_handler = std::move(h); }
    DataHandler dataHandler() const override { return m_handler; }
    void installOwnHandler() override { m_handler = nullptr; }
    QByteArray readAvailable(int max = -1) override
    {
        const qsizetype n = max < 0 ? m_rx.size() : qMin<qsizetype>(max, m_rx.size());
        const QByteArray out = m_rx.left(n);
        m_rx.remove(0, n);
        return out;
    }
    int bytesWaiting() const override { return int(m_rx.size()); }
    void Send(const QByteArray& data) override
    {
        sent += data;
        QByteArray answer;
        if (!script.isEmpty())
            answer = script.takeFirst();
        else if (fallback)
            answer = fallback(data);
        deliver(answer);
    }
    bool waitForSent(int) override { return m_open; }
    void flushInput() override { m_rx.clear(); }
    void flushOutput() override {}
    LineResult setBaudRate(int baud) override { m_baud = baud; return LineResult::success(); }
    int baudRate() const override { return m_baud; }
    LineResult setDataBits(int) override { return LineResult::success(); }
    LineResult setStopBits(int) override { return LineResult::success(); }
    LineResult setParity(QSerialPort::Parity) override { return LineResult::success(); }
    bool setDtr(bool) override { return false; }
    bool setRts(bool) override { return false; }
    bool WaitForString(const QString& waitStr, int, int) override
    {
        return QString::fromLatin1(readAvailable()).contains(waitStr, Qt::CaseInsensitive);
    }

private:
    bool m_open = true;
    int m_baud = 9600;
    QByteArray m_rx;
    DataHandler m_handler;
};
