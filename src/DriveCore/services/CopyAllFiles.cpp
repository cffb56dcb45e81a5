#include "DriveCore/services/CopyAllFiles.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <system_error>

namespace DriveCore::CopyAllFiles {

namespace {

const Log log("copy-all");

// A file the engine was copying when it wrote a statistics line.
struct InFlight {
    QString name; // its path inside the destination
    qint64 size = -1; // at the source; -1 when the engine did not say

    static InFlight decode(const JsonReader &reader)
    {
        return {reader.value<QString>(u"name"), reader.optional<qint64>(u"size").value_or(-1)};
    }
};

// What the run learnt from the engine's log about the files it wrote.
struct RunRecord {
    QSet<QString> copied; // reported copied whole
    QHash<QString, qint64> sourceSizes; // of files a statistics line named, where it gave one
};

// The statistics of one JSON log line; other keys are ignored.
struct LogStats {
    std::optional<qint64> bytes;
    std::optional<qint64> totalBytes;

    static LogStats decode(const JsonReader &reader)
    {
        return {reader.optional<qint64>(u"bytes"), reader.optional<qint64>(u"totalBytes")};
    }
};

struct SizeReply {
    qint64 bytes = 0;
    static SizeReply decode(const JsonReader &reader) { return {reader.value<qint64>(u"bytes")}; }
};

Environment environment(const DriveConnection &connection, const StorageSecrets &secrets, const QString &passphrase)
{
    return connection.environment(secrets, RcloneCommand::obscure(passphrase));
}

// The "stats" object of a log line; none for a line that has none.
std::optional<JsonReader> statsOf(const QJsonObject &line)
{
    const QJsonValue stats = line.value(u"stats");
    if (!stats.isObject())
        return std::nullopt;
    return JsonReader(stats.toObject(), QStringLiteral("stats"));
}

// A log line as a JSON object; empty for any other line.
QJsonObject lineObject(const QString &logLine)
{
    return QJsonDocument::fromJson(logLine.toUtf8()).object();
}

std::optional<CopyProgress> progressIn(const JsonReader &stats)
{
    std::optional<LogStats> figures;
    try {
        figures = LogStats::decode(stats);
    } catch (const JsonDecodingError &) {
        return std::nullopt;
    }
    if (!figures->bytes)
        return std::nullopt;
    return CopyProgress{*figures->bytes, figures->totalBytes.value_or(*figures->bytes)};
}

// The files a statistics line names as in flight; none when its list does not decode.
std::optional<QList<InFlight>> inFlightIn(const JsonReader &stats)
{
    try {
        return stats.listOrEmpty<InFlight>(u"transferring");
    } catch (const JsonDecodingError &error) {
        log.error("A statistics line of the copy names no files: %{public}s", QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// The name of the file a "Copied ..." info line reports; none for any other line.
std::optional<QString> copiedIn(const QJsonObject &line)
{
    const QJsonValue message = line.value(u"msg");
    const QJsonValue object = line.value(u"object");
    if (!message.isString() || !message.toString().startsWith(u"Copied") || !object.isString())
        return std::nullopt;
    return object.toString();
}

// The engine writes each file in place under its final name, and a stopped or failed copy leaves
// every file in flight cut short, also those begun since the last statistics line; the next copy
// would skip them as existing. So of the files that appeared during the run, each one the engine
// did not report copied is removed unless its size is the source's (an unknown source size counts
// as different). Files that were there before stay. Never reaches out of the destination.
void removeCutShort(const QString &destination, const QSet<QString> &before, const RunRecord &run)
{
    for (const QString &name : Folders::regularFilesBeneath(destination)) {
        if (before.contains(name) || run.copied.contains(name))
            continue;
        const qint64 sourceSize = run.sourceSizes.value(name, -1);
        try {
            if (Folders::removeFileBeneath(destination, name, [sourceSize](qint64 size) { return size != sourceSize; }))
                log.notice("Removed %{private}s, cut short when the copy ended", name);
        } catch (const std::system_error &error) {
            log.error("Could not remove %{private}s, cut short when the copy ended: %{public}s", name,
                      QString::fromLocal8Bit(error.what()));
        }
    }
}

} // namespace

std::optional<CopyProgress> progress(const QString &logLine)
{
    const std::optional<JsonReader> stats = statsOf(lineObject(logLine));
    return stats ? progressIn(*stats) : std::nullopt;
}

QCoro::Task<> copyAll(DriveConnection connection, QString destination, StorageSecrets secrets, QString passphrase,
                      std::function<void(const CopyProgress &)> onProgress, CancelToken token)
{
    checkCancelled(token);
    const QSet<QString> before =
        co_await runInPool([destination] { return Folders::regularFilesBeneath(destination); });
    checkCancelled(token);
    const QStringList arguments{QStringLiteral("copy"),
                                QString::fromLatin1(RCClient::mountFs),
                                destination,
                                QStringLiteral("--ignore-existing"),
                                QStringLiteral("--use-json-log"),
                                QStringLiteral("--log-level"),
                                QStringLiteral("INFO"),
                                QStringLiteral("--stats"),
                                QStringLiteral("1s"),
                                QStringLiteral("--stats-log-level"),
                                QStringLiteral("NOTICE")};
    RunRecord run;
    const auto onLine = [&run, onProgress = std::move(onProgress)](const QString &logLine) {
        const QJsonObject line = lineObject(logLine);
        if (std::optional<QString> copied = copiedIn(line)) {
            run.copied.insert(std::move(*copied));
            return;
        }
        const std::optional<JsonReader> stats = statsOf(line);
        if (!stats)
            return;
        if (const std::optional<QList<InFlight>> files = inFlightIn(*stats)) {
            for (const InFlight &file : *files) {
                if (file.size >= 0)
                    run.sourceSizes.insert(file.name, file.size);
            }
        }
        if (const std::optional<CopyProgress> report = progressIn(*stats); report && onProgress)
            onProgress(*report);
    };
    const ProcessRunner::StreamResult result = co_await ProcessRunner::stream(
        connection.rclone, arguments, environment(connection, secrets, passphrase), onLine, token);
    // Also after a stop: the next copy must not take a file cut short for a copied one.
    if (token.stop_requested() || result.status != 0)
        co_await runInPool([destination, before, run] { removeCutShort(destination, before, run); });
    // A cancelled copy is cancelled, even when the engine managed to finish first.
    checkCancelled(token);
    // The keys never leave in an error text.
    if (result.status != 0)
        throw ConnectionError::failedCommand(result, secrets);
}

QCoro::Task<qint64> driveSize(DriveConnection connection, StorageSecrets secrets, QString passphrase, CancelToken token)
{
    checkCancelled(token);
    const RcloneResult result = co_await ProcessRunner::run(
        connection.rclone, {QStringLiteral("size"), QString::fromLatin1(RCClient::mountFs), QStringLiteral("--json")},
        environment(connection, secrets, passphrase), std::nullopt, token);
    // An interrupted measurement is cancelled, not a storage failure.
    checkCancelled(token);
    if (result.status != 0)
        throw ConnectionError::failedCommand(result, secrets);
    co_return SizeReply::decode(JsonReader::parse(result.stdoutBytes, u"The size reply")).bytes;
}

} // namespace DriveCore::CopyAllFiles
