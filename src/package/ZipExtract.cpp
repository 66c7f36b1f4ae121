#include "package/ZipExtract.h"

#include "platform/PrivateTemp.h"

#include <QDir>
#include <QFile>

#include <memory>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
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

QString libzipErrorText(int code)
{
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&err));
    zip_error_fini(&err);
    return text;
}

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
    return (attributes >> 16) & S_IFMT;
}

// Copies one entry into `target`, never more bytes than the entry states.
QString writeEntry(zip_t* za, const PlannedEntry& entry, const QString& target)
{
    ZipFilePtr in(zip_fopen_index(za, entry.index, 0));
    if (!in)
        return QStringLiteral("cannot read entry \"%1\": %2").arg(entry.name, QString::fromLocal8Bit(zip_strerror(za)));
    FdClose out;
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
        total += static_cast<zip_uint64_t>(n);
        // A header that understates the size is how an archive hides a huge entry: stop at once.
        if (total > entry.statedSize)
            return QStringLiteral("entry \"%1\" is larger than the %2 bytes its header states").arg(entry.name).arg(entry.statedSize);
        const char* p = buffer.data();
        zip_int64_t left = n;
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

} // namespace

ZipExtractResult extractZipArchive(const QString& archivePath, const QString& destDir)
{
    ZipExtractResult result;
    int openError = 0;
    ZipPtr za(zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &openError));
    if (!za) {
        result.status = ZipExtractResult::NotAnArchive;
        result.error = libzipErrorText(openError);
        return result;
    }

    // Judge every entry before the first byte is written.
    std::vector<PlannedEntry> plan;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
            result.status = ZipExtractResult::Refused;
            result.error = QStringLiteral("entry %1 cannot be read: %2").arg(i).arg(QString::fromLocal8Bit(zip_strerror(za.get())));
            return result;
        }
        PlannedEntry entry{index, QString::fromUtf8(st.name), {}, false, st.size};
        QString why;
        entry.relPath = checkedEntryPath(entry.name, &why);
        if (entry.relPath.isEmpty()) {
            result.status = ZipExtractResult::Refused;
            result.error = why;
            return result;
        }
        const unsigned type = unixFileType(za.get(), index);
        if (type == S_IFLNK) {
            result.status = ZipExtractResult::Refused;
            result.error = QStringLiteral("entry \"%1\" is a symbolic link").arg(entry.name);
            return result;
        }
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            result.status = ZipExtractResult::Refused;
            result.error = QStringLiteral("entry \"%1\" is not a plain file").arg(entry.name);
            return result;
        }
        entry.directory = type == S_IFDIR || entry.name.endsWith(QLatin1Char('/')) || entry.name.endsWith(QLatin1Char('\\'));
        plan.push_back(entry);
    }

    const QDir dest(destDir);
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
        const int slash = entry.relPath.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !dest.mkpath(entry.relPath.left(slash)))
            return fail(QStringLiteral("cannot create folder for \"%1\"").arg(target));
        const QString error = writeEntry(za.get(), entry, target);
        if (!error.isEmpty())
            return fail(error);
        result.files << entry.relPath;
    }
    result.status = ZipExtractResult::Extracted;
    return result;
}
