#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace DriveCore {

// Plain folder operations with the system's answers kept: what Qt's folder classes fold
// into "empty" or "false" (a listing refused, a mount whose daemon died) stays apart here.
namespace Folders {

// The names in `folder`, one level, hidden ones included, in the system's order; none when
// the folder cannot be listed.
std::optional<QStringList> names(const QString &folder);

// Whether a folder is at `path`, links followed.
bool isDirectory(const QString &path);

// Creates `path` and its missing parents; an existing folder is fine. Throws
// std::system_error with the system's error for the first folder that cannot be made.
void makePath(const QString &path);

// Renames the file at `from` to `to`, both on one disk, unless something is at `to` already:
// false then, and `from` stays. Never replaces what is there, also when it appears meanwhile;
// where the file system cannot refuse to replace in a rename, the file is linked at `to` and
// unlinked at `from` (should that unlink fail, both names stay). Only on a file system with
// neither (no hard links) is `to` looked at before the rename, and something that appears there
// in between is replaced. Throws std::system_error with the system's error when the move fails
// otherwise.
bool moveUnlessPresent(const QString &from, const QString &to);

// A file name's bytes as text and back, losing nothing: valid UTF-8 is decoded as it is (a
// leading U+FEFF kept), and each byte that is not is carried as the lone surrogate U+DC00 plus
// the byte, so that two names differing only there stay two. QFile::decodeName folds every such
// byte into U+FFFD.
QString decodeName(const QByteArray &bytes);
QByteArray encodeName(const QString &name);

} // namespace Folders

} // namespace DriveCore
