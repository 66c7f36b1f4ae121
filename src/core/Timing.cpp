/*
 * Decides how long a named pause lasts and carries it out through waitMs or waitUntil. The profile
 * and the device lengths sit in one shared state, filled by loadSettings or the setters and read
 * afresh at each pause, so a change takes effect from the next pause on. The standard profile
 * never looks at the device lengths.
 */
#include "core/Timing.h"

#include "core/WaitMs.h"
#include "platform/RegistryStore.h"

#include <QHash>

namespace {

struct State {
    TimingProfile profile = TimingProfile::Standard;
    QHash<QString, int> deviceMs;  // lower-case pause name → ms
};

// Built on first use, so code running during static initialization can call in here too.
State& state()
{
    static State s;
    return s;
}

} // namespace

namespace Timing {

TimingProfile profile() { return state().profile; }
void setProfile(TimingProfile profile) { state().profile = profile; }
bool fast() { return state().profile == TimingProfile::Fast; }

QString profileName(TimingProfile profile)
{
    return profile == TimingProfile::Fast ? QStringLiteral("fast") : QStringLiteral("standard");
}

std::optional<TimingProfile> parseProfile(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("standard"))
        return TimingProfile::Standard;
    if (t == QLatin1String("fast"))
        return TimingProfile::Fast;
    return std::nullopt;
}

int deviceMs(const Pause& pause)
{
    const auto it = state().deviceMs.constFind(QString::fromLatin1(pause.name).toLower());
    return it == state().deviceMs.constEnd() ? pause.ms : *it;
}

// Names are lower-cased here and at each lookup, so letter case never matters; a negative length
// becomes 0, which means no wait.
void setDeviceMs(const QString& name, int ms) { state().deviceMs.insert(name.toLower(), qMax(0, ms)); }

void clearDeviceSettings() { state().deviceMs.clear(); }

QString settingsKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Timing"); }

void loadSettings(const RegistryStore& store)
{
    const QString key = settingsKey();
    // An unknown profile text leaves the current profile in force. Device lengths already set also
    // stay unless the store names them; clearDeviceSettings drops them first if needed.
    if (const auto p = parseProfile(store.readString(key, QString::fromLatin1(kProfileValue))))
        setProfile(*p);
    for (const QString& name : store.valueNames(key)) {
        if (name.compare(QLatin1String(kProfileValue), Qt::CaseInsensitive) == 0)
            continue;
        const auto v = store.value(key, name);
        if (v && v->type == RegType::Integer)
            setDeviceMs(name, int(v->number));
        else if (v && v->type == RegType::String) {
            bool ok = false;
            // Text such as " 250 " counts as 250, while "250ms" fails the conversion and is
            // skipped.
            const int ms = v->text.trimmed().toInt(&ok);
            if (ok)
                setDeviceMs(name, ms);
        }
    }
}

int lengthMs(const Pause& pause)
{
    if (!fast())
        return pause.ms;
    switch (pause.kind) {
    case PauseKind::Device:
        return deviceMs(pause);
    // For an answer this is the upper bound, not the expected wait.
    case PauseKind::Answer:
        return pause.ms;
    case PauseKind::None:
        return 0;
    }
    return pause.ms;
}

void pause(const Pause& pause)
{
    if (const int ms = lengthMs(pause); ms > 0)
        waitMs(ms);
}

void pause(const Pause& pause, int standardMs)
{
    int ms = standardMs;
    if (fast()) {
        if (pause.kind == PauseKind::None)
            ms = 0;
        else if (pause.kind == PauseKind::Device && state().deviceMs.contains(QString::fromLatin1(pause.name).toLower()))
            ms = deviceMs(pause);
    }
    if (ms > 0)
        waitMs(ms);
}

bool awaitAnswer(const Pause& pause, const std::function<bool()>& answered)
{
    if (!fast()) {
        // Here `answered` is asked just once, after the full wait, so it must still hold then.
        waitMs(pause.ms);
        return answered();
    }
    return waitUntil(answered, pause.ms);
}

} // namespace Timing
