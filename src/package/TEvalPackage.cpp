#include "package/TEvalPackage.h"

#include "core/LanguageSelect.h"
#include "core/LogSink.h"
#include "core/WaitMs.h"
#include "package/PackageManifest.h"
#include "package/PackageMessages.h"
#include "package/PackagePath.h"
#include "package/TransferMethod.h"
#include "package/ZipExtract.h"
#include "platform/InstanceBus.h"
#include "platform/PrivateTemp.h"
#include "serial/SerialLine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

void plog(const QString& line) { LogSink::withTime(line); }

// Unpack folders of program runs that have ended: the handle in the name carries the process id
// of its owner (see InstanceBus::handleOf). Without this every run would leave one folder behind.
void removeOrphanedFolders(const QString& privateDir)
{
    static const QRegularExpression name(QStringLiteral("^pkgzout(\\d+)$"));
    const QStringList entries = QDir(privateDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const auto m = name.match(entry);
        if (!m.hasMatch())
            continue;
        const qint64 pid = m.captured(1).toLongLong() >> 16;
        if (pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            removeTreeNoFollow(QDir(privateDir).filePath(entry));
    }
}

} // namespace

TEvalPackage::TEvalPackage(SerialLine* com, const QString& packageFileName, QObject* messageToHande)
    : serialCom(com), callerHandle(messageToHande), FpackageFileName(packageFileName)
{
    try {
        prepareFolder();
        const ZipExtractResult result = extractZipArchive(FpackageFileName, FzipOutPath);
        if (result.status == ZipExtractResult::Refused) {
            FextractError = QStringLiteral("The archive %1 was not unpacked: %2").arg(FpackageFileName, result.error);
            plog(FextractError);
        }
    } catch (const EQvtError& e) {
        FextractError = e.text();
        plog(FextractError);
    }
    currentDownloadFileInfo = -1;
}

QString TEvalPackage::tr(const QString& key) const { return language ? language->translate(key) : key; }

void TEvalPackage::prepareFolder()
{
    plog(QStringLiteral("Preapring files ... "));
    const QString base = privateTempDir();
    removeOrphanedFolders(base);
    const QString folder = QDir(base).filePath(QStringLiteral("pkgzout%1").arg(InstanceBus::handleOf(callerHandle)));
    FzipOutPath = folder + QLatin1Char('/');
    if (!removeTreeNoFollow(folder))
        throw EQvtError(QStringLiteral("Cannot empty the temporary folder %1").arg(folder));
    if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw EQvtError(QStringLiteral("Cannot create the temporary folder %1").arg(folder));
    plog(QStringLiteral("Preapring files ... "));
}

void TEvalPackage::ListTmpFileDir(const QString& path, QStringList& list)
{
    list << QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void TEvalPackage::prepareLegacy(const QString& filename)
{
    TDownlaodFileInfo entry;
    entry.filename = filename;
    entry.revisionId = QStringLiteral("auto");
    entry.filemethod = legacyMethodForFile(filename) == TransferMethod::Lpc ? fmLPC : fmLegacy;
    entry.onError = dmAbort;
    entry.errorMsg = QStringLiteral("donwload.error.default");
    entry.onSuccess = dmNop;
    entry.successMsg = QStringLiteral("donwload.success.default");
    entry.processed = false;
    downLoadFiles = {entry};
}

void TEvalPackage::getFiles()
{
    if (!manifestRead)
        throw EQvtError(QStringLiteral("Value 'data.files' not found"));
    downLoadFiles.resize(manifest.entries.size());
    for (qsizetype i = 0; i < manifest.entries.size(); ++i) {
        const ManifestEntry& item = manifest.entries.at(i);
        TDownlaodFileInfo& entry = downLoadFiles[i];
        entry.processed = false;
        entry.revisionId = item.revisionId;
        QString why;
        entry.filename = item.hasFileName ? packageFilePath(FzipOutPath, item.fileName, &why) : QString();
        if (item.hasFileName && entry.filename.isEmpty()) {
            downLoadFiles.clear();
            throw EQvtError(QStringLiteral("Entry %1 of the package is refused: %2").arg(i + 1).arg(why));
        }
        entry.filemethod = item.filemethod;

        // Without a language service the given key is kept (the dispatcher translates it when it
        // shows it); without a message the default text stands.
        if (item.hasErrorMessage)
            entry.errorMsg = language ? language->translate(item.errorMessage) : item.errorMessage;
        else
            entry.errorMsg = language ? language->translate(QStringLiteral("donwload.error.default")) : QStringLiteral("Download error");
        if (item.hasSuccessMessage)
            entry.successMsg = language ? language->translate(item.successMessage) : item.successMessage;
        else
            entry.successMsg = language ? language->translate(QStringLiteral("donwload.success.default")) : QStringLiteral("Download success");

        entry.onError = item.onError;
        entry.onSuccess = item.onSuccess;
    }
    if (!downLoadFiles.isEmpty())
        currentDownloadFileInfo = -1;
}

void TEvalPackage::finishEvaluation()
{
    evaluated = true;
    if (callerHandle)
        postWinMessage(callerHandle, WM_PACKAGE_EVALUATED, matchDevice);
}

void TEvalPackage::evaluateDeviceType()
{
    evaluated = false;
    matchDevice = mMatchFail;
    if (!FextractError.isEmpty()) {
        evalMessage = FextractError;
        finishEvaluation();
        throw EQvtError(FextractError);
    }

    QStringList files;
    ListTmpFileDir(FzipOutPath, files);
    if (files.isEmpty()) {
        finishEvaluation();
        return;
    }
    const QString manifestName = files.contains(QStringLiteral("manifest.json")) ? QStringLiteral("manifest.json") : files.first();
    plog(QStringLiteral("Read manifest.json ... "));
    QFile file(FzipOutPath + manifestName);
    manifest = readPackageManifest(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    if (manifest.invalidJson) {
        evaluated = true;
        if (callerHandle)
            postWinMessage(callerHandle, WM_PACKAGE_EVALUATED, 1);
        evalMessage = tr(manifest.error);
        throw EQvtError(manifest.error);
    }
    if (!manifest.deviceType.isEmpty() || manifest.ok())
        plog(QStringLiteral("Device type from manifest.json ") + manifest.deviceType);
    if (!manifest.ok()) {
        // Refused before the device is asked anything. The caller is waiting for `evaluated`; it
        // ends with the error.
        evalMessage = tr(manifest.error);
        finishEvaluation();
        throw EQvtError(manifest.error);
    }
    // Files that name their sha256 must match it before the device hears anything of the package.
    const QString hashError = checkPackageFileHashes(manifest, FzipOutPath);
    if (!hashError.isEmpty()) {
        plog(hashError);
        evalMessage = hashError;
        finishEvaluation();
        throw EQvtError(hashError);
    }
    manifestRead = true;
    bootmodeAllowed = manifest.bootmodeAllowed;
    const QString deviceType = manifest.deviceType;

    queryDevice(deviceType);

    const QJsonValue hardwarerev = manifest.hardwarerev;
    if (matchDevice == mMatchOk && !hardwarerev.isUndefined()) {
        if (hardwareRevisionFits(QString::fromLatin1(deviceAnswer), hardwarerev)) {
            matchDevice = mMatchOk;
            plog(QStringLiteral("Device boot!"));
        } else {
            matchDevice = mMatchFail;
            plog(QStringLiteral("Device match fail!"));
        }
    }

    plog(QStringLiteral("fertig evaluated!"));
    finishEvaluation();
}

void TEvalPackage::queryDevice(const QString& deviceType)
{
    matchDevice = mMatchFail;
    deviceAnswer.clear();
    auto noAnswer = [this] {
        plog(QStringLiteral("Unable to read device configuration "));
        evalMessage = tr(QStringLiteral("evaluate.unable.to.read.device.configuration"));
        matchDevice = mBoot;
        plog(QStringLiteral("Device boot!"));
    };
    if (!serialCom || !serialCom->isOpen()) {
        noAnswer();
        return;
    }

    SerialLine& com = *serialCom;
    // The answer is collected here; the port's handler is put back as it was, however the query ends.
    QByteArray collected;
    struct Restore {
        SerialLine& com;
        SerialLine::DataHandler handler;
        ~Restore() { com.setDataHandler(handler); }
    } restore{com, com.dataHandler()};

    try {
        // Collect from before 0x15 goes out: a device that answers at once (within the pause before
        // the probes) must not lose the start of its configuration answer, which carries the type.
        // Upper case, as the port manager collects: the comparison with the type is exact.
        com.setDataHandler([&com, &collected](int count) {
            collected += com.readAvailable(count).toUpper();
            waitConditionsChanged();
        });
        // What the line holds from before the question is no answer to it: a device restarted just
        // before the query has put its start-up text there, and the answer's first line must be
        // the configuration answer.
        com.flushInput();
        com.sendByte(0x15);
        waitMs(10); // the device's pause between its configuration request and the probes: a fixed gap, no wait for a condition
        com.sendByte(0x14);
        com.sendByte(0x14);
        const bool answered = waitUntil([&collected] { return collected.contains("OKOK"); }, 2000);
        deviceAnswer = collected;
        if (!answered) {
            noAnswer();
            return;
        }
        plog(QStringLiteral("Device type auswerten aus: ") + QString::fromLatin1(deviceAnswer));
        if (forThisDevice(QString::fromLatin1(deviceAnswer), deviceType)) {
            matchDevice = mMatchOk;
            plog(QStringLiteral("Device match!"));
        }
    } catch (const std::exception&) {
        plog(QStringLiteral("Exception ^T match Device - set to bootMode"));
        matchDevice = mBoot;
        plog(QStringLiteral("Device boot!"));
        if (callerHandle)
            postWinMessage(callerHandle, WM_PACKAGE_REOPEN_COM, 0, 0);
    }
}

bool TEvalPackage::forThisDevice(const QString& answer, const QString& deviceType)
{
    plog(QStringLiteral("forThisDevice"));
    if (answer.size() < 4 || deviceType.size() < 4)
        return false;
    // The device type is compared without its first two characters, from the answer's third
    // character on (the answer is upper case, the comparison is exact).
    const QString type = deviceType.mid(2);
    return answer.mid(2, type.size()) == type;
}

bool TEvalPackage::hasNext() const { return currentDownloadFileInfo + 1 < downLoadFiles.size(); }

TDownlaodFileInfo TEvalPackage::getNext()
{
    if (currentDownloadFileInfo + 1 >= downLoadFiles.size()) {
        currentDownloadFileInfo = downLoadFiles.size();
        throw ENoMoreElementsException();
    }
    ++currentDownloadFileInfo;
    return downLoadFiles[currentDownloadFileInfo];
}

TDownlaodFileInfo TEvalPackage::getCurrent() const
{
    // After the cursor ran past the end (the run is finished) the last entry is still the current
    // one: the completion report reads its success text.
    const int index = qMin(currentDownloadFileInfo, static_cast<int>(downLoadFiles.size()) - 1);
    if (index < 0)
        throw EQvtError(QStringLiteral("No current file"));
    return downLoadFiles[index];
}

// The hardware revision rule. A device reports its hardware revision in its configuration answer as
// "HWREV=" followed by the revision (letters, digits, '.' and '-'; the answer is upper case).
// data.hardwarerev is a text or number naming the one revision the package fits, or an array of
// them. Revisions are compared ignoring case; two numbers compare by value ("3" fits "03"). A device
// that reports no revision fits no package that names one: the package cannot be confirmed.
bool TEvalPackage::hardwareRevisionFits(const QString& answer, const QJsonValue& hardwarerev)
{
    static const QRegularExpression field(QStringLiteral("HWREV=([A-Z0-9.\\-]+)"), QRegularExpression::CaseInsensitiveOption);
    const auto m = field.match(answer);
    if (!m.hasMatch())
        return false;
    const QString reported = m.captured(1);
    auto same = [&reported](const QJsonValue& wanted) {
        QString text;
        if (!manifestText(wanted, &text))
            return false;
        text = text.trimmed();
        bool n1 = false, n2 = false;
        const qint64 a = reported.toLongLong(&n1), b = text.toLongLong(&n2);
        if (n1 && n2)
            return a == b;
        return reported.compare(text, Qt::CaseInsensitive) == 0;
    };
    if (hardwarerev.isArray()) {
        for (const QJsonValue& v : hardwarerev.toArray())
            if (same(v))
                return true;
        return false;
    }
    return same(hardwarerev);
}
