/*
 * Gives device models their way to the simulator and keeps one process-wide table of factories,
 * keyed by lower-cased name. Registrations made during static initialisation fill the table;
 * create() later looks a name up and runs its factory. Each access to the entries holds the
 * table's lock.
 */
#include "DeviceModel.h"

#include "DevSim.h"

#include <map>
#include <mutex>

DeviceModel::DeviceModel(DevSim* sim)
    : QObject(sim)
    , m_sim(sim)
{
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::start(const QString&) {}

void DeviceModel::restart() { start(QStringLiteral("restart")); }

void DeviceModel::send(const QByteArray& bytes) { m_sim->send(bytes); }

QString DeviceModel::config(const QString& key, const QString& def) const { return m_sim->configValue(key, def); }

namespace {
struct Entry {
    QString description;
    DeviceModelRegistry::Factory factory;
};
struct Registry {
    std::mutex lock;
    std::map<QString, Entry> entries;
};
Registry& registry()
{
    // Built on first use, so registrations from other source files find it ready whatever order
    // their static initialisers run in.
    static Registry r;
    return r;
}
} // namespace

bool DeviceModelRegistry::add(const QString& name, const QString& description, Factory factory)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // A second registration under the same name, in whatever case, replaces the first.
    r.entries[name.toLower()] = Entry{description, std::move(factory)};
    return true;
}

DeviceModel* DeviceModelRegistry::create(const QString& name, DevSim* sim)
{
    Factory f;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.entries.find(name.toLower());
        if (it == r.entries.end())
            return nullptr;
        f = it->second.factory;
    }
    // Runs a copy after the lock is released, so a factory may use the registry itself without
    // deadlocking on the non-recursive mutex.
    return f(sim);
}

bool DeviceModelRegistry::contains(const QString& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.entries.count(name.toLower()) > 0;
}

QStringList DeviceModelRegistry::names()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    QStringList out;
    for (const auto& [name, e] : r.entries)
        out << name;
    return out;
}

QString DeviceModelRegistry::description(const QString& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.entries.find(name.toLower());
    return it == r.entries.end() ? QString() : it->second.description;
}
