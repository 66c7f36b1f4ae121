#pragma once

#include <functional>

class QObject;

// Every way out of the program: broadcast "CloseQVT" (the main window's handle and the exit code)
// on the session bus so that a controlling program learns the result, then end the process at
// once, without further clean-up (the settings are already on disk).
namespace ProgramExit {

void endProcess(const QObject* mainWindow, int exitCode);

// The last word of the program before it ends (the run's report): gets the exit code and answers
// the code the process ends with (the same, or its --posix-exit form). The broadcast carries the
// exit code itself. An empty function takes it away.
using FinalStep = std::function<int(int exitCode)>;
void setFinalStep(FinalStep step);

// Tests replace the final step (ending the process) to see the exit code instead; an empty
// function puts the real one back.
using Terminator = std::function<void(int exitCode)>;
void setTerminator(Terminator t);

} // namespace ProgramExit
