/*
 * Maps a part id to its flash layout and turns a firmware file into a flat image in memory. load()
 * reads an ".abin" directly and sends other files through convert() first; both then pass the same
 * size checks. The temporary file lives as long as load() runs, so it is still there when the
 * converted image is read.
 */
#include "methods/lpc/LpcImage.h"

#include "core/WaitMs.h"
#include "platform/PrivateTemp.h"
#include "platform/QvtError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>

#include <memory>

// On the UU path the sectors change size at 16: sector 15 starts at 0xF000, sector 16 at 0x10000
// and sector 17 at 0x18000. The number is not checked against sectorCount; that is up to the
// caller.
quint32 LpcPart::sectorStart(int sector) const
{
    if (!uuPath || sector < 16)
        return quint32(sector) * quint32(uuPath ? 4096 : 32768);
    return 0x10000u + quint32(sector - 16) * 32768u;
}

int LpcPart::sectorSize(int sector) const { return uuPath && sector < 16 ? 4096 : 32768; }

std::optional<LpcPart> lpcPartFor(quint32 partId)
{
    if (partId == 0x47193F47u)
        return LpcPart{partId, true, 0x80000, 0x10000200u, 30};
    if (partId == 0x7F954605u)
        return LpcPart{partId, false, 0x40000, 0x20000000u, 8};
    // The low byte is ignored for the match, but the part keeps the full id, which the file
    // selection compares later.
    if ((partId & 0xFFFFFF00u) == 0xFFF54600u)
        return LpcPart{partId, false, 0x80000, 0x20000000u, 16};
    return std::nullopt;
}

namespace LpcImage {

bool isLpcImageName(const QString& fileName)
{
    return fileName.endsWith(QLatin1String(".abin"), Qt::CaseInsensitive) ||
           fileName.endsWith(QLatin1String(".ahex"), Qt::CaseInsensitive);
}

namespace {

// Runs the converter and waits for it. True means exit code 0 only; whether the output holds
// anything is found out by load().
bool convert(const QString& hexFile, const QString& outFile, const QString& converter, int timeoutMs, QString* error)
{
    QProcess p;
    // Merged, so that messages from the error channel also end up in the text shown for a bad exit
    // code.
    p.setProcessChannelMode(QProcess::MergedChannels);
    bool done = false;
    QObject::connect(&p, &QProcess::finished, [&] { done = true; waitConditionsChanged(); });
    // A program that cannot be started emits no finished(), so without this handler the wait would
    // last until the timeout. Other errors, such as a crash, are followed by finished().
    QObject::connect(&p, &QProcess::errorOccurred, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            done = true;
            waitConditionsChanged();
        }
    });
    p.start(converter, {hexFile, QStringLiteral("-Intel"), QStringLiteral("-o"), outFile, QStringLiteral("-Binary")});
    if (!waitUntil([&] { return done; }, timeoutMs)) {
        // The process is ended and reaped before returning, because p is destroyed here and the
        // caller then removes the output file.
        p.kill();
        p.waitForFinished(2000);
        *error = QStringLiteral("The conversion of ") + hexFile + QStringLiteral(" did not end within ") +
                 QString::number(timeoutMs / 1000) + QStringLiteral(" s");
        return false;
    }
    if (p.error() == QProcess::FailedToStart) {
        *error = QStringLiteral("Not able to convert hex file, please check if \"") + converter + QStringLiteral(" is present");
        return false;
    }
    const QString output = QString::fromLocal8Bit(p.readAll()).trimmed();
    if (p.exitStatus() != QProcess::NormalExit) {
        *error = QStringLiteral("The converter crashed on ") + hexFile;
        return false;
    }
    if (p.exitCode() != 0) {
        *error = QStringLiteral("Not able to convert hex file ") + hexFile + QStringLiteral(" (exit code ") +
                 QString::number(p.exitCode()) + QStringLiteral(")") + (output.isEmpty() ? QString() : QStringLiteral(": ") + output);
        return false;
    }
    return true;
}

} // namespace

bool load(const QString& fileName, qint64 maxSize, QByteArray* image, QString* error, const QString& converter, int timeoutMs)
{
    image->clear();
    QString binary = fileName;
    std::unique_ptr<QTemporaryFile> converted;
    if (!fileName.endsWith(QLatin1String(".abin"), Qt::CaseInsensitive)) {
        try {
            converted = std::make_unique<QTemporaryFile>(QDir(privateTempDir()).filePath(QStringLiteral("lpc-XXXXXX.abin")));
        } catch (const EQvtError& e) {
            *error = e.text();
            return false;
        }
        if (!converted->open()) {
            *error = QStringLiteral("Cannot create a file for the converted image: ") + converted->errorString();
            return false;
        }
        // Closed so that the converter can write to it by name; the object still owns the file and
        // deletes it when `converted` goes out of scope.
        converted->close();
        binary = converted->fileName();
        // srec_cat writes its output anew; an empty file means it wrote nothing.
        if (!convert(fileName, binary, converter, timeoutMs, error))
            return false;
    }
    const QFileInfo info(binary);
    if (!info.exists()) {
        *error = QStringLiteral("Error loading file ") + fileName;
        return false;
    }
    if (info.size() > maxSize) {
        *error = QStringLiteral("Error loading file ") + fileName + QStringLiteral(": the image has ") +
                 QString::number(info.size()) + QStringLiteral(" bytes, the device takes ") + QString::number(maxSize);
        return false;
    }
    if (info.size() == 0) {
        *error = QStringLiteral("Error loading file ") + fileName + QStringLiteral(": the image is empty");
        return false;
    }
    QFile f(binary);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Error loading file ") + fileName + QStringLiteral(": ") + f.errorString();
        return false;
    }
    *image = f.read(maxSize + 1);
    // One byte more than allowed was asked for, so a file that grew after the size check shows up
    // here instead of being cut off silently.
    if (image->size() > maxSize || image->isEmpty()) {
        *error = QStringLiteral("Error loading file ") + fileName;
        image->clear();
        return false;
    }
    return true;
}

} // namespace LpcImage
