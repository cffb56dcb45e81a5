#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's file cache on disk, as this drive reads it. The formats are the engine's; we
// write none of them, and every field not named here is ignored.
//
// Below the cache folder C:
//   C/vfs/<cache folder>/<path>      cached contents, possibly only some byte ranges
//   C/vfsMeta/<cache folder>/<path>  one JSON metadata file per cached item, same path
//   C/vfsTrash/*.jsonl               the journal of moves into Recently Deleted
// The drive's own files lie under the first path component "Drive".
namespace DriveCore::VFSCacheScan {

inline constexpr const char *dataFolder = "vfs";
inline constexpr const char *metaFolder = "vfsMeta";
inline constexpr const char *trashFolder = "vfsTrash";

// The path as the file system takes it (the file name encoding's bytes).
std::filesystem::path localPath(const QString &path);

// A byte range of a file that the data file holds.
struct Range {
    qint64 Pos = 0;
    qint64 Size = 0;

    bool operator==(const Range &) const = default;
};

// One metadata file: {"Size": whole file's bytes, "Rs": [{"Pos", "Size"}...] or absent/null,
// "Fingerprint": the storage's object it was last read from or uploaded as, "" for none,
// "Dirty": whether it holds changes not uploaded yet}.
struct Item {
    qint64 Size = 0;
    std::optional<std::vector<Range>> Rs;
    bool Dirty = false;
    // None when absent or not a string.
    std::optional<std::string> Fingerprint;

    // Whether the ranges cover the whole file from byte 0 without a gap (overlaps and ranges
    // past the end are fine). A range whose end does not fit 64 bits counts as not covering.
    bool isFullyCached() const;
    // Whether a data file of `dataSize` bytes is the whole file. The engine writes Size and the
    // ranges at a file's first change and at its close only, so an engine that died in between
    // left them behind the data; a file with no object in the storage behind it is all here
    // whatever they say, while one with an object may lack parts that only the object holds,
    // below the recorded size: what lies past it was written since (a rewrite after a
    // truncation, an append).
    bool isWholeHere(qint64 dataSize) const;

    // None when the text is not such an object ("Size" and "Dirty" required, integers must be
    // whole and fit 64 bits).
    static std::optional<Item> decode(std::string_view json);
};

// Whether `name` is what the file-system layer renames a file to when it is removed while a
// program still holds it open (libfuse's ".fuse_hidden" and 16 hex digits, in the engine's mount,
// until the last close). The person removed that file: under this name it is neither theirs nor
// the storage's. Any other name with that prefix is a person's own.
bool isLayerHiddenName(std::string_view name);

// Only the "Dirty" of a metadata file; none when it isn't JSON or "Dirty" isn't a Boolean.
std::optional<bool> decodeDirty(std::string_view json);

// A regular file met by walkFiles; valid during the visit only.
struct WalkedFile {
    int folder; // an open descriptor of the folder it lies in
    const char *name;
    const std::filesystem::path &folderPath;

    std::filesystem::path path() const;
};

// Visits every regular file below `root` (hidden ones too; links are not followed and folders
// not entered through them) until `visit` returns false. A folder that can't be listed,
// `root` included, is passed over and the walk goes on; the result says whether that happened.
bool walkFiles(const std::filesystem::path &root, const std::function<bool(const WalkedFile &)> &visit);

// The whole file, or none when it can't be read.
std::optional<std::string> readFile(const std::filesystem::path &path);
// The same for the file `name` in the open folder `folder`.
std::optional<std::string> readFile(int folder, const char *name);

// Both scans block while they read, answer true whenever they can't tell, and never fail.

// Whether some cached item still waits for upload: any metadata file below C/vfsMeta, in any
// cache folder, that says "Dirty": true or can't be read and decoded, or any file below C/vfs
// without a metadata file.
bool hasUnuploadedFiles(const QString &cacheDir);
// The same items by name: the path in the drive of each one below a cache folder's "Drive"
// (Folders::decodeName), and "/" and its path below C/vfsMeta (or C/vfs) for any other; sorted,
// each once. None when some folder couldn't be listed, where more may wait.
std::optional<QStringList> unuploadedFiles(const QString &cacheDir);

// Whether a journal file holds a move that was started ({"add": {"id": n}}) without its finish
// ({"done": n}) in the same file.
bool hasPendingTrashMoves(const QString &cacheDir);

} // namespace DriveCore::VFSCacheScan
