/*
 * Runs the share-link feature: it keeps the picked paths, the new-link window's state, the list of
 * saved links with their statuses, and the state of the link page that serves them. Each operation
 * is a coroutine that fetches the share context again through m_context. Its awaits are guarded by
 * whileAlive, so an OwnerGone exception ends it quietly once the model is destroyed, and message
 * turns other failures into window text. create starts runCreate as a cancellable task numbered by
 * m_createSerial. load and loadWorker both go through lookUp and then adoptWorker, which records
 * the link page, checks whether its modules are outdated and may set it up again with a kept key.
 */
#include "DriveCore/shares/SharesModel.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/shares/RcloneShareStorage.h"
#include "DriveCore/shares/ShareCreator.h"
#include "DriveCore/shares/ShareFiles.h"
#include "DriveCore/shares/ShareFormat.h"
#include "DriveCore/shares/ShareRecords.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

namespace DriveCore {

namespace {

const Log logger("shares");

// The transport failures of a machine without a network: no name can be looked up, or the
// network went away.
bool isOffline(QNetworkReply::NetworkError code)
{
    // Other transport failures, such as refused connections or timeouts, are not counted as
    // offline and fall through to the later checks in message.
    return code == QNetworkReply::HostNotFoundError || code == QNetworkReply::TemporaryNetworkFailureError
        || code == QNetworkReply::NetworkSessionFailedError;
}

// A path as compared with the mount folder: symbolic links resolved where it exists, "." and
// ".." gone; its components. Looks at the file system: in the pool.
QStringList components(const QString &path)
{
    // canonicalFilePath is empty for a path that does not exist. Such a path is then made absolute
    // against the working directory and cleaned as text, so its links stay unresolved; for
    // example, "a/../b" run from /home/u gives ["home","u","b"].
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString resolved = canonical.isEmpty() ? QDir::cleanPath(QDir::current().absoluteFilePath(path)) : canonical;
    return resolved.split(u'/', Qt::SkipEmptyParts);
}

bool isInside(const QStringList &path, const QStringList &root)
{
    // Strictly inside, compared whole component by component: with root [home,u,Drive],
    // [home,u,Drive,x] is inside, while [home,u,Drive] itself and [home,u,Drive2,x] are not.
    return path.size() > root.size() && std::equal(root.begin(), root.end(), path.begin());
}

// The id of the record one creation saved, written by the creator's save step.
class SavedID {
public:
    // The mutex exists because the creator's save step and the read after the creation ends may
    // run on different threads.
    void set(const QString &id)
    {
        const std::lock_guard lock(m_lock);
        m_value = id;
    }
    std::optional<QString> value() const
    {
        const std::lock_guard lock(m_lock);
        return m_value;
    }

private:
    mutable std::mutex m_lock;
    std::optional<QString> m_value;
};

// The id is copied before the record is moved and is set only after the save completes, so a save
// that throws leaves no id and nothing to remove afterwards.
QCoro::Task<> saveRecord(ShareRecords records, std::shared_ptr<SavedID> saved, ShareRecord record)
{
    const QString id = record.id;
    co_await records.save(std::move(record));
    saved->set(id);
}

bool mayStillBeLive(const std::exception_ptr &failure)
{
    try {
        // The failure is rethrown only to test its type; any failure that is not a creator failure
        // counts as not live.
        std::rethrow_exception(failure);
    } catch (const ShareCreator::Failure &creator) {
        return creator.value == ShareCreator::Failure::mayStillBeLive;
    } catch (...) {
        return false;
    }
}

// The new-link window's state after a creation failed.
SharesModel::CreateState failedCreation(const std::exception_ptr &failure, bool cancelled)
{
    using CreateState = SharesModel::CreateState;
    // Cancellation gives the empty state. Any other failure of an unlisted type is also treated as
    // a cancel if a stop was requested, but file and creator failures are shown even then.
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError &) {
        return {};
    } catch (const ShareFiles::Failure &files) {
        return CreateState::makeFailed(files.value == ShareFiles::Failure::nothingToShare
                                           ? SharesModel::nothingToShareText
                                           : SharesModel::unreadableText(files.name));
    } catch (const ShareCreator::Failure &creator) {
        return CreateState::makeFailed(creator.value == ShareCreator::Failure::mayStillBeLive
                                           ? SharesModel::mayStillBeLiveText
                                           : SharesModel::fileChangedText(creator.text));
    } catch (...) {
        if (cancelled)
            return {};
        return CreateState::makeFailed(SharesModel::message(std::current_exception()));
    }
}

} // namespace

QString SharesModel::unreadableText(const QString &name)
{
    // The name is wrapped in curly quotes; no escaping is applied to it.
    return QStringLiteral("Ovra couldn't read “") + name
        + QStringLiteral("” in your drive (are you online?). Nothing was shared. Try again.");
}

QString SharesModel::fileChangedText(const QString &path)
{
    return QStringLiteral("“") + path
        + QStringLiteral("” changed while it was being shared. Wait until it has finished copying, then try again.");
}

SharesModel::SharesModel(Deps deps, QObject *parent)
    : QObject(parent), m_context(std::move(deps.context)), m_blocked(std::move(deps.blocked)),
      m_appBuild(deps.appBuild), m_send(std::move(deps.send)), m_modules(std::move(deps.modules)),
      m_pwRounds(deps.passwordRounds), m_now(std::move(deps.now)), m_metaFs(std::move(deps.metaFs)),
      m_keepKey(std::move(deps.keepKey))
{
}

// The running creation is cancelled; it cleans up after itself without the model.
SharesModel::~SharesModel() = default;

QString SharesModel::installedWorkerFolder()
{
    // Relative to the executable's folder; cleanPath folds the "..", so an executable in /usr/bin
    // gives a folder under /usr/share.
    return QDir::cleanPath(QCoreApplication::applicationDirPath()
                           + QStringLiteral("/../share/corvane-drive/share-worker"));
}

SharesModel::Modules SharesModel::modulesIn(QString folder)
{
    // This returns a callable rather than the modules. The folder check runs each time the
    // callable runs in the pool, from updateOutdated and deployAndRecord, so a folder that appears
    // later is found.
    return [folder] {
        if (!QFileInfo(folder).isDir())
            throw AppModelError(missingModulesText);
        return ShareWorkerDeploy::modules(folder);
    };
}

QString SharesModel::pickedTitle() const
{
    return ShareFiles::title(m_picked);
}

// The checks run in order and the first match wins. A transport error that is not an offline one
// reaches the final fallback, the exception's own what() text.
QString SharesModel::message(const std::exception &error)
{
    // A storage failure's text is the engine's, told as such.
    if (const auto *storage = dynamic_cast<const RcloneShareStorage::Failure *>(&error))
        return storagePrefix + storage->description;
    if (const auto *user = dynamic_cast<const UserError *>(&error))
        return user->userText();
    if (const auto *transport = dynamic_cast<const HTTPTransportError *>(&error);
        transport && isOffline(transport->code))
        return offlineText;
    // Failures without a text of their own get the generic wording and what a person can do;
    // their case (a name in the code) is for the log, never for the window.
    if (const auto *deploy = dynamic_cast<const ShareWorkerDeploy::Failure *>(&error)) {
        Log("shares").error("Link page set-up failed: %{public}s", error.what());
        return deploy->value == ShareWorkerDeploy::Failure::noAccountID
            ? noAccountText
            : QString::fromUtf8(ShareWorkerDeploy::noSubdomainText);
    }
    // These three failure types carry only internal detail, so the person sees a fixed text and
    // the detail goes to the log.
    if (dynamic_cast<const ShareFormat::Failure *>(&error) || dynamic_cast<const ShareFiles::Failure *>(&error)
        || dynamic_cast<const ShareCreator::Failure *>(&error)) {
        Log("shares").error("Share failed: %{public}s", error.what());
        return internalFailureText;
    }
    return QString::fromUtf8(error.what());
}

QString SharesModel::message(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &known) {
        return message(known);
    } catch (...) {
        // Exceptions not derived from std::exception have no text to read and get the generic
        // wording.
        return genericText;
    }
}

QCoro::Task<> SharesModel::pick(QStringList paths)
{
    const QPointer<SharesModel> self(this);
    try {
        const ShareContext context = co_await whileAlive(self, m_context());
        // The check runs in the pool because components reads the file system. An empty list
        // passes it, since all_of over nothing is true, and so clears the pick.
        const bool inside =
            co_await whileAlive(self, runInPool([paths, mount = context.mountPath] {
                                    const QStringList root = components(mount);
                                    return std::all_of(paths.begin(), paths.end(), [&](const QString &path) {
                                        return isInside(components(path), root);
                                    });
                                }));
        if (!inside)
            throw AppModelError(outsideDriveText);
        // A pick made during a creation is checked but then dropped, so the running creation's
        // paths stay on display.
        if (isCreating())
            co_return;
        update(m_picked, paths);
        setCreateState(CreateState{});
    } catch (const OwnerGone &) {
        // The model is gone: there is nothing left to update.
    }
}

void SharesModel::create(ShareOptions options)
{
    // A second request while one runs, or a request with nothing picked, is silently ignored.
    if (isCreating() || m_picked.isEmpty())
        return;
    setCreateState(CreateState::makePreparing({}));
    // The serial lets the progress callback tell whether the current state still belongs to this
    // run.
    const quint64 serial = ++m_createSerial;
    // The pick is captured by copy, so later changes to m_picked do not reach the running
    // creation.
    TaskHandle<> task = TaskHandle<>::start([this, options, picked = m_picked, serial](CancelToken token) {
        return runCreate(options, picked, serial, std::move(token));
    });
    // A creation that ended at once has already let go of its handle.
    if (!task.isFinished())
        m_createTask = std::move(task);
}

QCoro::Task<> SharesModel::runCreate(ShareOptions options, QStringList picked, quint64 serial, CancelToken token)
{
    const QPointer<SharesModel> self(this);
    const auto saved = std::make_shared<SavedID>();
    std::optional<ShareRecords> records;
    std::optional<ShareRecord> made;
    std::exception_ptr failure;
    try {
        const ShareContext context = co_await whileAlive(self, m_context());
        if (context.blockedReason)
            throw AppModelError(*context.blockedReason);
        // When maxDownloads is set, values from 1 to maxDownloadLimit pass; for example, 0 is
        // rejected.
        if (options.maxDownloads && (*options.maxDownloads < 1 || *options.maxDownloads > maxDownloadLimit))
            throw AppModelError(downloadLimitText);
        if (!m_worker)
            throw AppModelError(noLinkPageText);
        // Copied before the next await, since m_worker may be replaced while this coroutine is
        // suspended.
        const QUrl workerURL = m_worker->url;

        struct Collected {
            QStringList sharedPaths; // inside the drive, as the record keeps them
            QList<ShareItem> items;
        };
        const Collected collected =
            co_await whileAlive(self, runInPool([picked, mount = context.mountPath] {
                                    // Stripping the mount's component count makes each path
                                    // relative to the drive: mount /home/u/Drive (3 components)
                                    // and /home/u/Drive/a/b give "a/b".
                                    const qsizetype depth = components(mount).size();
                                    QStringList sharedPaths;
                                    for (const QString &path : picked)
                                        sharedPaths.append(components(path).mid(depth).join(u'/'));
                                    return Collected{sharedPaths, ShareFiles::collect(picked)};
                                }));

        // Set before the creator runs, so whenever a saved id exists below, records holds a value
        // and the removal can dereference it.
        records.emplace(context.rc, m_metaFs);
        const ShareCreator creator(context.storage, m_pwRounds);
        const ShareRecords saving = *records;
        // Not guarded: whatever happens to the model, the creation runs to its end, so that a
        // record it saved can be removed again below.
        made = co_await creator.create(
            collected.items, ShareFiles::title(picked), collected.sharedPaths, options, workerURL, context.deviceName,
            m_now(), chunkSize,
            [self, serial](const ShareProgress &progress) {
                onMainThread([self, serial, progress] {
                    // Progress arriving after this run was replaced or finished is dropped, so it
                    // cannot overwrite a newer state.
                    if (self && self->m_createSerial == serial && self->isCreating())
                        self->setCreateState(CreateState::makePreparing(progress));
                });
            },
            [saving, saved](ShareRecord record) { return saveRecord(saving, saved, std::move(record)); }, token);
    } catch (const OwnerGone &) {
        co_return; // before the creation began: nothing was written
    } catch (...) {
        failure = std::current_exception();
    }

    // A link that failed takes its record with it, unless it may still work: then the record
    // is what lets the user stop it.
    const std::optional<QString> savedID = saved->value();
    // Removal happens only when this run's save step actually completed.
    if (failure && savedID && !mayStillBeLive(failure)) {
        try {
            co_await records->remove(*savedID); // not under the creation's token
        } catch (const std::exception &error) {
            logger.error("The record of a failed share link was not removed: %{public}s", error.what());
        }
    }
    // The cleanup above runs even when the model is gone; from here on only model state is
    // touched.
    if (!self)
        co_return;
    if (failure) {
        setCreateState(failedCreation(failure, token.stop_requested()));
    } else {
        setCreateState(CreateState::makeDone(*made));
        // A load that ran while the link was being finished may have listed it already.
        const auto listed =
            std::find_if(m_rows.begin(), m_rows.end(), [&](const Row &row) { return row.id() == made->id; });
        // An entry already listed by a load keeps its fetched status and only takes the new
        // record.
        if (listed != m_rows.end())
            listed->record = *made;
        else
            m_rows.prepend(Row{*made, std::nullopt});
        emit changed();
    }
    m_createTask.reset();
}

void SharesModel::cancelCreate()
{
    // Cancelling makes runCreate fail through its token; it then sets the empty state and drops
    // the handle itself.
    if (m_createTask)
        m_createTask->cancel();
}

void SharesModel::reset()
{
    // Ignored during a creation, so the pick and the progress it shows stay intact.
    if (isCreating())
        return;
    update(m_picked, QStringList());
    setCreateState(CreateState{});
}

QCoro::Task<> SharesModel::load()
{
    try {
        co_await runLoad();
    } catch (const OwnerGone &) {
        // The model is gone: there is nothing left to update.
    }
}

QCoro::Task<> SharesModel::runLoad()
{
    const QPointer<SharesModel> self(this);
    update(m_loading, true);
    const std::optional<Found> found = co_await lookUp(&SharesModel::m_listMessage);
    // lookUp has already stored its failure text in m_listMessage.
    if (!found) {
        update(m_loading, false);
        co_return;
    }
    // The link page is adopted before listing, so its outdated check and any set-up happen first.
    co_await adoptWorker(found->context, found->worker);
    const ShareContext &context = found->context;

    std::optional<QString> failure;
    QList<ShareRecord> records;
    try {
        // Other failures become the list message, while OwnerGone must still end the coroutine.
        records = co_await whileAlive(self, ShareRecords(context.rc, m_metaFs).all());
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        failure = message(std::current_exception());
    }
    if (failure) {
        update(m_listMessage, failure);
        update(m_loading, false);
        co_return;
    }

    // A reloaded link keeps its last status until its new one arrives.
    QHash<QString, std::optional<ShareInfo::Status>> known;
    // If an id appears twice, the first row's status is the one carried over.
    for (const Row &row : std::as_const(m_rows)) {
        if (!known.contains(row.id()))
            known.insert(row.id(), row.status);
    }
    QList<Row> rows;
    rows.reserve(records.size());
    for (const ShareRecord &record : std::as_const(records))
        rows.append(Row{record, known.value(record.id)});
    update(m_rows, rows);
    update(m_listMessage, std::optional<QString>());

    // One at a time, each applied to the list of that moment: a link stopped meanwhile stays gone.
    for (const Row &row : std::as_const(rows)) {
        const ShareInfo::Status status = co_await whileAlive(self, fetchStatus(row.record));
        // The row is looked up again by id, so a link removed by stop in the meantime is skipped.
        setRowStatus(row.id(), status);
    }
    update(m_loading, false);
}

void SharesModel::setRowStatus(const QString &id, const ShareInfo::Status &status)
{
    const auto row =
        std::find_if(m_rows.begin(), m_rows.end(), [&](const Row &candidate) { return candidate.id() == id; });
    // A missing id is a no-op; with duplicate ids only the first row is updated.
    if (row == m_rows.end())
        return;
    row->status = status;
    emit changed();
}

QCoro::Task<ShareInfo::Status> SharesModel::fetchStatus(ShareRecord record)
{
    // An expired record is reported as ended without a network request.
    if (record.isExpired(m_now()))
        co_return ShareInfo::Status{ShareInfo::Status::ended, std::nullopt};
    co_return co_await ShareInfo::fetch(std::move(record), m_send);
}

QCoro::Task<> SharesModel::stop(ShareRecord record)
{
    const QPointer<SharesModel> self(this);
    try {
        const ShareContext context = co_await whileAlive(self, m_context());
        // Stopping comes before removing the record: if stopping throws, the record stays and the
        // user can try again.
        co_await whileAlive(self, ShareCreator::stop(record.id, context.storage));
        co_await whileAlive(self, ShareRecords(context.rc, m_metaFs).remove(record.id));
    } catch (const OwnerGone &) {
        co_return;
    }
    if (m_rows.removeIf([&](const Row &row) { return row.id() == record.id; }) > 0)
        emit changed();
    // If the window still shows this link as the one just made, both that state and the pick are
    // cleared.
    if (m_createState.kind == CreateState::done && m_createState.record && m_createState.record->id == record.id) {
        setCreateState(CreateState{});
        update(m_picked, QStringList());
    }
}

QCoro::Task<> SharesModel::updateOutdated()
{
    const QPointer<SharesModel> self(this);
    bool outdated = false;
    // Outdated stays false when there is no link page or its modules cannot be read.
    if (m_worker) {
        std::optional<QString> version;
        try {
            version = ShareWorkerDeploy::version(co_await whileAlive(self, runInPool(m_modules)));
        } catch (const OwnerGone &) {
            throw;
        } catch (const std::exception &error) {
            logger.error("The link page's modules could not be read: %{public}s", error.what());
        }
        // The record may have changed while the modules were read.
        outdated = version && m_worker && m_worker->isOutdated(*version, m_appBuild);
    }
    update(m_workerOutdated, outdated);
}

QCoro::Task<> SharesModel::setUpWithKeptKey(ShareContext context)
{
    // Set-up runs only when a key is kept and the link page is missing or outdated.
    if (!context.cloudflareKey)
        co_return;
    if (m_worker && !m_workerOutdated)
        co_return;
    co_await setUp(*context.cloudflareKey);
}

QCoro::Task<> SharesModel::setUpWorker(QString token)
{
    try {
        co_await setUp(std::move(token));
    } catch (const OwnerGone &) {
        // The model is gone: there is nothing left to update.
    }
}

QCoro::Task<> SharesModel::setUp(QString token)
{
    // A second call during a set-up is dropped; if OwnerGone escapes, the flag is never cleared,
    // but the model is gone by then.
    if (m_settingUp)
        co_return;
    update(m_settingUp, true);
    update(m_setupMessage, std::optional<QString>());
    co_await deployAndRecord(std::move(token));
    update(m_settingUp, false);
}

QCoro::Task<> SharesModel::deployAndRecord(QString token)
{
    const QPointer<SharesModel> self(this);
    std::optional<QString> failure;
    std::optional<ShareContext> context;
    try {
        context = co_await whileAlive(self, m_context());
        const std::optional<ShareWorkerConfig> existing =
            co_await whileAlive(self, ShareWorkerConfig::load(context->rc, m_metaFs));
        // A config written by a newer app build is refused, so an older build does not replace
        // that build's link page.
        if (existing && existing->appBuild && m_appBuild < *existing->appBuild)
            throw AppModelError(newerBuildText);
        const QList<ShareWorkerDeploy::Module> modules = co_await whileAlive(self, runInPool(m_modules));
        const QUrl url = co_await whileAlive(
            self, ShareWorkerDeploy::deploy(token, context->endpoint, context->bucket, modules, m_send));
        // Deployed but not recorded when this fails: the next set-up deploys again.
        const ShareWorkerConfig record{url, ShareWorkerDeploy::version(modules), m_appBuild, m_now()};
        co_await whileAlive(self, record.save(context->rc, m_metaFs));
        // The model's state changes only after the config has been saved.
        update(m_worker, std::optional(record));
        update(m_workerChecked, true);
        update(m_workerLoadError, std::optional<QString>());
        update(m_workerOutdated, false);
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        failure = message(std::current_exception());
    }
    if (failure) {
        update(m_setupMessage, failure);
        co_return;
    }

    const QString trimmed = token.trimmed();
    // context is set here, because failure is empty only when the try block ran to its end; a key
    // equal to the one kept is not stored again.
    if (context->cloudflareKey == trimmed)
        co_return;
    try {
        co_await whileAlive(self, m_keepKey(trimmed));
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        failure = message(std::current_exception()); // the link page stays set up
    }
    if (failure)
        update(m_setupMessage, failure);
}

QCoro::Task<> SharesModel::loadWorker()
{
    try {
        co_await runLoadWorker();
    } catch (const OwnerGone &) {
        // The model is gone: there is nothing left to update.
    }
}

QCoro::Task<> SharesModel::runLoadWorker()
{
    // lookUp has already put any failure into m_workerLoadError; the error is cleared only on
    // success.
    const std::optional<Found> found = co_await lookUp(&SharesModel::m_workerLoadError);
    if (!found)
        co_return;
    update(m_workerLoadError, std::optional<QString>());
    co_await adoptWorker(found->context, found->worker);
}

// A pointer to a member lets one routine report into either m_listMessage or m_workerLoadError. It
// returns an empty optional on failure and never clears the old message itself.
QCoro::Task<std::optional<SharesModel::Found>> SharesModel::lookUp(std::optional<QString> SharesModel::*errorField)
{
    const QPointer<SharesModel> self(this);
    std::optional<QString> failure;
    std::optional<Found> found;
    try {
        const ShareContext context = co_await whileAlive(self, m_context());
        found = Found{context, co_await whileAlive(self, ShareWorkerConfig::load(context.rc, m_metaFs))};
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        failure = message(std::current_exception());
    }
    if (failure)
        update(this->*errorField, failure);
    co_return found;
}

QCoro::Task<> SharesModel::adoptWorker(ShareContext context, std::optional<ShareWorkerConfig> worker)
{
    // The order matters: updateOutdated reads m_worker, and setUpWithKeptKey reads both m_worker
    // and m_workerOutdated, so both must be current first.
    update(m_worker, worker);
    co_await updateOutdated();
    co_await setUpWithKeptKey(std::move(context));
    update(m_workerChecked, true);
}

} // namespace DriveCore
