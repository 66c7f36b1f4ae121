#pragma once

#include <QString>

#include <functional>
#include <optional>

class RegistryStore;

// The fixed pauses of the transfer methods and the profile that decides how long each one lasts.
//
// Every pause a method makes without waiting for something the device sends is one entry of its
// method's table (Pauses.h): where it is, its length, and why it is there:
//   Device  the device needs the time and says nothing meanwhile (a reset pulse, a boot, a
//           programming time the protocol does not acknowledge);
//   Answer  the device answers when it is ready: waiting for that answer, bounded by the pause's
//           length, is enough;
//   None    nothing on the device's side needs it (a page for a person to read, or no reason).
//
// The "standard" profile waits every pause for its full length, as devices in the field were built
// against. The "fast" profile is for unattended production runs: Answer pauses end when the answer
// arrives, None pauses go, Device pauses last as long as their setting says (the table's length
// unless the registry holds another: key Timing, value named after the pause, in ms).
enum class TimingProfile { Standard, Fast };
enum class PauseKind { Device, Answer, None };

struct Pause {
    const char* name;   // "<method>.<pause>": the setting's name for a device pause
    const char* where;  // the step it belongs to
    int ms;             // its length in the standard profile
    PauseKind kind;
    const char* why;
};

namespace Timing {

TimingProfile profile();
void setProfile(TimingProfile profile);
bool fast();
QString profileName(TimingProfile profile);
inline QString profileName() { return profileName(profile()); }
// "standard" or "fast" (any case); nothing for another text.
std::optional<TimingProfile> parseProfile(const QString& text);

// The length of a device pause in the fast profile: its setting, else the table's length.
int deviceMs(const Pause& pause);
void setDeviceMs(const QString& name, int ms);
void clearDeviceSettings();
// The registry key of the settings (under the program's key) and its value for the profile.
QString settingsKey();
constexpr const char* kProfileValue = "Profile";
// Reads the profile and the device pauses' lengths from the registry.
void loadSettings(const RegistryStore& store);

// How long `pause` lasts in the current profile when nothing ends it early (0: it goes).
int lengthMs(const Pause& pause);
// Makes the pause as the profile takes it. An Answer pause made here has no answer to look for:
// use awaitAnswer.
void pause(const Pause& pause);
// The same for a pause whose standard length is an engine's own setting (`standardMs`, the table's
// length by default): the fast profile takes a Device pause's setting when there is one, else
// `standardMs`, and leaves a None pause out.
void pause(const Pause& pause, int standardMs);
// An Answer pause: the standard profile waits its whole length, the fast one until `answered`
// holds (at most the length). Answers whether `answered` holds at the end.
bool awaitAnswer(const Pause& pause, const std::function<bool()>& answered);

} // namespace Timing
