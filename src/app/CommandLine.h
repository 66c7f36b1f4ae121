#pragma once

#include <QString>
#include <QStringList>

// The switches a production line or a test program starts qvt with, parsed once into plain values
// that the main window and the download wizard take over, and the checks of an unattended run.
//
// Switches are compared in upper case and may be written with "/" or "-" (/A, -A). A value is the
// next argument; an argument taken as a value is not itself read as a switch, so a path such as
// /lib/fw.hex is a file name, never /L.
class CommandLine {
public:
    static CommandLine parse(const QStringList& arguments); // without the program name

    // The parse failed (a value that must be a number is not); nothing else of the first
    // activation runs and no unattended run starts. parseError says which argument.
    bool ok = true;
    QString parseError;

    bool helpRequested = false;  // --help, -h, /?
    bool nonInteractive = false; // /N, --non-interactive: message boxes are logged and answered by default
    // --result-json FILE (or --result-json=FILE): the outcome of the run as JSON. Taken even when
    // the parse fails elsewhere, so that a bad switch is reported there too.
    QString resultJson;
    // --posix-exit: the process ends with 0 = completed, 1 = failed, 64 = usage error.
    bool posixExit = false;
    // --timing fast|standard (or --timing=...): the timing profile of the run's fixed pauses;
    // empty when not given (the setting holds, standard by default).
    QString timing;

    // Production: the device query alone (--identify), a package checked against the device
    // without writing (--check PACKAGE), or the station that flashes one device after another
    // (--station with /F). Each runs without the main window.
    enum class Mode { Window, Identify, Check, Station };
    Mode mode = Mode::Window;
    QString checkPackage;
    // --station-name NAME: the station in every record (default: the host name).
    QString stationName;
    // --results-db FILE|postgresql://...: where the records go (default: the local SQLite store).
    QString resultsDb;

    // Main window
    bool doRestorePos = true;
    QString autoFileName;
    int autoBaudrate = 0;
    bool portFromCommandLine = false; // /C with a value
    bool portExcludedFromSettings = false; // /C seen (also without a value)
    QString portSelection;            // "offline", "COM<n>" or a device path; empty without a value
    int portNumber = 0;               // the number of "COM<n>"; 0 for "offline" or a device path
    bool bWarningFlag = false;
    bool KestrovaVersion = false;
    bool usedForTest = false;
    bool usedForTestBootJumperSet = false;
    int autflag = 0;
    int logLevel = 0;
    QString senderCaption;
    QString captionSuffix; // appended to the main window's and the wizard's captions (/TITLE)
    bool hasPosition = false; // /P x y: Left/Top of the main window, wizard xpos/ypos
    int left = 0, top = 0;

    // Legacy download wizard
    bool DoVerify = true;
    bool DoRestore = true;
    bool SetSaveEN = false;
    QString IP_Adress;
    int xpos = -1, ypos = -1;

    // Lines for the status log, in the order the switches were met.
    QStringList logLines;

    // The checks of an unattended run (/A): the first that fails gives its message; the main window
    // shows it (error icon, caption kCheckCaption) and closes with exitCode.
    struct Check {
        bool passed = true;
        QString message;
        int exitCode = 0;
    };
    Check check() const;

    static constexpr const char* kCheckCaption = "QVT automatic download";
    static QString helpText();

private:
    bool isOffline() const { return portSelection == QLatin1String("offline"); }
};
