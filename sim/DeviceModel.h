#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class DevSim;

// One kind of device behind the simulated line: the gateway firmware, a bootloader, a shell. A model
// gets the bytes the host sent (no earlier than the line rate lets them arrive) and answers through
// send(), which the simulator paces at the line rate. Models live on the simulator's thread and may
// use timers (QTimer with the model as parent). The simulator owns the active model and replaces it
// on switchModel(); the flash belongs to the simulator, so it survives a change of model.
class DeviceModel : public QObject {
    Q_OBJECT
public:
    explicit DeviceModel(DevSim* sim);
    ~DeviceModel() override;

    // The model became the active one. `reason` is "power-on" at the simulator's start, "restart"
    // after restartDevice(), or what the previous model passed to switchModel() (e.g. the gateway
    // passes the key that confirmed "download(J/N)?": "J", or a module digit).
    virtual void start(const QString& reason);
    // Bytes from the host, in order.
    virtual void received(const QByteArray& bytes) = 0;
    // A reset of the device (power cycle). By default the model starts again.
    virtual void restart();
    // The host side of the line went away or came back (hang-up and return of the simulated port).
    virtual void lineDown() {}
    virtual void lineUp() {}

protected:
    DevSim* sim() const { return m_sim; }
    void send(const QByteArray& bytes);
    void send(const char* text) { send(QByteArray(text)); }
    // A model setting (Options::config), `def` when unset.
    QString config(const QString& key, const QString& def = {}) const;

private:
    DevSim* m_sim;
};

// Models register themselves by name, each in its own file:
//
//     QVT_DEVSIM_MODEL("gateway", "Zorvex gateway firmware", [](DevSim* s) { return new GatewayModel(s); });
//
// (the simulator library is an object library, so every registration is linked into its users).
namespace DeviceModelRegistry {
using Factory = std::function<DeviceModel*(DevSim*)>;
bool add(const QString& name, const QString& description, Factory factory);
DeviceModel* create(const QString& name, DevSim* sim);   // nullptr for an unknown name
bool contains(const QString& name);
QStringList names();
QString description(const QString& name);
} // namespace DeviceModelRegistry

#define QVT_DEVSIM_CAT2(a, b) a##b
#define QVT_DEVSIM_CAT(a, b) QVT_DEVSIM_CAT2(a, b)
#define QVT_DEVSIM_MODEL(name, description, factory)                                                             \
    static const bool QVT_DEVSIM_CAT(qvtDevsimModel_, __LINE__) =                                                 \
        DeviceModelRegistry::add(QStringLiteral(name), QStringLiteral(description), factory)
