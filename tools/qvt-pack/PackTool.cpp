/*
 * Builds firmware packages, which are ZIP archives with a manifest.json beside the firmware files,
 * and opens, checks and describes them. parseEntrySpec turns command-line text into entries,
 * buildManifest hashes their files into JSON, and createPackage writes the archive and then reads
 * it back through openPackage. Most failures travel as returned text in which an empty string
 * means success; openPackage puts its text in the result instead. An OpenedPackage owns the
 * temporary folder it was unpacked into, and describePackage reads file sizes and hashes from
 * there, so the folder must still exist at that point.
 */
#include "PackTool.h"

#include "package/ZipExtract.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <sys/stat.h>
#include <zip.h>

namespace {

// Drops the archive without writing its pending changes, so an early return from createPackage
// leaves no half-filled package behind.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// Lower-case only: parseEntrySpec lowers a value before it looks here and stores the lowered form,
// so "Ask" is accepted and reaches the manifest as "ask".
const QStringList& actionWords()
{
    static const QStringList words{QStringLiteral("abort"), QStringLiteral("continue"), QStringLiteral("ask"),
                                   QStringLiteral("restart"), QStringLiteral("nop")};
    return words;
}

// The manifest's word for a method given on the command line; empty for one the program does not know.
QString manifestMethod(const QString& given)
{
    // Upper-casing makes the method case-insensitive: "lpc_dfu" comes back as "LPC_DFU", while
    // "Legacy" and "8051" both become the lower-case "legacy".
    const QString m = given.toUpper();
    if (m == QLatin1String("TPS") || m == QLatin1String("LPC") || m == QLatin1String("LPC_DFU") || m == QLatin1String("CI"))
        return m;
    // The 8051-family loader and the other methods chosen by the file's ending.
    if (m == QLatin1String("LEGACY") || m == QLatin1String("8051"))
        return QStringLiteral("legacy");
    return {};
}

// Gives the same spellings manifestMethod produces, so a listing can be compared with the --entry
// argument. Only "n/a" has no counterpart there.
QString methodText(TFileMethods m)
{
    switch (m) {
    case fmLegacy: return QStringLiteral("legacy");
    case fmLPC: return QStringLiteral("LPC");
    case fmLPC_DFU: return QStringLiteral("LPC_DFU");
    case fmTPS: return QStringLiteral("TPS");
    case fmCommonInterface: return QStringLiteral("CI");
    case fmNotApplicable: break;
    }
    return QStringLiteral("n/a");
}

// The inverse direction of actionWords. dmNop and any value outside the switch both end as "nop".
QString actionText(TDoMethods d)
{
    switch (d) {
    case dmAbort: return QStringLiteral("abort");
    case dmContinue: return QStringLiteral("continue");
    case dmAsk: return QStringLiteral("ask");
    case dmRestart: return QStringLiteral("restart");
    case dmNop: break;
    }
    return QStringLiteral("nop");
}

// Success is told by the empty return value, not by the data: an empty file gives empty data and
// no error.
QString readFileAll(const QString& path, QByteArray* data)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
    *data = f.readAll();
    return {};
}

} // namespace

// Writes *out only on success, so a failed parse leaves the caller's value as it was. For example
// "tps:fw.bin:onError=ask,rev=2" gives method "TPS" and the rest "fw.bin:onError=ask,rev=2"; the
// last ':' is at 6, so the options are "onError=ask,rev=2" and the file is "fw.bin".
QString parseEntrySpec(const QString& text, PackEntrySpec* out)
{
    PackEntrySpec e;
    const int colon = text.indexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and an empty method such as ":fw.bin" (0).
    if (colon <= 0)
        return QStringLiteral("--entry %1: expected METHOD:FILE[:options]").arg(text);
    e.method = manifestMethod(text.left(colon));
    if (e.method.isEmpty())
        return QStringLiteral("--entry %1: unknown method \"%2\" (TPS, LPC, LPC_DFU, CI, legacy or 8051)").arg(text, text.left(colon));
    QString rest = text.mid(colon + 1);
    // Options follow the last ':' when that part is a list of name=value; a file name may hold ':'.
    const int last = rest.lastIndexOf(QLatin1Char(':'));
    // Without a '=' after the last ':' the whole rest is the file name, so "TPS:a:b.bin" names the
    // file "a:b.bin".
    if (last >= 0 && rest.mid(last + 1).contains(QLatin1Char('='))) {
        // Empty parts are skipped, so a doubled or trailing comma does no harm. A comma always
        // separates options, so a message cannot contain one.
        for (const QString& option : rest.mid(last + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // Splits at the first '=', so a value may hold more of them: "msg=a=b" gives "a=b".
            const int eq = option.indexOf(QLatin1Char('='));
            const QString name = option.left(eq).trimmed();
            const QString value = eq < 0 ? QString() : option.mid(eq + 1).trimmed();
            if (eq < 0 || value.isEmpty())
                return QStringLiteral("--entry %1: option \"%2\" needs a value").arg(text, option);
            // Option names are matched exactly, unlike methods and action values, which ignore
            // case.
            if (name == QLatin1String("onSuccess") || name == QLatin1String("onError")) {
                if (!actionWords().contains(value.toLower()))
                    return QStringLiteral("--entry %1: %2=%3 is no action (abort, continue, ask, restart, nop)").arg(text, name, value);
                (name == QLatin1String("onSuccess") ? e.onSuccess : e.onError) = value.toLower();
            } else if (name == QLatin1String("msg"))
                e.successMessage = value;
            else if (name == QLatin1String("errmsg"))
                e.errorMessage = value;
            else if (name == QLatin1String("rev"))
                e.revisionId = value;
            else
                return QStringLiteral("--entry %1: unknown option \"%2\" (onSuccess, onError, msg, errmsg, rev)").arg(text, name);
        }
        rest = rest.left(last);
    }
    // Tested after the options are cut off, so "TPS::rev=2" is also caught: its last ':' is at 0
    // and nothing remains in front of it.
    if (rest.isEmpty())
        return QStringLiteral("--entry %1: no file").arg(text);
    e.sourcePath = rest;
    *out = e;
    return {};
}

// Returns the manifest as indented JSON. On failure it fills *error and returns an empty array; on
// success it does not touch *error, so the caller must pass in an empty string. The entries keep
// the order in which they were given.
QByteArray buildManifest(const PackCreateSpec& spec, QString* error)
{
    QJsonObject data;
    data.insert(QStringLiteral("devicetype"), spec.deviceType);
    if (spec.bootmode)
        data.insert(QStringLiteral("bootmode"), QStringLiteral("true"));
    // One revision is written as a plain string, several as an array, and none leaves the key out.
    // describePackage reads both shapes.
    if (spec.hardwareRevisions.size() == 1)
        data.insert(QStringLiteral("hardwarerev"), spec.hardwareRevisions.first());
    else if (spec.hardwareRevisions.size() > 1)
        data.insert(QStringLiteral("hardwarerev"), QJsonArray::fromStringList(spec.hardwareRevisions));

    QJsonArray files;
    QSet<QString> names;
    for (const PackEntrySpec& e : spec.entries) {
        // Files are stored at the top of the archive without their folders, so "a/fw.bin" and
        // "b/fw.bin" would claim the same name and the second is refused below.
        const QString name = QFileInfo(e.sourcePath).fileName();
        if (name == QLatin1String("manifest.json")) {
            *error = QStringLiteral("%1: a firmware file may not be called manifest.json").arg(e.sourcePath);
            return {};
        }
        if (names.contains(name)) {
            *error = QStringLiteral("%1: a second file named \"%2\" in the package").arg(e.sourcePath, name);
            return {};
        }
        names.insert(name);
        if (!QFileInfo(e.sourcePath).isFile()) {
            *error = QStringLiteral("%1: no such file").arg(e.sourcePath);
            return {};
        }
        // This read serves the hash only. createPackage reads the file again for the archive, so
        // the file must not change in between or the hash no longer fits the contents.
        const QString hash = fileSha256(e.sourcePath);
        if (hash.isEmpty()) {
            *error = QStringLiteral("cannot read %1").arg(e.sourcePath);
            return {};
        }
        QJsonObject item;
        if (!e.revisionId.isEmpty())
            item.insert(QStringLiteral("revisionid"), e.revisionId);
        item.insert(QStringLiteral("filename"), name);
        item.insert(QStringLiteral("filemethod"), e.method);
        item.insert(QStringLiteral("sha256"), hash);
        // Leaves the key out when neither part was given. With onError=ask and errmsg=Retry the
        // item gets "onError": {"do": "ask", "message": "Retry"}; a message alone gives an object
        // without "do".
        auto action = [&item](const char* key, const QString& what, const QString& message) {
            if (what.isEmpty() && message.isEmpty())
                return;
            QJsonObject o;
            if (!what.isEmpty())
                o.insert(QStringLiteral("do"), what);
            if (!message.isEmpty())
                o.insert(QStringLiteral("message"), message);
            item.insert(QLatin1String(key), o);
        };
        action("onSuccess", e.onSuccess, e.successMessage);
        action("onError", e.onError, e.errorMessage);
        files.append(item);
    }
    // JSON objects and arrays are held by value, so each goes into its parent only once it is
    // complete; later changes to files would not reach data.
    data.insert(QStringLiteral("files"), files);
    QJsonObject root;
    root.insert(QStringLiteral("data"), data);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Returns an empty string on success. Arguments, manifest and all file contents are dealt with
// before the archive is opened, so errors in them never touch the output path.
QString createPackage(const PackCreateSpec& spec)
{
    if (spec.deviceType.isEmpty())
        return QStringLiteral("--device is needed");
    if (spec.entries.isEmpty())
        return QStringLiteral("at least one --entry is needed");
    QString error;
    const QByteArray manifest = buildManifest(spec, &error);
    if (!error.isEmpty())
        return error;
    // What the program would refuse is not written at all.
    const PackageManifest read = readPackageManifest(manifest);
    if (!read.ok())
        return QStringLiteral("the program would refuse this package: %1").arg(read.error);

    // Kept alive until the archive is closed: libzip reads the buffers then.
    QVector<QByteArray> contents{manifest};
    // Runs parallel to contents: index 0 is the manifest, and each entry adds one element to both
    // lists. The loop that fills the archive relies on it.
    QStringList names{QStringLiteral("manifest.json")};
    for (const PackEntrySpec& e : spec.entries) {
        QByteArray data;
        error = readFileAll(e.sourcePath, &data);
        if (!error.isEmpty())
            return error;
        contents << data;
        names << QFileInfo(e.sourcePath).fileName();
    }

    // When zip_open fails there is no archive to ask for the reason, so it comes back through this
    // code.
    int openError = 0;
    // libzip writes into a temporary file beside the target and renames it when it is complete.
    ZipPtr za(zip_open(QFile::encodeName(spec.outputPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, openError);
        // The text belongs to err and has to be copied before zip_error_fini releases it.
        error = QStringLiteral("cannot create %1: %2").arg(spec.outputPath, QString::fromLocal8Bit(zip_error_strerror(&err)));
        zip_error_fini(&err);
        return error;
    }
    for (qsizetype i = 0; i < contents.size(); ++i) {
        // The final 0 tells libzip not to free the buffer; contents keeps ownership.
        zip_source_t* source = zip_source_buffer(za.get(), contents.at(i).constData(), zip_uint64_t(contents.at(i).size()), 0);
        if (!source)
            return QStringLiteral("cannot add %1: %2").arg(names.at(i), QString::fromLocal8Bit(zip_strerror(za.get())));
        const zip_int64_t index = zip_file_add(za.get(), names.at(i).toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the source only when it succeeds, so after a failure it must
            // be freed here. Freeing it after a success would release it twice.
            zip_source_free(source);
            return QStringLiteral("cannot add %1: %2").arg(names.at(i), QString::fromLocal8Bit(zip_strerror(za.get())));
        }
        // A plain file readable by everyone, so that unpacking never takes it for anything else.
        zip_file_set_external_attributes(za.get(), zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFREG | 0644) << 16);
    }
    // A successful close frees the archive, so the pointer must then be released without running
    // its deleter. After a failed close the archive is still valid: its error text is read first,
    // and ZipPtr discards it on return.
    if (zip_close(za.get()) != 0)
        return QStringLiteral("cannot write %1: %2").arg(spec.outputPath, QString::fromLocal8Bit(zip_strerror(za.get())));
    (void)za.release();

    // Has to follow the close, because the archive appears under outputPath only then. An error
    // here reports on a file that is already in place.
    const OpenedPackage check = openPackage(spec.outputPath, true);
    if (!check.error.isEmpty())
        return QStringLiteral("the written package does not pass its check: %1").arg(check.error);
    return {};
}

// Stops at the first problem and returns it in error. Without checkFiles it ends after the
// manifest, so a package with missing or altered files can still be opened and described.
OpenedPackage openPackage(const QString& path, bool checkFiles)
{
    OpenedPackage p;
    if (!QFileInfo(path).isFile()) {
        p.error = QStringLiteral("%1: no such file").arg(path);
        return p;
    }
    // The folder is deleted together with the returned object, so paths into it are valid only
    // while that object lives.
    p.folder = std::make_unique<QTemporaryDir>();
    if (!p.folder->isValid()) {
        p.error = QStringLiteral("cannot create a temporary folder: %1").arg(p.folder->errorString());
        return p;
    }
    const ZipExtractResult unpacked = extractZipArchive(path, p.folder->path());
    if (unpacked.status == ZipExtractResult::NotAnArchive) {
        p.error = QStringLiteral("not a ZIP archive: %1").arg(unpacked.error);
        return p;
    }
    if (unpacked.status == ZipExtractResult::Refused) {
        p.error = QStringLiteral("the archive is refused: %1").arg(unpacked.error);
        return p;
    }
    const QString manifestPath = QDir(p.folder->path()).filePath(QStringLiteral("manifest.json"));
    QFile file(manifestPath);
    if (!QFileInfo(manifestPath).isFile() || !file.open(QIODevice::ReadOnly)) {
        p.error = QStringLiteral("no manifest.json at the top of the package");
        return p;
    }
    p.manifest = readPackageManifest(file.readAll());
    // Tested ahead of ok() so that broken JSON gets its own message instead of the general
    // refusal.
    if (p.manifest.invalidJson) {
        p.error = QStringLiteral("manifest.json is no valid JSON object");
        return p;
    }
    if (!p.manifest.ok()) {
        p.error = QStringLiteral("manifest.json is refused: %1").arg(p.manifest.error);
        return p;
    }
    // Set before the file checks, so a caller can tell a package whose manifest was read but whose
    // files fail from one with no usable manifest.
    p.manifestRead = true;
    if (!checkFiles)
        return p;
    for (qsizetype i = 0; i < p.manifest.entries.size(); ++i) {
        const ManifestEntry& e = p.manifest.entries.at(i);
        if (!e.hasFileName || e.fileName.isEmpty()) {
            p.error = QStringLiteral("entry %1 names no file").arg(i + 1);
            return p;
        }
        QString why;
        // An empty result means the name was refused, with the reason in why. The lookup below
        // uses the checked path, not the raw name from the manifest.
        const QString rel = checkedEntryPath(e.fileName, &why);
        if (rel.isEmpty()) {
            p.error = QStringLiteral("entry %1: %2").arg(i + 1).arg(why);
            return p;
        }
        if (!QFileInfo(QDir(p.folder->path()).filePath(rel)).isFile()) {
            p.error = QStringLiteral("entry %1: the file \"%2\" is not in the package").arg(i + 1).arg(e.fileName);
            return p;
        }
    }
    // Runs after the loop, so an absent file is reported as absent before any hash is compared. An
    // empty result leaves error empty, which marks the package as accepted.
    p.error = checkPackageFileHashes(p.manifest, p.folder->path());
    return p;
}

// Needs a package whose folder was created, since it is dereferenced for each entry. Missing files
// and wrong hashes are shown in the text and do not stop the listing.
QString describePackage(const QString& path, const OpenedPackage& package)
{
    QString out;
    const PackageManifest& m = package.manifest;
    out += QStringLiteral("Package: %1\n").arg(path);
    out += QStringLiteral("Device type: %1\n").arg(m.deviceType);
    out += QStringLiteral("Boot mode allowed: %1\n").arg(m.bootmodeAllowed ? QStringLiteral("yes") : QStringLiteral("no"));
    // Values that manifestText cannot turn into text are left out; if none remains, the listing
    // says "any".
    QStringList revisions;
    if (m.hardwarerev.isArray()) {
        for (const QJsonValue& v : m.hardwarerev.toArray()) {
            QString t;
            if (manifestText(v, &t))
                revisions << t;
        }
    } else {
        QString t;
        if (manifestText(m.hardwarerev, &t))
            revisions << t;
    }
    out += QStringLiteral("Hardware revisions: %1\n").arg(revisions.isEmpty() ? QStringLiteral("any") : revisions.join(QStringLiteral(", ")));
    out += QStringLiteral("Entries: %1\n").arg(m.entries.size());
    for (qsizetype i = 0; i < m.entries.size(); ++i) {
        const ManifestEntry& e = m.entries.at(i);
        const QFileInfo info(QDir(package.folder->path()).filePath(e.fileName));
        QString hash = QStringLiteral("none");
        if (!e.sha256.isEmpty()) {
            // A missing file gives an empty hash, which cannot equal the non-empty one from the
            // manifest, so it shows as not matching.
            const QString actual = info.isFile() ? fileSha256(info.filePath()) : QString();
            hash = e.sha256 + (actual == e.sha256 ? QStringLiteral(" (matches)") : QStringLiteral(" (DOES NOT MATCH)"));
        }
        // The number is filled in first, then the three texts in one call. A single call does not
        // search inserted text for markers, so a file name containing "%4" is printed as it is.
        out += QStringLiteral("  %1. %2 %3 (%4)\n")
                   .arg(i + 1)
                   .arg(methodText(e.filemethod), e.fileName,
                        info.isFile() ? QStringLiteral("%1 bytes").arg(info.size()) : QStringLiteral("missing"));
        out += QStringLiteral("     sha256: %1\n").arg(hash);
        out += QStringLiteral("     on success: %1%2; on error: %3%4\n")
                   .arg(actionText(e.onSuccess), e.hasSuccessMessage ? QStringLiteral(" \"%1\"").arg(e.successMessage) : QString(),
                        actionText(e.onError), e.hasErrorMessage ? QStringLiteral(" \"%1\"").arg(e.errorMessage) : QString());
        if (!e.revisionId.isEmpty())
            out += QStringLiteral("     revision id: %1\n").arg(e.revisionId);
    }
    return out;
}
