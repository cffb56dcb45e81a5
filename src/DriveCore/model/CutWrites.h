#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace DriveCore {

class JsonReader;
class UserDefaults;

// A file of the drive whose writing was cut short, and how: it stays reported, across
// restarts, until the user has seen it.
struct CutWrite {
    enum class Cause {
        quit, // still open for writing when a quit unmounted the drive
        engineStopped, // open for writing when the engine died or stopped answering
        diskFull, // the engine failed a write into it for lack of space on the cache disk
    };

    QString path; // drive-relative
    Cause cause = Cause::quit;

    bool operator==(const CutWrite &) const = default;
    static CutWrite decode(const JsonReader &reader);
};

// The cut writes not yet seen, in the user defaults under "cutWrites", in the order they were
// cut; a path cut again keeps its place and takes the later cause.
namespace CutWrites {

inline constexpr const char *defaultsKey = "cutWrites";

// Nothing when the key is missing or does not read.
QList<CutWrite> load(const UserDefaults &defaults);
// An empty list removes the key.
void save(const QList<CutWrite> &writes, UserDefaults &defaults);
// `writes` with `added` merged in.
QList<CutWrite> merged(QList<CutWrite> writes, const QList<CutWrite> &added);

QByteArray toJson(const QList<CutWrite> &writes);
std::optional<QList<CutWrite>> fromJson(const QByteArray &json);

} // namespace CutWrites

} // namespace DriveCore
