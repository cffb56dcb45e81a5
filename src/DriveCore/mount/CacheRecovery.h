#pragma once

#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/Clock.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Rescues files that were written but never uploaded from cache folders the running engine no
// longer uses. The engine names its cache folder after its remote; when that name changes,
// the old folder stays on disk with whatever it still held. The same happens to a whole
// device's cache when the drive is set up again under a new device id. Pending files are copied
// into the mounted drive, where the engine takes them as new writes, and a folder is deleted
// once nothing in it is left to rescue. Logs under "cache-recovery".
namespace DriveCore::CacheRecovery {

struct Outcome {
    // Paths inside the drive ("/"-separated) where rescued files now lie, in rescue order; a
    // file that had to take another name is listed under that name.
    std::vector<std::string> recovered;
    std::vector<std::string> removed; // cache folder names deleted
    std::vector<std::string> kept; // left because something in them can't be rescued or deleted
    bool stopped = false; // told to stop, or the drive went away

    bool operator==(const Outcome &) const = default;
};

// Copies a file to a path where nothing is yet; throws when it can't, or when goOn() turns false
// during the copy, leaving nothing at the target. The target path leads through a folder of the
// drive that the rescue holds open (/proc/self/fd/<n>/<name>), so the copy lands in the drive
// even if the drive's own path changes meanwhile.
using Copier = std::function<void(const std::filesystem::path &source, const std::filesystem::path &target,
                                  const std::function<bool()> &goOn)>;
// Whether the drive is mounted at the path. May block; called off the main thread.
using IsMounted = std::function<bool(const QString &mount)>;
// The running engine's cache folder, or none when it can't tell.
using ActiveName = std::function<QCoro::Task<std::optional<std::string>>(CancelToken)>;
// Told of each file the rescue has placed in the drive, by its path there ("/"-separated), before
// its set-aside entry goes. Called on the rescue's thread.
using Rescued = std::function<void(const std::string &path)>;
// Whether the drive's file at `path` ("/"-separated, inside the drive) has a modification time of
// its own in the storage; none when that can't be told. A file without one (an upload cut short,
// or written by a client that sets none) shows the time of its upload instead.
using OwnModTime = std::function<QCoro::Task<std::optional<bool>>(std::string path, CancelToken)>;

// The drive whose files a device's cache holds: the storage's endpoint and bucket. A cache
// of another drive is never copied into this one.
struct DriveIdentity {
    QString endpoint;
    QString bucket;

    bool operator==(const DriveIdentity &) const = default;
};

// The endpoint as a comparable value: scheme and host in lower case, the scheme's default port
// and any trailing "/" dropped. The same storage is often typed in more than one spelling.
QString normalizedEndpoint(const QString &endpoint);
// Whether two identities name the same drive: the same bucket at the same normalised endpoint.
bool isSameDrive(const DriveIdentity &a, const DriveIdentity &b);

// The file in a device's cache folder that names its drive ({"endpoint": …, "bucket": …}).
inline constexpr const char *driveFileName = "drive.json";

// Names `drive` in `cacheDir` (made when missing) unless it names it already. Blocks; false
// when the file can't be written.
bool markDrive(const QString &cacheDir, const DriveIdentity &drive);
// The drive that `cacheDir` names; none when its file is missing or doesn't decode. Blocks.
std::optional<DriveIdentity> markedDrive(const QString &cacheDir);
// The cache folders beside `cacheDir`, named by other device ids, that name the same drive as
// `drive` (isSameDrive), sorted:
// what an earlier setup of the same drive on this computer left. Blocks.
QStringList earlierDeviceCaches(const QString &cacheDir, const DriveIdentity &drive);

// A rescue copy is written under this prefix and a random UUID, then renamed; watchers and
// refreshers of the drive skip such names.
inline constexpr const char *temporaryPrefix = ".corvane-recovering-";
// The folder at the drive's top where rescue copies are written, so that no listing of the
// person's folders shows a half-written one; removed once empty.
inline constexpr const char *copyFolder = ".corvane-recovering";

// The cache folders that setAsidePending makes begin so. Their files were the drive's latest
// writes: a rescued one takes its own name in the drive, replacing an older file there.
inline constexpr const char *setAsidePrefix = "drivecrypt{pending-";

// Before the engine starts on the cache: moves each pending file of the cache folder `folder`
// that is whole on this computer (Item::isWholeHere; metadata and data), and each file whose
// metadata is missing or does not read, which the engine would delete, into a new cache
// folder (setAsidePrefix, a UUID, "}"; a missing metadata file is made there empty),
// which the rescue then writes into the mounted drive as new writes. An engine that starts on
// pending files shows them hidden or empty to a listing made before their upload ends, and can
// keep an empty entry for them. A rescue copy cut short (a temporary name) is dropped: its
// original is still set aside. So is what the layer kept of a file removed while it was written
// (VFSCacheScan::isLayerHiddenName), unless the storage may hold it under that name: then its
// metadata alone is set aside, and the rescue removes it from the drive. Gives the new folder's
// name; none when nothing was moved. Blocks.
std::optional<std::string> setAsidePending(const QString &cacheDir, const std::string &folder);

// Readies the cache at `cacheDir` for an engine about to start on it, at every start of one:
// sets aside the pending files of the cache folder used last (setAsidePending), unless an engine
// still runs on the cache. Blocks; logs what it could not do.
void setAsideBeforeStart(const QString &cacheDir);

// Removes, through the engine's own mount at `engineMount`, what the layer hid there
// (VFSCacheScan::isLayerHiddenName) that the cache's records name, in every cache folder but the
// set-aside ones: the layer removes such an entry at its last close, which never comes once the
// layer is gone, and the storage would keep it. Gives how many it removed. Blocks, and hangs
// while the engine does not answer.
int removeLayerHidden(const QString &cacheDir, const QString &engineMount);

// How many files set-aside folders hold that the rescue has yet to write into the drive: until
// then the engine knows nothing of them. Files it could not place at its last try
// (unplacedFiles) are not counted. Blocks while it walks.
qint64 setAsideCount(const QString &cacheDir);

// A file set aside at a start that the rescue could not write into the drive. It stays in its
// set-aside folder, and every later rescue tries it again.
struct Unplaced {
    enum class Cause {
        folderIsFile, // a folder of its path is a file in the drive
        nameRefused, // the drive took the copy but not its name, or not a folder's name
        failed, // anything else: `error` says what
    };

    std::string path; // inside the drive ("/"-separated)
    Cause cause = Cause::failed;
    std::string error; // the system's words for what failed
    std::filesystem::path keptAt; // the file on this computer
    qint64 size = 0;
    // What the drive held along its path when it was last tried (lookAlong); a rescue is worth
    // another try once that changes. Not compared: it names inodes and times.
    std::string look;

    bool operator==(const Unplaced &other) const
    {
        return std::tie(path, cause, error, keptAt, size)
            == std::tie(other.path, other.cause, other.error, other.keptAt, other.size);
    }
};

// What keeps a set-aside file whose metadata does not read out of the drive when it has holes and
// the drive holds another file under its name: whether the holes were the person's zeros or
// parts only that file holds can't be told.
inline constexpr const char *maybePartText =
    "the drive holds another version of it, and only part of this one may be on this computer";

// The file in the cache folder that names the set-aside files the rescue could not place.
inline constexpr const char *unplacedFileName = "unplaced.json";

// The set-aside files the rescue could not place at its last try of their folder that are
// still set aside, in path order. Blocks.
std::vector<Unplaced> unplacedFiles(const QString &cacheDir);

// Of `paths` (inside the drive, "/"-separated), those a cache folder of `cacheDir` other than a
// set-aside one holds as written and not yet uploaded. The engine marks a file so at its first
// change and clears the mark once its upload is done; an entry it dropped is not pending either.
// An entry the engine is rewriting is read again once written, for up to `rewriteWait` in all.
// Blocks.
inline constexpr std::chrono::milliseconds entryRewriteWait{1000};
std::vector<std::string> notUploaded(const QString &cacheDir, const std::vector<std::string> &paths,
                                     std::chrono::milliseconds rewriteWait = entryRewriteWait);

// Whether `path` names a place inside the drive: "/"-separated, no part empty, "." or "..".
bool isDrivePath(const std::string &path);

// What the drive at `mount` holds along `path` (inside the drive): for each folder of the path
// and the path itself, its type, inode, size and modification time, or nothing. The look
// changes when the person moves what stood in a file's way. Stats through the mount; blocks.
std::string lookAlong(const QString &mount, const std::string &path);

// The cache folder the engine used last: the one whose metadata changed last, not counting
// set-aside folders; when none holds any, the one whose data changed last; none when no cache
// folder holds a file. The engine's folder name carries a hash of its settings, so it can't be
// told before it starts. Blocks while it walks.
std::optional<std::string> lastUsedFolder(const QString &cacheDir);

// "drivecrypt", or "drivecrypt{...}": nothing else in the cache is ours to read or remove.
bool isCacheFolderName(std::string_view name);

// The cache folder names below cacheDir/vfs and cacheDir/vfsMeta; an unreadable listing gives
// none. Blocks while it lists.
std::set<std::string> folders(const QString &cacheDir);

// The running drive's cache folder, from the engine's list of running caches ("vfs/list":
// "<remote>:<root>"): the one cache folder name seen, and seen with the root "Drive". Any
// other mix gives none.
std::optional<std::string> activeFolder(const QStringList &vfsNames);

// Whether the drive is mounted at `mount` for the rescue to write into: something is mounted
// there, and the file system the folder lies on is the engine's own mount or the file-system
// layer over it. Reads the mount table and stats the folder, which can block on a stuck mount.
bool isDriveMounted(const QString &mount);

// Waits for the drive and rescues what the old folders hold. Up to `attempts` times, 2 s
// apart (through `sleep`), asks for the active folder and whether the drive is mounted; once
// both hold it asks `ownModTime` (when given) about each drive file that a set-aside file is to
// replace, then runs recover() and then recoverEarlierDevices() for `earlierCaches` on the
// thread pool and gives their joint outcome; `rescued` (when given) hears of each file placed. None when there is
// nothing old, the drive did not come up, or the token was cancelled before a pass began. Cancelling during a pass
// stops it at its next check (a file copy in progress is abandoned within a MiB, leaving nothing in the drive; a
// comparison with the drive's file within a MiB, leaving the file set aside) and
// still gives its outcome. A negative `attempts` throws std::invalid_argument.
QCoro::Task<std::optional<Outcome>> recoverWhenMounted(QString cacheDir, std::set<std::string> folders,
                                                       QStringList earlierCaches, QString mount, int attempts,
                                                       ActiveName activeName, IsMounted isMounted, Copier copier,
                                                       OwnModTime ownModTime, Rescued rescued, Sleep sleep,
                                                       CancelToken token = {});

// One blocking pass over the old cache folders (every cache folder name in `folders` other
// than `active`), in ascending name order. For each: copies every pending file of the drive
// that is whole on this computer into `mount`, deletes the entries of what it rescued, and deletes the folder
// when nothing is left that can't be rescued. Checks shouldContinue() and isMounted(mount)
// before each folder, before each file, before each MiB it compares with the drive's file and
// before deleting a folder; a folder it stops in is neither removed nor kept. A set-aside file
// replaces a drive file named in `withoutOwnModTime` (paths inside the drive) whatever that
// file's time says. The set-aside files of a folder it went through that it could not place are
// what unplacedFiles gives from then on.
Outcome recover(const QString &cacheDir, const std::set<std::string> &folders, const std::string &active,
                const QString &mount, const IsMounted &isMounted, const std::function<bool()> &shouldContinue,
                const Copier &copier, const std::set<std::string> &withoutOwnModTime = {}, const Rescued &rescued = {});

// The paths inside the drive ("/"-separated) of the pending files of the set-aside folders among
// `folders` (not `active`) under which the drive at `mount` already has a file: those the rescue
// may replace. Blocks; stats in the drive.
std::vector<std::string> pathsToReplace(const QString &cacheDir, const std::set<std::string> &folders,
                                        const std::string &active, const QString &mount);

// One blocking pass over the caches of earlier device ids (see earlierDeviceCaches), in the
// order given: recover() over each one's cache folders, none of them active. Removed and kept
// folders are named "<device id>/<cache folder>". A device's cache that then holds nothing but
// empty folders and its drive file is deleted.
Outcome recoverEarlierDevices(const QStringList &caches, const QString &mount, const IsMounted &isMounted,
                              const std::function<bool()> &shouldContinue, const Copier &copier,
                              const Rescued &rescued = {});

// The n-th other name (n >= 1) for a file whose name is taken: "q3.pdf" gives "q3 (recovered).pdf",
// then "q3 (recovered 2).pdf"; "Makefile" and ".profile" give "Makefile (recovered)" and
// ".profile (recovered)".
std::string recoveredName(std::string_view name, int n);

// The production copier: a plain copy with the source's permissions and times, into a target
// that must not exist yet, asking goOn() (when given) before each MiB. A copy that fails or
// stops removes what it wrote.
void fileCopier(const std::filesystem::path &source, const std::filesystem::path &target,
                const std::function<bool()> &goOn = {});

} // namespace DriveCore::CacheRecovery
