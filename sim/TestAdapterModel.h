#pragma once

#include "DeviceModel.h"

// The production test adapter between the PC and the device under test. The PC drives the
// device's pins with two-byte commands: 0x01 followed by the whole pin image (0x01 supply,
// 0x20 reset released, 0x40 configuration, 0x80 boot enable). The adapter never answers.
// (It switches the device's interface by DTR and RTS as well; a pseudo-terminal carries no such
// lines, so the model sees only the pin commands.)
class TestAdapterModel : public DeviceModel {
    Q_OBJECT
public:
    using DeviceModel::DeviceModel;

    void start(const QString& reason) override;
    void received(const QByteArray& bytes) override;

    quint8 pins() const { return m_pins; }
    QByteArray pinHistory() const { return m_history; } // every pin image set, in order
    int unknownBytes() const { return m_unknown; }       // bytes that were no pin command

private:
    quint8 m_pins = 0;
    QByteArray m_history;
    bool m_expectImage = false;
    int m_unknown = 0;
};
