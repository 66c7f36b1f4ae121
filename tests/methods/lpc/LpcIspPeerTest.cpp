// The simulated LPC speaks real ISP: Debian's lpc21isp programs an image into it through the
// pseudo-terminal, and the flash holds the image afterwards.
#include "DevSimThread.h"
#include "support/TestSupport.h"

#include <QProcess>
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
