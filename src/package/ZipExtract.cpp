/*
 * Unpacks a ZIP archive in two passes. The first turns each entry into a PlannedEntry and adds up
 * the stated sizes, and the totals are held against the limits and the free space. Only then does
 * the second pass create folders and copy the files through writeEntry. A refusal in the first
 * pass leaves the disk untouched, while a failure in the second empties the folder again. The
 * outcome travels in a ZipExtractResult, not in exceptions.
 */
#include "package/ZipExtract.h"

#include "platform/PrivateTemp.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

namespace {

// The archive is only read, so it is discarded rather than closed with zip_close, which would
// write back changes.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Closes the descriptor on every return path of writeEntry; -1 means there is nothing to close. A
// copy would close the same descriptor twice, so keep it a plain local.
struct FdClose {
    int fd = -1;
    ~FdClose()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// A failed zip_open leaves no archive object to ask for its error, only a code. The text is copied
// into a QString before zip_error_fini, which may free the string it came from.
QString libzipErrorText(int code)
{
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&err));
    zip_error_fini(&err);
    return text;
}

// An entry that passed planEntry. The index, not the name, is used to open it later, so two
// entries of the same name stay distinct in the archive.
struct PlannedEntry {
    zip_uint64_t index;
    QString name;     // as stored in the archive, for messages
    QString relPath;  // checked path below the folder
    bool directory;
    zip_uint64_t statedSize;
};

// Unix file type of an entry from its external attributes; 0 when the archive does not say.
unsigned unixFileType(zip_t* za, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
        return 0;
    // The Unix mode sits in the upper 16 bits. For a link with attributes 0xA1FF0000 the shift
    // gives 0xA1FF, and the mask leaves 0xA000, which is S_IFLNK.
    return (attributes >> 16) & S_IFMT;
}

// Copies one entry into `target`, never more bytes than the entry states.
QString writeEntry(zip_t* za, const PlannedEntry& entry, const QString& target)
{
    ZipFilePtr in(zip_fopen_index(za, entry.index, 0));
    if (!in)
        return QStringLiteral("cannot read entry \"%1\": %2").arg(entry.name, QString::fromLocal8Bit(zip_strerror(za)));
    FdClose out;
    // O_NOFOLLOW makes the open fail if the last part of the path is a link; it does not cover the
    // folders above it. O_TRUNC lets a later entry of the same path replace an earlier one. Mode
    // 0600 keeps the file to this user.
    out.fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0)
        return QStringLiteral("cannot write \"%1\": %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));

    std::vector<char> buffer(64 * 1024);
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return QStringLiteral("entry \"%1\" is damaged: %2").arg(entry.name, QString::fromLocal8Bit(zip_file_strerror(in.get())));
        if (n == 0)
            break;
        // Counted before the block is written, so no more than the stated size reaches the disk.
        // With 100000 bytes stated and two full reads of 65536, the second brings the total to
        // 131072 and is refused with 65536 bytes written.
        total += static_cast<zip_uint64_t>(n);
        // A header that understates the size is how an archive hides a huge entry: stop at once.
        if (total > entry.statedSize)
            return QStringLiteral("entry \"%1\" is larger than the %2 bytes its header states").arg(entry.name).arg(entry.statedSize);
        const char* p = buffer.data();
        zip_int64_t left = n;
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped. An interrupted call wrote nothing and is simply repeated.
        while (left > 0) {
            const ssize_t w = ::write(out.fd, p, static_cast<size_t>(left));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return QStringLiteral("cannot write \"%1\": %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
            }
            p += w;
            left -= w;
        }
    }
    return {};
}

const QString kLimitsKey = QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\Unpack");

QString limitSetting(const char* name)
{
    return QStringLiteral("setting \"%1\" of key \"%2\"").arg(QString::fromLatin1(name), kLimitsKey);
}

QString sizeText(quint64 bytes)
{
    // Below 1 MiB the bytes alone are shown; 1572864 becomes "1572864 bytes (1.5 MiB)".
    if (bytes < (quint64(1) << 20))
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 bytes (%2 MiB)").arg(bytes).arg(double(bytes) / double(quint64(1) << 20), 0, 'f', 1);
}

// Free bytes for this user on the file system of `folder`; false when it cannot be told.
bool freeSpace(const QString& folder, quint64* bytes, QString* why)
{
    struct statvfs st{};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    *bytes = quint64(st.f_bavail) * quint64(st.f_frsize);
    return true;
}

// Entry `index` as it will be written, or false with the reason it is refused: a name that leaves
// the folder, a link, anything but a plain file or folder, an entry that cannot be read.
bool planEntry(zip_t* za, zip_uint64_t index, PlannedEntry* entry, QString* error)
{
    zip_stat_t st;
    zip_stat_init(&st);
    // Name and size must both be marked valid, because the path check rests on the one and all
    // size limits on the other.
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
        *error = QStringLiteral("entry %1 cannot be read: %2").arg(index).arg(QString::fromLocal8Bit(zip_strerror(za)));
        return false;
    }
    *entry = PlannedEntry{index, QString::fromUtf8(st.name), {}, false, st.size};
    entry->relPath = checkedEntryPath(entry->name, error);
    if (entry->relPath.isEmpty())
        return false;
    // Type 0 passes the checks below, as an archive need not record Unix modes; the end of the
    // name then tells a folder from a file.
    const unsigned type = unixFileType(za, index);
    if (type == S_IFLNK) {
        *error = QStringLiteral("entry \"%1\" is a symbolic link").arg(entry->name);
        return false;
    }
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        *error = QStringLiteral("entry \"%1\" is not a plain file").arg(entry->name);
        return false;
    }
    entry->directory = type == S_IFDIR || entry->name.endsWith(QLatin1Char('/')) || entry->name.endsWith(QLatin1Char('\\'));
    return true;
}

} // namespace

UnpackLimits UnpackLimits::fromSettings(const RegistryStore& settings)
{
    UnpackLimits l;
    // Gives -1 for a missing value or one that is not an integer, which fails each test below and
    // so keeps the default.
    const auto number = [&](const char* name) -> qint64 {
        const std::optional<RegValue> v = settings.value(kLimitsKey, QString::fromLatin1(name));
        return v && v->type == RegType::Integer ? qint64(v->number) : -1;
    };
    if (const qint64 mib = number("MaxMiB"); mib > 0)
        l.maxBytes = quint64(mib) << 20;
    if (const qint64 n = number("MaxEntries"); n > 0)
        l.maxEntries = quint64(n);
    // Unlike the two limits above, 0 is accepted here and means that no margin is kept.
    if (const qint64 mib = number("SpareMiB"); mib >= 0)
        l.spareBytes = quint64(mib) << 20;
    return l;
}

UnpackLimits UnpackLimits::fromSettings() { return fromSettings(RegistryStore::shared()); }

ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir)
{
    return extractZipArchive(archivePath, destDir, UnpackLimits::fromSettings());
}

// The folder must already exist, since its file system is asked for free space, and it must hold
// nothing worth keeping, since a failure while writing empties it.
ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir, const UnpackLimits& limits)
{
    ZipExtractResult result;
    int openError = 0;
    ZipPtr za(zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &openError));
    // Whatever stops zip_open ends here, a missing or unreadable file included, so the status
    // alone does not prove that the file has another format; the error text tells more.
    if (!za) {
        result.status = ZipExtractResult::NotAnArchive;
        result.error = libzipErrorText(openError);
        return result;
    }

    // Judge every entry before the first byte is written.
    const QString archiveName = QFileInfo(archivePath).fileName();
    // For use before the writing starts: it leaves the folder alone, unlike fail below.
    const auto refuse = [&](const QString& error) {
        result.status = ZipExtractResult::Refused;
        result.error = error;
        return result;
    };
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    // The limit itself is allowed: with 1000, an archive of 1000 entries passes and one of 1001
    // does not.
    if (count > 0 && quint64(count) > limits.maxEntries)
        return refuse(QStringLiteral("\"%1\" holds %2 entries, more than the limit of %3 (%4)")
                          .arg(archiveName).arg(count).arg(limits.maxEntries).arg(limitSetting("MaxEntries")));
    std::vector<PlannedEntry> plan;
    quint64 stated = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        PlannedEntry entry;
        QString error;
        if (!planEntry(za.get(), static_cast<zip_uint64_t>(i), &entry, &error))
            return refuse(error);
        // The sum stops at the largest 64-bit value instead of wrapping. With room for 100 more,
        // an entry of 150 would wrap to 49 and slip under the limit. Folders are left out as they
        // have no contents to write.
        if (!entry.directory)
            stated = entry.statedSize > ~quint64(0) - stated ? ~quint64(0) : stated + entry.statedSize;
        plan.push_back(entry);
    }
    // What the headers state is all that is written (writeEntry stops any entry that grows past
    // its own), so the sum decides before anything reaches the disk.
    if (stated > limits.maxBytes)
        return refuse(QStringLiteral("\"%1\" states %2 of contents, more than the limit of %3 (%4)")
                          .arg(archiveName, sizeText(stated), sizeText(limits.maxBytes), limitSetting("MaxMiB")));
    quint64 free = 0;
    QString why;
    if (!freeSpace(destDir, &free, &why))
        return refuse(QStringLiteral("\"%1\" is not unpacked: the free space of %2 cannot be told: %3").arg(archiveName, destDir, why));
    // The first test keeps the subtraction from wrapping below zero. With 100 MiB free and 64 MiB
    // to spare, 36 MiB of contents pass and 37 MiB do not.
    if (free < limits.spareBytes || stated > free - limits.spareBytes)
        return refuse(QStringLiteral("\"%1\" states %2 of contents, but %3 has only %4 free and %5 must stay free (%6)")
                          .arg(archiveName, sizeText(stated), destDir, sizeText(free), sizeText(limits.spareBytes),
                               limitSetting("SpareMiB")));

    const QDir dest(destDir);
    // Disk errors count as Refused too. The list of files is cleared because those already written
    // are removed with the rest.
    auto fail = [&](const QString& error) {
        emptyFolderNoFollow(destDir);
        result.status = ZipExtractResult::Refused;
        result.error = error;
        result.files.clear();
        return result;
    };
    for (const PlannedEntry& entry : plan) {
        const QString target = dest.filePath(entry.relPath);
        if (entry.directory) {
            if (!dest.mkpath(entry.relPath))
                return fail(QStringLiteral("cannot create folder \"%1\"").arg(target));
            continue;
        }
        // An archive need not list its folders, so the parents are made here: "a/b/c.hex" needs
        // "a/b". A name without a slash gives -1 and needs none.
        const int slash = entry.relPath.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !dest.mkpath(entry.relPath.left(slash)))
            return fail(QStringLiteral("cannot create folder for \"%1\"").arg(target));
        const QString error = writeEntry(za.get(), entry, target);
        if (!error.isEmpty())
            return fail(error);
        // Listed only once fully written; folders are not listed.
        result.files << entry.relPath;
    }
    result.status = ZipExtractResult::Extracted;
    return result;
}
