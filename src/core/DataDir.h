#pragma once

#include <QString>

// The folder that holds the program's "lang/" and "help/" folders: beside the program in a build
// folder, "../share/qvt" from the program's folder when it is installed (/usr/bin/qvt finds
// /usr/share/qvt, wherever the tree was unpacked). When neither holds "lang/", the program's own
// folder, so that texts degrade to their keys as they always did.
QString qvtDataDir();
