/*
 * Builds ZIP archives for tests, both well-formed ones and ones whose headers state something
 * untrue. Ordinary archives go through libzip, with writeZip doing the work for writeZipFiles and
 * writePackage. What libzip would not write is done on raw bytes: understateSize and setStatedSize
 * patch the size fields of an archive already on disk, so they must run after it is written, and
 * writeEmptyEntries composes all records itself. The functions share no state and report failure
 * by returning false.
 */
#include "ZipFixture.h"

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <zip.h>

// Adds the entries in the given order. A later file with the name of an earlier one replaces it,
// because of ZIP_FL_OVERWRITE.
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
            // The extra byte in the allocation keeps malloc from being asked for 0 bytes when the
            // data is empty. The final 1 passed to zip_source_buffer hands the copy to the source,
            // which frees it.
            memcpy(copy, e.data.constData(), static_cast<size_t>(e.data.size()));
            zip_source_t* src = zip_source_buffer(za, copy, static_cast<zip_uint64_t>(e.data.size()), 1);
            index = src ? zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
            // zip_file_add takes over the source only when it succeeds; after a failure it is
            // still ours to free, and the copy goes with it.
            if (index < 0 && src)
                zip_source_free(src);
        }
        if (index < 0) {
            ok = false;
            break;
        }
        // A link is a normal entry whose data is the target path; only its Unix mode marks it. The
        // mode sits in the upper 16 bits of the attributes: S_IFLNK | 0777 is 0xA1FF, stored as
        // 0xA1FF0000.
        if (e.kind == ZipEntry::Symlink)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (!ok) {
        zip_discard(za);
        return false;
    }
    // libzip writes the archive only now, so errors in reading sources or writing the file show up
    // here.
    return zip_close(za) == 0;
}

bool writeZipFiles(const QString& path, const QMap<QString, QByteArray>& files)
{
    QVector<ZipEntry> entries;
    // QMap iterates by sorted key, so the entries are in name order, not in the order of
    // insertion.
    for (auto it = files.begin(); it != files.end(); ++it)
        entries.append({it.key(), it.value()});
    return writeZip(path, entries);
}

// Overwrites four existing bytes, lowest first: 100 becomes 64 00 00 00. The caller must make sure
// that at + 3 lies within b.
static void putLe32(QByteArray& b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Changes the stated uncompressed size of the first entry only, in both places that hold it. The
// data, its compressed size and its CRC stay as they were, so the mismatch shows only when the
// entry is unpacked.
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

static void putLe16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

static void appendLe32(QByteArray& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

// Gives each entry its index in base 36 as a name, so names are short and never repeat: 35 is "z",
// 36 is "10". Local headers and central directory grow side by side in memory and are joined at
// the end.
bool writeEmptyEntries(const QString& path, int count)
{
    QByteArray local, central;
    for (int i = 0; i < count; ++i) {
        const QByteArray name = QByteArray::number(i, 36);
        // Must be taken before the header is appended, as the central record points to the
        // header's start. A header is 30 bytes plus the name, so entry 1 starts at 31.
        const quint32 offset = quint32(local.size());
        // Local header: version 1.0, no flags, stored, no time, CRC 0, both sizes 0.
        appendLe32(local, 0x04034b50);
        for (const quint16 v : {10, 0, 0, 0, 0})
            putLe16(local, v);
        for (int k = 0; k < 3; ++k)
            appendLe32(local, 0);
        putLe16(local, quint16(name.size()));
        putLe16(local, 0);
        local += name;
        appendLe32(central, 0x02014b50);
        for (const quint16 v : {10, 10, 0, 0, 0, 0})
            putLe16(central, v);
        for (int k = 0; k < 3; ++k)
            appendLe32(central, 0);
        for (const quint16 v : {quint16(name.size()), quint16(0), quint16(0), quint16(0), quint16(0)})
            putLe16(central, v);
        appendLe32(central, 0);
        appendLe32(central, offset);
        central += name;
    }
    // More than 65535 entries need the ZIP64 end records.
    QByteArray end;
    const quint64 cdOffset = quint64(local.size()), cdSize = quint64(central.size());
    const bool zip64 = count > 0xFFFF;
    if (zip64) {
        const quint64 recordAt = cdOffset + cdSize;
        appendLe32(end, 0x06064b50);
        // This size leaves out the signature and the size field itself: the record has 56 bytes,
        // and 56 - 12 = 44.
        appendLe32(end, 44);
        appendLe32(end, 0);
        putLe16(end, 45);
        putLe16(end, 45);
        for (const quint32 v : {0u, 0u, quint32(count), 0u, quint32(count), 0u, quint32(cdSize), quint32(cdSize >> 32),
                                quint32(cdOffset), quint32(cdOffset >> 32)})
            appendLe32(end, v);
        // The locator lets a reader find the ZIP64 record, which starts right after the central
        // directory.
        for (const quint32 v : {0x07064b50u, 0u, quint32(recordAt), quint32(recordAt >> 32), 1u})
            appendLe32(end, v);
    }
    // All-ones values in the short end record send the reader to the ZIP64 record for the real
    // figures.
    const quint16 shortCount = zip64 ? 0xFFFF : quint16(count);
    appendLe32(end, 0x06054b50);
    for (const quint16 v : {quint16(0), quint16(0), shortCount, shortCount})
        putLe16(end, v);
    appendLe32(end, zip64 ? 0xFFFFFFFFu : quint32(cdSize));
    appendLe32(end, zip64 ? 0xFFFFFFFFu : quint32(cdOffset));
    putLe16(end, 0);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray all = local + central + end;
    return f.write(all) == all.size();
}

bool setStatedSize(const QString& path, const QString& name, quint32 statedSize)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray b = f.readAll();
    f.close();
    const QByteArray n = name.toUtf8();
    // The quint8 casts matter where char is signed: a byte of 0x80 or more would otherwise turn
    // negative and spoil the sum.
    const auto le16 = [&](int at) { return int(quint8(b[at])) | int(quint8(b[at + 1])) << 8; };
    int patched = 0;
    // Local header: name length at 26, name at 30, size at 22. Central: 28, 46, 24.
    const struct {
        QByteArray signature;
        int nameLength, nameAt, sizeAt;
    } headers[] = {{QByteArray("PK\x03\x04", 4), 26, 30, 22}, {QByteArray("PK\x01\x02", 4), 28, 46, 24}};
    for (const auto& h : headers) {
        // The bound keeps the length and size fields, which lie before the name, inside the
        // buffer. A header with another name is skipped by searching on from behind its signature.
        for (int at = b.indexOf(h.signature); at >= 0 && at + h.nameAt <= b.size(); at = b.indexOf(h.signature, at + 4)) {
            if (le16(at + h.nameLength) == n.size() && b.mid(at + h.nameAt, n.size()) == n) {
                putLe32(b, at + h.sizeAt, statedSize);
                ++patched;
                break;
            }
        }
    }
    // Unless both the local and the central header were found, the file is left untouched.
    if (patched != 2 || !f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(b) == b.size();
}

bool writePackage(const QString& path, const QByteArray& manifest, const QVector<ZipEntry>& files)
{
    // Puts the manifest at index 0. An entry in files that is also called manifest.json would take
    // its place.
    QVector<ZipEntry> all{{QStringLiteral("manifest.json"), manifest}};
    all += files;
    return writeZip(path, all);
}

bool replaceEntry(const QString& path, const QString& name, const QByteArray& data)
{
    int error = 0;
    // Without ZIP_CREATE the archive has to exist already.
    zip_t* za = zip_open(QFile::encodeName(path).constData(), 0, &error);
    if (!za)
        return false;
    const zip_int64_t index = zip_name_locate(za, name.toUtf8().constData(), 0);
    void* copy = malloc(static_cast<size_t>(data.size()) + 1);
    memcpy(copy, data.constData(), static_cast<size_t>(data.size()));
    zip_source_t* src = zip_source_buffer(za, copy, static_cast<zip_uint64_t>(data.size()), 1);
    // One branch covers a missing name, a failed source and a failed replace. The copy belongs to
    // the source once that exists, so exactly one of the two is freed, and zip_discard leaves the
    // archive on disk as it was.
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
