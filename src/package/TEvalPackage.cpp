#include "package/TEvalPackage.h"

#include "core/LanguageSelect.h"
#include "core/TStatusFenster.h"
#include "core/WaitMs.h"
#include "package/PackageMessages.h"
#include "package/ZipExtract.h"
#include "platform/InstanceBus.h"
#include "platform/PrivateTemp.h"
#include "serial/TCOM.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

void plog(const QString& line)
{
    if (TStatusFenster* log = statusLog())
        log->logString(line, entryTimestamped);
}

// The value at a dotted path of nested objects ("data.files"); undefined when any step is missing.
QJsonValue valueAt(const QJsonValue& root, const QString& path)
{
    QJsonValue v = root;
    for (const QString& name : path.split(QLatin1Char('.'))) {
        if (!v.isObject())
            return QJsonValue(QJsonValue::Undefined);
        v = v.toObject().value(name);
    }
    return v;
}

// A value read as text: strings, numbers and Booleans can be; objects, arrays and null cannot.
bool jsonText(const QJsonValue& v, QString* out)
{
    if (v.isString())
        *out = v.toString();
    else if (v.isBool())
        *out = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (v.isDouble()) {
        const double d = v.toDouble();
        *out = d == static_cast<double>(static_cast<qint64>(d)) ? QString::number(static_cast<qint64>(d)) : QString::number(d, 'g', 17);
    } else
        return false;
    return true;
}

QString requiredText(const QJsonValue& root, const QString& path)
{
    QString text;
    if (!jsonText(valueAt(root, path), &text))
        throw EQvtError(QStringLiteral("Value '%1' not found").arg(path));
    return text;
}

// "true"/"false" in any case, or a number (non-zero is true); anything else raises.
bool textToBool(const QString& text)
{
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok)
        throw EQvtError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
    return d != 0.0;
}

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

TFileMethods fileMethodFromText(const QString& text)
{
    const QString t = text.toUpper();
    if (t == QLatin1String("LPC"))
        return fmLPC;
    if (t == QLatin1String("TPS"))
        return fmTPS;
    if (t == QLatin1String("LPC_DFU"))
        return fmLPC_DFU;
    if (t == QLatin1String("CI"))
        return fmCommonInterface;
    return fmLegacy;
}

TDoMethods doMethodFromText(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("ask"))
        return dmAsk;
    if (t == QLatin1String("continue"))
        return dmContinue;
    if (t == QLatin1String("restart"))
        return dmRestart;
    if (t == QLatin1String("abort"))
        return dmAbort;
    return dmNop;
}

TEvalPackage::TEvalPackage(TCOM* com, const QString& packageFileName, QObject* messageToHande)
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
    const QString upper = filename.toUpper();
    entry.filemethod = upper.endsWith(QLatin1String(".ABIN")) || upper.endsWith(QLatin1String(".AHEX")) ? fmLPC : fmLegacy;
    entry.onError = dmAbort;
    entry.errorMsg = QStringLiteral("donwload.error.default");
    entry.onSuccess = dmNop;
    entry.successMsg = QStringLiteral("donwload.success.default");
    entry.processed = false;
    downLoadFiles = {entry};
}

void TEvalPackage::getFiles()
{
    const QJsonValue files = valueAt(jsonValue.object(), QStringLiteral("data.files"));
    if (!files.isArray())
        throw EQvtError(QStringLiteral("Value 'data.files' not found"));
    const QJsonArray array = files.toArray();
    downLoadFiles.resize(array.size());
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue item = array.at(i);
        TDownlaodFileInfo& entry = downLoadFiles[i];
        QString text;
        entry.processed = false;
        entry.revisionId = jsonText(valueAt(item, QStringLiteral("revisionid")), &text) ? text : QString();
        entry.filename = jsonText(valueAt(item, QStringLiteral("filename")), &text) ? FzipOutPath + text : QString();
        entry.filemethod = jsonText(valueAt(item, QStringLiteral("filemethod")), &text) ? fileMethodFromText(text) : fmLegacy;

        // Without a language service the given key is kept (the dispatcher translates it when it
        // shows it); without a message the default text stands.
        if (jsonText(valueAt(item, QStringLiteral("onError.message")), &text))
            entry.errorMsg = language ? language->translate(text) : text;
        else
            entry.errorMsg = language ? language->translate(QStringLiteral("donwload.error.default")) : QStringLiteral("Download error");
        if (jsonText(valueAt(item, QStringLiteral("onSuccess.message")), &text))
            entry.successMsg = language ? language->translate(text) : text;
        else
            entry.successMsg = language ? language->translate(QStringLiteral("donwload.success.default")) : QStringLiteral("Download success");

        entry.onError = jsonText(valueAt(item, QStringLiteral("onError.do")), &text) ? doMethodFromText(text) : dmAbort;
        entry.onSuccess = jsonText(valueAt(item, QStringLiteral("onSuccess.do")), &text) ? doMethodFromText(text) : dmNop;
    }
    if (!downLoadFiles.isEmpty())
        currentDownloadFileInfo = -1;
}

void TEvalPackage::readManifest(const QString& path)
{
    QFile file(path);
    QByteArray text;
    if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    // The manifest is read as lines joined without their line breaks.
    text.replace('\r', QByteArray()).replace('\n', QByteArray());
    QJsonParseError error;
    jsonValue = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !jsonValue.isObject())
        jsonValue = QJsonDocument();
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
    const QString manifest = files.contains(QStringLiteral("manifest.json")) ? QStringLiteral("manifest.json") : files.first();
    plog(QStringLiteral("Read manifest.json ... "));
    readManifest(FzipOutPath + manifest);
    if (jsonValue.isNull()) {
        evaluated = true;
        if (callerHandle)
            postWinMessage(callerHandle, WM_PACKAGE_EVALUATED, 1);
        evalMessage = tr(QStringLiteral("evaluate.invalid.json.in.package"));
        throw EQvtError(QStringLiteral("evaluate.invalid.json.in.package"));
    }

    const QJsonValue root = jsonValue.object();
    QString deviceType;
    try {
        deviceType = requiredText(root, QStringLiteral("data.devicetype"));
        plog(QStringLiteral("Device type from manifest.json ") + deviceType);
        QString bootmode;
        if (jsonText(valueAt(root, QStringLiteral("data.bootmode")), &bootmode))
            bootmodeAllowed = textToBool(bootmode);
    } catch (const EQvtError& e) {
        // The caller is waiting for `evaluated`; it ends with the error.
        evalMessage = tr(e.text());
        finishEvaluation();
        throw;
    }

    queryDevice(deviceType);

    const QJsonValue hardwarerev = valueAt(root, QStringLiteral("data.hardwarerev"));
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

    TCOM& com = *serialCom;
    const TCOM::DataHandler previousHandler = com.dataHandler();
    const TReceiveMode previousMode = com.ReceiveMode;
    // Put the port back as it was, however the query ends.
    struct Restore {
        TCOM& com;
        const TCOM::DataHandler& handler;
        TReceiveMode mode;
        ~Restore()
        {
            com.setDataHandler(handler);
            com.ReceiveMode = mode;
        }
    } restore{com, previousHandler, previousMode};

    try {
        // Collect from before 0x15 goes out: a device that answers at once (within the pause before
        // the probes) must not lose the start of its configuration answer, which carries the type.
        com.installOwnHandler();
        const TCOM::DataHandler own = com.dataHandler();
        WakeableWait okok;
        com.ReceiveMode = rmCollect;
        com.ClearCollectString();
        com.setDataHandler([&](int count) {
            own(count);
            if (com.StrWaitBuffer.contains("OKOK"))
                okok.wake();
        });
        com.sendByte(0x15);
        waitMs(10);
        com.sendByte(0x14);
        com.sendByte(0x14);
        const bool answered = com.StrWaitBuffer.contains("OKOK") || okok.wait(2000);
        deviceAnswer = com.StrWaitBuffer;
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
        if (!jsonText(wanted, &text))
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
