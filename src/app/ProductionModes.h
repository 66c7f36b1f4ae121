#pragma once

class CommandLine;
class TDownloadForm;

// The production modes of qvt that need no window: --identify, --check and --station (each under
// a QCoreApplication the caller has made). Answers the exit code.
int runProductionMode(const CommandLine& commandLine);

// An unattended run (/A) ended by SIGTERM or SIGINT ends like a failed run: the entry under way
// is reported and recorded as failed ("ended by SIGTERM"), the result file written, the exit code
// 0 (failed), instead of the process vanishing without a trace.
void endUnattendedRunOnSignal(TDownloadForm* form);
