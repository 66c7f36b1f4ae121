/*
 * Follows a stream of two-byte pin commands, keeping the latest pin image and the history of them.
 */
#include "TestAdapterModel.h"

#include "DevSim.h"

QVT_DEVSIM_MODEL("testadapter", "production test adapter: pin commands 0x01 + pin image, never answers",
                 [](DevSim* s) -> DeviceModel* { return new TestAdapterModel(s); });

void TestAdapterModel::start(const QString&)
{
    m_pins = 0;
    m_history.clear();
    m_expectImage = false;
    m_unknown = 0;
}

void TestAdapterModel::received(const QByteArray& bytes)
{
    for (char c : bytes) {
        // Tested before the 0x01 check, so 01 01 sets the pins to 0x01. The flag also carries a
        // command split over two calls.
        if (m_expectImage) {
            m_pins = static_cast<quint8>(c);
            m_history += c;
            m_expectImage = false;
        } else if (c == 0x01) {
            m_expectImage = true;
        } else {
            ++m_unknown;
        }
    }
}
