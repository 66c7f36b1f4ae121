// Where the windows go when the program starts: decided from the arguments and the environment
// before the application object exists.
#include "app/DisplayChoice.h"

#include <gtest/gtest.h>

namespace {

using DisplayChoice::Choice;

TEST(DisplayChoiceTest, UnattendedRunsDrawOffscreenOnlyWithoutDisplayAndChoice)
{
    const DisplayChoice::Surroundings none, display{true, false}, chosen{false, true};
    const struct {
        QStringList args;
        DisplayChoice::Surroundings around;
        Choice expected;
    } cases[] = {
        {{"/A", "/F", "fw.hex", "/C", "/dev/ttyUSB0", "/B", "57600"}, none, Choice::Offscreen},
        {{"-a", "-f", "fw.dfp"}, none, Choice::Offscreen},
        {{"/N"}, none, Choice::Offscreen},
        {{"--NON-INTERACTIVE"}, none, Choice::Offscreen},
        // A bad value ends the parse before /A; the run is still unattended.
        {{"/B", "fast", "/A"}, none, Choice::Offscreen},
        {{}, none, Choice::DisplayNeeded},
        {{"/D", "/F", "fw.hex", "/L5"}, none, Choice::DisplayNeeded},
        {{"/A"}, display, Choice::AsConfigured},
        {{}, display, Choice::AsConfigured},
        {{"/A"}, chosen, Choice::AsConfigured},
        {{}, chosen, Choice::AsConfigured},
        {{"-platform", "vnc"}, none, Choice::AsConfigured},
        {{"/A", "--platform", "minimal"}, none, Choice::AsConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString() + " display " + std::to_string(c.around.hasDisplay) + " platform " +
                     std::to_string(c.around.platformChosen));
        EXPECT_EQ(DisplayChoice::choose(c.args, c.around), c.expected);
    }
}

} // namespace
