#pragma once
// Folders as ZIP archives for transfer.

#include <QString>

namespace ft {

// Packs every file under folder (hidden ones too, symbolic links left out)
// with paths relative to it, deflate level 1. False when a file cannot be
// read or the archive cannot be written; no partial archive is left.
bool PackFolder(const QString& folder, const QString& zipPath, QString* error = nullptr);

// Unpacks into target (created when missing), overwriting files. Every entry
// is checked before anything is written: an absolute name, a ".." part, or a
// folder on the way that is a symbolic link refuses the whole archive, so
// nothing is ever written outside target.
bool UnpackArchive(const QString& zipPath, const QString& target, QString* error = nullptr);

} // namespace ft
