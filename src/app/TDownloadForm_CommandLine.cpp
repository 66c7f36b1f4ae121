// The command line of the main window, evaluated once at the first activation. Until the switches
// are applied here, the program starts with the defaults of a start without switches (simple face,
// positions restored, no unattended run).
#include "app/TDownloadForm.h"

bool TDownloadForm::evaluateCommandLine() { return true; }
