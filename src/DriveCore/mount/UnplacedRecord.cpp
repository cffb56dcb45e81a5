/*
 * Keeps a JSON file in the cache folder listing the files the cache rescue could not put back,
 * each with its set-aside folder, drive path, cause, error text and look path. read parses and
 * filters that file, using decode to turn each object into an Entry. note rewrites the file after
 * one folder's rescue pass: it replaces that folder's entries and drops entries whose file no
 * longer exists. Paths pass through Folders::encodeName and decodeName, so byte paths can be
 * stored as JSON strings.
 */
#include "DriveCore/mount/UnplacedRecord.h"

#include "DriveCore/mount/VFSCacheScan.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/JsonReader.h"
#include "DriveCore/support/Log.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSaveFile>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace DriveCore::UnplacedRecord {

namespace fs = std::filesystem;

namespace {

const Log log("cache-recovery");

using Cause = CacheRecovery::Unplaced::Cause;

// The stored name of each cause; decode looks up by name, note by cause.
constexpr std::pair<Cause, const char *> causeNames[] = {
    {Cause::folderIsFile, "folderIsFile"}, {Cause::nameRefused, "nameRefused"}, {Cause::failed, "failed"}};

} // namespace

Entry Entry::decode(const JsonReader &reader)
{
    Entry read{.folder = reader.value<QString>(u"folder").toStdString()};
    read.unplaced.path = Folders::encodeName(reader.value<QString>(u"path")).toStdString();
    read.unplaced.error = reader.value<QString>(u"error").toStdString();
    // look may be absent and then becomes an empty path.
    read.unplaced.look = Folders::encodeName(reader.optional<QString>(u"look").value_or(QString())).toStdString();
    const QString cause = reader.value<QString>(u"cause");
    const auto named = std::find_if(std::begin(causeNames), std::end(causeNames),
                                    [&](const auto &name) { return cause == QLatin1String(name.second); });
    // An unknown cause makes the whole record fail to decode, and read then returns no entries at
    // all.
    if (named == std::end(causeNames))
        throw JsonDecodingError(QStringLiteral("The rescue's record names an unknown cause: %1").arg(cause));
    read.unplaced.cause = named->first;
    return read;
}

std::vector<Entry> read(const fs::path &cache)
{
    const std::optional<std::string> bytes = VFSCacheScan::readFile(cache / CacheRecovery::unplacedFileName);
    // A missing or unreadable record reads as no entries.
    if (!bytes)
        return {};
    std::vector<Entry> entries;
    try {
        const JsonReader reader = JsonReader::parse(QByteArray::fromStdString(*bytes), u"The rescue's record");
        for (Entry &entry : reader.value<QList<Entry>>(u"files")) {
            // Entries whose folder is not a single set-aside cache folder name, or whose path is
            // not a drive path, are skipped quietly; the rest keep the file's order.
            if (entry.folder.starts_with(CacheRecovery::setAsidePrefix)
                && CacheRecovery::isCacheFolderName(entry.folder) && entry.folder.find('/') == std::string::npos
                && CacheRecovery::isDrivePath(entry.unplaced.path))
                entries.push_back(std::move(entry));
        }
    } catch (const JsonDecodingError &error) {
        log.error("Unreadable record of files the rescue could not place: %{public}s", error.description);
        return {};
    }
    return entries;
}

void note(const fs::path &cache, const std::string &folder, const std::vector<CacheRecovery::Unplaced> &unplaced)
{
    const std::vector<Entry> before = read(cache);
    std::vector<Entry> after;
    // Entries whose file is gone (its folder rescued on another pass, or removed) go too.
    std::copy_if(before.begin(), before.end(), std::back_inserter(after), [&](const Entry &entry) {
        std::error_code error;
        // Every entry of the folder being noted is replaced by `unplaced`; an exists check that
        // errors counts as gone.
        return entry.folder != folder
            && fs::exists(cache / VFSCacheScan::metaFolder / entry.folder / "Drive" / entry.unplaced.path, error);
    });
    for (const CacheRecovery::Unplaced &one : unplaced)
        after.push_back({folder, one});
    // Kept entries come first and new ones after, so an unchanged record skips the write. Example:
    // before [A in x, B in y], noting y with B again gives [A, B], which is equal; noting y with
    // nothing gives [A], which is written.
    if (after == before)
        return;
    const QString file =
        QFile::decodeName(QByteArray::fromStdString((cache / CacheRecovery::unplacedFileName).native()));
    if (after.empty()) {
        // A failed remove is logged only if the file is still there.
        if (!QFile::remove(file) && QFile::exists(file))
            log.error("Could not remove the record of files the rescue could not place");
        return;
    }
    const auto text = [](const std::string &bytes) { return Folders::decodeName(QByteArray::fromStdString(bytes)); };
    QJsonArray files;
    for (const Entry &entry : after) {
        const auto named = std::find_if(std::begin(causeNames), std::end(causeNames),
                                        [&](const auto &name) { return entry.unplaced.cause == name.first; });
        files.append(QJsonObject{{QStringLiteral("folder"), QString::fromStdString(entry.folder)},
                                 {QStringLiteral("path"), text(entry.unplaced.path)},
                                 {QStringLiteral("cause"), QLatin1String(named->second)},
                                 {QStringLiteral("error"), QString::fromStdString(entry.unplaced.error)},
                                 {QStringLiteral("look"), text(entry.unplaced.look)}});
    }
    QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Compact);
    // Qt's parser drops a U+FEFF that starts a string as a byte order mark; escaped, it reads back.
    json.replace("\xEF\xBB\xBF", "\\ufeff");
    // QSaveFile replaces the record only on commit, so a failed write leaves the old record whole.
    QSaveFile saved(file);
    if (!saved.open(QIODevice::WriteOnly) || saved.write(json) < 0 || !saved.commit())
        log.error("Could not record the files the rescue could not place: %{public}s", saved.errorString());
}

} // namespace DriveCore::UnplacedRecord
