#include "DriveCore/platform/Folders.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace DriveCore {

std::optional<QStringList> Folders::names(const QString &folder)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return std::nullopt;
    QStringList names;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0)
            names.append(QFile::decodeName(name));
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

bool Folders::isDirectory(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

void Folders::makePath(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    qsizetype next = clean.startsWith(u'/') ? 1 : 0;
    while (next <= clean.size()) {
        qsizetype slash = clean.indexOf(u'/', next);
        if (slash < 0)
            slash = clean.size();
        const QByteArray prefix = QFile::encodeName(clean.left(slash));
        if (::mkdir(prefix.constData(), 0777) != 0) {
            int error = errno;
            struct stat status{};
            if (error == EEXIST)
                error = ::stat(prefix.constData(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
            if (error != 0)
                throw std::system_error(error, std::generic_category(), "Could not create " + prefix.toStdString());
        }
        next = slash + 1;
    }
}

bool Folders::moveUnlessPresent(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system that cannot refuse to replace in a rename (some FUSE ones): a hard link
        // never replaces either, and the source's name goes once the file is in place.
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return true;
        }
        error = errno;
        if (error != EEXIST) {
            // Nor links (each such file system answers that in a way of its own, an I/O error
            // included): looked at first, which leaves a moment for something to appear in
            // between.
            struct stat status{};
            if (::lstat(target.constData(), &status) == 0)
                return false;
            if (errno != ENOENT)
                throw std::system_error(errno, std::generic_category(), "Could not look at " + target.toStdString());
            if (::rename(source.constData(), target.constData()) == 0)
                return true;
            error = errno;
        }
    }
    if (error == EEXIST)
        return false;
    throw std::system_error(error, std::generic_category(),
                            "Could not move " + source.toStdString() + " to " + target.toStdString());
}

} // namespace DriveCore
