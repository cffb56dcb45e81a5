/*
 * Keeps the cut writes in the user defaults as compact JSON of the form
 * {"files":[{"cause":…,"path":…}]}. One name table serves both encoding and decoding of the cause.
 * load turns a missing or unreadable value into an empty list, and save removes the key for an
 * empty one, so the two round-trip. merged folds new cuts into the known list by path.
 */
#include "DriveCore/model/CutWrites.h"

#include "DriveCore/platform/UserDefaults.h"
#include "DriveCore/support/JsonReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <utility>

namespace DriveCore {

namespace {

// Encoding and decoding both look causes up here, so each Cause needs exactly one name in this
// table.
constexpr std::array<std::pair<CutWrite::Cause, const char *>, 3> causeNames{{
    {CutWrite::Cause::quit, "quit"},
    {CutWrite::Cause::engineStopped, "engineStopped"},
    {CutWrite::Cause::diskFull, "diskFull"},
}};

} // namespace

CutWrite CutWrite::decode(const JsonReader &reader)
{
    const QString cause = reader.value<QString>(u"cause");
    const auto named = std::find_if(causeNames.begin(), causeNames.end(),
                                    [&](const auto &entry) { return cause == QLatin1String(entry.second); });
    // An unknown name throws JsonDecodingError, which fromJson turns into nothing: one bad entry
    // drops the whole stored list on load.
    if (named == causeNames.end())
        throw JsonDecodingError(QStringLiteral("Unknown cause of a cut write: %1").arg(cause));
    return CutWrite{.path = reader.value<QString>(u"path"), .cause = named->first};
}

QByteArray CutWrites::toJson(const QList<CutWrite> &writes)
{
    QJsonArray files;
    for (const CutWrite &write : writes) {
        const auto named = std::find_if(causeNames.begin(), causeNames.end(),
                                        [&](const auto &entry) { return entry.first == write.cause; });
        files.append(
            QJsonObject{{QStringLiteral("path"), write.path}, {QStringLiteral("cause"), QLatin1String(named->second)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Compact);
}

std::optional<QList<CutWrite>> CutWrites::fromJson(const QByteArray &json)
{
    try {
        return JsonReader::parse(json, u"The cut writes").value<QList<CutWrite>>(u"files");
    } catch (const JsonDecodingError &) {
        return std::nullopt;
    }
}

QList<CutWrite> CutWrites::load(const UserDefaults &defaults)
{
    const std::optional<QByteArray> data = defaults.data(QString::fromLatin1(defaultsKey));
    // A missing key and data that does not read both give an empty list.
    return data ? fromJson(*data).value_or(QList<CutWrite>{}) : QList<CutWrite>{};
}

void CutWrites::save(const QList<CutWrite> &writes, UserDefaults &defaults)
{
    if (writes.isEmpty())
        defaults.remove(QString::fromLatin1(defaultsKey));
    else
        defaults.set(QString::fromLatin1(defaultsKey), toJson(writes));
}

QList<CutWrite> CutWrites::merged(QList<CutWrite> writes, const QList<CutWrite> &added)
{
    for (const CutWrite &write : added) {
        // Entries match on path alone. With writes [a quit, b diskFull] and added [a
        // engineStopped, c quit], the result is [a engineStopped, b diskFull, c quit]. A path
        // repeated within added updates the entry appended for its first occurrence.
        const auto same =
            std::find_if(writes.begin(), writes.end(), [&](const CutWrite &known) { return known.path == write.path; });
        if (same != writes.end())
            same->cause = write.cause;
        else
            writes.append(write);
    }
    return writes;
}

} // namespace DriveCore
