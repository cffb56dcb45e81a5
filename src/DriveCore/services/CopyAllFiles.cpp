#include "DriveCore/services/CopyAllFiles.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/Crypto.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/UniqueFd.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace DriveCore::CopyAllFiles {

namespace {

const Log log("copy-all");

const QString rcUser = QStringLiteral("copy");

// How often the running copy is asked how far it got, and the files it finished moved into place.
constexpr std::chrono::milliseconds pollInterval{1000};
// How long a stopped engine is given to exit once interrupted, and to end once killed: together
// within a quit's bound, also for an engine that no longer answers.
constexpr std::chrono::milliseconds interruptGrace{700};
constexpr std::chrono::milliseconds killLimit{500};
// A failed pass is run again, as the engine's own copy command does, up to this many in all,
// after a pause that grows each time, so that a storage refusing for a while can come back.
constexpr int passes = 3;
constexpr std::chrono::seconds firstPassPause{5};
constexpr int passPauseGrowth = 3;

// The engine serves on a port of the system's choosing and says which in its log.
const QRegularExpression servingLine(QStringLiteral(R"(Serving remote control on http://127\.0\.0\.1:(\d+)/)"));
// Also "Multi-thread Copied (new)", the engine's form for a large file.
const QRegularExpression copiedMessage(QStringLiteral(R"(^(Multi-thread )?Copied \()"));

// The engine's remote-control server for one copy, as it runs: what its log said and how it
// ended.
struct Engine {
    std::optional<int> port;
    QStringList copied; // files its log reported copied whole and not yet moved into place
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
            copied.append(object.toString());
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

// The running totals of "core/stats" for one job; other keys are ignored.
struct Statistics {
    std::optional<qint64> bytes;
    std::optional<qint64> totalBytes;

    static Statistics decode(const JsonReader &reader)
    {
        return {reader.optional<qint64>(u"bytes"), reader.optional<qint64>(u"totalBytes")};
    }

    std::optional<CopyProgress> progress() const
    {
        if (!bytes)
            return std::nullopt;
        return CopyProgress{*bytes, totalBytes.value_or(*bytes)};
    }
};

QJsonObject groupParams(qint64 job)
{
    return {{QStringLiteral("group"), QStringLiteral("job/%1").arg(job)}};
}

QJsonObject jobParams(qint64 job)
{
    return {{QStringLiteral("jobid"), job}};
}

// Where the engine writes: a folder of ours beside the destination, so on the same disk and
// never among the drive's own names. A file reaches the destination only once the engine has
// reported it copied whole, so however the engine ends (stopped, killed, frozen), nothing it
// cut short is ever there for the next copy to skip.
QString stagingFolder(const QString &destination)
{
    const QFileInfo info(destination);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".partial");
}

// The staging folder holds the mark it was made with and the engine's own folder, so that the
// mark is never among the drive's names.
const char stagingMark[] = "copy-all-staging";
const char engineFolderName[] = "files";

QString engineFolder(const QString &staging)
{
    return staging + u'/' + QLatin1String(engineFolderName);
}

std::optional<struct stat> statusOf(const QString &path)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return status;
}

// Whether a copy made the folder at `staging`: a folder, not a link, with the copy's mark.
bool isStaging(const QString &staging)
{
    const std::optional<struct stat> folder = statusOf(staging);
    const std::optional<struct stat> mark = statusOf(staging + u'/' + QLatin1String(stagingMark));
    return folder && S_ISDIR(folder->st_mode) && mark && S_ISREG(mark->st_mode);
}

// A name the engine reported, as a path that stays inside the folder it is joined to.
bool isInside(const QString &name)
{
    const QStringList parts = name.split(u'/');
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString &part) { return part.isEmpty() || part == u"." || part == u".."; });
}

// The first entry along `path`, from the top, that is there and is no folder (a link to a
// folder counts as the folder); none when every entry there is a folder.
std::optional<QString> fileInTheWay(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    for (qsizetype next = 1; next <= clean.size();) {
        qsizetype slash = clean.indexOf(u'/', next);
        if (slash < 0)
            slash = clean.size();
        const QString prefix = clean.left(slash);
        struct stat status{};
        if (::stat(QFile::encodeName(prefix).constData(), &status) != 0)
            return std::nullopt;
        if (!S_ISDIR(status.st_mode))
            return prefix;
        next = slash + 1;
    }
    return std::nullopt;
}

// The first folder along the way to `folder`, from `destination` down, that is on another file
// system than the folder holding `destination` (and the copy's unfinished files), as a link or a
// mount can lead.
std::optional<QString> otherDiskOnTheWay(const QString &destination, const QString &folder)
{
    const QString chosen = QFileInfo(destination).path();
    struct stat top{};
    if (::stat(QFile::encodeName(chosen).constData(), &top) != 0)
        return std::nullopt;
    QString at = chosen;
    for (const QString &part : QDir(chosen).relativeFilePath(folder).split(u'/', Qt::SkipEmptyParts)) {
        at += u'/' + part;
        struct stat status{};
        if (::stat(QFile::encodeName(at).constData(), &status) != 0)
            return std::nullopt;
        if (status.st_dev != top.st_dev)
            return at;
    }
    return std::nullopt;
}

// Why the copied file for `target` could not be put in place in `destination`, in the person's
// words, from the system's error.
QString placingText(const QString &destination, const QString &target, int error)
{
    const QString folder = QFileInfo(target).path();
    if (error == ENOTDIR || error == EEXIST) {
        if (const std::optional<QString> file = fileInTheWay(folder))
            return fileInTheWayText(*file);
    }
    if (error == EXDEV) {
        if (const std::optional<QString> elsewhere = otherDiskOnTheWay(destination, folder))
            return otherDiskText(*elsewhere);
    }
    return cannotWriteText(folder, error);
}

// What one move of finished files into the destination did.
struct Placement {
    qint64 bytes = 0; // of the files placed, or left out as something was there already
    std::optional<QString> failure; // why a file could not be placed
};

// Moves each file the engine copied whole from the staging folder to the same path in the
// destination. Whatever is at that path already (the person's own file, saved there meanwhile)
// stays as it is, and the engine's copy of it goes.
Placement place(const QString &staging, const QString &destination, const QStringList &names)
{
    Placement placement;
    for (const QString &name : names) {
        const QFileInfo staged(staging + u'/' + name);
        if (!isInside(name) || !staged.isFile() || staged.isSymLink()) {
            log.error("%{private}s, reported copied, is not in the copy's folder", name);
            continue;
        }
        const qint64 size = staged.size();
        const QString target = destination + u'/' + name;
        try {
            Folders::makePath(QFileInfo(target).path());
            if (!Folders::moveUnlessPresent(staged.filePath(), target)) {
                log.notice("%{private}s is in the destination already: left as it is", name);
                if (!QFile::remove(staged.filePath()))
                    log.error("Could not remove the copy of %{private}s", name);
            }
            placement.bytes += size;
        } catch (const std::system_error &error) {
            log.error("Could not place %{private}s: %{public}s", name, QString::fromStdString(error.code().message()));
            if (!placement.failure)
                placement.failure = placingText(destination, target, error.code().value());
        }
    }
    return placement;
}

// Moves into place what the engine has reported copied whole since the last look.
QCoro::Task<Placement> placeFinished(std::shared_ptr<Engine> engine, QString staging, QString destination)
{
    QStringList names;
    names.swap(engine->copied);
    if (names.isEmpty())
        co_return Placement{};
    co_return co_await runInPool(
        [staging, destination, names] { return place(engineFolder(staging), destination, names); });
}

bool removeEntry(int parent, dev_t device, const char *name, int &files);

// Removes everything inside the folder open at `descriptor` (closed here), on the file system
// `device`, counting in `files` the entries that are no folder; false when something stays.
bool empty(int descriptor, dev_t device, int &files)
{
    UniqueFd folder(descriptor);
    DIR *const listing = ::fdopendir(folder.get());
    if (!listing)
        return false;
    folder.release();
    // Read whole before anything goes: a listing changed while it is read may skip a name.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *found = ::readdir(listing);
        if (!found)
            break;
        const std::string name = found->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    bool whole = errno == 0;
    for (const std::string &name : names)
        whole = removeEntry(::dirfd(listing), device, name.c_str(), files) && whole;
    ::closedir(listing);
    return whole;
}

// Removes the entry `name` of the folder open at `parent`, with all in it. A link is removed as a
// link, never followed, and a folder of another file system than `device` (a mount) is not
// entered. Works on the open folders themselves, so a name that turns into a link meanwhile
// leads nowhere. True also when nothing has that name.
bool removeEntry(int parent, dev_t device, const char *name, int &files)
{
    UniqueFd child(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
        if (errno == ENOENT)
            return true;
        // A file, a link (to a folder too), or whatever else: removed as it is.
        ++files;
        return ::unlinkat(parent, name, 0) == 0;
    }
    struct stat status{};
    if (::fstat(child.get(), &status) != 0 || status.st_dev != device)
        return false;
    return empty(child.release(), device, files) && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the staging folder with what the engine left in it: files it cut short, or never
// reported copied whole. Gives how many files there were. Anything else of its name (the
// person's own, or a link) stays as it is, and no link in it is followed. The mark goes last,
// so a removal that fails half-way leaves the folder still known as the copy's.
int clearStaging(const QString &staging)
{
    UniqueFd folder(::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own{};
    struct stat mark{};
    if (folder.get() < 0 || ::fstat(folder.get(), &own) != 0
        || ::fstatat(folder.get(), stagingMark, &mark, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(mark.st_mode)) {
        if (statusOf(staging))
            log.error("%{private}s is not the copy's own: left as it is", staging);
        return 0;
    }
    int files = 0;
    if (!removeEntry(folder.get(), own.st_dev, engineFolderName, files) || ::unlinkat(folder.get(), stagingMark, 0) != 0
        || ::unlinkat(AT_FDCWD, QFile::encodeName(staging).constData(), AT_REMOVEDIR) != 0)
        log.error("Could not remove the copy's unfinished files beside the destination");
    return files;
}

// Makes the staging folder, marked as the copy's and empty: what an earlier pass, or an earlier
// copy that ended without clearing up, left there is cleared first. Throws AppModelError when
// something not the copy's own is there, or when what is there cannot be cleared.
void makeStaging(const QString &staging)
{
    clearStaging(staging);
    const QByteArray path = QFile::encodeName(staging);
    if (::mkdir(path.constData(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST)
            throw std::system_error(error, std::generic_category(), "Could not create " + path.toStdString());
        if (isStaging(staging))
            throw AppModelError(
                QStringLiteral("The unfinished files of an earlier copy could not be removed: %1").arg(staging));
        throw AppModelError(stagingInTheWayText(staging));
    }
    const int mark = ::open(QFile::encodeName(staging + u'/' + QLatin1String(stagingMark)).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mark < 0)
        throw std::system_error(errno, std::generic_category(), "Could not mark " + path.toStdString());
    ::close(mark);
    Folders::makePath(engineFolder(staging));
}

// Makes the staging folder (as makeStaging) and the destination. What the system refuses is
// said in the person's words (AppModelError), naming what they chose, not the staging folder
// they never see: the chosen folder, which takes both, or a file where a folder must be.
void makeFolders(const QString &staging, const QString &destination)
{
    const QString chosen = QFileInfo(destination).path();
    try {
        Folders::makePath(chosen);
        makeStaging(staging);
        Folders::makePath(destination);
    } catch (const std::system_error &error) {
        log.error("The copy's folders could not be made: %{private}s", QString::fromLocal8Bit(error.what()));
        if (error.code().value() == ENOTDIR) {
            if (const std::optional<QString> file = fileInTheWay(destination))
                throw AppModelError(fileInTheWayText(*file));
        }
        throw AppModelError(cannotWriteText(chosen, error.code().value()));
    }
}

// Whether the engine's error is one that no pause mends: keys the storage refuses, a bucket
// it does not have.
bool lasts(const std::optional<QString> &copyError, const StorageSecrets &secrets)
{
    if (!copyError)
        return false;
    const ConnectionError::Case kind = ConnectionError::classify(ConnectionError::redact(*copyError, secrets)).value;
    return kind == ConnectionError::badKeys || kind == ConnectionError::bucketNotFound;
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

QString stagingInTheWayText(const QString &staging)
{
    return QStringLiteral("The copy can't start: \u201c") + staging
        + QStringLiteral("\u201d is in the way, where the copy keeps the files it is still fetching. Move or rename "
                         "it, then try again.");
}

QString fileInTheWayText(const QString &path)
{
    return QStringLiteral("\u201c") + path
        + QStringLiteral("\u201d is a file, where the copy needs a folder. Move or rename it, then try again.");
}

QString otherDiskText(const QString &path)
{
    return QStringLiteral("\u201c") + path
        + QStringLiteral("\u201d leads to another disk, where the copy can't put files. Move it elsewhere, then "
                         "try again.");
}

QString cannotWriteText(const QString &folder, int error)
{
    const QString start = QStringLiteral("Ovra can't add files to \u201c") + folder + QStringLiteral("\u201d");
    switch (error) {
    case EROFS:
        return start + QStringLiteral(": its disk can only be read. Choose a folder on another disk.");
    case EACCES:
    case EPERM:
        return start
            + QStringLiteral(": you don't have permission to change that folder. Choose another folder, for example "
                             "in your home folder.");
    case ENOSPC:
    case EDQUOT:
        return start + QStringLiteral(": its disk is full. Free some space on it, or choose another folder.");
    default:
        return start + QStringLiteral(". Check that it is still there and its disk is connected, then try again.");
    }
}

void clearLeftBehind(const QString &destination)
{
    clearStaging(stagingFolder(QDir::cleanPath(destination)));
}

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
    destination = QDir::cleanPath(destination);
    const QString staging = stagingFolder(destination);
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

    // The figures never go back: a pass run again starts from what the earlier ones placed, which
    // leaves out what they cut short.
    std::optional<CopyProgress> shown;
    const auto report = [&](CopyProgress figures) {
        if (shown) {
            figures.bytesDone = std::max(figures.bytesDone, shown->bytesDone);
            figures.bytesTotal = std::max(figures.bytesTotal, shown->bytesTotal);
            if (figures == *shown)
                return;
        }
        shown = figures;
        if (onProgress)
            onProgress(figures);
    };

    bool staged = false; // whether the staging folder may hold files of this copy
    std::exception_ptr failure;
    std::optional<QString> copyError; // the engine's, of the last pass
    std::optional<QString> placeError; // of the last pass
    bool engineGone = false;
    try {
        const RCClient rc(co_await serverPort(engine, secrets, token), rcUser, pass);
        // A copy whose program was killed before its clean-up left its cut files there.
        staged = true;
        co_await runInPool([staging, destination] { makeFolders(staging, destination); });
        // What earlier passes placed: a later pass skips it, and counts on top of it.
        qint64 earlierBytes = 0;
        std::chrono::milliseconds passPause = firstPassPause;
        const QJsonObject copyParams{
            {QStringLiteral("srcFs"), QString::fromLatin1(RCClient::mountFs)},
            {QStringLiteral("dstFs"), engineFolder(staging)},
            // A file in the destination with the size of the drive's is there already; any
            // other is left alone when its copy is placed.
            {QStringLiteral("_config"),
             QJsonObject{{QStringLiteral("CompareDest"), QJsonArray{destination}}, {QStringLiteral("SizeOnly"), true}}},
            {QStringLiteral("_async"), true}};
        for (int round = 1;; ++round) {
            const qint64 job = (co_await rc.call<JobStarted>(QStringLiteral("sync/copy"), copyParams, token)).jobid;
            copyError.reset();
            placeError.reset();
            qint64 placedBytes = 0;
            for (bool ended = false; !ended;) {
                const JobStatus status =
                    co_await rc.call<JobStatus>(QStringLiteral("job/status"), jobParams(job), token);
                const Statistics stats =
                    co_await rc.call<Statistics>(QStringLiteral("core/stats"), groupParams(job), token);
                if (const std::optional<CopyProgress> pass = stats.progress())
                    report({earlierBytes + pass->bytesDone, earlierBytes + pass->bytesTotal});
                const Placement placed = co_await placeFinished(engine, staging, destination);
                placedBytes += placed.bytes;
                if (!placeError)
                    placeError = placed.failure;
                ended = status.finished;
                if (ended && !status.success)
                    copyError = status.error;
                if (!ended)
                    co_await sleep(pollInterval, token);
            }
            if ((!copyError && !placeError) || round == passes || lasts(copyError, secrets))
                break;
            log.error("Pass %d of the copy failed, running it again: %{private}s", round,
                      ConnectionError::redact(copyError ? *copyError : *placeError, secrets));
            co_await pause(passPause, token);
            passPause *= passPauseGrowth;
            // What the engine reported by now is whole; what else it wrote, it cut short, and
            // the next pass copies again.
            const Placement placed = co_await placeFinished(engine, staging, destination);
            placedBytes += placed.bytes;
            co_await runInPool([staging, destination] { makeFolders(staging, destination); });
            earlierBytes += placedBytes;
        }
    } catch (const CancelledError &) {
        // Told once the engine has ended and its files are dealt with.
    } catch (const HTTPTransportError &) {
        // Killed, say: how it ended says why.
        engineGone = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await endEngine(engine, engineEnd, engineKill);
    // Once it has ended, every line it wrote has been read, so every file it reported.
    if (engine->ended)
        co_await running;
    if (engineGone)
        failure = engineFailure(*engine, secrets);
    int leftOver = 0;
    if (staged) {
        const Placement placed = co_await placeFinished(engine, staging, destination);
        if (!placeError)
            placeError = placed.failure;
        leftOver = co_await runInPool([staging] { return clearStaging(staging); });
    }
    // A cancelled copy is cancelled, even when the engine managed to finish first.
    checkCancelled(token);
    if (failure)
        std::rethrow_exception(failure);
    // What kept a file out of the folder names it, in words the person can act on; the engine
    // often fails on the same file (it looks there for a copy already made), in its own words.
    if (placeError) {
        if (copyError)
            log.error("The copy's engine failed too: %{private}s", ConnectionError::redact(*copyError, secrets));
        throw AppModelError(*placeError);
    }
    // The keys never leave in an error text.
    if (copyError)
        throw ConnectionError::classify(ConnectionError::redact(*copyError, secrets));
    // Done means every file is in place: one the engine wrote and never reported whole is not.
    if (leftOver > 0) {
        log.error("%d files of the copy were not reported copied whole", leftOver);
        throw AppModelError(QStringLiteral("Some files were not copied whole. Copy again to complete them."));
    }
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
