#pragma once

#include "package/PackageManifest.h"
#include "package/PackageTypes.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

class LanguageSelect;
class QObject;
class SerialLine;

// The package (or single firmware file) of the current download. A package is unpacked into a
// private temporary folder; its manifest says which device it fits and lists the files to transfer,
// each with its method and what to do after success or failure. A single file becomes a list of
// one entry, so the dispatcher treats both alike.
//
// Calling order: construct -> (package) evaluateDeviceType, decide by matchDevice and
// bootmodeAllowed, getFiles / (single file) prepareLegacy -> getNext until it raises, getCurrent
// when the entry's method reports.
class TEvalPackage {
public:
    // Prepares the temporary folder of `messageToHande` (emptied first) and unpacks the file into it.
    // A file that is no ZIP archive leaves the folder empty; an archive that is refused (entries
    // that would leave the folder, links, entries larger than stated) is logged and leaves it empty
    // too, and the evaluation then reports why (extractError).
    TEvalPackage(SerialLine* com, const QString& packageFileName, QObject* messageToHande);

    TEvalPackage(const TEvalPackage&) = delete;
    TEvalPackage& operator=(const TEvalPackage&) = delete;

    // The single entry for a file that is not a package.
    void prepareLegacy(const QString& filename);
    // The entries of the manifest's data.files; needs the manifest read by evaluateDeviceType.
    void getFiles();
    // Reads the manifest, asks the device what it is, sets matchDevice, bootmodeAllowed, evaluated.
    // Raises EQvtError (text possibly a translation key) for a manifest that is unreadable or
    // refused (readPackageManifest), or whose files do not match their sha256, before anything is sent
    // to the device.
    void evaluateDeviceType();

    bool hasNext() const;
    TDownlaodFileInfo getNext();
    TDownlaodFileInfo getCurrent() const;
    int filesCount() const { return downLoadFiles.size(); }

    // True when the collected device answer names the manifest's device type (see the .cpp).
    static bool forThisDevice(const QString& answer, const QString& deviceType);
    // True when the hardware revision in the device answer fits the manifest's data.hardwarerev.
    // The device reports it in its configuration answer as "HWREV=<revision>" (letters, digits,
    // '.', '-'); data.hardwarerev names one revision (text or number) or an array of them. Compared
    // ignoring case, numbers by value ("3" fits "03"). A device that reports no revision fits no
    // package that names one.
    static bool hardwareRevisionFits(const QString& answer, const QJsonValue& hardwarerev);

    // Adds to `list` the names of the files directly in `path`.
    static void ListTmpFileDir(const QString& path, QStringList& list);

    QString zipOutPath() const { return FzipOutPath; }
    QString packageFileName() const { return FpackageFileName; }
    // Why the archive was refused or could not be unpacked; empty when it was fine or no archive.
    QString extractError() const { return FextractError; }

    QStringList filesToLoad;
    SerialLine* serialCom = nullptr;
    QObject* callerHandle = nullptr;
    // The manifest as read by evaluateDeviceType (checked whole before the device is asked).
    PackageManifest manifest;
    bool manifestRead = false;
    int currentDownloadFileInfo = -1;
    bool evaluated = false;
    TDeviceMatch matchDevice = mMatchFail;
    bool bootmodeAllowed = false;
    QVector<TDownlaodFileInfo> downLoadFiles;
    LanguageSelect* language = nullptr;
    QString evalMessage;
    // The device's configuration answer as collected by the last device query (upper case).
    QByteArray deviceAnswer;

private:
    void prepareFolder();
    void queryDevice(const QString& deviceType);
    QString tr(const QString& key) const;
    void finishEvaluation();

    QString FzipOutPath;
    QString FpackageFileName;
    QString FextractError;
};
