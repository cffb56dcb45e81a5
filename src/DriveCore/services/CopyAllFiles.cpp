#include "DriveCore/services/CopyAllFiles.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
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

    static InFlight decode(const JsonReader &reader) { return {reader.value<QString>(u"name")}; }
};

// One file of the engine's listing.
struct ListedFile {
    QString path;

    static ListedFile decode(const JsonReader &reader) { return {reader.value<QString>(u"Path")}; }
};

// What the run learnt from the engine's log about the files it wrote.
struct RunRecord {
    QSet<QString> copied; // reported copied whole
    QSet<QString> named; // by a statistics line as in flight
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

// The files that appeared during the run and that the engine did not report copied.
QSet<QString> unfinished(const QString &destination, const QSet<QString> &before, const RunRecord &run)
{
    QSet<QString> files = Folders::regularFilesBeneath(destination);
    files.subtract(before);
    files.subtract(run.copied);
    return files;
}

// The engine writes each file in place under its final name, and a stopped or failed copy leaves
// every file in flight cut short, also those begun since the last statistics line; the next copy
// would skip them as existing. A file in flight can also have its full size already (the engine
// writes a large one in parts at once), so each of `files` is removed whatever its size. Never
// reaches out of the destination.
void removeUnfinished(const QString &destination, const QSet<QString> &files)
{
    for (const QString &name : files) {
        try {
            if (Folders::removeFileBeneath(destination, name, [](qint64) { return true; }))
                log.notice("Removed %{private}s, left unfinished when the copy ended", name);
        } catch (const std::system_error &error) {
            log.error("Could not remove %{private}s, left unfinished when the copy ended: %{public}s", name,
                      QString::fromUtf8(error.what()));
        }
    }
}

// How long the drive is asked which files are its own after a stop: within a quit's bound.
constexpr std::chrono::seconds driveAskLimit{3};

// Which of `files` the drive has, asked of the engine; none when it cannot say in time.
QCoro::Task<std::optional<QSet<QString>>> filesOfTheDrive(DriveConnection connection, StorageSecrets secrets,
                                                          QString passphrase, QSet<QString> files)
{
    QByteArray names;
    for (const QString &name : files)
        names += name.toUtf8() + '\n';
    RcloneResult result;
    try {
        result = co_await withTimeout(driveAskLimit, {}, [&](CancelToken token) {
            // Raw, so that a name beginning with "#" or ";" is a name and not a comment.
            return ProcessRunner::run(connection.rclone,
                                      {QStringLiteral("lsjson"), QString::fromLatin1(RCClient::mountFs),
                                       QStringLiteral("-R"), QStringLiteral("--files-only"),
                                       QStringLiteral("--no-mimetype"), QStringLiteral("--no-modtime"),
                                       QStringLiteral("--files-from-raw"), QStringLiteral("-")},
                                      environment(connection, secrets, passphrase), names, token);
        });
    } catch (const std::exception &error) {
        log.error("Could not ask the drive which files a stopped copy left: %{public}s",
                  QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
    if (result.status != 0) {
        log.error("Could not ask the drive which files a stopped copy left: %{public}s",
                  QString::fromUtf8(ConnectionError::failedCommand(result, secrets).what()));
        co_return std::nullopt;
    }
    try {
        // The listing is a bare array; the reader takes objects.
        const JsonReader listing = JsonReader::parse("{\"files\":" + result.stdoutBytes + '}', u"The drive's listing");
        QSet<QString> found;
        for (const ListedFile &file : listing.value<QList<ListedFile>>(u"files"))
            found.insert(file.path);
        co_return found;
    } catch (const std::exception &error) {
        log.error("The drive's listing of a stopped copy's files could not be read: %{public}s",
                  QString::fromUtf8(error.what()));
        co_return std::nullopt;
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
            for (const InFlight &file : *files)
                run.named.insert(file.name);
        }
        if (const std::optional<CopyProgress> report = progressIn(*stats); report && onProgress)
            onProgress(*report);
    };
    const ProcessRunner::StreamResult result = co_await ProcessRunner::stream(
        connection.rclone, arguments, environment(connection, secrets, passphrase), onLine, token);
    // Also after a stop: the next copy must not take a file cut short for a copied one.
    if (token.stop_requested() || result.status != 0) {
        const QSet<QString> left =
            co_await runInPool([destination, before, run] { return unfinished(destination, before, run); });
        // The files a statistics line named are the engine's own.
        QSet<QString> cut;
        QSet<QString> unnamed;
        for (const QString &name : left)
            (run.named.contains(name) ? cut : unnamed).insert(name);
        // Begun since the last statistics line, or saved there meanwhile by someone else: only
        // the drive's files are the engine's. Without the drive's word, none is removed.
        if (!unnamed.isEmpty()) {
            if (std::optional<QSet<QString>> ofTheDrive =
                    co_await filesOfTheDrive(connection, secrets, passphrase, unnamed)) {
                cut.unite(unnamed.intersect(*ofTheDrive));
            } else {
                log.error("Left %lld files that appeared during the copy as they are: the drive could not say "
                          "whether they are its own",
                          qint64(unnamed.size()));
            }
        }
        if (!cut.isEmpty())
            co_await runInPool([destination, cut] { removeUnfinished(destination, cut); });
    }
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
