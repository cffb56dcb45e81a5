#pragma once

#include "DriveCore/mount/CacheRecovery.h"

#include <filesystem>
#include <string>
#include <vector>

// The record in the cache folder (CacheRecovery::unplacedFileName) of the set-aside files the
// rescue could not place: {"files": [{"folder", "path", "cause", "error", "look"}]} ("look" may
// be missing), the set-aside folder and the path inside the drive of each. Blocking file work.
namespace DriveCore {
class JsonReader;
}

namespace DriveCore::UnplacedRecord {

struct Entry {
    std::string folder;
    CacheRecovery::Unplaced unplaced;

    // The look counts here: a record that only saw the drive anew is written again.
    bool operator==(const Entry &other) const
    {
        return folder == other.folder && unplaced == other.unplaced && unplaced.look == other.unplaced.look;
    }

    // Throws JsonDecodingError.
    static Entry decode(const JsonReader &reader);
};

// The record's entries; none when there is no record or it does not read, and none that names no
// set-aside file.
std::vector<Entry> read(const std::filesystem::path &cache);

// Replaces the record's entries of the set-aside folder `folder` with `unplaced`; entries whose
// file is gone (its folder rescued on another pass, or removed) go too. An empty record is removed.
void note(const std::filesystem::path &cache, const std::string &folder,
          const std::vector<CacheRecovery::Unplaced> &unplaced);

} // namespace DriveCore::UnplacedRecord
