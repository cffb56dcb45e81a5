/*
 * Wraps the POSIX folder, stat, mkdir and rename calls so that the system's errno reaches the
 * caller instead of being folded into an empty or false answer, and turns file-name bytes into
 * text and back. names lists one level with readdir and tells the end of a listing from a failure
 * by errno. makePath creates each prefix of the cleaned path in turn. moveUnlessPresent tries a
 * rename that refuses to replace, then link-then-unlink, then look-then-rename.
 * encodeName(decodeName(b)) gives back b for any bytes, because bytes that are not UTF-8 travel as
 * the units U+DC80 to U+DCFF.
 */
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
    // readdir returns null both at the end and on a failure, and sets errno only on a failure, so
    // errno must be zero before every call; it is reset after each entry because decodeName and
    // append may leave errno set.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0)
            names.append(QFile::decodeName(name));
        errno = 0;
    }
    // Read before closedir, which may change errno.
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
    // Skipping a leading slash keeps the empty string from being the first prefix: "/a/b" tries
    // "/a" and then "/a/b", and "a/b" tries "a" and then "a/b".
    qsizetype next = clean.startsWith(u'/') ? 1 : 0;
    // The bound is <= so the last component gets its turn, since cleanPath leaves no trailing
    // slash. For "/" the only prefix is "/", which fails with EEXIST and passes the stat.
    while (next <= clean.size()) {
        qsizetype slash = clean.indexOf(u'/', next);
        if (slash < 0)
            slash = clean.size();
        const QByteArray prefix = QFile::encodeName(clean.left(slash));
        // The mode is narrowed by the process's umask.
        if (::mkdir(prefix.constData(), 0777) != 0) {
            int error = errno;
            struct stat status{};
            // EEXIST alone is not enough because a file may hold the name. stat, which follows
            // links, decides: a folder or a link to a folder is fine, and anything else reports
            // ENOTDIR.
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
    // With RENAME_NOREPLACE the kernel checks and renames in one step, failing with EEXIST when
    // the target exists.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    // EINVAL or ENOSYS come from file systems or kernels that do not take the flag.
    if (error == EINVAL || error == ENOSYS) {
        // A file system that cannot refuse to replace in a rename (some FUSE ones): a hard link
        // never replaces either, and the source's name goes once the file is in place.
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return true;
        }
        // An EEXIST from link skips the block and reaches the false at the end.
        error = errno;
        if (error != EEXIST) {
            // Nor links (each such file system answers that in a way of its own, an I/O error
            // included): looked at first, which leaves a moment for something to appear in
            // between.
            struct stat status{};
            // lstat does not follow links, so a dangling link at the target still counts as
            // present.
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

// Example: "a\xFFb" decodes to 'a', U+DCFF, 'b'; "\xC3\xA9" gives (0x03 << 6) | 0x29 = U+00E9.
QString Folders::decodeName(const QByteArray &bytes)
{
    QString name;
    name.reserve(bytes.size());
    const auto byte = [&](qsizetype at) { return uchar(bytes[at]); };
    for (qsizetype at = 0; at < bytes.size();) {
        const uchar lead = byte(at);
        if (lead < 0x80) {
            name.append(QChar(lead));
            ++at;
            continue;
        }
        int length = 0;
        // Lead bytes outside these ranges get length 0 and are escaped. These are lone
        // continuation bytes, 0xC0 and 0xC1 (which could only start overlong two-byte forms), and
        // bytes above 0xF4.
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // A sequence cut off by the end of the bytes is invalid.
        bool valid = length > 0 && at + length <= bytes.size();
        for (int next = 1; valid && next < length; ++next) {
            // The loop stops at the first byte that is not a continuation. Only the lead byte is
            // escaped, and the following bytes are decoded on their own turns.
            valid = (byte(at + next) & 0xC0) == 0x80;
            code = (code << 6) | (byte(at + next) & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
        valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000)
            && !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
        if (!valid) {
            // lead is 0x80 to 0xFF here, so the unit falls in U+DC80 to U+DCFF, the range
            // encodeName turns back into bytes.
            name.append(QChar(char16_t(0xDC00 + lead)));
            ++at;
            continue;
        }
        // Unit by unit: Qt's converters take a leading U+FEFF for a byte order mark and drop it.
        if (QChar::requiresSurrogates(code)) {
            name.append(QChar(QChar::highSurrogate(code)));
            name.append(QChar(QChar::lowSurrogate(code)));
        } else {
            name.append(QChar(char16_t(code)));
        }
        at += length;
    }
    return name;
}

QByteArray Folders::encodeName(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    for (qsizetype at = 0; at < name.size(); ++at) {
        const QChar unit = name[at];
        const bool paired = unit.isHighSurrogate() && at + 1 < name.size() && name[at + 1].isLowSurrogate();
        char32_t code = unit.unicode();
        // The escape range is checked before pairing. Such a unit is a low surrogate, so it can
        // never start a pair.
        if (code >= 0xDC80 && code <= 0xDCFF) {
            bytes.append(char(code - 0xDC00));
            continue;
        }
        // A high surrogate with no low one after it is not paired and is written as its own value
        // by the three-byte branch.
        if (paired)
            code = QChar::surrogateToUcs4(unit, name[++at]);
        // By hand for the same reason as above.
        if (code < 0x80) {
            bytes.append(char(code));
        } else if (code < 0x800) {
            bytes.append(char(0xC0 | (code >> 6))).append(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.append(char(0xE0 | (code >> 12))).append(char(0x80 | ((code >> 6) & 0x3F)));
            bytes.append(char(0x80 | (code & 0x3F)));
        } else {
            bytes.append(char(0xF0 | (code >> 18))).append(char(0x80 | ((code >> 12) & 0x3F)));
            bytes.append(char(0x80 | ((code >> 6) & 0x3F))).append(char(0x80 | (code & 0x3F)));
        }
    }
    return bytes;
}

} // namespace DriveCore
