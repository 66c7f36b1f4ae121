#pragma once

class DownloadRun;
class TDownloadForm;

// The methods this program carries, each as one row of the run's method table: the job that
// transfers an entry, made with what the main window holds (the port, the method's window, the
// settings). Adding a method is its job class, one row here and its CMake target.
void registerMethods(DownloadRun& run, TDownloadForm& form);
