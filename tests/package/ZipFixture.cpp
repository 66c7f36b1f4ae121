#include "ZipFixture.h"

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <zip.h>

bool writeZip(const QString& path, const QVector<ZipEntry>& entries)
{
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za)
        return false;
    bool ok = true;
    for (const ZipEntry& e : entries) {
        const QByteArray name = e.name.toUtf8();
        zip_int64_t index = -1;
        if (e.kind == ZipEntry::Directory) {
            index = zip_dir_add(za, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads the buffer when the archive is closed: it keeps its own copy here.
            void* copy = malloc(static_cast<size_t>(e.data.size()) + 1);
            memcpy(copy, e.data.constData(), static_cast<size_t>(e.data.size()));
            zip_source_t* src = zip_source_buffer(za, copy, static_cast<zip_uint64_t>(e.data.size()), 1);
            index = src ? zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
            if (index < 0 && src)
                zip_source_free(src);
        }
        if (index < 0) {
            ok = false;
            break;
        }
        if (e.kind == ZipEntry::Symlink)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (!ok) {
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}

bool writeZipFiles(const QString& path, const QMap<QString, QByteArray>& files)
{
    QVector<ZipEntry> entries;
    for (auto it = files.begin(); it != files.end(); ++it)
        entries.append({it.key(), it.value()});
    return writeZip(path, entries);
}

static void putLe32(QByteArray& b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool understateSize(const QString& path, quint32 statedSize)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray b = f.readAll();
    f.close();
    const int local = b.indexOf(QByteArray("PK\x03\x04", 4));
    const int central = b.indexOf(QByteArray("PK\x01\x02", 4));
    if (local < 0 || central < 0)
        return false;
    putLe32(b, local + 22, statedSize);
    putLe32(b, central + 24, statedSize);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(b) == b.size();
}

bool writePackage(const QString& path, const QByteArray& manifest, const QVector<ZipEntry>& files)
{
    QVector<ZipEntry> all{{QStringLiteral("manifest.json"), manifest}};
    all += files;
    return writeZip(path, all);
}

bool replaceEntry(const QString& path, const QString& name, const QByteArray& data)
{
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), 0, &error);
    if (!za)
        return false;
    const zip_int64_t index = zip_name_locate(za, name.toUtf8().constData(), 0);
    void* copy = malloc(static_cast<size_t>(data.size()) + 1);
    memcpy(copy, data.constData(), static_cast<size_t>(data.size()));
    zip_source_t* src = zip_source_buffer(za, copy, static_cast<zip_uint64_t>(data.size()), 1);
    if (index < 0 || !src || zip_file_replace(za, static_cast<zip_uint64_t>(index), src, 0) != 0) {
        if (src)
            zip_source_free(src);
        else
            free(copy);
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}
