// The short names of serial ports that the status bar shows.
#include "serial/PortName.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(PortNameTest, ShortNamesIdentifyThePort)
{
    // udev's persistent links as they look under /dev/serial, built in a folder of the test: one
    // leads to its adapter, one to an adapter that was unplugged.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("serial/by-id")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("serial/by-path")));
    QFile adapter(dir.filePath(QStringLiteral("ttyUSB3")));
    ASSERT_TRUE(adapter.open(QIODevice::WriteOnly));
    adapter.close();
    const QString byId = dir.filePath(QStringLiteral("serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0"));
    const QString unplugged = dir.filePath(QStringLiteral("serial/by-id/usb-Prolific_PL2303-if00-port0"));
    const QString byPath = dir.filePath(QStringLiteral("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../ttyUSB3"), byId));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../ttyUSB9"), unplugged));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../ttyUSB3"), byPath));

    const struct {
        QString port;
        QString shortName;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/ttyS0", "ttyS0"},
        {"/dev/pts/7", "pts/7"},
        {"COM3", "COM3"},
        {"offline", "offline"},
        {" /dev/ttyACM1 ", "ttyACM1"},
        {"/tmp/qvt-devsim-Ab12Cd/ttySIM", "ttySIM"}, // the simulator's link
        {"/tmp/qvt-demo-x1Y2z3/gateway/", "gateway"},
        {byId, "ttyUSB3"},
        {byPath, "ttyUSB3"},
        {unplugged, "usb-Prolific_PL2303-if00-port0"},
        {"/dev/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0", "usb-Silicon_Labs_CP2102_0001-if00-port0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        EXPECT_EQ(shortPortName(c.port), c.shortName);
    }
}

} // namespace
