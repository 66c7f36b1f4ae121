#pragma once

#include <QString>

// The user's own temporary folder: "qvt-<uid>" under QDir::tempPath(), created with mode 0700.
// The shared temporary directory is writable by everyone, so the folder is used only when it is a
// real directory (not a symbolic link), owned by this user and closed to others; anything else
// raises EQvtError. Folders that are emptied and refilled (package unpacking) live inside it, so
// nothing another user planted can be deleted or written through.
QString privateTempDir();

// Deletes everything inside the folder `path` and keeps the folder. Symbolic links inside are
// removed, never followed. Returns false when something could not be removed.
bool emptyFolderNoFollow(const QString& path);

// Deletes `path` and everything below it without following symbolic links (a link is removed,
// never what it points to). Returns false when something could not be removed.
bool removeTreeNoFollow(const QString& path);
