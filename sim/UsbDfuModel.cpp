#include "DevSim.h"
#include "DeviceModel.h"

#include <QFile>

// The device after it restarted into its USB DFU loader: it has left the serial line (nothing it
// receives there is answered) and shows up on USB as 1fc9:001e. There is no USB here, so its
// presence is a file: the setting "usbPresenceFile" names a file that is written when the loader
// starts and removed when the simulator ends; the test's stand-in for dfu-util lists a device while
// it exists.
class UsbDfuModel : public DeviceModel {
public:
    using DeviceModel::DeviceModel;
    ~UsbDfuModel() override
    {
        if (!m_marker.isEmpty())
            QFile::remove(m_marker);
    }

    void start(const QString& /*reason*/) override
    {
        m_marker = config(QStringLiteral("usbPresenceFile"));
        if (m_marker.isEmpty())
            return;
        QFile f(m_marker);
        if (f.open(QIODevice::WriteOnly))
            f.write("1fc9:001e\n");
    }
    void received(const QByteArray& /*bytes*/) override {}

private:
    QString m_marker;
};

QVT_DEVSIM_MODEL("dfu", "the device's USB DFU loader: silent on the serial line, present on (simulated) USB",
                 [](DevSim* s) -> DeviceModel* { return new UsbDfuModel(s); });
