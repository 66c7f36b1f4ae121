#pragma once

#include <QString>

// The checked relative path of an archive entry or manifest file name, or an empty text with `why`
// set. A name must be a relative path inside its folder: no leading "/", no drive letter, no ".."
// component; "\" counts as a separator, "." components and repeated separators are dropped.
QString checkedEntryPath(const QString& entryName, QString* why);

// Where the file a manifest names lies in the unpacked package `folder`, or an empty text with
// `why` set. Besides the checks of checkedEntryPath, no part of the path below `folder` may be a
// symbolic link: a name never leads anywhere but to a file of the package itself.
QString packageFilePath(const QString& folder, const QString& fileName, QString* why);
