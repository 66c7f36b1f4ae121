// The simulated LPC speaks real ISP: Debian's lpc21isp programs an image into it through the
// pseudo-terminal, and the flash holds the image afterwards.
#include "DevSimThread.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(LpcIspPeerTest, Lpc21ispProgramsTheSimulatedUuPart)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("lpc21isp"));
    if (tool.isEmpty())
        GTEST_SKIP() << "lpc21isp is not installed (scripts/setup installs it)";

    DevSim::Options o;
    o.model = QStringLiteral("lpc-isp");
    // The id lpc21isp knows as an LPC1768: 512 KiB in the same sector layout as the UU family.
    o.config = {{"family", "uu"}, {"partId", "637615927"}, {"afterBoot", ""}};
    DevSimThread dev(o);
    ASSERT_TRUE(dev.start());

    QTemporaryDir dir;
    const QByteArray image = randomImage(70000, 11);
    const QString file = dir.filePath(QStringLiteral("image.bin"));
    writeFile(file, image);

    QProcess isp;
    isp.setProcessChannelMode(QProcess::MergedChannels);
    isp.start(tool, {QStringLiteral("-bin"), QStringLiteral("-donotstart"), QStringLiteral("-debug2"), file,
                     dev.portPath(), QStringLiteral("115200"), QStringLiteral("12000")});
    ASSERT_TRUE(isp.waitForStarted(5000));
    const bool finished = pollUntil([&] { return isp.state() == QProcess::NotRunning; }, 90000);
    if (!finished) {
        isp.kill();
        isp.waitForFinished(2000);
    }
    const QByteArray output = isp.readAll();
    ASSERT_TRUE(finished) << output.toStdString();
    ASSERT_EQ(isp.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(isp.exitCode(), 0) << output.toStdString();

    // Cortex-M tools patch the vector checksum word at 0x1C; everything else is the image.
    QByteArray flash = dev.flash().left(image.size());
    ASSERT_EQ(flash.size(), image.size());
    QByteArray expected = image;
    expected.replace(0x1C, 4, flash.mid(0x1C, 4));
    EXPECT_TRUE(flash == expected);
    EXPECT_NE(flash.mid(0x1C, 4), image.mid(0x1C, 4));
    // The tool sends each group's whole sum, as the public ISP description defines it.
    EXPECT_EQ(dev.call([](DevSim& s) { return s.configValue(QStringLiteral("checksumForm")); }), QStringLiteral("full"));
}

namespace {

// The host side of a conversation with the simulated loader, by hand.
struct Host {
    QSerialPort port;
    QByteArray in;
    explicit Host(const QString& path)
    {
        port.setPortName(path);
        port.setBaudRate(115200);
        if (port.open(QIODevice::ReadWrite))
            QObject::connect(&port, &QSerialPort::readyRead, [this] { in += port.readAll(); });
    }
    // Sends `text` and waits until the reply ends with `until`.
    QByteArray ask(const QByteArray& text, const QByteArray& until)
    {
        in.clear();
        port.write(text);
        port.flush();
        pollUntil([&] { return in.endsWith(until); }, 5000);
        return in;
    }
};

QByteArray uuLine(const QByteArray& d)
{
    auto enc = [](int v) { return char(v == 0 ? '`' : 32 + v); };
    QByteArray s(1, enc(int(d.size())));
    for (int i = 0; i < d.size(); i += 3) {
        const int a = quint8(d[i]), b = i + 1 < d.size() ? quint8(d[i + 1]) : 0, c = i + 2 < d.size() ? quint8(d[i + 2]) : 0;
        s += enc(a >> 2);
        s += enc(((a & 3) << 4) | (b >> 4));
        s += enc(((b & 15) << 2) | (c >> 6));
        s += enc(c & 63);
    }
    return s;
}

} // namespace

TEST(LpcIspModelTest, GroupChecksumWholeSumOrLow16AndResend)
{
    // A dense group: 900 bytes of 0xFF sum to 229,500, whose low 16 bits are 32,892.
    QByteArray group;
    for (int i = 0; i < 20; ++i)
        group += uuLine(QByteArray(45, '\xFF')) + "\r\n";
    const struct {
        bool low16Allowed;
        QByteArray sum;
        QByteArray reply;
        QString form;
    } cases[] = {
        {false, "229500", "OK\r\n", QStringLiteral("full")},
        {false, "32892", "RESEND\r\n", QString()},
        {true, "32892", "OK\r\n", QStringLiteral("low16")},
        {true, "229500", "OK\r\n", QStringLiteral("full")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sum.toStdString() + (c.low16Allowed ? " low16 allowed" : ""));
        DevSim::Options o;
        o.model = QStringLiteral("lpc-isp");
        o.pace = false;
        o.config = {{"checksum16", c.low16Allowed ? "1" : "0"}};
        DevSimThread dev(o);
        ASSERT_TRUE(dev.start());
        Host host(dev.portPath());
        ASSERT_TRUE(host.port.isOpen());
        EXPECT_EQ(host.ask("?", "\r\n"), QByteArray("Synchronized\r\n"));
        EXPECT_EQ(host.ask("Synchronized\r\n", "OK\r\n"), QByteArray("Synchronized\r\nOK\r\n"));  // echo on
        EXPECT_EQ(host.ask("12000\r\n", "OK\r\n"), QByteArray("12000\r\nOK\r\n"));
        EXPECT_EQ(host.ask("A 0\r\n", "0\r\n"), QByteArray("A 0\r\n0\r\n"));
        EXPECT_EQ(host.ask("W 268435968 900\r\n", "\r\n"), QByteArray("0\r\n"));
        EXPECT_EQ(host.ask(group + c.sum + "\r\n", "\r\n"), c.reply);
        EXPECT_EQ(dev.call([](DevSim& s) { return s.configValue(QStringLiteral("checksumForm")); }), c.form);
        // The loader's own area is not writable; an unknown command is answered 1.
        if (c.reply != "OK\r\n")
            continue;  // the loader waits for the group again
        EXPECT_EQ(host.ask("W 268435456 4\r\n", "\r\n"), QByteArray("14\r\n"));
        EXPECT_EQ(host.ask("X 1\r\n", "\r\n"), QByteArray("1\r\n"));
    }
}
