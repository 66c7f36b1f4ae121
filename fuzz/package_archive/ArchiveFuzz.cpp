// Fuzz target for the unpacking of package archives: any bytes as the archive file. Whatever the
// archive's listing says (names, sizes, file types), nothing may be written outside the folder it
// is unpacked into, every file reported lies inside it, and a refused archive leaves the folder
// empty. The same bytes taken as one entry name must give a checked path or a reason.

#include "package/ZipExtract.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// A scratch folder of this process: the archive file and the folder it is unpacked into, nothing
// else.
struct Scratch {
    QString root;
    QString archive;
    QString dest;
    Scratch()
    {
        root = QDir::tempPath() + QStringLiteral("/qvt-fuzz-archive-%1").arg(::getpid());
        QDir(root).removeRecursively();
        QDir().mkpath(root + QStringLiteral("/dest"));
        archive = root + QStringLiteral("/in.zip");
        dest = root + QStringLiteral("/dest");
    }
    ~Scratch() { QDir(root).removeRecursively(); }
};

void fail(const char* why, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", why, qPrintable(detail));
    std::abort();
}

void checkEntryName(const QByteArray& d)
{
    QString why;
    const QString name = QString::fromUtf8(d);
    const QString path = checkedEntryPath(name, &why);
    if (path.isEmpty()) {
        if (why.isEmpty())
            fail("refused without a reason", name);
        return;
    }
    if (path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        fail("checked path is not relative", path);
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String("..") || part == QLatin1String("."))
            fail("checked path has a bad part", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Scratch scratch;
    const QByteArray d(reinterpret_cast<const char*>(data), qsizetype(size));
    checkEntryName(d.left(512));

    {
        QFile f(scratch.archive);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(d) != d.size())
            fail("cannot write the archive", scratch.archive);
    }
    // The program's limits, but with less room, so a run never writes much to the disk.
    UnpackLimits limits;
    limits.maxBytes = quint64(64) << 20;
    const ZipExtractResult r = extractZipArchive(scratch.archive, scratch.dest, limits);

    // Only the archive and the folder beside it; inside the folder, at most what was reported.
    const QStringList top = QDir(scratch.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (top.size() != 2)
        fail("something was written beside the folder", top.join(QLatin1Char(' ')));
    const QString canonicalDest = QFileInfo(scratch.dest).canonicalFilePath();
    for (const QString& rel : r.files) {
        const QFileInfo fi(QDir(scratch.dest).filePath(rel));
        if (!fi.isFile() || fi.isSymLink() || !fi.canonicalFilePath().startsWith(canonicalDest + QLatin1Char('/')))
            fail("reported file is not a plain file inside the folder", rel);
    }
    QDirIterator it(scratch.dest, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    bool any = false;
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        any = true;
        if (fi.isSymLink() || (!fi.isFile() && !fi.isDir()))
            fail("unpacking made something that is no plain file or folder", fi.filePath());
    }
    if (r.status != ZipExtractResult::Extracted) {
        if (r.error.isEmpty())
            fail("refused without a reason", QString());
        if (r.status == ZipExtractResult::Refused && any)
            fail("a refused archive left files behind", scratch.dest);
    }
    if (any) {
        QDir(scratch.dest).removeRecursively();
        QDir().mkpath(scratch.dest);
    }
    return 0;
}

#include "support/FuzzReplay.h"

QVT_FUZZ_REPLAY_MAIN("PK\x03\x04\x01\x02\x05\x06\x14\x00\x08/\\..:abc.hex\xff")
