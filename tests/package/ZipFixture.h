#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

// Writes small ZIP archives for the package tests.
struct ZipEntry {
    QString name;
    QByteArray data;
    enum Kind { File, Directory, Symlink } kind = File;
};

// Returns false when libzip could not write the archive.
bool writeZip(const QString& path, const QVector<ZipEntry>& entries);
// The same for plain files, name → contents.
bool writeZipFiles(const QString& path, const QMap<QString, QByteArray>& files);

// Rewrites the uncompressed size stated for the archive's only entry (local and central header),
// as an archive that hides a large entry behind a small stated size would.
bool understateSize(const QString& path, quint32 statedSize);
// Rewrites the uncompressed size stated for the entry `name` (local and central header), as an
// archive that claims a huge entry in a few bytes does.
bool setStatedSize(const QString& path, const QString& name, quint32 statedSize);

// An archive of `count` empty stored files named by number, written directly (libzip takes many
// seconds for a hundred thousand entries).
bool writeEmptyEntries(const QString& path, int count);

// A package with manifest.json and the given files.
bool writePackage(const QString& path, const QByteArray& manifest, const QVector<ZipEntry>& files = {});

// Replaces the contents of the entry `name` in an existing archive, as someone changing a file of a
// finished package would (the archive itself stays sound).
bool replaceEntry(const QString& path, const QString& name, const QByteArray& data);
