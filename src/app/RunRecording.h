#pragma once

#include <QString>

#include <functional>

class RunReport;

// Hands every entry that the run's report sees end to the record of every device: station, port,
// file and its sha256, device type and revision, method, timing profile, outcome, bytes, duration,
// verification, error and program version, into the store of --results-db or the default one.
// What goes wrong with the store is told (`tell`) and changes nothing else: the run and its exit
// code never depend on it.
namespace RunRecording {

struct Setup {
    QString stationName;                 // empty: the host name
    QString resultsDb;                   // empty: the setting, else the default local store
    std::function<QString()> port;       // the port at the time of the record
    std::function<void(const QString&)> tell;
};

void attach(RunReport& report, Setup setup);

// The setting "Database" under the program's key "Results": the store when --results-db is not
// given (an SQLite file or a postgresql:// address); empty when not set.
QString resultsDbSetting();

// The station name when none is given.
QString defaultStationName();

} // namespace RunRecording
