/*
 * Turns the text of a package manifest into checked entries and later compares the unpacked files
 * with the sha256 values those entries carry. readPackageManifest looks values up by dotted path,
 * turns them into text through manifestText and stops at the first fault with error set, so a
 * caller must test ok() before using the entries. It looks at no path or file content;
 * checkPackageFileHashes does that once a folder exists, and relies on the reader having trimmed,
 * lower-cased and length-checked the hashes.
 */
#include "package/PackageManifest.h"

#include "package/PackagePath.h"
#include "package/TransferMethod.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// The value at a dotted path of nested objects ("data.files"); undefined when any step is missing.
QJsonValue valueAt(const QJsonValue& root, const QString& path)
{
    // For "onError.do" the first round yields the onError object and the second its do member. A
    // missing member gives undefined, which the next round's isObject test catches.
    QJsonValue v = root;
    for (const QString& name : path.split(QLatin1Char('.'))) {
        if (!v.isObject())
            return QJsonValue(QJsonValue::Undefined);
        v = v.toObject().value(name);
    }
    return v;
}

// "true"/"false" in any case, or a number (non-zero is true).
bool textToBool(const QString& text, bool* ok)
{
    *ok = true;
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    const double d = text.toDouble(ok);
    return *ok && d != 0.0;
}

ManifestEntry readEntry(const QJsonValue& item)
{
    // Fields start at the defaults of ManifestEntry and are overwritten only when manifestText
    // succeeds. It leaves text alone on failure, so the shared variable is read only right after a
    // success. An item that is no object keeps every default.
    ManifestEntry e;
    QString text;
    if (manifestText(valueAt(item, QStringLiteral("revisionid")), &text))
        e.revisionId = text;
    if (manifestText(valueAt(item, QStringLiteral("filename")), &text)) {
        e.fileName = text;
        e.hasFileName = true;
    }
    // An unknown word comes back as fmLegacy, the same as a missing filemethod, so the reader then
    // judges the entry by its file name.
    if (manifestText(valueAt(item, QStringLiteral("filemethod")), &text))
        e.filemethod = fileMethodFromText(text);
    if (manifestText(valueAt(item, QStringLiteral("onError.do")), &text))
        e.onError = doMethodFromText(text);
    if (manifestText(valueAt(item, QStringLiteral("onError.message")), &text)) {
        e.errorMessage = text;
        e.hasErrorMessage = true;
    }
    if (manifestText(valueAt(item, QStringLiteral("onSuccess.do")), &text))
        e.onSuccess = doMethodFromText(text);
    if (manifestText(valueAt(item, QStringLiteral("onSuccess.message")), &text)) {
        e.successMessage = text;
        e.hasSuccessMessage = true;
    }
    // Trimming and lower-casing here lets the 64-digit pattern and the later exact comparison with
    // toHex(), which writes lower case, work on one form.
    if (manifestText(valueAt(item, QStringLiteral("sha256")), &text))
        e.sha256 = text.trimmed().toLower();
    return e;
}

} // namespace

bool manifestText(const QJsonValue& v, QString* out)
{
    if (v.isString())
        *out = v.toString();
    else if (v.isBool())
        *out = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (v.isDouble()) {
        // The range test comes before the cast because converting a double outside the range of
        // qint64 is undefined. Within 9.0e15, which is below 2^53, whole numbers are exact: 7.0
        // becomes "7", while 0.5 fails the round trip and is written as a fraction.
        const double d = v.toDouble();
        // Whole numbers without a fraction ("7", not "7.0"); others as exactly as a double allows.
        *out = d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<qint64>(d))
                   ? QString::number(static_cast<qint64>(d))
                   : QString::number(d, 'g', 17);
    } else
        return false;
    return true;
}

PackageManifest readPackageManifest(const QByteArray& fileText)
{
    PackageManifest m;
    QByteArray text = fileText;
    text.replace('\r', QByteArray()).replace('\n', QByteArray());
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        m.invalidJson = true;
        m.error = QStringLiteral("evaluate.invalid.json.in.package");
        return m;
    }
    const QJsonValue root = doc.object();

    if (!manifestText(valueAt(root, QStringLiteral("data.devicetype")), &m.deviceType)) {
        m.error = QStringLiteral("Value 'data.devicetype' not found");
        return m;
    }
    QString bootmode;
    // An absent bootmode is no error and leaves both flags false; hasBootmode is set only after
    // the text has proved valid.
    if (manifestText(valueAt(root, QStringLiteral("data.bootmode")), &bootmode)) {
        bool ok = false;
        m.bootmodeAllowed = textToBool(bootmode, &ok);
        if (!ok) {
            m.bootmodeAllowed = false;
            m.error = QStringLiteral("'%1' is not a valid boolean value").arg(bootmode);
            return m;
        }
        m.hasBootmode = true;
    }
    m.hardwarerev = valueAt(root, QStringLiteral("data.hardwarerev"));

    // The whole list is read and checked here, before the device is asked anything: a package
    // that cannot be transferred to its end is refused before its first byte goes out.
    const QJsonValue files = valueAt(root, QStringLiteral("data.files"));
    if (!files.isArray()) {
        m.error = QStringLiteral("Value 'data.files' not found");
        return m;
    }
    const QJsonArray array = files.toArray();
    m.entries.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const ManifestEntry e = readEntry(array.at(i));
        static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
        if (!e.sha256.isEmpty() && !hex64.match(e.sha256).hasMatch()) {
            m.error = QStringLiteral("Entry %1 of the package (\"%2\") gives a sha256 that is not 64 hexadecimal digits: %3")
                          .arg(i + 1)
                          .arg(e.fileName, e.sha256);
            // Entries already read are dropped, so a refused manifest never exposes a partial
            // list.
            m.entries.clear();
            return m;
        }
        // Only fmLegacy depends on the file name; an entry with a recognised filemethod is
        // accepted whatever its name ends in.
        if (e.filemethod == fmLegacy) {
            const TransferMethod method = legacyMethodForFile(e.fileName);
            if (method == TransferMethod::None || method == TransferMethod::Package) {
                m.error = QStringLiteral("Entry %1 of the package (\"%2\") names no transfer method: neither its filemethod "
                                         "nor the ending of its file name is one this program knows")
                              .arg(i + 1)
                              .arg(e.fileName);
                m.entries.clear();
                return m;
            }
        }
        m.entries.push_back(e);
    }
    return m;
}

QString fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

QString checkPackageFileHashes(const PackageManifest& manifest, const QString& folder)
{
    for (qsizetype i = 0; i < manifest.entries.size(); ++i) {
        const ManifestEntry& e = manifest.entries.at(i);
        // Every name is judged, with or without a sha256: none may lead out of the package.
        QString why;
        const QString path = e.hasFileName ? packageFilePath(folder, e.fileName, &why) : QString();
        if (e.hasFileName && path.isEmpty())
            return QStringLiteral("Entry %1 of the package is refused: %2").arg(i + 1).arg(why);
        if (e.sha256.isEmpty())
            continue;
        if (!e.hasFileName || !QFileInfo(path).isFile())
            return QStringLiteral("The file \"%1\" of entry %2 is missing from the package; its sha256 cannot be checked")
                .arg(e.fileName)
                .arg(i + 1);
        // An unreadable file gives an empty text, which cannot equal the non-empty expected hash,
        // so it counts as a mismatch.
        const QString actual = fileSha256(path);
        if (actual != e.sha256)
            return QStringLiteral("The file \"%1\" of the package does not match its sha256 (expected %2, found %3): "
                                  "the package is damaged or was altered")
                .arg(e.fileName, e.sha256, actual.isEmpty() ? QStringLiteral("unreadable") : actual);
    }
    return {};
}
