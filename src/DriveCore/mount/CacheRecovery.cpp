#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/mount/UnplacedRecord.h"

#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/mount/VFSCacheScan.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/JsonReader.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/SetOnceFlag.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace DriveCore {

namespace fs = std::filesystem;

namespace {

const Log log("cache-recovery");

constexpr auto attemptPause = std::chrono::seconds(2);
constexpr const char *gaveUpText = "Drive did not come up; old cache folders left for next time";

using Cause = CacheRecovery::Unplaced::Cause;

// Why a copy into the drive did not count; the text goes to the log only.
class CopyFailed : public std::runtime_error {
public:
    explicit CopyFailed(const std::string &description, Cause cause = Cause::failed)
        : std::runtime_error(description), cause(cause)
    {
    }

    Cause cause;
};

using Components = std::vector<std::string>;

struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close(); }

    int close() { return fd < 0 ? 0 : ::close(std::exchange(fd, -1)); }

    int fd;
};

std::string joined(Components::const_iterator begin, Components::const_iterator end)
{
    std::string text;
    for (auto component = begin; component != end; ++component)
        text += (text.empty() ? "" : "/") + *component;
    return text;
}

// Only a regular file has a size here: a link or a folder has none.
std::optional<qint64> fileSize(const fs::path &path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return qint64(info.st_size);
}

// The same for a name in an open folder.
std::optional<struct stat> fileInfo(int folder, const std::string &name)
{
    struct stat info{};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

std::optional<qint64> fileSize(int folder, const std::string &name)
{
    const auto info = fileInfo(folder, name);
    return info ? std::optional(qint64(info->st_size)) : std::nullopt;
}

[[noreturn]] void throwSystemError(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// The folder `name` in the open folder `at`, made when it is missing.
Descriptor openFolder(int at, const std::string &name)
{
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        throwSystemError("create a folder in the drive");
    Descriptor folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0)
        throwSystemError("open a folder in the drive");
    return folder;
}

// A path that reaches `name` through the open folder, wherever its path now leads.
fs::path throughDescriptor(const Descriptor &folder, const std::string &name)
{
    return fs::path("/proc/self/fd") / std::to_string(folder.fd) / name;
}

bool isRescueCopy(std::string_view name)
{
    return name.starts_with(CacheRecovery::temporaryPrefix);
}

// What the layer kept of a file the person removed while a program wrote it. Once the layer
// that held it is gone, nothing closes it: it would be rescued, or uploaded by the engine.
bool isRemovedByThePerson(std::string_view name)
{
    return VFSCacheScan::isLayerHiddenName(name);
}

// Whether the storage may hold a cached file under its name: the engine renames an upload there
// with the file. Only an empty fingerprint says it was never uploaded.
bool mayBeStored(const std::optional<VFSCacheScan::Item> &info)
{
    return !info || !info->Fingerprint || !info->Fingerprint->empty();
}

// Removes the rescue copies in the open folder of the drive. One that a kill cut short stays
// where its file was being written and may have been uploaded; the file it copied is still
// pending, so the rescue writes it again.
void removeCutCopies(int folder)
{
    const int listed = ::dup(folder);
    DIR *dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        throwSystemError("list a folder in the drive");
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        if (isRescueCopy(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            log.info("Removed a rescue copy cut short: %{private}s", name);
        else if (errno != ENOENT)
            throwSystemError("remove a rescue copy cut short");
    }
}

// Removes the drive's regular file at `path` (inside the drive) through folders opened from the
// drive, never through the bare folder an eject leaves behind; 0 or the error number, ENOENT
// when there is no such file.
int removeFromDrive(const fs::path &mount, const Components &path, const std::function<bool()> &stillMounted)
{
    const Descriptor root(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo{};
    struct stat atPath{};
    if (root.fd < 0 || ::fstat(root.fd, &rootInfo) != 0)
        return errno;
    if (!stillMounted() || ::stat(mount.c_str(), &atPath) != 0 || atPath.st_dev != rootInfo.st_dev)
        return ENODEV;
    std::vector<Descriptor> opened;
    for (auto component = path.begin(); component + 1 != path.end(); ++component) {
        Descriptor folder(::openat(opened.empty() ? root.fd : opened.back().fd, component->c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0)
            return errno == ENOTDIR ? ENOENT : errno;
        opened.push_back(std::move(folder));
    }
    const int folder = opened.empty() ? root.fd : opened.back().fd;
    if (!fileInfo(folder, path.back()))
        return ENOENT;
    return ::unlinkat(folder, path.back().c_str(), 0) == 0 ? 0 : errno;
}

// Whether a file in the drive can stand for a newer version of the one being rescued: it has
// contents and its last byte reads back. A storage that kept an upload cut short holds an
// object that is empty or does not decrypt, and it must not win over the whole file.
bool readsBack(int folder, const std::string &name, off_t size)
{
    if (size <= 0)
        return false;
    const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
    char last = 0;
    return file.fd >= 0 && ::pread(file.fd, &last, 1, size - 1) == 1;
}

// Moves `from` in the open folder `fromFolder` to `to` in `toFolder` unless something is there;
// 0 or the error number.
int moveWithoutReplacing(int fromFolder, const std::string &from, int toFolder, const std::string &to)
{
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int renameError = errno;
    if (renameError != EINVAL && renameError != ENOSYS && renameError != EOPNOTSUPP)
        return renameError;
    // No exclusive rename here (FUSE file systems refuse it). A hard link can't replace
    // anything either.
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
        ::unlinkat(fromFolder, from.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST)
        return EEXIST;
    // Nor hard links (the engine's own mount answers EIO): test, then rename plainly. Only a
    // file made between the two can be replaced.
    struct stat info{};
    if (::fstatat(toFolder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

// How long the rescue waits for other programs to let go of a drive file it would replace.
constexpr auto letGoWait = std::chrono::seconds(10);

// Waits until no program holds the drive's file at `file` open; false when one still does after
// letGoWait, or when goOn() turns false. Each close of the file is the cue to look again.
//
// The engine loses a file renamed over one that a reader holds: the reader's item takes the
// new file's place in the engine's cache, then clears or overwrites it.
bool waitUntilLetGo(const fs::path &file, const std::function<bool()> &goOn)
{
    const Descriptor closes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (closes.fd >= 0)
        ::inotify_add_watch(closes.fd, file.c_str(), IN_CLOSE);
    const QString path = Folders::decodeName(QByteArray::fromStdString(file.native()));
    const auto deadline = std::chrono::steady_clock::now() + letGoWait;
    while (ProcessListing::isOpen(path)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !goOn())
            return false;
        // The slice bounds how late a stop is seen, and a look without the watch.
        pollfd cue{.fd = closes.fd, .events = POLLIN, .revents = 0};
        ::poll(&cue, 1, int(std::min<std::chrono::milliseconds::rep>(left.count(), 200)));
        char events[4096];
        while (closes.fd >= 0 && ::read(closes.fd, events, sizeof events) > 0) {
        }
    }
    return true;
}

// Copies one pending file into the drive at `path` (inside the drive, at least one component)
// and gives the path it now lies under.
//
// The drive's folders are opened once and every later step goes through them, never through
// the path: once the drive is ejected the path leads into the bare folder beneath it, and a
// copy already in the drive could no longer be removed from there (it would be uploaded).
std::string copyIn(const fs::path &source, qint64 size, const Components &path, const fs::path &mount,
                   const std::function<bool()> &stillMounted, const std::function<bool()> &goOn,
                   const CacheRecovery::Copier &copier, bool replaceOlder, bool existingUndated,
                   std::set<fs::path> &cleaned)
{
    const Descriptor root(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0)
        throwSystemError("open the drive");
    struct stat rootInfo{};
    struct stat atPath{};
    if (::fstat(root.fd, &rootInfo) != 0)
        throwSystemError("open the drive");
    // What was opened must be the drive, not the folder it left behind.
    if (!stillMounted() || ::stat(mount.c_str(), &atPath) != 0 || atPath.st_dev != rootInfo.st_dev)
        throw CopyFailed("the drive was disconnected during the copy");
    std::vector<Descriptor> opened;
    for (auto component = path.begin(); component + 1 != path.end(); ++component)
        opened.push_back(openFolder(opened.empty() ? root.fd : opened.back().fd, *component));
    const Descriptor &folder = opened.empty() ? root : opened.back();
    const fs::path folderPath = joined(path.begin(), path.end() - 1);
    if (!cleaned.contains(folderPath)) {
        // Where copies were written before they had a folder of their own.
        removeCutCopies(folder.fd);
        cleaned.insert(folderPath);
    }

    // Copied under a hidden name in a folder of the rescue's own first, so the drive never
    // shows a half-written file beside the person's files, nor under the real name.
    const Descriptor copies = openFolder(root.fd, CacheRecovery::copyFolder);
    const auto removeCopies = qScopeGuard([&] {
        if (::unlinkat(root.fd, CacheRecovery::copyFolder, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST
            && errno != ENOENT)
            log.info("Left the rescue's copy folder in the drive: %{public}s", std::strerror(errno));
    });
    if (!cleaned.contains(CacheRecovery::copyFolder)) {
        removeCutCopies(copies.fd);
        cleaned.insert(CacheRecovery::copyFolder);
    }
    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    const std::string temporary = CacheRecovery::temporaryPrefix + uuid;
    copier(source, throughDescriptor(copies, temporary), goOn);
    const auto copied = fileInfo(copies.fd, temporary);
    if (!stillMounted() || !copied || copied->st_dev != rootInfo.st_dev || copied->st_size != size) {
        ::unlinkat(copies.fd, temporary.c_str(), 0);
        throw CopyFailed("copy is not on the drive or has the wrong size");
    }

    std::string name;
    for (int n = 0;; ++n) {
        name = n == 0 ? path.back() : CacheRecovery::recoveredName(path.back(), n);
        if (n == 0 && replaceOlder) {
            // A file changed since (on another computer, say) is newer and keeps its name, if
            // it is whole. One without a time of its own shows its upload's, which says nothing.
            struct stat existing{};
            const bool taken = ::fstatat(folder.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
            const auto newer = [&] {
                return !existingUndated
                    && std::pair(existing.st_mtim.tv_sec, existing.st_mtim.tv_nsec)
                    > std::pair(copied->st_mtim.tv_sec, copied->st_mtim.tv_nsec)
                    && readsBack(folder.fd, name, existing.st_size);
            };
            if (!taken || (S_ISREG(existing.st_mode) && !newer())) {
                // Held past the wait, the drive's file keeps its name and the pending one goes
                // beside it.
                if (taken && !waitUntilLetGo(mount / folderPath / name, goOn)) {
                    log.info("A file the rescue would replace stays open in another program: %{private}s",
                             (folderPath / name).native());
                    continue;
                }
                if (::renameat(copies.fd, temporary.c_str(), folder.fd, name.c_str()) == 0)
                    break;
                const int renameError = errno;
                ::unlinkat(copies.fd, temporary.c_str(), 0);
                throw CopyFailed("rename failed: " + std::string(std::strerror(renameError)), Cause::nameRefused);
            }
            continue;
        }
        const int result = moveWithoutReplacing(copies.fd, temporary, folder.fd, name);
        if (result == 0)
            break;
        if (result != EEXIST) {
            ::unlinkat(copies.fd, temporary.c_str(), 0);
            throw CopyFailed("rename failed: " + std::string(std::strerror(result)), Cause::nameRefused);
        }
    }
    // From here on the file stays in the drive under its new name.
    if (fileSize(folder.fd, name) != size)
        throw CopyFailed("file changed size after renaming");
    if (!stillMounted())
        throw CopyFailed("the drive was disconnected during the copy");

    Components placed(path.begin(), path.end() - 1);
    placed.push_back(name);
    return joined(placed.begin(), placed.end());
}

struct FolderResult {
    std::vector<std::string> rescued;
    qint64 failures = 0;
    bool stopped = false;
    std::vector<CacheRecovery::Unplaced> unplaced; // path, cause and error only
};

// What kept the copy that threw out of the drive, in the system's words.
CacheRecovery::Unplaced unplacedBy(const std::exception_ptr &error, const std::string &path)
{
    CacheRecovery::Unplaced unplaced{.path = path};
    try {
        std::rethrow_exception(error);
    } catch (const CopyFailed &failed) {
        unplaced.cause = failed.cause;
        unplaced.error = failed.what();
    } catch (const std::system_error &failed) {
        const std::error_code code = failed.code();
        if (code == std::errc::not_a_directory)
            unplaced.cause = Cause::folderIsFile;
        else if (code == std::errc::filename_too_long || code == std::errc::invalid_argument
                 || code == std::errc::illegal_byte_sequence)
            unplaced.cause = Cause::nameRefused;
        unplaced.error = code.message();
    } catch (...) {
        unplaced.error = causeText(error).toStdString();
    }
    return unplaced;
}

// Components of a path inside the drive, none empty, "." or ".."; none for any other path.
std::optional<Components> drivePath(const std::string &path)
{
    Components components;
    for (const QString &piece : QString::fromStdString(path).split(u'/'))
        components.push_back(piece.toStdString());
    for (const std::string &component : components) {
        if (component.empty() || component == "." || component == "..")
            return std::nullopt;
    }
    return components;
}

// See CacheRecovery::lookAlong.
std::string lookAlongPath(const fs::path &drive, const std::string &path)
{
    const std::optional<Components> components = drivePath(path);
    if (!components)
        return {};
    std::string look;
    fs::path at = drive;
    for (const std::string &component : *components) {
        at /= component;
        struct stat info{};
        if (::lstat(at.c_str(), &info) != 0)
            return look + "-;"; // nothing lies below what is missing
        look += std::to_string(info.st_mode & S_IFMT) + ',' + std::to_string(info.st_ino) + ','
            + std::to_string(info.st_size) + ',' + std::to_string(info.st_mtim.tv_sec) + '.'
            + std::to_string(info.st_mtim.tv_nsec) + ';';
        if (!S_ISDIR(info.st_mode))
            break;
    }
    return look;
}

struct PendingItem {
    fs::path meta;
    Components path; // below the cache folder: "Drive" and the path inside the drive
    // None when its metadata is missing or does not read: the engine writes it in place, so a
    // death can leave it empty or cut, and deletes the file at its next start.
    std::optional<VFSCacheScan::Item> info;
};

// The files below `data`'s "Drive" without a metadata file below `meta`, by path below `data`.
std::vector<fs::path> withoutMetadata(const fs::path &meta, const fs::path &data)
{
    std::vector<fs::path> found;
    VFSCacheScan::walkFiles(data / "Drive", [&](const VFSCacheScan::WalkedFile &file) {
        const fs::path relative = file.path().lexically_relative(data);
        struct stat info{};
        if (::lstat((meta / relative).c_str(), &info) != 0 && errno == ENOENT)
            found.push_back(relative);
        return true;
    });
    return found;
}

// The pending files of a cache folder (its metadata `meta` and data `data`), a folder's path
// before what lies in it: those marked so, and those with data whose metadata is missing or does
// not read. Counts what it can't read in `failures`.
std::vector<PendingItem> pendingItems(const fs::path &meta, const fs::path &data, qint64 &failures)
{
    std::vector<PendingItem> pending;
    std::error_code error;
    const bool noMeta = fs::symlink_status(meta, error).type() == fs::file_type::not_found;
    const bool passedOver = !noMeta && VFSCacheScan::walkFiles(meta, [&](const VFSCacheScan::WalkedFile &file) {
        const std::optional<std::string> bytes = VFSCacheScan::readFile(file.folder, file.name);
        const std::optional<VFSCacheScan::Item> info = bytes ? VFSCacheScan::Item::decode(*bytes) : std::nullopt;
        const fs::path path = file.path();
        const fs::path relative = path.lexically_relative(meta);
        if (!info && !fileSize(data / relative) && !isRemovedByThePerson(file.name)) {
            log.error("Unreadable cache metadata: %{private}s", path.native());
            ++failures;
        } else if (!info || info->Dirty || isRemovedByThePerson(file.name)) {
            // A hidden entry goes whatever its record says: a reader leaves it clean.
            pending.push_back({path, Components(relative.begin(), relative.end()), info});
        }
        return true;
    });
    if (passedOver)
        ++failures;
    for (const fs::path &relative : withoutMetadata(meta, data))
        pending.push_back({meta / relative, Components(relative.begin(), relative.end()), std::nullopt});
    // Component by component, a folder's path before what lies in it; no two items share one.
    std::sort(pending.begin(), pending.end(),
              [](const PendingItem &a, const PendingItem &b) { return a.path < b.path; });
    return pending;
}

// Whether the file has a hole before its end: parts the engine never had, or zeros never written.
bool hasHoles(int fd)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        return true;
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole < 0 || hole < info.st_size;
}

// What a hole in a cached file stands for.
enum class Holes {
    unknown, // parts the engine may never have had: left out of a comparison
    zeros, // the file's own zeros: the file is whole here
};

// Whether every byte the cached file holds is the drive file's, and both have one size; what a
// hole stands for is `holes`. Reading the drive's file may download all of it: goOn() is asked
// before each block, and none is the answer once it turns false.
std::optional<bool> agreesWith(int cached, const fs::path &inDrive, Holes holes, const std::function<bool()> &goOn)
{
    const Descriptor drive(::open(inDrive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat cachedInfo{};
    struct stat driveInfo{};
    if (drive.fd < 0 || ::fstat(cached, &cachedInfo) != 0 || ::fstat(drive.fd, &driveInfo) != 0
        || !S_ISREG(driveInfo.st_mode) || cachedInfo.st_size != driveInfo.st_size)
        return false;
    std::vector<char> mine(std::size_t(1) << 20);
    std::vector<char> theirs(mine.size());
    for (off_t at = 0; at < cachedInfo.st_size;) {
        const off_t start = holes == Holes::zeros ? at : ::lseek(cached, at, SEEK_DATA);
        if (start < 0)
            return errno == ENXIO; // only a hole is left
        const off_t end = holes == Holes::zeros ? cachedInfo.st_size : ::lseek(cached, start, SEEK_HOLE);
        if (end < 0)
            return false;
        for (at = start; at < end;) {
            if (!goOn())
                return std::nullopt;
            const std::size_t want = std::size_t(std::min<off_t>(end - at, off_t(mine.size())));
            const ssize_t got = ::pread(cached, mine.data(), want, at);
            if (got <= 0 || ::pread(drive.fd, theirs.data(), std::size_t(got), at) != got
                || std::memcmp(mine.data(), theirs.data(), std::size_t(got)) != 0)
                return false;
            at += got;
        }
    }
    return true;
}

// Whether the drive's file at `inDrive` already is the whole set-aside file `source`: the engine
// uploaded it and died before it recorded so. Only a file of the same time is read. None when
// goOn() turned false during the comparison.
std::optional<bool> alreadyInDrive(const fs::path &source, const fs::path &inDrive, const std::function<bool()> &goOn)
{
    const Descriptor cached(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat cachedInfo{};
    struct stat driveInfo{};
    if (cached.fd < 0 || ::fstat(cached.fd, &cachedInfo) != 0 || ::stat(inDrive.c_str(), &driveInfo) != 0
        || cachedInfo.st_mtim.tv_sec != driveInfo.st_mtim.tv_sec)
        return false;
    return agreesWith(cached.fd, inDrive, Holes::zeros, goOn);
}

// What a cached file whose metadata does not read holds of the drive's file at `inDrive`.
enum class Standing {
    inDrive, // the drive's file: nothing to rescue
    whole, // the whole file, and not the drive's
    unknown, // maybe some of a file the drive holds otherwise: what the rest held can't be told
    stopped, // goOn() turned false before it could be told
};

Standing standingOf(const fs::path &source, const fs::path &inDrive, const std::function<bool()> &goOn)
{
    const Descriptor cached(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (cached.fd < 0)
        return Standing::whole; // the copy fails, and says why
    const std::optional<bool> agrees = agreesWith(cached.fd, inDrive, Holes::unknown, goOn);
    if (!agrees)
        return Standing::stopped;
    if (*agrees)
        return Standing::inDrive;
    // With no file in the drive behind it, the data is all there is: a hole reads as zeros.
    struct stat existing{};
    if (::lstat(inDrive.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode))
        return Standing::whole;
    // The engine gives a file it reads the object's time. Where the file system keeps no holes,
    // such a file read in part shows zeros for the rest and no hole.
    struct stat info{};
    const bool likeTheDrives = ::fstat(cached.fd, &info) == 0 && info.st_size == existing.st_size
        && info.st_mtim.tv_sec == existing.st_mtim.tv_sec;
    return likeTheDrives || hasHoles(cached.fd) ? Standing::unknown : Standing::whole;
}

// Removes a metadata file that may be missing already; 0 or -1 with errno.
int removeEntry(const fs::path &meta)
{
    return ::unlink(meta.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

bool isInDrive(const PendingItem &item)
{
    return item.path.size() >= 2 && item.path.front() == "Drive";
}

// Rescues the pending files of one old cache folder.
FolderResult rescue(const std::string &folder, const fs::path &cacheDir, const fs::path &mount,
                    const std::function<bool()> &canGoOn, const std::function<bool()> &stillMounted,
                    const CacheRecovery::Copier &copier, const std::set<std::string> &withoutOwnModTime,
                    const CacheRecovery::Rescued &rescued)
{
    const fs::path meta = cacheDir / VFSCacheScan::metaFolder / folder;
    const fs::path data = cacheDir / VFSCacheScan::dataFolder / folder;
    const bool replaceOlder = folder.starts_with(CacheRecovery::setAsidePrefix);
    FolderResult result;
    std::error_code statusError;
    if (fs::status(meta, statusError).type() == fs::file_type::not_found
        && fs::status(data, statusError).type() == fs::file_type::not_found)
        return result;
    const std::vector<PendingItem> pending = pendingItems(meta, data, result.failures);

    std::set<fs::path> cleaned;
    for (const PendingItem &item : pending) {
        if (!canGoOn()) {
            result.stopped = true;
            return result;
        }
        if (!isInDrive(item)) {
            log.error("Pending item outside the drive folder: %{private}s", joined(item.path.begin(), item.path.end()));
            ++result.failures;
            continue;
        }
        fs::path source = data;
        for (const std::string &component : item.path)
            source /= component;
        // Nothing to rescue: the entry, then its data.
        const auto drop = [&] {
            if (removeEntry(item.meta) == 0)
                ::unlink(source.c_str());
        };
        if (isRescueCopy(item.path.back())) {
            // A copy of a file that is still pending, cut short.
            drop();
            continue;
        }
        const Components inDrive(item.path.begin() + 1, item.path.end());
        if (isRemovedByThePerson(item.path.back())) {
            // Set aside because the engine had renamed its upload in the storage: it goes from
            // the drive, as the layer would have removed it at the last close.
            const int error =
                replaceOlder && mayBeStored(item.info) ? removeFromDrive(mount, inDrive, stillMounted) : ENOENT;
            if (error != 0 && error != ENOENT) {
                if (!canGoOn()) {
                    result.stopped = true;
                    return result;
                }
                log.error("Could not remove what the layer kept of a removed file from the drive: %{public}s",
                          std::strerror(error));
                ++result.failures;
                continue;
            }
            log.info("Dropped what the layer kept of a removed file: %{private}s", source.native());
            drop();
            continue;
        }
        const std::optional<qint64> dataSize = fileSize(source);
        if (dataSize && !item.info) {
            const Standing standing = standingOf(source, mount / joined(inDrive.begin(), inDrive.end()), canGoOn);
            if (standing == Standing::stopped) {
                result.stopped = true;
                return result;
            }
            if (standing == Standing::inDrive) {
                log.info("A cached file whose metadata does not read is the drive's own: %{private}s", source.native());
                drop();
                continue;
            }
            if (standing == Standing::unknown) {
                log.error("A cached file whose metadata does not read may be only part of it: %{private}s",
                          source.native());
                ++result.failures;
                if (replaceOlder) {
                    CacheRecovery::Unplaced unplaced{.path = joined(inDrive.begin(), inDrive.end()),
                                                     .error = CacheRecovery::maybePartText};
                    unplaced.look = lookAlongPath(mount, unplaced.path);
                    result.unplaced.push_back(std::move(unplaced));
                }
                continue;
            }
        } else if (!dataSize || !item.info->isWholeHere(*dataSize)) {
            log.error("Only part of a pending file is on this computer: %{private}s", source.native());
            ++result.failures;
            if (replaceOlder && dataSize) {
                CacheRecovery::Unplaced unplaced{.path = joined(inDrive.begin(), inDrive.end()),
                                                 .error = CacheRecovery::maybePartText};
                unplaced.look = lookAlongPath(mount, unplaced.path);
                result.unplaced.push_back(std::move(unplaced));
            }
            continue;
        }
        // Replacing the drive's file would gain nothing, and a rename over a file that a reader
        // opened just before can lose the new file in the engine. A stop during the comparison
        // leaves the file set aside for the next rescue.
        if (replaceOlder && item.info) {
            const std::optional<bool> same =
                alreadyInDrive(source, mount / joined(inDrive.begin(), inDrive.end()), canGoOn);
            if (!same) {
                result.stopped = true;
                return result;
            }
            if (*same) {
                log.info("A set-aside file is the drive's own already: %{private}s", source.native());
                drop();
                continue;
            }
        }
        std::string placed;
        const bool undated = withoutOwnModTime.contains(joined(inDrive.begin(), inDrive.end()));
        try {
            placed = copyIn(source, *dataSize, inDrive, mount, stillMounted, canGoOn, copier, replaceOlder, undated,
                            cleaned);
        } catch (...) {
            if (!canGoOn()) {
                result.stopped = true;
                return result;
            }
            log.error("Rescuing %{private}s failed: %{private}s", source.native(), causeText());
            ++result.failures;
            if (replaceOlder) {
                CacheRecovery::Unplaced unplaced =
                    unplacedBy(std::current_exception(), joined(inDrive.begin(), inDrive.end()));
                unplaced.look = lookAlongPath(mount, unplaced.path);
                result.unplaced.push_back(std::move(unplaced));
            }
            continue;
        }
        result.rescued.push_back(placed);
        // Told before the entry goes, so that whoever counts set-aside files never misses one.
        if (rescued)
            rescued(placed);
        if (removeEntry(item.meta) != 0) {
            log.error("Could not remove a rescued file's cache entry: %{private}s", std::strerror(errno));
            ++result.failures;
            continue;
        }
        ::unlink(source.c_str());
    }
    return result;
}

} // namespace

std::optional<std::string> CacheRecovery::setAsidePending(const QString &cacheDir, const std::string &folder)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    const fs::path meta = cache / VFSCacheScan::metaFolder / folder;
    const fs::path data = cache / VFSCacheScan::dataFolder / folder;
    struct Moving {
        fs::path relative;
        bool hasMeta = true;
    };
    std::vector<Moving> moving;
    std::vector<fs::path> cutCopies;
    std::vector<fs::path> removed;
    std::vector<fs::path> hiddenStored;
    std::error_code statusError;
    if (fs::status(meta, statusError).type() != fs::file_type::directory
        && fs::status(data, statusError).type() != fs::file_type::directory)
        return std::nullopt;
    VFSCacheScan::walkFiles(meta, [&](const VFSCacheScan::WalkedFile &file) {
        const std::optional<std::string> bytes = VFSCacheScan::readFile(file.folder, file.name);
        const std::optional<VFSCacheScan::Item> info = bytes ? VFSCacheScan::Item::decode(*bytes) : std::nullopt;
        if ((!info || info->Dirty) && isRescueCopy(file.name)) {
            cutCopies.push_back(file.path().lexically_relative(meta));
            return true;
        }
        if (isRemovedByThePerson(file.name)) {
            const fs::path relative = file.path().lexically_relative(meta);
            // One that may have been uploaded was renamed in the storage too, clean or not (a
            // reader leaves it clean): its metadata goes aside, for the rescue to remove it from
            // the drive.
            (mayBeStored(info) && *relative.begin() == "Drive" ? hiddenStored : removed).push_back(relative);
            return true;
        }
        if (info && !info->Dirty)
            return true;
        const fs::path relative = file.path().lexically_relative(meta);
        const std::optional<qint64> dataSize = fileSize(data / relative);
        const bool inDrive = !relative.empty() && *relative.begin() == "Drive";
        // Without data the engine's removal of an unreadable entry loses nothing.
        if (!info && (!inDrive || !dataSize))
            return true;
        // What the rescue could not copy whole stays for the engine to finish, unless its data
        // reaches past the recorded size: the engine would fetch that part from the storage,
        // which never had it, and waits on it before it mounts. Set aside, it stays named.
        if (!inDrive || !dataSize || (info && !info->isWholeHere(*dataSize) && *dataSize <= info->Size)) {
            log.info("Left a pending file to the engine, only part of it being here: %{private}s", relative.native());
            return true;
        }
        moving.push_back({relative});
        return true;
    });
    for (const fs::path &relative : withoutMetadata(meta, data)) {
        if (isRescueCopy(relative.filename().native()))
            cutCopies.push_back(relative);
        else if (isRemovedByThePerson(relative.filename().native()))
            removed.push_back(relative);
        else
            moving.push_back({relative, false});
    }
    // A rescue copy the engine never uploaded: its file is still set aside.
    for (const fs::path &relative : cutCopies) {
        if (removeEntry(meta / relative) == 0) {
            ::unlink((data / relative).c_str());
            log.info("Dropped a rescue copy cut short: %{private}s", relative.native());
        }
    }
    // Left to the engine, it would be uploaded under the layer's name.
    for (const fs::path &relative : removed) {
        if (removeEntry(meta / relative) == 0) {
            ::unlink((data / relative).c_str());
            log.info("Dropped what the layer kept of a removed file: %{private}s", relative.native());
        }
    }
    if (moving.empty() && hiddenStored.empty())
        return std::nullopt;

    const std::string name =
        std::string(setAsidePrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + "}";
    long moved = 0;
    for (const fs::path &relative : hiddenStored) {
        const fs::path metaTo = cache / VFSCacheScan::metaFolder / name / relative;
        std::error_code error;
        fs::create_directories(metaTo.parent_path(), error);
        if (error || ::rename((meta / relative).c_str(), metaTo.c_str()) != 0) {
            log.error("Could not set aside what the layer kept of a removed file");
            continue;
        }
        ::unlink((data / relative).c_str());
        ++moved;
    }
    for (const auto &[relative, hasMeta] : moving) {
        const fs::path metaFrom = meta / relative;
        const fs::path dataFrom = data / relative;
        const fs::path metaTo = cache / VFSCacheScan::metaFolder / name / relative;
        const fs::path dataTo = cache / VFSCacheScan::dataFolder / name / relative;
        std::error_code error;
        fs::create_directories(metaTo.parent_path(), error);
        if (!error)
            fs::create_directories(dataTo.parent_path(), error);
        if (error) {
            log.error("Could not set a pending file aside: %{private}s", error.message());
            continue;
        }
        // The data is linked into place before its metadata moves, and only then let go of:
        // whenever this stops, the metadata has its data beside it, and the rescue or the
        // engine finds a whole pending file.
        if (::link(dataFrom.c_str(), dataTo.c_str()) != 0) {
            log.error("Could not set a pending file aside: %{private}s", std::strerror(errno));
            continue;
        }
        // Missing metadata is made empty, so that every set-aside file has an entry to count.
        const auto makeEmpty = [&] {
            Descriptor made(::open(metaTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return made.fd >= 0 && made.close() == 0;
        };
        const bool metaMoved = hasMeta ? ::rename(metaFrom.c_str(), metaTo.c_str()) == 0 : makeEmpty();
        if (!metaMoved) {
            log.error("Could not set a pending file aside: %{private}s", std::strerror(errno));
            ::unlink(dataTo.c_str());
            continue;
        }
        ::unlink(dataFrom.c_str());
        ++moved;
    }
    log.info("Set %ld pending files aside to rescue once the drive is mounted", moved);
    if (moved == 0)
        return std::nullopt;
    return name;
}

void CacheRecovery::setAsideBeforeStart(const QString &cacheDir)
{
    if (LeftoverDrive::engineRunsOn(cacheDir))
        log.error("An engine still runs on the cache: its unuploaded files are not set aside");
    else if (const std::optional<std::string> last = lastUsedFolder(cacheDir))
        setAsidePending(cacheDir, *last);
}

int CacheRecovery::removeLayerHidden(const QString &cacheDir, const QString &engineMount)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    const fs::path mount = VFSCacheScan::localPath(engineMount);
    int removed = 0;
    for (const std::string &name : folders(cacheDir)) {
        if (name.starts_with(setAsidePrefix))
            continue;
        const fs::path drive = cache / VFSCacheScan::metaFolder / name / "Drive";
        std::vector<fs::path> hidden;
        VFSCacheScan::walkFiles(drive, [&](const VFSCacheScan::WalkedFile &file) {
            if (isRemovedByThePerson(file.name))
                hidden.push_back(file.path().lexically_relative(drive));
            return true;
        });
        for (const fs::path &relative : hidden) {
            if (::unlink((mount / relative).c_str()) == 0) {
                ++removed;
                log.info("Removed what the layer hid of a removed file: %{private}s", relative.native());
            } else if (errno != ENOENT) {
                log.error("Could not remove what the layer hid of a removed file: %{public}s", std::strerror(errno));
            }
        }
    }
    return removed;
}

qint64 CacheRecovery::setAsideCount(const QString &cacheDir)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    const fs::path meta = cache / VFSCacheScan::metaFolder;
    std::set<fs::path> unplaced;
    for (const UnplacedRecord::Entry &entry : UnplacedRecord::read(cache))
        unplaced.insert(meta / entry.folder / "Drive" / entry.unplaced.path);
    qint64 count = 0;
    for (const std::string &name : folders(cacheDir)) {
        if (!name.starts_with(setAsidePrefix))
            continue;
        VFSCacheScan::walkFiles(meta / name, [&](const VFSCacheScan::WalkedFile &file) {
            const std::optional<std::string> bytes = VFSCacheScan::readFile(file.folder, file.name);
            const std::optional<VFSCacheScan::Item> info = bytes ? VFSCacheScan::Item::decode(*bytes) : std::nullopt;
            if ((!info || info->Dirty) && !isRescueCopy(file.name) && !isRemovedByThePerson(file.name)
                && !unplaced.contains(file.path()))
                ++count;
            return true;
        });
    }
    return count;
}

std::vector<CacheRecovery::Unplaced> CacheRecovery::unplacedFiles(const QString &cacheDir)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    std::vector<Unplaced> files;
    for (UnplacedRecord::Entry &entry : UnplacedRecord::read(cache)) {
        // Only what is still set aside: a later rescue or the person may have taken it.
        const fs::path inFolder = fs::path("Drive") / entry.unplaced.path;
        const std::optional<std::string> bytes =
            VFSCacheScan::readFile(cache / VFSCacheScan::metaFolder / entry.folder / inFolder);
        const std::optional<VFSCacheScan::Item> info = bytes ? VFSCacheScan::Item::decode(*bytes) : std::nullopt;
        const fs::path data = cache / VFSCacheScan::dataFolder / entry.folder / inFolder;
        const std::optional<qint64> size = fileSize(data);
        if (!bytes || (info && !info->Dirty) || !size)
            continue;
        entry.unplaced.keptAt = data;
        entry.unplaced.size = *size;
        files.push_back(std::move(entry.unplaced));
    }
    std::sort(files.begin(), files.end(), [](const Unplaced &a, const Unplaced &b) { return a.path < b.path; });
    return files;
}

namespace {

// The engine rewrites a file's entry in place, truncated and then written, when the file is first
// opened and last closed: a read between the two does not decode. Waits for the rewrites' ends,
// all within one bound; an entry still torn by then (its engine killed or frozen mid-rewrite)
// cannot tell.
class EntryRewrites {
public:
    explicit EntryRewrites(std::chrono::milliseconds wait) : m_deadline(std::chrono::steady_clock::now() + wait) {}

    // Watches the entry `name` below `folder` for the rewrite's end; false when it cannot be
    // awaited. The entry must be read again after, as a rewrite may have ended before the watch.
    bool watch(int folder, const char *name)
    {
        if (left() <= 0)
            return false;
        if (!m_events)
            m_events.emplace(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        const std::string path = "/proc/self/fd/" + std::to_string(folder) + '/' + name;
        return m_events->fd >= 0
            && ::inotify_add_watch(m_events->fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF) >= 0;
    }

    // Waits for a watched entry to change; false once the bound has passed.
    bool wait()
    {
        for (;;) {
            const long long ms = left();
            if (ms <= 0)
                return false;
            pollfd changed{.fd = m_events->fd, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&changed, 1, int(ms));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0)
                break;
        }
        char events[4096];
        while (::read(m_events->fd, events, sizeof events) > 0) {
        }
        return true;
    }

private:
    long long left() const
    {
        return std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now()).count();
    }

    std::chrono::steady_clock::time_point m_deadline;
    std::optional<Descriptor> m_events; // made at the first torn entry
};

} // namespace

std::vector<std::string> CacheRecovery::notUploaded(const QString &cacheDir, const std::vector<std::string> &paths,
                                                    std::chrono::milliseconds rewriteWait)
{
    // The status asks this of every file closed and not uploaded yet, tens of thousands in a large
    // copy: each entry is opened from its cache folder's "Drive", opened once.
    const fs::path meta = VFSCacheScan::localPath(cacheDir) / VFSCacheScan::metaFolder;
    struct Folder {
        int fd = -1; // -1: there is none, so nothing is pending there
        bool unreadable = false; // it could not be opened: everything may be pending there
    };
    std::vector<Folder> engineFolders;
    for (const std::string &name : folders(cacheDir)) {
        if (name.starts_with(setAsidePrefix))
            continue;
        const fs::path drive = meta / name / "Drive";
        Folder folder{.fd = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        folder.unreadable = folder.fd < 0 && errno != ENOENT && errno != ENOTDIR;
        engineFolders.push_back(folder);
    }
    const auto closeFolders = qScopeGuard([&] {
        for (const Folder &folder : engineFolders) {
            if (folder.fd >= 0)
                ::close(folder.fd);
        }
    });
    EntryRewrites rewrites(rewriteWait);
    std::vector<std::string> pending;
    for (const std::string &path : paths) {
        if (!isDrivePath(path))
            continue;
        // A file the cache has no entry for is uploaded; one whose entry does not read, even once
        // the engine has written it, may not be.
        const bool dirty = std::any_of(engineFolders.begin(), engineFolders.end(), [&](const Folder &folder) {
            if (folder.fd < 0)
                return folder.unreadable;
            for (bool watched = false;;) {
                const std::optional<std::string> bytes = VFSCacheScan::readFile(folder.fd, path.c_str());
                if (!bytes) {
                    struct stat info{};
                    return ::fstatat(folder.fd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                        || (errno != ENOENT && errno != ENOTDIR);
                }
                if (const std::optional<bool> decoded = VFSCacheScan::decodeDirty(*bytes))
                    return *decoded;
                if (!(watched ? rewrites.wait() : (watched = rewrites.watch(folder.fd, path.c_str()))))
                    return true;
            }
        });
        if (dirty)
            pending.push_back(path);
    }
    return pending;
}

bool CacheRecovery::isDrivePath(const std::string &path)
{
    // As drivePath decides, without taking the path apart.
    std::string_view rest = path;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string CacheRecovery::lookAlong(const QString &mount, const std::string &path)
{
    return lookAlongPath(VFSCacheScan::localPath(mount), path);
}

std::optional<std::string> CacheRecovery::lastUsedFolder(const QString &cacheDir)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    std::optional<std::string> last;
    std::pair<time_t, long> lastChange{};
    // Data without any metadata is what an engine that died before writing any left.
    for (const char *below : {VFSCacheScan::metaFolder, VFSCacheScan::dataFolder}) {
        for (const std::string &name : folders(cacheDir)) {
            if (name.starts_with(setAsidePrefix))
                continue;
            VFSCacheScan::walkFiles(cache / below / name, [&](const VFSCacheScan::WalkedFile &file) {
                struct stat info{};
                if (::fstatat(file.folder, file.name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    return true;
                const std::pair change(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
                if (!last || change > lastChange) {
                    last = name;
                    lastChange = change;
                }
                return true;
            });
        }
        if (last)
            break;
    }
    return last;
}

bool CacheRecovery::isCacheFolderName(std::string_view name)
{
    return name == "drivecrypt" || (name.starts_with("drivecrypt{") && name.ends_with("}"));
}

std::set<std::string> CacheRecovery::folders(const QString &cacheDir)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    std::set<std::string> names;
    for (const char *below : {VFSCacheScan::dataFolder, VFSCacheScan::metaFolder}) {
        std::error_code error;
        for (fs::directory_iterator entry(cache / below, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().native();
            if (isCacheFolderName(name))
                names.insert(name);
        }
    }
    return names;
}

QString CacheRecovery::normalizedEndpoint(const QString &endpoint)
{
    QUrl url(endpoint, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        QString text = endpoint;
        while (text.endsWith(u'/'))
            text.chop(1);
        return text;
    }
    // QUrl already keeps scheme and host in lower case.
    if ((url.scheme() == u"https" && url.port() == 443) || (url.scheme() == u"http" && url.port() == 80))
        url.setPort(-1);
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path);
    return url.toString(QUrl::FullyEncoded);
}

bool CacheRecovery::isSameDrive(const DriveIdentity &a, const DriveIdentity &b)
{
    return a.bucket == b.bucket && normalizedEndpoint(a.endpoint) == normalizedEndpoint(b.endpoint);
}

bool CacheRecovery::markDrive(const QString &cacheDir, const DriveIdentity &drive)
{
    if (markedDrive(cacheDir) == drive)
        return true;
    if (!QDir().mkpath(cacheDir))
        return false;
    const QJsonObject object{{QStringLiteral("endpoint"), drive.endpoint}, {QStringLiteral("bucket"), drive.bucket}};
    QSaveFile file(cacheDir + u'/' + QLatin1String(driveFileName));
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) > 0
        && file.commit();
}

std::optional<CacheRecovery::DriveIdentity> CacheRecovery::markedDrive(const QString &cacheDir)
{
    QFile file(cacheDir + u'/' + QLatin1String(driveFileName));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        const JsonReader reader = JsonReader::parse(file.readAll(), u"The cache's drive file");
        return DriveIdentity{reader.value<QString>(u"endpoint"), reader.value<QString>(u"bucket")};
    } catch (const JsonDecodingError &error) {
        log.error("Unreadable drive file in %{private}s: %{public}s", cacheDir, error.description);
        return std::nullopt;
    }
}

QStringList CacheRecovery::earlierDeviceCaches(const QString &cacheDir, const DriveIdentity &drive)
{
    const QFileInfo current(cacheDir);
    QStringList caches;
    const QStringList names = current.dir().entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        // Only folders named as the drive names device caches are read: nothing else there is ours.
        if (name == current.fileName() || !DriveSettings::parseDeviceID(name))
            continue;
        const QString path = current.dir().filePath(name);
        if (const auto marked = markedDrive(path); marked && isSameDrive(*marked, drive))
            caches.append(path);
    }
    return caches;
}

std::optional<std::string> CacheRecovery::activeFolder(const QStringList &vfsNames)
{
    QSet<QString> seen;
    QSet<QString> withDriveRoot;
    for (const QString &entry : vfsNames) {
        const qsizetype colon = entry.indexOf(u':');
        if (colon < 0)
            continue;
        const QString remote = entry.left(colon);
        if (!isCacheFolderName(remote.toStdString()))
            continue;
        seen.insert(remote);
        if (QStringView(entry).mid(colon + 1) == u"Drive")
            withDriveRoot.insert(remote);
    }
    if (seen.size() != 1 || withDriveRoot != seen)
        return std::nullopt;
    return seen.begin()->toStdString();
}

QCoro::Task<std::optional<CacheRecovery::Outcome>>
CacheRecovery::recoverWhenMounted(QString cacheDir, std::set<std::string> folders, QStringList earlierCaches,
                                  QString mount, int attempts, ActiveName activeName, IsMounted isMounted,
                                  Copier copier, OwnModTime ownModTime, Rescued rescued, Sleep sleep, CancelToken token)
{
    if (folders.empty() && earlierCaches.isEmpty())
        co_return std::nullopt;
    if (attempts < 0)
        throw std::invalid_argument("recoverWhenMounted needs a count of attempts of 0 or more");
    if (attempts == 0) {
        log.error(gaveUpText);
        co_return std::nullopt;
    }
    if (token.stop_requested())
        co_return std::nullopt;

    for (int attempt = 1;; ++attempt) {
        const std::optional<std::string> active = co_await activeName(token);
        // Asking the mount table can hang on a stuck mount: never on the calling thread.
        bool mounted = false;
        if (active)
            mounted = co_await runInPool([isMounted, mount] { return isMounted(mount); });
        if (mounted) {
            if (earlierCaches.isEmpty() && std::none_of(folders.begin(), folders.end(), [&](const std::string &name) {
                    return name != *active;
                }))
                co_return std::nullopt;
            // The engine is asked here, not from the blocking pass.
            std::set<std::string> withoutOwnModTime;
            if (ownModTime) {
                const std::vector<std::string> taken =
                    co_await runInPool([=, name = *active] { return pathsToReplace(cacheDir, folders, name, mount); });
                for (const std::string &path : taken) {
                    if (co_await ownModTime(path, token) == false)
                        withoutOwnModTime.insert(path);
                }
                if (token.stop_requested())
                    co_return std::nullopt;
            }
            // The pass blocks its thread and ends only by seeing the flag, which a cancel sets
            // from whichever thread cancels.
            const auto stop = std::make_shared<SetOnceFlag>();
            const std::stop_callback onCancel(token, [stop] { stop->set(); });
            co_return co_await runInPool([=] {
                const auto shouldContinue = [stop] { return !stop->isSet(); };
                Outcome outcome = recover(cacheDir, folders, *active, mount, isMounted, shouldContinue, copier,
                                          withoutOwnModTime, rescued);
                if (outcome.stopped || earlierCaches.isEmpty())
                    return outcome;
                const Outcome earlier =
                    recoverEarlierDevices(earlierCaches, mount, isMounted, shouldContinue, copier, rescued);
                outcome.recovered.insert(outcome.recovered.end(), earlier.recovered.begin(), earlier.recovered.end());
                outcome.removed.insert(outcome.removed.end(), earlier.removed.begin(), earlier.removed.end());
                outcome.kept.insert(outcome.kept.end(), earlier.kept.begin(), earlier.kept.end());
                outcome.stopped = earlier.stopped;
                return outcome;
            });
        }
        if (attempt == attempts) {
            log.error(gaveUpText);
            co_return std::nullopt;
        }
        if (token.stop_requested())
            co_return std::nullopt;
        try {
            co_await sleep(attemptPause, token);
        } catch (...) {
            co_return std::nullopt;
        }
    }
}

CacheRecovery::Outcome CacheRecovery::recover(const QString &cacheDir, const std::set<std::string> &folders,
                                              const std::string &active, const QString &mount,
                                              const IsMounted &isMounted, const std::function<bool()> &shouldContinue,
                                              const Copier &copier, const std::set<std::string> &withoutOwnModTime,
                                              const Rescued &rescued)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    const fs::path drive = VFSCacheScan::localPath(mount);
    Outcome outcome;
    const auto canGoOn = [&] { return shouldContinue() && isMounted(mount); };
    const auto stillMounted = [&] { return isMounted(mount); };
    for (const std::string &name : folders) {
        if (name == active || !isCacheFolderName(name))
            continue;
        if (!canGoOn()) {
            outcome.stopped = true;
            return outcome;
        }
        FolderResult result = rescue(name, cache, drive, canGoOn, stillMounted, copier, withoutOwnModTime, rescued);
        outcome.recovered.insert(outcome.recovered.end(), result.rescued.begin(), result.rescued.end());
        if (!result.stopped && name.starts_with(setAsidePrefix))
            UnplacedRecord::note(cache, name, result.unplaced);
        if (result.stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (result.failures > 0) {
            log.error("Kept old cache folder: %ld files couldn't be rescued", result.failures);
            outcome.kept.push_back(name);
            continue;
        }
        if (!canGoOn()) {
            outcome.stopped = true;
            return outcome;
        }
        bool deleted = true;
        for (const char *below : {VFSCacheScan::dataFolder, VFSCacheScan::metaFolder}) {
            const fs::path folder = cache / below / name;
            std::error_code error;
            if (fs::symlink_status(folder, error).type() == fs::file_type::not_found)
                continue;
            fs::remove_all(folder, error);
            if (error) {
                log.error("Could not remove old cache folder: %{private}s", error.message());
                outcome.kept.push_back(name);
                deleted = false;
                break;
            }
        }
        if (!deleted)
            continue;
        outcome.removed.push_back(name);
        log.info("Removed old cache folder after rescuing %ld files", result.rescued.size());
    }
    return outcome;
}

std::vector<std::string> CacheRecovery::pathsToReplace(const QString &cacheDir, const std::set<std::string> &folders,
                                                       const std::string &active, const QString &mount)
{
    const fs::path cache = VFSCacheScan::localPath(cacheDir);
    const fs::path drive = VFSCacheScan::localPath(mount);
    std::vector<std::string> paths;
    for (const std::string &name : folders) {
        if (name == active || !name.starts_with(setAsidePrefix) || !isCacheFolderName(name))
            continue;
        qint64 unread = 0; // the rescue counts these itself
        for (const PendingItem &item :
             pendingItems(cache / VFSCacheScan::metaFolder / name, cache / VFSCacheScan::dataFolder / name, unread)) {
            if (!isInDrive(item) || isRescueCopy(item.path.back()) || isRemovedByThePerson(item.path.back()))
                continue;
            const std::string path = joined(item.path.begin() + 1, item.path.end());
            if (fileSize(drive / path))
                paths.push_back(path);
        }
    }
    return paths;
}

CacheRecovery::Outcome CacheRecovery::recoverEarlierDevices(const QStringList &caches, const QString &mount,
                                                            const IsMounted &isMounted,
                                                            const std::function<bool()> &shouldContinue,
                                                            const Copier &copier, const Rescued &rescued)
{
    Outcome outcome;
    for (const QString &cache : caches) {
        const std::string device = QFileInfo(cache).fileName().toStdString();
        // No engine runs on an earlier device's cache: every cache folder in it is old.
        Outcome one =
            recover(cache, folders(cache), std::string(), mount, isMounted, shouldContinue, copier, {}, rescued);
        outcome.recovered.insert(outcome.recovered.end(), one.recovered.begin(), one.recovered.end());
        for (const std::string &name : one.removed)
            outcome.removed.push_back(device + '/' + name);
        for (const std::string &name : one.kept)
            outcome.kept.push_back(device + '/' + name);
        if (one.stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (!one.kept.empty())
            continue;
        // What the rescue does not read (a trash journal, say) keeps the device's cache.
        const fs::path root = VFSCacheScan::localPath(cache);
        for (const char *below : {VFSCacheScan::dataFolder, VFSCacheScan::metaFolder}) {
            std::error_code notEmpty; // then it stays, and so does the device's cache
            fs::remove(root / below, notEmpty);
        }
        std::error_code error;
        // The drive's file, the record of the files its application was writing, and the file
        // its engine held open are ours.
        const auto ours = [](const fs::path &name) {
            return name == driveFileName || name == WritesInProgress::recordName
                || name == WritesInProgress::heldFileName;
        };
        bool onlyTheDriveFile = true;
        for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
            onlyTheDriveFile = onlyTheDriveFile && ours(entry->path().filename());
        if (!error && onlyTheDriveFile) {
            fs::remove(root / driveFileName, error);
            fs::remove(root / WritesInProgress::recordName, error);
            fs::remove(root / WritesInProgress::heldFileName, error);
            fs::remove(root, error);
        }
        if (error)
            log.info("Left the earlier device's cache folder %{private}s: %{public}s", cache, error.message());
        else if (!onlyTheDriveFile)
            log.info("Left the earlier device's cache folder %{private}s: it holds more than cached files", cache);
    }
    return outcome;
}

bool CacheRecovery::isDriveMounted(const QString &mount)
{
    // The type of the file system the folder lies on, as a rescued file would land there.
    if (!MountFolder::isMountPoint(mount))
        return false;
    const std::optional<QString> type = MountTable::typeOfFileSystem(mount);
    return type && FSKitMount::isDriveMounted(QStringList{*type});
}

std::string CacheRecovery::recoveredName(std::string_view name, int n)
{
    const std::string tag = n == 1 ? "recovered" : "recovered " + std::to_string(n);
    // A leading "." starts a hidden name, not an extension.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size())
        return std::string(name.substr(0, dot)) + " (" + tag + ")." + std::string(name.substr(dot + 1));
    return std::string(name) + " (" + tag + ")";
}

void CacheRecovery::fileCopier(const fs::path &source, const fs::path &target, const std::function<bool()> &goOn)
{
    const auto fail = [](const char *what) { throw std::system_error(errno, std::generic_category(), what); };
    const Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        fail("open the cached file");
    struct stat info{};
    if (::fstat(in.fd, &info) != 0)
        fail("read the cached file's attributes");
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.fd < 0)
        fail("create the copy");
    // Whatever goes wrong from here, no partial copy is left behind.
    const auto failWritten = [&](const char *what) {
        const int error = errno;
        out.close();
        ::unlink(target.c_str());
        errno = error;
        fail(what);
    };
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        if (goOn && !goOn()) {
            errno = ECANCELED;
            failWritten("copy, stopped");
        }
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failWritten("read the cached file");
        if (got == 0)
            break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out.fd, buffer.data() + written, std::size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                failWritten("write the copy");
            written += put;
        }
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out.fd, times);
    // A network or FUSE file system may report a failed write only when the file is closed.
    if (out.close() != 0)
        failWritten("finish the copy");
}

} // namespace DriveCore
