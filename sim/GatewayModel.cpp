/*
 * Plays the device's side of the serial dialogue as a state machine fed one byte at a time.
 * start() goes straight to Running or through restart(), which stays deaf until the boot timer
 * calls booted(). In Running, control bytes get an answer, open the shell or raise the download
 * question, where a confirming key passes the line to another model. The mode and the typed shell
 * line outlive each received() call, so input may arrive split anywhere.
 */
#include "GatewayModel.h"

#include "DevSim.h"

#include <QTimer>

#include <cstdio>

QVT_DEVSIM_MODEL("gateway", "Zorvex gateway firmware: probe, configuration answer, shell, restart, hand-over to a bootloader",
                 [](DevSim* s) -> DeviceModel* { return new GatewayModel(s); });

GatewayModel::GatewayModel(DevSim* sim)
    : DeviceModel(sim)
{
    m_bootTimer = new QTimer(this);
    m_bootTimer->setSingleShot(true);
    connect(m_bootTimer, &QTimer::timeout, this, &GatewayModel::booted);
}

QByteArray GatewayModel::defaultStartupText()
{
    return QByteArrayLiteral("\r\nZorvex gateway firmware\r\nstarting ...\r\nready\r\n");
}

void GatewayModel::start(const QString& reason)
{
    const bool powerOnBoot = config(QStringLiteral("bootAtPowerOn")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    if (reason == QLatin1String("power-on") && !powerOnBoot) {
        m_mode = Mode::Running;
        return;
    }
    // This class's own restart(), not the base version, which calls start() and would recurse
    // without end.
    restart();
}

void GatewayModel::restart()
{
    m_line.clear();
    m_mode = Mode::Booting;
    // Starting a running timer re-arms it, so a restart during boot begins the wait afresh. A
    // setting that is not a number reads as 0 and boots on the next event loop pass.
    m_bootTimer->start(config(QStringLiteral("bootTime"), QStringLiteral("2000")).toInt());
}

void GatewayModel::booted()
{
    const QString text = config(QStringLiteral("startupText"));
    send(text.isEmpty() ? defaultStartupText() : text.toLatin1());
    m_mode = Mode::Running;
}

QByteArray GatewayModel::configAnswer() const
{
    QByteArray answer = config(QStringLiteral("deviceType"), QStringLiteral("ZVGW10")).toLatin1();
    const QString rev = config(QStringLiteral("hardwareRevision"));
    if (!rev.isEmpty())
        answer += " HWREV=" + rev.toLatin1();
    return answer + "\r\n";
}

bool GatewayModel::answersDownloadKey(char c) const
{
    // "downloadKeys": the keys this firmware answers, as hex bytes ("06 01"), or "none".
    const QString keys = config(QStringLiteral("downloadKeys"), QStringLiteral("06 01"));
    for (const QString& k : keys.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        bool ok = false;
        // With "06 01", the byte 0x01 fails the first entry and matches the second. "none" is not
        // valid hex, so ok stays false and no key matches, not even 0.
        if (k.toInt(&ok, 16) == quint8(c) && ok)
            return true;
    }
    return false;
}

void GatewayModel::prompt() { send("\r\nzorvex $ "); }

void GatewayModel::received(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // The mode is read again for each byte: in a block of 0x13 and "help", the first byte
        // opens the shell and the rest is typed into it.
        switch (m_mode) {
        case Mode::Booting:
            break; // deaf while it starts
        case Mode::Running:
            if (c == 0x14)
                send("OK");
            else if (c == 0x15)
                send(configAnswer());
            else if (c == 0x13) {
                m_mode = Mode::Shell;
                m_line.clear();
                prompt();
            } else if ((c == 0x06 || c == 0x01) && answersDownloadKey(c)) {
                m_mode = Mode::AskDownload;
                send(config(QStringLiteral("downloadPrompt"), QStringLiteral("download(J/N)?")).toLatin1());
            }
            break;
        case Mode::Shell:
            shellInput(c);
            break;
        case Mode::AskDownload:
            if (c == 'J' || c == 'j' || (c >= '0' && c <= '9') || c == 'A') {
                const QString loader = config(QStringLiteral("bootloader"), QStringLiteral("rd2"));
                const QString handover = config(QStringLiteral("handoverText"));
                if (!handover.isEmpty())
                    send(handover.toLatin1());
                // The key becomes the next model's start reason and is not passed on as data: of
                // "J12", only "12" follows.
                if (sim()->switchModel(loader, QString(QLatin1Char(c)))) {
                    // What followed the key belongs to the bootloader; this model is going away.
                    if (i + 1 < bytes.size() && sim()->model())
                        sim()->model()->received(bytes.mid(i + 1));
                    return;
                }
                std::fprintf(stderr, "devsim: no bootloader model \"%s\"\n", qPrintable(loader));
            }
            // Reached by a refusing key or a failed switch. The byte is used up here, so a 0x14 at
            // the question gets no "OK".
            m_mode = Mode::Running;
            break;
        }
    }
}

void GatewayModel::shellInput(char c)
{
    if (c == 0x13) {
        m_line.clear();
        prompt();
        return;
    }
    if (c == '\r' || c == '\n') {
        send("\r\n");
        const QByteArray cmd = m_line.trimmed();
        m_line.clear();
        if (cmd == "reset") {
            restart();
        } else if (cmd == "exit") {
            m_mode = Mode::Running;
        } else if (cmd == "help") {
            send("reset  restart the device\r\nexit   leave the shell\r\nhelp   this list");
            prompt();
        } else if (cmd.isEmpty()) {
            // The line break has already gone out above; prompt() would add another and leave a
            // blank line.
            send("zorvex $ ");
        } else {
            send(cmd + ": unknown command");
            prompt();
        }
        return;
    }
    if (c == 0x08 || c == 0x7f) {
        if (!m_line.isEmpty()) {
            m_line.chop(1);
            // Steps back, blanks the character and steps back again. Nothing goes out for an empty
            // line, so the prompt cannot be erased.
            send("\b \b");
        }
        return;
    }
    // Other bytes are ignored without an echo, so the line holds printable ASCII only.
    if (quint8(c) >= 0x20 && quint8(c) < 0x7f) {
        m_line.append(c);
        send(QByteArray(1, c));
    }
}
