#include "DriveCore/services/CopyAllFiles.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/Crypto.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <system_error>

namespace DriveCore::CopyAllFiles {

namespace {

const Log log("copy-all");

const QString rcUser = QStringLiteral("copy");

// How often the running copy is asked how far it got.
constexpr std::chrono::milliseconds pollInterval{1000};
// How long a stopped copy is given to end its transfers (each ends as soon as it notices), then
// how long the engine is given to name them, to exit once interrupted, and to end once killed:
// together within a quit's bound, also for an engine that no longer answers.
constexpr std::chrono::seconds stopLimit{2};
constexpr std::chrono::seconds namesLimit{1};
constexpr std::chrono::milliseconds interruptGrace{700};
constexpr std::chrono::milliseconds killLimit{500};
constexpr std::chrono::milliseconds stopPollInterval{50};
// A failed pass is run again, as the engine's own copy command does, up to this many in all,
// after a pause that lets a storage refusing for a while come back.
constexpr int passes = 3;
constexpr std::chrono::seconds passPause{1};

// The engine serves on a port of the system's choosing and says which in its log.
const QRegularExpression servingLine(QStringLiteral(R"(Serving remote control on http://127\.0\.0\.1:(\d+)/)"));
// Also "Multi-thread Copied (new)", the engine's form for a large file.
const QRegularExpression copiedMessage(QStringLiteral(R"(^(Multi-thread )?Copied \()"));

// The engine's remote-control server for one copy, as it runs: what its log said and how it
// ended.
struct Engine {
    std::optional<int> port;
    QSet<QString> copied; // files its log reported copied whole
    bool ended = false;
    ProcessRunner::StreamResult result;
    std::exception_ptr launchFailure;
    detail::Waker waker; // fires when the port is known and when it ends

    void read(const QString &logLine)
    {
        if (!port) {
            if (const QRegularExpressionMatch match = servingLine.match(logLine); match.hasMatch()) {
                port = match.captured(1).toInt();
                waker.fire();
                return;
            }
        }
        const QJsonObject line = QJsonDocument::fromJson(logLine.toUtf8()).object();
        const QJsonValue message = line.value(u"msg");
        const QJsonValue object = line.value(u"object");
        if (message.isString() && object.isString() && copiedMessage.match(message.toString()).hasMatch())
            copied.insert(object.toString());
    }
};

QCoro::Task<> runEngine(std::shared_ptr<Engine> engine, QString program, QStringList arguments, Environment environment,
                        CancelToken stop, CancelToken kill)
{
    try {
        engine->result = co_await ProcessRunner::stream(
            std::move(program), std::move(arguments), std::move(environment),
            [engine](const QString &line) { engine->read(line); }, stop, kill);
    } catch (...) {
        engine->launchFailure = std::current_exception();
    }
    engine->ended = true;
    engine->waker.fire();
}

// Why the engine ended before the copy did.
std::exception_ptr engineFailure(const Engine &engine, const StorageSecrets &secrets)
{
    if (engine.launchFailure)
        return engine.launchFailure;
    if (engine.result.status != 0)
        return std::make_exception_ptr(ConnectionError::failedCommand(engine.result, secrets));
    return std::make_exception_ptr(
        ConnectionError(ConnectionError::other, QStringLiteral("The storage helper ended before the copy did.")));
}

// The engine's port once it serves; CancelledError once `token` is cancelled first.
QCoro::Task<int> serverPort(std::shared_ptr<Engine> engine, StorageSecrets secrets, CancelToken token)
{
    while (!engine->port) {
        checkCancelled(token);
        if (engine->ended)
            std::rethrow_exception(engineFailure(*engine, secrets));
        const CancelHook hook(token, &engine->waker, [engine] { engine->waker.fire(); });
        co_await qCoro(&engine->waker, &detail::Waker::fired);
    }
    co_return *engine->port;
}

// Whether the engine ends within `limit`.
QCoro::Task<bool> endedWithin(std::shared_ptr<Engine> engine, std::chrono::milliseconds limit)
{
    Deadline deadline(limit);
    while (!engine->ended && !deadline.passed()) {
        const CancelHook hook(deadline.token(), &engine->waker, [engine] { engine->waker.fire(); });
        co_await qCoro(&engine->waker, &detail::Waker::fired);
    }
    co_await deadline.end();
    co_return engine->ended;
}

// Interrupts the engine, and kills it when it has not exited soon after: one frozen, or blocked
// on a destination that hangs, never would, and its stop must not hold a quit. One that even a
// kill does not end (stuck in the system) is left to end by itself.
QCoro::Task<> endEngine(std::shared_ptr<Engine> engine, CancelSource &interrupt, CancelSource &kill)
{
    interrupt.request_stop();
    if (co_await endedWithin(engine, interruptGrace))
        co_return;
    log.error("The copy's engine did not exit when interrupted: killing it");
    kill.request_stop();
    if (!co_await endedWithin(engine, killLimit))
        log.error("The copy's engine did not end when killed");
}

struct JobStarted {
    qint64 jobid = 0;
    static JobStarted decode(const JsonReader &reader) { return {reader.value<qint64>(u"jobid")}; }
};

struct JobStatus {
    bool finished = false;
    bool success = false;
    QString error;
    static JobStatus decode(const JsonReader &reader)
    {
        return {reader.value<bool>(u"finished"), reader.value<bool>(u"success"),
                reader.optional<QString>(u"error").value_or(QString())};
    }
};

// A file being copied; one not yet begun has its name and size only.
struct InFlight {
    QString name; // its path inside the destination
    static InFlight decode(const JsonReader &reader) { return {reader.value<QString>(u"name")}; }
};

// The figures of "core/stats"; other keys are ignored.
struct Statistics {
    std::optional<qint64> bytes;
    std::optional<qint64> totalBytes;
    QList<InFlight> transferring;

    static Statistics decode(const JsonReader &reader)
    {
        return {reader.optional<qint64>(u"bytes"), reader.optional<qint64>(u"totalBytes"),
                reader.listOrEmpty<InFlight>(u"transferring")};
    }

    std::optional<CopyProgress> progress() const
    {
        if (!bytes)
            return std::nullopt;
        return CopyProgress{*bytes, totalBytes.value_or(*bytes)};
    }
};

// One finished transfer or check of "core/transferred".
struct Finished {
    QString name;
    QString error; // empty when it was copied whole
    bool checked = false; // only compared, nothing written
    qint64 size = 0;

    static Finished decode(const JsonReader &reader)
    {
        return {reader.value<QString>(u"name"), reader.optional<QString>(u"error").value_or(QString()),
                reader.optional<bool>(u"checked").value_or(false), reader.optional<qint64>(u"size").value_or(0)};
    }
};

struct FinishedList {
    QList<Finished> transferred;
    static FinishedList decode(const JsonReader &reader) { return {reader.listOrEmpty<Finished>(u"transferred")}; }
};

// The files the engine names as begun and not finished, and as copied whole.
struct Names {
    QSet<QString> unfinished;
    QSet<QString> copied;
    qint64 copiedBytes = 0;
};

QJsonObject groupParams(qint64 job)
{
    return {{QStringLiteral("group"), QStringLiteral("job/%1").arg(job)}};
}

QJsonObject jobParams(qint64 job)
{
    return {{QStringLiteral("jobid"), job}};
}

// Stops the copy's job and waits, for a while, until its transfers have ended. Whether the
// engine answered the stop at all: one that did not cannot name its files either.
QCoro::Task<bool> stopJob(RCClient rc, qint64 job)
{
    const auto answered = std::make_shared<bool>(false);
    try {
        co_await withTimeout(stopLimit, {}, [rc, job, answered](CancelToken limit) -> QCoro::Task<> {
            co_await rc.call<RCClient::Empty>(QStringLiteral("job/stop"), jobParams(job), limit);
            *answered = true;
            while (!(co_await rc.call<JobStatus>(QStringLiteral("job/status"), jobParams(job), limit)).finished)
                co_await sleep(stopPollInterval, limit);
        });
    } catch (const std::exception &) {
        log.error("The stopped copy's transfers did not end: %{public}s", causeText());
    }
    co_return *answered;
}

// What the engine names once its copy has ended or was given up on: the transfers still in
// flight, and the finished ones with their errors. None when it cannot say in time.
QCoro::Task<std::optional<Names>> namesOfTheEngine(RCClient rc, qint64 job)
{
    try {
        co_return co_await withTimeout(namesLimit, {}, [rc, job](CancelToken limit) -> QCoro::Task<Names> {
            Names names;
            const Statistics stats =
                co_await rc.call<Statistics>(QStringLiteral("core/stats"), groupParams(job), limit);
            for (const InFlight &file : stats.transferring)
                names.unfinished.insert(file.name);
            const FinishedList finished =
                co_await rc.call<FinishedList>(QStringLiteral("core/transferred"), groupParams(job), limit);
            for (const Finished &file : finished.transferred) {
                if (file.checked)
                    continue;
                (file.error.isEmpty() ? names.copied : names.unfinished).insert(file.name);
                if (file.error.isEmpty())
                    names.copiedBytes += file.size;
            }
            co_return names;
        });
    } catch (const std::exception &) {
        log.error("The engine could not name the files of the ended copy: %{public}s", causeText());
        co_return std::nullopt;
    }
}

// The engine writes each file in place under its final name; a large one in parts at once, so
// one cut short can have its full size already, and a stopped transfer of one is left as it
// is. The next copy would skip such a file as existing. Never reaches out of the destination.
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

Environment environment(const DriveConnection &connection, const StorageSecrets &secrets, const QString &passphrase)
{
    return connection.environment(secrets, RcloneCommand::obscure(passphrase));
}

struct SizeReply {
    qint64 bytes = 0;
    static SizeReply decode(const JsonReader &reader) { return {reader.value<qint64>(u"bytes")}; }
};

} // namespace

std::optional<CopyProgress> progress(const QByteArray &statsReply)
{
    try {
        return Statistics::decode(JsonReader::parse(statsReply, u"The copy's statistics")).progress();
    } catch (const JsonDecodingError &) {
        return std::nullopt;
    }
}

QCoro::Task<> copyAll(DriveConnection connection, QString destination, StorageSecrets secrets, QString passphrase,
                      std::function<void(const CopyProgress &)> onProgress, CancelToken token, Sleep pause)
{
    checkCancelled(token);
    const QString pass = QString::fromLatin1(Crypto::randomBytes(32).toHex());
    Environment serverEnvironment = environment(connection, secrets, passphrase);
    serverEnvironment.insert(RcloneCommand::rcEnvironment(rcUser, pass));
    const QStringList arguments{QStringLiteral("rcd"),
                                QStringLiteral("--rc-addr"),
                                QStringLiteral("127.0.0.1:0"),
                                QStringLiteral("--ignore-existing"),
                                QStringLiteral("--use-json-log"),
                                QStringLiteral("--log-level"),
                                QStringLiteral("INFO")};
    const auto engine = std::make_shared<Engine>();
    CancelSource engineEnd;
    CancelSource engineKill;
    QCoro::Task<> running = runEngine(engine, connection.rclone, arguments, std::move(serverEnvironment),
                                      engineEnd.get_token(), engineKill.get_token());

    bool stopped = false;
    std::exception_ptr failure;
    std::optional<QString> copyError;
    std::optional<RCClient> rc;
    std::optional<qint64> job;
    bool jobEnded = false;
    bool engineGone = false;
    QSet<QString> unfinished; // named by the engine as begun and not (yet) finished
    QSet<QString> copied; // named by the engine as copied whole
    try {
        rc.emplace(co_await serverPort(engine, secrets, token), rcUser, pass);
        // What earlier passes copied whole: a later pass skips it and leaves it out of its figures.
        qint64 earlierBytes = 0;
        for (int round = 1;; ++round) {
            // Not cancelled halfway: a job that began must be known, to be stopped.
            job = (co_await rc->call<JobStarted>(QStringLiteral("sync/copy"),
                                                 {{QStringLiteral("srcFs"), QString::fromLatin1(RCClient::mountFs)},
                                                  {QStringLiteral("dstFs"), destination},
                                                  {QStringLiteral("_async"), true}}))
                      .jobid;
            jobEnded = false;
            copyError.reset();
            while (!jobEnded) {
                const JobStatus status =
                    co_await rc->call<JobStatus>(QStringLiteral("job/status"), jobParams(*job), token);
                const Statistics stats =
                    co_await rc->call<Statistics>(QStringLiteral("core/stats"), groupParams(*job), token);
                for (const InFlight &file : stats.transferring)
                    unfinished.insert(file.name);
                if (const std::optional<CopyProgress> report = stats.progress(); report && onProgress)
                    onProgress({earlierBytes + report->bytesDone, earlierBytes + report->bytesTotal});
                jobEnded = status.finished;
                if (jobEnded && !status.success)
                    copyError = status.error;
                if (!jobEnded)
                    co_await sleep(pollInterval, token);
            }
            if (!copyError || round == passes)
                break;
            log.error("Pass %d of the copy failed, running it again: %{private}s", round,
                      ConnectionError::redact(*copyError, secrets));
            // The next pass would skip what this one cut short, as existing.
            const std::optional<Names> names = co_await namesOfTheEngine(*rc, *job);
            if (!names)
                break;
            unfinished.unite(names->unfinished);
            copied.unite(names->copied);
            copied.unite(engine->copied);
            unfinished.subtract(copied);
            if (!unfinished.isEmpty())
                co_await runInPool([destination, unfinished] { removeUnfinished(destination, unfinished); });
            unfinished.clear();
            copied.clear();
            // Its names are dealt with: a stop during the pause has nothing of it left to do.
            job.reset();
            earlierBytes += names->copiedBytes;
            co_await pause(passPause, token);
        }
    } catch (const CancelledError &) {
        stopped = true;
    } catch (const HTTPTransportError &) {
        // Killed, say: how it ended says why.
        engineGone = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (job && !engineGone && (stopped || failure || copyError)) {
        bool answered = true;
        if (!jobEnded)
            answered = co_await stopJob(*rc, *job);
        if (answered) {
            if (const std::optional<Names> names = co_await namesOfTheEngine(*rc, *job)) {
                unfinished.unite(names->unfinished);
                copied.unite(names->copied);
            }
        }
    }
    co_await endEngine(engine, engineEnd, engineKill);
    if (engine->ended)
        co_await running;
    if (engineGone)
        failure = engineFailure(*engine, secrets);
    if (stopped || failure || copyError) {
        // Also when it was killed or did not answer: what it named in flight and never reported
        // copied is cut short.
        copied.unite(engine->copied);
        unfinished.subtract(copied);
        if (!unfinished.isEmpty())
            co_await runInPool([destination, unfinished] { removeUnfinished(destination, unfinished); });
    }
    // A cancelled copy is cancelled, even when the engine managed to finish first.
    checkCancelled(token);
    if (failure)
        std::rethrow_exception(failure);
    // The keys never leave in an error text.
    if (copyError)
        throw ConnectionError::classify(ConnectionError::redact(*copyError, secrets));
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
