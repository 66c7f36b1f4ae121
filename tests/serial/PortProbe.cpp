// The port manager runs under a plain QCoreApplication: a widget anywhere in it would abort here
// ("Cannot create a QWidget without QApplication"). It opens the simulated gateway's terminal,
// sends the presence probe and waits for the answer, and the device really got the probe.
#include "DevSimThread.h"
#include "serial/TCOM.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    DevSim::Options options;
    options.model = QStringLiteral("gateway");
    options.config[QStringLiteral("bootTime")] = QStringLiteral("300");
    DevSimThread dev(options);
    QString error;
    if (!dev.start(&error)) {
        std::printf("simulator did not start: %s\n", qPrintable(error));
        return 1;
    }
    TCOM com;
    com.StandardSerialOptions();
    com.setPortName(dev.portPath());
    com.ApplySettings();
    if (!com.isOpen()) {
        std::printf("port %s did not open\n", qPrintable(dev.portPath()));
        return 1;
    }
    com.ClearCollectString();
    com.sendByte(0x14);
    const bool answered = com.WaitForString(QStringLiteral("OK"), 5000, 0);
    const bool arrived = dev.receivedBytes() == QByteArray("\x14");
    com.closeCOM();
    std::printf("%s\n", answered && arrived ? "the port manager runs without widgets" : "no answer to the probe");
    return answered && arrived ? 0 : 1;
}
