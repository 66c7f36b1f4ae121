// qvt as a production line runs it with a load file for a device in boot mode: `qvt /A /F x.zip /D`
// with no address, so the program scans for the device's announcement, gives it its address and
// runs the micro shell. The PC side and the simulated device each live in a network namespace of
// the test, joined by a veth pair; qvt runs in the PC one. The device's report says what it fetched.
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "ZipFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString dword(quint32 v) { return QStringLiteral("dword:%1").arg(v, 8, 16, QLatin1Char('0')); }

TEST(NetScanUnattended, BootModeLoadFileEndsWithOneAndTheDeviceHoldsTheFiles)
{
    NetNamespace ns;
    QString why;
    if (!ns.create(&why))
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    const quint16 tftpPort = 6969;  // the PC namespace is new: every port is free
    QStringList report;
    QProcess* dev = ns.startInDevice(QStringLiteral(QVT_DEVSIM_PROGRAM),
                                     {QStringLiteral("--model"), QStringLiteral("ci-net"), QStringLiteral("--set"),
                                      QStringLiteral("interface=") + ns.deviceInterface(), QStringLiteral("--set"),
                                      QStringLiteral("mode=boot"), QStringLiteral("--set"),
                                      QStringLiteral("tftpPort=%1").arg(tftpPort), QStringLiteral("--set"),
                                      QStringLiteral("rebootMs=3000")});
    QObject::connect(dev, &QProcess::readyReadStandardOutput, [&] {
        while (dev->canReadLine())
            report << QString::fromLocal8Bit(dev->readLine()).trimmed();
    });
    ASSERT_TRUE(pollUntil([&] { return !report.isEmpty(); }, 10000)) << dev->readAllStandardError().toStdString();
    const QString serialPort = report.first();  // the device's serial console: its restart greeting

    const QMap<QString, QByteArray> files{{"app.bin", randomImage(70000, 51)}, {"boot.cfg", randomImage(513, 52)}};
    const QString zip = dir.filePath(QStringLiteral("fw.zip"));
    ASSERT_TRUE(writeZipFiles(zip, files));

    QByteArray reg = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kestrova\\Quorvane\\NIMBO_CI_SET]\n";
    reg += "\"IP\"=\"\"\n";
    reg += "\"TftpPort\"=" + dword(tftpPort).toLatin1() + "\n";
    reg += "\"RestartLimit\"=" + dword(20).toLatin1() + "\n";
    reg += "\"ScanLimit\"=" + dword(20).toLatin1() + "\n";
    writeFile(dir.filePath(QStringLiteral("settings.reg")), reg);
    QDir().mkpath(dir.filePath(QStringLiteral("tmp")));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QVT_REGISTRY"), dir.filePath(QStringLiteral("settings.reg")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    QProcess qvt;
    qvt.setProcessEnvironment(env);
    qvt.start(QStringLiteral("/usr/sbin/ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.pcNamespace(),
                                               QStringLiteral(QVT_PROGRAM), QStringLiteral("/A"), QStringLiteral("/F"), zip,
                                               QStringLiteral("/D"), QStringLiteral("/C"), serialPort, QStringLiteral("/N")});
    ASSERT_TRUE(qvt.waitForStarted(10000));
    const bool finished = pollUntil([&] { return qvt.state() == QProcess::NotRunning; }, 120000);
    if (!finished) {
        qvt.kill();
        qvt.waitForFinished(5000);
    }
    const std::string trace = report.join(QLatin1Char('\n')).toStdString() + "\n" + qvt.readAllStandardError().toStdString();
    ASSERT_TRUE(finished) << trace;
    EXPECT_EQ(qvt.exitCode(), 1) << trace;

    // The device was found, given its address, told every file, and fetched each one whole.
    pollUntil([&] { return report.filter(QLatin1String("ci-net: file ")).size() >= files.size(); }, 3000);
    EXPECT_TRUE(report.contains(QStringLiteral("ci-net: address 169.254.10.20 taken"))) << trace;
    EXPECT_EQ(report.filter(QLatin1String("ci-net: command ")),
              (QStringList{"ci-net: command blsc-add 198.51.100.1 \"app.bin\"", "ci-net: command blsc-add 198.51.100.1 \"boot.cfg\"",
                           "ci-net: command blsc-exec 198.51.100.1"}))
        << trace;
    for (auto it = files.begin(); it != files.end(); ++it)
        EXPECT_TRUE(report.contains(QStringLiteral("ci-net: file %1 %2 bytes sha256 %3")
                                        .arg(it.key())
                                        .arg(it.value().size())
                                        .arg(QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex()))))
            << it.key().toStdString() << "\n" << trace;
}

} // namespace
