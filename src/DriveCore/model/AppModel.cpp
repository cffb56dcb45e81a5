/*
 * Turns the drive supervisor, key store, defaults and network monitor into what the app's windows
 * read: a phase, a status line, upload rows and counts. launch guards launching, which reads the
 * settings and keys, finishes any pending organising of the storage, starts the network watch,
 * then startDrive starts the engine and the rescue of old cache folders, and startLoops runs
 * refresh on a timer plus a daily purge. Each refresh follows the supervisor, keeps the change
 * sync tied to the running engine's port, reads set-aside and unplaced files off the main thread,
 * and hands an upload snapshot to apply, which builds rows, counts and the status line. Callbacks
 * from the supervisor, the change sync and the rescue hold a QPointer and hop onto the main loop,
 * so they do nothing once the model is gone; m_rescuedWaiting is filled by the rescue's queued
 * callbacks and emptied as the engine names those files or a refresh finds them uploaded.
 */
#include "DriveCore/model/AppModel.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveProfile.h"
#include "DriveCore/engine/MountUploads.h"
#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/SetupState.h"
#include "DriveCore/model/AppModelIPhone.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/RealLauncher.h"
#include "DriveCore/platform/StandardFolders.h"
#include "DriveCore/platform/SystemNames.h"
#include "DriveCore/platform/UserDefaults.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Saturating.h"
#include "DriveCore/support/Threads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cmath>
#include <system_error>
#include <thread>

namespace DriveCore {

namespace {

// Kept folders pick up files another machine added; a failed scan waits for the next change.
QCoro::Task<> scanPins(std::function<QCoro::Task<>(RCClient, CancelToken)> pinScan, RCClient rc, CancelToken token)
{
    // The task this returns is started and not awaited from the change sync's refresh callback, so
    // an error has nowhere else to go: every std::exception from the scan is dropped here.
    try {
        co_await pinScan(rc, token);
    } catch (const std::exception &) {
        // Nothing to show for it: the kept folders stay as they were until the next scan.
    }
}

} // namespace

// Shared between the launch that runs and any that arrive while it runs: `ended` and `waker` let
// the latecomers wait until it has finished.
struct AppModel::LaunchRun {
    bool ended = false;
    detail::Waker waker;
};

AppModel::AppModel(std::shared_ptr<DriveSupervising> supervisor, std::shared_ptr<SecretStoring> secrets,
                   std::shared_ptr<UserDefaults> defaults, std::shared_ptr<NetworkMonitoring> network,
                   AppModelHooks hooks, bool rcloneFound, std::shared_ptr<SetupConnecting> setupConnection,
                   QObject *parent)
    : QObject(parent), m_supervisor(std::move(supervisor)), m_secrets(std::move(secrets)),
      m_defaults(std::move(defaults)), m_network(std::move(network)), m_hooks(std::move(hooks)),
      m_rcloneFound(rcloneFound), m_setupConnection(std::move(setupConnection))
{
    // A missing phone sync is replaced, so the iPhone part never holds a null one.
    if (!m_hooks.phoneSync)
        m_hooks.phoneSync = std::make_shared<NoPhoneSync>();
    // The settings are passed as a lambda, so the iPhone part reads m_settings when it needs them
    // and sees later loads and sign-outs.
    m_iPhone = new AppModelIPhone(
        AppModelIPhone::Deps{
            .settings = [this] { return m_settings; },
            .secrets = m_secrets,
            .defaults = m_defaults,
            .now = m_hooks.now,
            .phoneSync = m_hooks.phoneSync,
        },
        this);
    connect(m_iPhone, &AppModelIPhone::iPhoneSyncOnChanged, this, &AppModel::iPhoneSyncOnChanged);
    // The change sync may report conflict copies from any thread (see
    // reconnectChangeSyncIfNeeded); ConflictLines delivers those paths to takeConflictLines.
    m_conflictLines = ConflictLines::make(this, [this](const QStringList &lines) { takeConflictLines(lines); });
    m_copyAllRun = new CopyAllRun(
        [this](QString folder, std::function<void(const CopyProgress &)> progress, CancelToken token) {
            return copyAllFiles(std::move(folder), std::move(progress), std::move(token));
        },
        this);
    // Read before a copy of ours names its own destination there. Another copy of the
    // application may be copying into it: it is cleared only once the start shows none runs.
    m_copyLeftBehindAt = m_defaults->string(QString::fromLatin1(copyAllDestinationKey));
    // Each supervisor callback holds a QPointer, so one that comes after the model is destroyed
    // does nothing.
    m_supervisor->onRelaunched([self = QPointer<AppModel>(this)] {
        if (self)
            self->rescueAfterRelaunch();
    });
    // The cause is chosen when the engine reports the cut: during a quit the unmount did it,
    // otherwise the engine stopped.
    m_supervisor->onWritesCut([self = QPointer<AppModel>(this)](const QStringList &paths) {
        if (self)
            self->noteWritesCut(paths, self->m_quitting ? CutWrite::Cause::quit : CutWrite::Cause::engineStopped);
    });
    m_supervisor->onChanged([self = QPointer<AppModel>(this)] {
        // Taken on the next turn of the loop: the supervisor is in the middle of its change.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->supervisorChanged();
            },
            Qt::QueuedConnection);
    });
    // Waiters on the writers and the status line both learn of a file opened or closed for writing
    // in the drive.
    m_supervisor->onWritersChanged([self = QPointer<AppModel>(this)] {
        if (!self)
            return;
        self->m_writersChanged.fire();
        self->refreshSoon();
    });
    // Files cut short in an earlier run stay reported from the stored list until the Uploads
    // window shows them.
    m_cutWrites = CutWrites::load(*m_defaults);
    connect(this, &AppModel::driveShownChanged, this, &AppModel::offerOwedRecoveryKit);
}

AppModel::~AppModel()
{
    // Cancels every token derived from the model's lifetime, including those ActionToken ties to
    // it, before the tasks below are cancelled.
    m_lifetime.request_stop();
    // No more conflict paths are delivered to a model being destroyed.
    m_conflictLines->close();
    // The loops and the rescue end at their next wait; the engine is left as it is.
    m_refreshTask.cancel();
    m_purgeTask.cancel();
    m_recoveryTask.cancel();
    // The change sync exists only while an engine runs with the drive shown.
    if (m_changeSync)
        m_changeSync->stop();
}

std::unique_ptr<AppModel> AppModel::live(const std::optional<QString> &rcloneURL)
{
    // With no rclone URL a path is still passed on, but rcloneFound is then false, so launching
    // stops with missingPartText before the engine is started.
    const QString rclone = rcloneURL.value_or(QStringLiteral("/nonexistent/rclone"));
    const std::optional<QString> &profile = DriveProfile::current();
    auto supervisor = std::make_shared<RcloneSupervisor>(RcloneCommand(rclone), std::make_shared<RealLauncher>(),
                                                         SupervisorHooks::live());
    auto secrets = std::make_shared<KeychainSecretStore>(DriveProfile::keychainService(profile));
    // The profile's own defaults suite is used when it names one and it opens; otherwise the
    // standard defaults.
    std::shared_ptr<UserDefaults> defaults;
    if (const std::optional<QString> suite = DriveProfile::defaultsSuite(profile))
        defaults = UserDefaults::suite(*suite);
    if (!defaults)
        defaults = UserDefaults::standard();
    return std::make_unique<AppModel>(std::move(supervisor), std::move(secrets), std::move(defaults),
                                      std::make_shared<PathMonitor>(), AppModelHooks::live(rclone),
                                      rcloneURL.has_value(), std::make_shared<DriveConnection>(rclone));
}

bool AppModel::iPhoneSyncOn() const
{
    return m_iPhone->iPhoneSyncOn();
}

// Derived from the program's folder: a program in /usr/bin gives the prefix /usr and the page
// under /usr/share/corvane-drive/help/.
QUrl AppModel::extensionSettingsURL()
{
    // <prefix>/bin/<program> beside <prefix>/share/corvane-drive/help.
    const QString prefix = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
    return QUrl::fromLocalFile(prefix + QStringLiteral("/share/corvane-drive/help/") + extensionHelpPageName);
}

// --- Phase and derived values ---

void AppModel::setPhase(Phase phase)
{
    // The kind and text are copied first because the phase itself is moved into m_phase on the
    // next line.
    const Phase::Kind kind = phase.kind;
    const QString text = phase.text;
    assign(m_phase, std::move(phase), &AppModel::phaseChanged);
    // Running leaves the line to apply's next pass; offline changes it only while something waits
    // to upload, so an offline drive with nothing pending keeps its line.
    switch (kind) {
    case Phase::needsSetup:
        assign(m_statusLine, notSetUpText, &AppModel::statusLineChanged);
        break;
    case Phase::starting:
        assign(m_statusLine, connectingText, &AppModel::statusLineChanged);
        break;
    case Phase::running:
        // The next uploads snapshot sets the line.
        break;
    case Phase::offline:
        if (m_pendingUploads >= 1)
            assign(m_statusLine, waitingText, &AppModel::statusLineChanged);
        break;
    case Phase::problem:
        assign(m_statusLine, text, &AppModel::statusLineChanged);
        break;
    }
}

void AppModel::setProblem(const QString &text)
{
    setPhase(Phase::makeProblem(text));
}

std::optional<QString> AppModel::mountPath() const
{
    // No mount path until settings have been loaded.
    if (!m_settings)
        return std::nullopt;
    return DriveLayout::mountPath(m_settings->driveName);
}

QString AppModel::menuIcon() const
{
    // Order of precedence while running: an upload problem, then anything pending or being
    // written, then the plain cloud; a problem phase falls through to the warning icon.
    switch (m_phase.kind) {
    case Phase::needsSetup:
    case Phase::starting:
        return QStringLiteral("cloud");
    case Phase::running:
        if (m_hasUploadProblem)
            return QStringLiteral("exclamationmark.icloud");
        if (m_pendingUploads >= 1 || !m_supervisor->filesBeingWritten().isEmpty())
            return QStringLiteral("icloud.and.arrow.up");
        return QStringLiteral("cloud");
    case Phase::offline:
        return QStringLiteral("icloud.slash");
    case Phase::problem:
        break;
    }
    return QStringLiteral("exclamationmark.icloud");
}

bool AppModel::needsExtensionSwitch() const
{
    // The extension is reported off by the phase's text; otherwise only an FSKit engine whose
    // layer failed, in a problem phase, asks for the switch.
    if (extensionOff())
        return true;
    if (!m_phase.isProblem())
        return false;
    return m_engineInUse == DriveEngine::fskit && m_supervisor->fskitFailed();
}

DriveEngine AppModel::driveEngineSetting() const
{
    return DriveEngine::load(*m_defaults);
}

bool AppModel::showsEngineChoice() const
{
    return m_defaults->boolean(QString::fromLatin1(engineChoiceKey)).value_or(false);
}

namespace {

// Whole gigabytes that leave 20 GB free, or the current cache when that is more.
qint64 cacheRoom(qint64 freeBytes, const std::optional<DriveSettings> &settings)
{
    // Integer division truncates to whole gigabytes: 45 000 000 000 free bytes give (45e9 − 20e9)
    // / 1e9 = 25. Under 20 GB free the room is negative, so the current cache size, or 0 without
    // settings, wins.
    const qint64 room = (freeBytes - 20'000'000'000) / 1'000'000'000;
    return std::max(room, settings ? settings->cacheGB : 0);
}

} // namespace

qint64 AppModel::maxCacheGB() const
{
    // Never offers less than 1 GB, even when the disk has no room.
    return std::max<qint64>(cacheRoom(m_hooks.freeDiskBytes(), m_settings), 1);
}

bool AppModel::canChangeCache() const
{
    // The cache can be changed only when more than 4 GB of room is derived.
    return cacheRoom(m_hooks.freeDiskBytes(), m_settings) > 4;
}

bool AppModel::canRetryLaunch() const
{
    if (!m_phase.isProblem())
        return false;
    // Retry is offered for a failed organising, an extension that is off, or an engine the
    // supervisor has given up on; other problems are not retried from here.
    return m_phase.text == organiseProblemText || extensionOff()
        || m_supervisor->state().kind == SupervisorState::failed;
}

QString AppModel::trashFooter() const
{
    qint64 bytes = 0;
    // saturatingSum keeps the total from overflowing when sizes are huge or many.
    for (const DeletedItem &item : m_deleted)
        bytes = saturatingSum(bytes, item.size);
    return trashFooter(bytes);
}

QString AppModel::trashFooter(qint64 bytes)
{
    QString amount;
    // Zero shows as "0" rather than "0.0"; under 10 GB one decimal, from 10 GB none: 2 345 000 000
    // bytes give "2.3", 12 600 000 000 give "13".
    if (bytes == 0) {
        amount = QStringLiteral("0");
    } else {
        const double gigabytes = double(bytes) / 1e9;
        amount = QString::asprintf(gigabytes < 10 ? "%.1f" : "%.0f", gigabytes);
    }
    return QStringLiteral("Recently Deleted is using ") + amount + QStringLiteral(" GB");
}

std::optional<QString> AppModel::trashMoveMessage() const
{
    // Precedence: stats not read yet, then failing moves, then nothing pending (no message), then
    // offline, then the count.
    if (!m_deletedTrashStats)
        return QStringLiteral("Checking deleted files\u2026");
    const TrashStats &stats = *m_deletedTrashStats;
    if (stats.failing && *stats.failing > 0)
        return QStringLiteral("Some deleted files are still moving. Ovra will keep trying.");
    if (stats.pending < 1)
        return std::nullopt;
    if (!m_online)
        return QStringLiteral("Waiting for internet to move deleted files to Recently Deleted\u2026");
    return QStringLiteral("Moving %1 %2 to Recently Deleted\u2026")
        .arg(stats.pending)
        .arg(stats.pending == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

std::optional<qint64> AppModel::signOutWaitingCount() const
{
    // An uncounted upload wait gives none, so the sheet can show that the count is unknown.
    if (m_signOutStep && m_signOutStep->kind == SignOutStep::waitingForUploads && m_signOutStep->counted)
        return m_signOutStep->count;
    // Files being saved are counted from the file watch, never unknown.
    if (m_signOutStep && m_signOutStep->kind == SignOutStep::savingFiles)
        return m_signOutStep->count;
    return std::nullopt;
}

std::optional<DriveConflict> AppModel::currentConflict() const
{
    // Conflicts are shown one at a time, oldest first.
    if (m_conflicts.isEmpty())
        return std::nullopt;
    return m_conflicts.first();
}

std::optional<QString> AppModel::conflictCounter() const
{
    // The counter appears only from two conflicts: "1 of 3" for three.
    if (m_conflicts.size() < 2)
        return std::nullopt;
    return QStringLiteral("1 of ") + QString::number(m_conflicts.size());
}

std::optional<RCClient> AppModel::runningClient() const
{
    // Any state other than running gives none, even while the supervisor holds an RC client.
    if (m_supervisor->state().kind != SupervisorState::running)
        return std::nullopt;
    return m_supervisor->rc();
}

RCClient AppModel::requireRC() const
{
    if (const std::optional<RCClient> rc = runningClient())
        return *rc;
    throw AppModelError(notConnectedText);
}

QCoro::Task<std::pair<StorageSecrets, QString>> AppModel::storedKeys()
{
    const std::shared_ptr<SecretStoring> secrets = m_secrets;
    // The store is copied so it outlives the await; a load that yields no keys is treated as
    // unreadable keys.
    std::optional<std::pair<StorageSecrets, QString>> keys = co_await guarded(secrets->load());
    if (!keys)
        throw AppModelError(keysUnreadableText);
    co_return std::pair(std::move(*keys));
}

std::optional<QUuid> AppModel::currentDeviceID() const
{
    if (!m_settings)
        return std::nullopt;
    return m_settings->deviceID;
}

bool AppModel::stillCurrent(int port, const std::optional<QUuid> &deviceID) const
{
    const std::optional<RCClient> rc = m_supervisor->rc();
    // For a caller that noted the port and device ID before awaiting: false once the engine
    // restarted on another port, the drive changed or a sign-out began.
    return rc && rc->port() == port && currentDeviceID() == deviceID && !signOutRunning();
}

// Ending the model's lifetime fires the callback, which cancels the caller's source: an action
// started from the UI stops when the model goes away.
AppModel::ActionToken::ActionToken(const CancelToken &caller, const CancelToken &lifetime)
    : m_source(caller), m_lifetime(lifetime, std::function<void()>([this] { m_source.cancel(); }))
{
}

void AppModel::takeConflictLines(const QStringList &lines)
{
    // New conflicts are appended in order, skipping duplicates and lines that are not conflict
    // copies; the list is assigned once so the signal fires at most once.
    QList<DriveConflict> conflicts = m_conflicts;
    for (const QString &line : lines) {
        const std::optional<DriveConflict> conflict = DriveConflict::fromCopyPath(line);
        if (conflict && !conflicts.contains(*conflict))
            conflicts.append(*conflict);
    }
    assign(m_conflicts, std::move(conflicts), &AppModel::conflictsChanged);
}

// --- Launch and start ---

QCoro::Task<> AppModel::launch()
{
    // Try Again and a refresh may ask at the same moment: the second waits for the first.
    if (const std::shared_ptr<LaunchRun> running = m_launchRun) {
        // The loop rechecks `ended`, so a wake before the first run finished does not return
        // early; the latecomer gets neither a second launch nor the first one's error.
        while (!running->ended)
            co_await qCoro(&running->waker, &detail::Waker::fired);
        co_return;
    }
    const auto run = std::make_shared<LaunchRun>();
    m_launchRun = run;
    QPointer<AppModel> self(this);
    // The error is held so that the run is marked ended and waiters are woken before it is
    // rethrown; without this they would wait for ever.
    std::exception_ptr gone;
    try {
        co_await launching();
    } catch (...) {
        gone = std::current_exception();
    }
    // Cleared only if the model still exists and no newer launch has replaced this run.
    if (self && m_launchRun == run)
        m_launchRun.reset();
    run->ended = true;
    run->waker.fire();
    if (gone)
        std::rethrow_exception(gone);
}

QCoro::Task<> AppModel::launching()
{
    // First-run setup proposes this computer's name; hostnamed may take a moment to answer.
    SystemNames::prefetch();
    const QString settingsKey = QString::fromLatin1(DriveSettings::defaultsKey);
    // Stored settings that no longer load are a problem; settings never stored lead to setup below
    // instead.
    if (m_defaults->data(settingsKey) && !DriveSettings::load(*m_defaults)) {
        setProblem(settingsUnreadableText);
        co_return;
    }

    std::optional<std::pair<StorageSecrets, QString>> keys;
    try {
        const std::shared_ptr<SecretStoring> secrets = m_secrets;
        // A throwing key store is a problem; a store that simply has no keys leads to setup.
        keys = co_await guarded(secrets->load());
    } catch (const std::exception &) {
        m_log.error("Keychain read failed: %{public}s", causeText());
        setProblem(keysUnreadableText);
        co_return;
    }

    const std::optional<DriveSettings> settings = DriveSettings::load(*m_defaults);
    if (!settings || !keys) {
        // The setup window takes over and launches again when it is done.
        setPhase(Phase{Phase::needsSetup, {}});
        co_return;
    }
    assign(m_settings, settings, &AppModel::settingsChanged);

    // Checked after the settings are assigned, so the settings window still shows them while the
    // engine is missing.
    if (!m_rcloneFound) {
        setProblem(missingPartText);
        co_return;
    }

    // A false organise has already set the problem phase.
    if (!co_await organise(keys->first, keys->second))
        co_return;

    QPointer<AppModel> self(this);
    // The network watch starts before the engine, so the first phase chosen reflects m_online.
    m_network->start([self](bool online) {
        if (self)
            self->networkChanged(online);
    });

    // The loops start even when startDrive ended in a problem, so refresh keeps following the
    // supervisor afterwards.
    co_await startDrive(*settings, keys->first, keys->second);
    startLoops(*settings);
}

QCoro::Task<bool> AppModel::organise(StorageSecrets secrets, QString passphrase)
{
    // Nothing pending: the drive is used as it is.
    const std::optional<OrganiseKind> kind = OrganisePending::load(*m_defaults);
    if (!kind)
        co_return true;
    setPhase(Phase{Phase::starting, {}});
    assign(m_statusLine, organisingText, &AppModel::statusLineChanged);

    std::shared_ptr<SetupConnecting> connection = m_setupConnection;
    // Without a setup connection a fallback is made with a program path that is never launched
    // successfully, so the steps below fail into organiseProblemText.
    if (!connection)
        connection = std::make_shared<DriveConnection>(QStringLiteral("/nonexistent/rclone"));
    // Tied to the model's lifetime: destroying the model cancels the organising.
    const CancelToken token = lifetime();
    bool wrongPassphrase = false;
    try {
        // For a new drive the check decides: empty storage is prepared, storage this passphrase
        // can't open fails as a mismatch, and storage it opens needs nothing.
        if (*kind == OrganiseKind::newDrive) {
            const PassphraseCheck check = co_await guarded(connection->checkPassphrase(passphrase, secrets, token));
            if (check == PassphraseCheck::newDrive)
                co_await guarded(connection->prepareNewDrive(passphrase, secrets, token));
            else if (check == PassphraseCheck::wrong) {
                wrongPassphrase = true;
                throw ConnectionError(ConnectionError::other,
                                      QStringLiteral("storage holds files this passphrase doesn't open"));
            }
        } else {
            // Any other pending kind moves the storage's root into the drive.
            co_await guarded(connection->migrateRootIntoDrive(passphrase, secrets, token));
        }
    } catch (const PassphraseNotConfirmed &error) {
        m_log.error("Organising failed: %{private}s", error.message);
        // Trying again cannot help: the passphrase is what is wrong, not the connection.
        setProblem(passphraseMismatchText);
        co_return false;
    } catch (const std::exception &) {
        m_log.error("Organising failed: %{private}s", causeText());
        setProblem(wrongPassphrase ? passphraseMismatchText : organiseProblemText);
        co_return false;
    }
    // Cleared only after success, so a failed organising is tried again at the next launch.
    OrganisePending::save(std::nullopt, *m_defaults);
    co_return true;
}

QCoro::Task<> AppModel::startDrive(DriveSettings settings, StorageSecrets secrets, QString passphrase)
{
    m_drained = false;
    setPhase(Phase{Phase::starting, {}});
    assign(m_statusLine, connectingText, &AppModel::statusLineChanged);
    // A quit may have come meanwhile: no engine starts for it.
    if (stopping())
        co_return;
    // Read at each start, so a changed engine setting takes effect at the next restart.
    const DriveEngine engine = DriveEngine::load(*m_defaults);
    assign(m_engineInUse, engine, &AppModel::engineInUseChanged);

    // An FSKit start first asks whether the extension is enabled; an unanswered question stops the
    // start with its problem text.
    if (engine == DriveEngine::fskit) {
        if (const std::optional<QString> problem = co_await extensionProblem()) {
            setProblem(*problem);
            co_return;
        }
    }

    const std::shared_ptr<DriveSupervising> supervisor = m_supervisor;
    try {
        // After a failed start the supervisor's own failed state may already have set the problem;
        // otherwise its cause is shown after startFailedPrefix.
        co_await guarded(supervisor->start(settings, secrets, passphrase, false, engine));
    } catch (const std::exception &) {
        followSupervisor();
        if (!m_phase.isProblem())
            setProblem(startFailedPrefix + causeText());
        co_return;
    }
    reconnectChangeSyncIfNeeded();
    followSupervisor();
    // A successful start shows no other copy of the application is using the copy destination read
    // in the constructor.
    clearCopyLeftBehind();
    // Taken once the engine has started: the start set the files it left pending aside.
    std::set<std::string> folders = co_await guarded(m_hooks.cacheFolders(settings));
    // The await may have spanned a quit; no rescue starts for it.
    if (stopping())
        co_return;
    co_await recoverOldCache(std::move(settings), std::move(secrets), std::move(folders));
}

void AppModel::rescueAfterRelaunch()
{
    // Started and not awaited; every await is followed by checks on the QPointer and on the device
    // ID, so a rescue meant for a drive signed out or replaced meanwhile does not run.
    [](QPointer<AppModel> self) -> QCoro::Task<> {
        if (!self || self->stopping() || !self->m_settings)
            co_return;
        const DriveSettings settings = *self->m_settings;
        // The log is copied so the failure can still be logged after the model is gone.
        const Log log = self->m_log;
        try {
            const std::pair<StorageSecrets, QString> keys = co_await self->storedKeys();
            std::set<std::string> folders = co_await whileAlive(self, self->m_hooks.cacheFolders(settings));
            if (self->stopping() || self->currentDeviceID() != settings.deviceID)
                co_return;
            co_await self->recoverOldCache(settings, keys.first, std::move(folders));
            // The files set aside count as waiting from now on.
            if (self)
                self->refreshSoon();
        } catch (const OwnerGone &) {
        } catch (const std::exception &) {
            log.error("The files set aside wait for the next start: %{public}s", causeText());
        }
    }(QPointer<AppModel>(this));
}

QCoro::Task<std::optional<QString>> AppModel::extensionProblem()
{
    co_return co_await guarded(extensionAnswer(m_hooks, extensionLimit));
}

QCoro::Task<std::optional<QString>> AppModel::extensionAnswer(AppModelHooks hooks, Milliseconds limit)
{
    // A question that fails counts as not enabled, and so does an answer after the limit.
    const std::optional<std::optional<QString>> problem = co_await answerWithin(limit, hooks.fskitProblem, hooks.sleep);
    // answerWithin gives none when the question failed or ran out of time; an inner none means no
    // problem, and the outer none becomes extensionOffText.
    co_return problem.value_or(extensionOffText);
}

bool AppModel::extensionOff() const
{
    if (!m_phase.isProblem())
        return false;
    // Built once; a phase counts as "extension off" when its text is one of these.
    static const QStringList texts{extensionOffText, QString::fromUtf8(FSKitMount::programMissingText),
                                   QString::fromUtf8(FSKitMount::deviceMissingText),
                                   QString::fromUtf8(FSKitMount::deviceDeniedText),
                                   QString::fromUtf8(FSKitMount::helperMissingText)};
    return texts.contains(m_phase.text);
}

void AppModel::startLoops(const DriveSettings &)
{
    // Stopped first, so a second launch never runs two refresh loops or two purges.
    stopLoops();
    QPointer<AppModel> self(this);
    m_refreshTask = TaskHandle<>::start([self](CancelToken token) -> QCoro::Task<> {
        while (self && !token.stop_requested()) {
            try {
                co_await self->refresh();
            } catch (const OwnerGone &) {
                co_return;
            }
            if (!self)
                co_return;
            // While no window is open the loop polls at the idle interval; an open window polls at
            // the busy one.
            const Milliseconds interval = self->m_openWindows < 1 ? idleInterval : busyInterval;
            const auto sleep = self->m_hooks.sleep;
            try {
                // A sleep that throws, as a cancelled one does, ends the loop.
                co_await sleep(interval, token);
            } catch (const std::exception &) {
                co_return;
            }
        }
    });
    m_purgeTask = daily([](AppModelHooks hooks, RCClient rc, CancelToken token) -> QCoro::Task<> {
        co_await hooks.purgeExpired(rc, token);
    });
}

void AppModel::stopLoops()
{
    if (m_refreshTask.isStarted())
        m_refreshTask = TaskHandle<>();
    if (m_purgeTask.isStarted())
        m_purgeTask = TaskHandle<>();
}

// The job runs only while an engine runs; a failed job or no engine waits retryWait, a success
// waits dailyWait, and a cancellation ends the loop.
TaskHandle<> AppModel::daily(std::function<QCoro::Task<>(AppModelHooks, RCClient, CancelToken)> job)
{
    QPointer<AppModel> self(this);
    return TaskHandle<>::start([self, job](CancelToken token) -> QCoro::Task<> {
        while (self && !token.stop_requested()) {
            Milliseconds wait = retryWait;
            if (const std::optional<RCClient> rc = self->runningClient()) {
                const Log log = self->m_log;
                try {
                    co_await job(self->m_hooks, *rc, token);
                    wait = dailyWait;
                } catch (const CancelledError &) {
                    co_return;
                } catch (const std::exception &) {
                    log.info("Scheduled job failed; retrying in 5 min: %{private}s", causeText());
                }
            }
            if (!self)
                co_return;
            const auto sleep = self->m_hooks.sleep;
            try {
                co_await sleep(wait, token);
            } catch (const std::exception &) {
                co_return;
            }
        }
    });
}

// --- Refresh ---

QCoro::Task<> AppModel::refresh()
{
    // Setup, a sign-out and a drive change each own the engine meanwhile, so a refresh does
    // nothing then.
    if (m_phase.kind == Phase::needsSetup || signOutRunning() || m_isChangingDrive)
        co_return;

    if (extensionOff()) {
        // Marks the drive as changing so refreshes that arrive during the await return early.
        assign(m_isChangingDrive, true, &AppModel::isChangingDriveChanged);
        const std::optional<QString> problem = co_await extensionProblem();
        const bool enabled = !problem;
        if (enabled) {
            try {
                co_await guarded(restartDrive());
            } catch (const std::exception &) {
                // Whatever the restart left in the phase stands.
            }
        } else if (extensionOff()) {
            // One step done, another left: the person reads the one left.
            setProblem(*problem);
        }
        assign(m_isChangingDrive, false, &AppModel::isChangingDriveChanged);
        if (!enabled)
            co_return;
    }

    followSupervisor();
    reconnectChangeSyncIfNeeded();

    const std::optional<RCClient> rc = runningClient();
    if (!rc)
        co_return;
    co_await refreshKept(*rc);
    if (m_settings) {
        // Until the rescue has written them into the drive the engine knows nothing of them.
        const std::vector<std::string> waiting(m_rescuedWaiting.begin(), m_rescuedWaiting.end());
        // The watch's events so far are read first, so that a file closed before this refresh
        // waits as written or as closed, never as neither.
        auto [setAside, unplaced, notUploaded] = co_await guarded(runInPool(
            [count = m_hooks.setAsideFiles, unplaced = m_hooks.unplacedFiles, notUploaded = m_hooks.notUploaded,
             settings = *m_settings, waiting, writes = m_supervisor->writesInProgress()] {
                if (writes) {
                    writes->drain(std::chrono::seconds(1), WritesInProgress::Settle::events);
                    writes->checkAwaiting();
                }
                return std::tuple(count(settings), unplaced(settings),
                                  waiting.empty() ? waiting : notUploaded(settings, waiting));
            }));
        // Uploaded, or taken away by the person, whether or not the engine named them.
        for (const std::string &path : waiting) {
            if (std::find(notUploaded.begin(), notUploaded.end(), path) == notUploaded.end())
                m_rescuedWaiting.erase(path);
        }
        m_setAsideFiles = setAside;
        m_unplacedFiles = std::move(unplaced);
        retryUnplacedWhenMoved();
    }
    // statvfs may block for long on a network home: off this thread.
    std::optional<qint64> cacheFree;
    if (const std::optional<DriveSettings> settings = m_settings)
        cacheFree = co_await guarded(
            runInPool([freeBytes = m_hooks.cacheFreeBytes, settings = *settings] { return freeBytes(settings); }));
    const auto snapshot = m_hooks.snapshot;
    std::optional<UploadSnapshot> taken;
    try {
        // A failed snapshot leaves taken empty and falls through to the unknown-count handling
        // below.
        taken = co_await guarded(snapshot(*rc, lifetime()));
    } catch (const std::exception &) {
        // The next refresh tries again; meanwhile quitting asks first.
    }
    if (taken) {
        apply(*taken, cacheFree);
        co_return;
    }
    // An engine stopped meanwhile (its layer failed, say) took its answer with it: that is no
    // upload of unknown count.
    const std::optional<RCClient> still = runningClient();
    // Compared by port: a different engine started meanwhile answers for itself at the next
    // refresh.
    if (!still || still->port() != rc->port())
        co_return;
    // One pending upload stands for an unknown count, so a quit or sign-out asks before going on.
    assign(m_pendingUploads, qint64(1), &AppModel::pendingUploadsChanged);
    if (m_phase.kind == Phase::running)
        assign(m_statusLine, checkingText, &AppModel::statusLineChanged);
    else if (m_phase.kind == Phase::offline)
        assign(m_statusLine, waitingText, &AppModel::statusLineChanged);
}

void AppModel::refreshSoon()
{
    // Started and not awaited; OwnerGone from a model destroyed mid-refresh ends it quietly.
    [](QPointer<AppModel> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        try {
            co_await self->refresh();
        } catch (const OwnerGone &) {
        }
    }(QPointer<AppModel>(this));
}

void AppModel::windowOpened()
{
    ++m_openWindows;
    emit openWindowsChanged();
    refreshSoon();
}

void AppModel::windowClosed()
{
    // Clamped at zero, so an unmatched close can't drive the count negative.
    assign(m_openWindows, std::max(0, m_openWindows - 1), &AppModel::openWindowsChanged);
}

void AppModel::uploadsSeen(const QList<UploadRow> &shown)
{
    // Nothing reported, nothing to clear.
    if (m_cutWrites.isEmpty())
        return;
    if (m_quitting) {
        m_log.info("The Uploads window went away during the quit: the files cut short stay reported");
        return;
    }
    const qsizetype before = m_cutWrites.size();
    // A cut write counts as seen when the row cutRows builds for it alone is among the rows shown.
    m_cutWrites.removeIf([&](const CutWrite &write) { return shown.contains(cutRows({write}).front()); });
    if (m_cutWrites.size() == before)
        return;
    CutWrites::save(m_cutWrites, *m_defaults);
    m_log.info("The files cut short were seen");
    refreshSoon();
}

void AppModel::noteWritesCut(const QStringList &paths, CutWrite::Cause cause)
{
    QList<CutWrite> added;
    for (const QString &path : paths) {
        const CutWrite write{.path = path, .cause = cause};
        // The engine says it once per failed write: a file is reported once.
        if (path.isEmpty() || m_cutWrites.contains(write) || added.contains(write))
            continue;
        added.append(write);
        m_log.error("A file written into the drive was cut short (%{public}s): %{private}s",
                    cause == CutWrite::Cause::quit           ? QStringLiteral("the quit unmounted the drive")
                        : cause == CutWrite::Cause::diskFull ? QStringLiteral("the cache disk is full")
                                                             : QStringLiteral("the engine stopped"),
                    path);
    }
    if (added.isEmpty())
        return;
    // Saved at once, so the report outlives a crash or quit before the Uploads window is opened.
    m_cutWrites = CutWrites::merged(m_cutWrites, added);
    CutWrites::save(m_cutWrites, *m_defaults);
    refreshSoon();
}

QList<UploadRow> AppModel::cutRows(const QList<CutWrite> &writes)
{
    QList<UploadRow> rows;
    for (const CutWrite &write : writes) {
        const QString &text = write.cause == CutWrite::Cause::quit ? cutByQuitText
            : write.cause == CutWrite::Cause::diskFull             ? cutByDiskFullText
                                                                   : cutByEngineText;
        // Size −1: the file's size is not known; the id is the path, so rows for one path compare
        // equal.
        rows.append(UploadRow{.id = write.path, .name = write.path, .size = -1, .state = UploadRow::Problem{text}});
    }
    return rows;
}

QList<UploadRow> AppModel::unplacedRows(const std::vector<CacheRecovery::Unplaced> &files)
{
    QList<UploadRow> rows;
    for (const CacheRecovery::Unplaced &file : files) {
        const QString path = QString::fromStdString(file.path);
        QString happened = QString::fromStdString(file.error);
        // Known causes replace the engine's error text with the app's own wording.
        if (file.cause == CacheRecovery::Unplaced::Cause::folderIsFile)
            happened = folderIsFileText;
        else if (file.cause == CacheRecovery::Unplaced::Cause::nameRefused)
            happened = nameRefusedText;
        const QString keptAt = QFile::decodeName(QByteArray::fromStdString(file.keptAt.native()));
        rows.append(UploadRow{.id = path,
                              .name = path,
                              .size = file.size,
                              .state = UploadRow::Problem{notRescuedText.arg(happened, keptAt)}});
    }
    return rows;
}

// --- Following the supervisor ---

void AppModel::followSupervisor()
{
    const SupervisorState state = m_supervisor->state();
    // Ejected is reported only while the engine runs; any other state clears it.
    assign(m_isEjected, state.kind == SupervisorState::running && m_supervisor->fskitEjected(),
           &AppModel::isEjectedChanged);
    // A stopped engine leaves the phase as it is; starting and running both yield offline while
    // the network is down.
    switch (m_supervisor->state().kind) {
    case SupervisorState::stopped:
        break;
    case SupervisorState::starting:
    case SupervisorState::restarting:
        setPhase(Phase{m_online ? Phase::starting : Phase::offline, {}});
        break;
    case SupervisorState::running:
        setPhase(Phase{m_online ? Phase::running : Phase::offline, {}});
        break;
    case SupervisorState::failed:
        setProblem(m_supervisor->state().text);
        break;
    }
}

void AppModel::supervisorChanged()
{
    assign(m_driveShown, m_supervisor->driveShown(), &AppModel::driveShownChanged);
    m_supervisorChanged.fire();
    // As a refresh would, only sooner.
    if (m_phase.kind != Phase::needsSetup && !signOutRunning() && !m_isChangingDrive && !stopping())
        followSupervisor();
    // An engine that gave up uploads nothing more in this run, and a count it could not give
    // (one, unknown) says nothing of files uploading: what it left waits for the next start.
    if (m_supervisor->state().kind == SupervisorState::failed)
        assign(m_pendingUploads, qint64(0), &AppModel::pendingUploadsChanged);
    reconnectChangeSyncIfNeeded();
}

QCoro::Task<> AppModel::driveStartSettled()
{
    // A QPointer to the waker: if the model is destroyed while waiting, the loop ends and
    // OwnerGone is thrown instead of touching it.
    const QPointer<detail::Waker> changed = &m_supervisorChanged;
    const auto underWay = [this] {
        const SupervisorState::Kind kind = m_supervisor->state().kind;
        return kind == SupervisorState::starting || kind == SupervisorState::running
            || kind == SupervisorState::restarting;
    };
    // The layer's own waits are bounded: it ends mounted or failed.
    while (changed && !m_supervisor->driveShown() && underWay())
        co_await qCoro(changed.data(), &detail::Waker::fired);
    if (!changed)
        throw OwnerGone();
    assign(m_driveShown, m_supervisor->driveShown(), &AppModel::driveShownChanged);
}

void AppModel::reconnectChangeSyncIfNeeded()
{
    if (stopping())
        return;
    const std::optional<RCClient> rc = runningClient();
    // Without a running engine, settings or a shown drive the change sync is stopped and
    // forgotten.
    if (!rc || !m_settings || !m_supervisor->driveShown()) {
        // Nothing is watched or counted from a folder that is not the drive, and an engine
        // that has stopped is not asked for its uploads over and over.
        if (m_changeSync) {
            m_changeSync->stop();
            m_changeSync.reset();
            emit changeSyncChanged();
            m_changeSyncPort.reset();
        }
        return;
    }
    // Keyed by port: the same engine keeps its change sync; a restart on a new port replaces it.
    if (m_changeSyncPort == rc->port())
        return;
    if (m_changeSync)
        m_changeSync->stop();
    std::shared_ptr<ChangeSyncing> changeSync =
        m_hooks.makeChangeSync(*rc, *m_settings, m_supervisor->writesInProgress());
    // The callbacks may come from any thread: one only queues, the other only hops.
    changeSync->onConflictSaved([lines = m_conflictLines](const QString &path) { lines->send(path); });
    QPointer<AppModel> self(this);
    changeSync->onRefreshed([self] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (!self)
                    return;
                const std::optional<RCClient> rc = self->runningClient();
                if (!rc)
                    return;
                // The scan is started and not awaited; scanPins drops its errors.
                scanPins(self->m_hooks.pinScan, *rc, self->lifetime());
            },
            Qt::QueuedConnection);
    });
    changeSync->onCacheFull([self](const QString &path) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path] {
                if (!self)
                    return;
                // An empty path means the engine's own write failed; noteWritesCut then records
                // nothing, so only this log line remains.
                if (path.isEmpty())
                    self->m_log.error("The cache disk is full: the engine failed a write of its own");
                self->noteWritesCut({path}, CutWrite::Cause::diskFull);
            },
            Qt::QueuedConnection);
    });
    changeSync->start();
    m_changeSync = std::move(changeSync);
    emit changeSyncChanged();
    // Recorded after start, so a start that throws leaves the port unset and the next call tries
    // again.
    m_changeSyncPort = rc->port();
}

void AppModel::apply(const UploadSnapshot &taken, std::optional<qint64> cacheFreeBytes)
{
    // A rescued file the engine names is held by its counts from then on.
    for (const Transferring &transfer : taken.stats.transferring)
        m_rescuedWaiting.erase(transfer.name.toStdString());
    for (const Transferred &transfer : taken.transferred)
        m_rescuedWaiting.erase(transfer.name.toStdString());
    // The engine queues a rescued file only once the file system tells it of the close, which
    // may come well after the rescue has placed it; an unnamed one may be queued already. So
    // they wait as at least as many as there are of them.
    UploadSnapshot snapshot = taken;
    DiskCache &counts = snapshot.vfs.diskCache;
    // So do files closed that the engine may not have queued yet: the file system tells it of a
    // close only after the writer's close returned. One it is uploading it counts already, in
    // progress: a transfer of its name into the drive, or in the mount's group where the engine
    // does not say where a transfer goes (Debian's does not).
    qsizetype closed = 0;
    if (const std::shared_ptr<WritesInProgress> writes = m_supervisor->writesInProgress()) {
        QSet<QString> uploading;
        for (const Transferring &transfer : taken.stats.transferring) {
            // Where the engine names a destination the transfer is checked against the mount's
            // remote; otherwise the global group stands for the mount.
            const bool ofTheMount = transfer.dstFs
                ? MountUploads::isIntoDrive(transfer.group, transfer.dstFs, QLatin1String(RCClient::mountFs))
                : transfer.group == QStringLiteral("global_stats");
            if (ofTheMount)
                uploading.insert(transfer.name);
        }
        for (const QString &path : writes->awaitingEngine()) {
            // A closed file counts when the engine is not uploading it and it is not already
            // counted among the rescued ones, whose names are stored encoded.
            if (!uploading.contains(path) && !m_rescuedWaiting.contains(Folders::encodeName(path).toStdString()))
                ++closed;
        }
    }
    // A floor, not a sum: with 3 rescued and 2 closed the engine's 4 queued become 5; two
    // set-aside files then give 7.
    counts.uploadsQueued = std::max(counts.uploadsQueued, qint64(m_rescuedWaiting.size() + closed));
    // Files set aside at the engine's start wait to upload like the engine's queued ones.
    counts.uploadsQueued = saturatingSum(counts.uploadsQueued, m_setAsideFiles);
    // The files cut short come first: they need the user, the others only time. So do the files
    // the rescue could not place: they wait for no upload.
    QList<UploadRow> rows = cutRows(m_cutWrites);
    rows.append(unplacedRows(m_unplacedFiles));
    rows.append(UploadStatus::rows(snapshot.stats, snapshot.transferred, snapshot.vfs, m_online));
    const DiskCache &cache = snapshot.vfs.diskCache;
    // Logged only when the state flips, not at every refresh.
    const bool outOfSpace = cacheDiskFull(cache, cacheFreeBytes);
    if (outOfSpace != std::exchange(m_cacheOutOfSpace, outOfSpace)) {
        if (outOfSpace)
            m_log.error("The cache disk is out of space: files being written may be cut short before they upload");
        else
            m_log.info("The cache disk has room again");
    }
    // Any problem row, errored cache file or full cache disk marks an upload problem.
    bool problem = cache.erroredFiles > 0 || outOfSpace;
    for (const UploadRow &row : rows)
        problem = problem || std::holds_alternative<UploadRow::Problem>(row.state);
    assign(m_uploads, rows, &AppModel::uploadsChanged);
    // What waits is the sum of in progress and queued: 1 uploading and 7 queued give 8.
    assign(m_pendingUploads, qint64(saturatingSum(cache.uploadsInProgress, cache.uploadsQueued)),
           &AppModel::pendingUploadsChanged);
    assign(m_hasUploadProblem, problem, &AppModel::hasUploadProblemChanged);
    std::optional<QString> summary;
    // Only queued files are summarised: none queued clears the summary.
    if (cache.uploadsQueued >= 1) {
        summary = QStringLiteral("%1 more %2 waiting %3")
                      .arg(cache.uploadsQueued)
                      .arg(cache.uploadsQueued == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                      .arg(m_online ? QStringLiteral("to upload") : QStringLiteral("for internet"));
    }
    assign(m_queuedSummary, std::move(summary), &AppModel::queuedSummaryChanged);

    // During start, setup or a problem the line belongs to setPhase.
    if (m_phase.kind != Phase::running && m_phase.kind != Phase::offline)
        return;
    // Precedence: a full disk, then files cut short, then an upload problem shown instead of "all
    // safe" while online, then files being written; ejection overrides all of them.
    QString line = UploadStatus::statusLine(m_uploads, snapshot.vfs, m_online);
    // A full cache disk cuts files short whether or not the network is there: only freeing
    // space helps. A file cut short may be uploading under its full name: only saving it again
    // helps, so it is named until seen.
    if (outOfSpace)
        line = cacheFullText;
    else if (m_cutWrites.size() == 1)
        line = cutShortOneText.arg(QFileInfo(m_cutWrites.front().path).fileName());
    else if (m_cutWrites.size() > 1)
        line = cutShortManyText.arg(m_cutWrites.size());
    else if (m_online && m_hasUploadProblem && line == allSafeText)
        line = uploadProblemText;
    else if (const QStringList writing = m_supervisor->filesBeingWritten(); line == allSafeText && !writing.isEmpty())
        line = writing.size() == 1 ? savingOneText.arg(QFileInfo(writing.front()).fileName())
                                   : savingManyText.arg(writing.size());
    if (m_isEjected)
        line = ejectedText;
    assign(m_statusLine, std::move(line), &AppModel::statusLineChanged);
}

bool AppModel::cacheDiskFull(const DiskCache &cache, std::optional<qint64> freeBytes)
{
    // The engine does not always say so: the disk itself does.
    return cache.outOfSpace.value_or(false) || (freeBytes && *freeBytes < cacheFullBelowBytes);
}

QCoro::Task<> AppModel::restartDrive()
{
    if (!m_settings)
        throw AppModelError(keysUnreadableText);
    // Keys are read before stopping, so unreadable keys leave the running engine alone.
    const std::shared_ptr<SecretStoring> secrets = m_secrets;
    const std::optional<std::pair<StorageSecrets, QString>> keys = co_await guarded(secrets->load());
    if (!keys)
        throw AppModelError(keysUnreadableText);
    co_await stopDrive(false);
    // Rechecked after the stop's await, since the settings may have been cleared meanwhile.
    if (!m_settings)
        throw AppModelError(keysUnreadableText);
    co_await startDrive(*m_settings, keys->first, keys->second);
    // startDrive reports failure through the phase; here it becomes an error for the caller.
    if (m_phase.isProblem())
        throw AppModelError(m_phase.text);
}

QCoro::Task<> AppModel::reconnect()
{
    // Only an ejected FSKit drive is reconnected.
    if (!m_isEjected)
        co_return;
    const std::shared_ptr<DriveSupervising> supervisor = m_supervisor;
    co_await guarded(supervisor->reconnectFSKit());
    co_await refresh();
}

// --- Network ---

void AppModel::networkChanged(bool online)
{
    assign(m_online, online, &AppModel::onlineChanged);
    // Started and not awaited: the engine's health is checked before the refresh, so the refresh
    // sees what the network change did to it.
    [](QPointer<AppModel> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        try {
            const std::shared_ptr<DriveSupervising> supervisor = self->m_supervisor;
            co_await whileAlive(self, supervisor->checkHealthNow());
            co_await self->refresh();
        } catch (const OwnerGone &) {
        }
    }(QPointer<AppModel>(this));
}

// --- Rescue of old cache folders ---

QCoro::Task<> AppModel::recoverOldCache(DriveSettings settings, StorageSecrets secrets, std::set<std::string> folders)
{
    // If a rescue is still started after stopRecovery, no second one starts beside it.
    co_await stopRecovery();
    if (m_recoveryTask.isStarted())
        co_return;
    const std::optional<RCClient> rc = runningClient();
    // The rescue works through the engine's RC, so it needs one running.
    if (!rc)
        co_return;
    QPointer<AppModel> self(this);
    // Told on the rescue's thread; the set-aside count drops only after this is queued.
    const CacheRecovery::Rescued rescued = [self](const std::string &path) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path] {
                if (self)
                    self->m_rescuedWaiting.insert(path);
            },
            Qt::QueuedConnection);
    };
    // The task holds copies of the hooks, client and keys, so it does not read the model while it
    // runs.
    m_recoveryTask =
        TaskHandle<>::start([hooks = m_hooks, rc = *rc, settings = std::move(settings), secrets = std::move(secrets),
                             folders = std::move(folders), rescued](CancelToken token) -> QCoro::Task<> {
            co_await hooks.recoverCache(rc, settings, secrets, folders, rescued, token);
        });
}

void AppModel::retryUnplacedWhenMoved()
{
    const std::optional<QString> mount = mountPath();
    // Only when something is unplaced, the drive is mounted and not ejected, no rescue runs and no
    // look is already under way.
    if (m_unplacedFiles.empty() || !mount || m_isEjected || !m_recoveryTask.isFinished() || m_lookingAlongUnplaced)
        return;
    // Tried again from here once per record: a try that fails again records the drive anew.
    std::string recorded;
    // Each file's path and look, separated by NUL bytes, form the record; the same record twice
    // means it was already tried.
    for (const CacheRecovery::Unplaced &file : m_unplacedFiles)
        recorded += file.path + '\0' + file.look + '\0';
    if (recorded == m_unplacedRetriedFor)
        return;
    // The look goes through the mount, which a frozen engine never answers: it takes a thread of
    // its own, and no refresh waits for it.
    m_lookingAlongUnplaced = true;
    const auto answer = [self = QPointer<AppModel>(this), recorded](bool moved) {
        onMainThread([self, recorded, moved] {
            if (!self)
                return;
            // The flag is cleared on the main thread whatever the answer.
            self->m_lookingAlongUnplaced = false;
            // Rechecked on arrival: the rescue may have started again or this record been tried
            // while the thread looked.
            if (!moved || !self->m_recoveryTask.isFinished() || recorded == self->m_unplacedRetriedFor)
                return;
            self->m_log.info("Something moved where a file the rescue could not place goes: trying it again");
            self->m_unplacedRetriedFor = recorded;
            self->rescueAfterRelaunch();
        });
    };
    try {
        // A file counts as moved when it has a recorded look and looking along its path through
        // the mount now gives something else.
        std::thread([answer, lookAlong = m_hooks.unplacedLook, mount = *mount, files = m_unplacedFiles] {
            answer(std::any_of(files.begin(), files.end(), [&](const CacheRecovery::Unplaced &file) {
                return !file.look.empty() && lookAlong(mount, file.path) != file.look;
            }));
        }).detach();
    } catch (const std::system_error &error) {
        // A thread that could not start leaves no look under way, so the next refresh can try
        // again.
        m_lookingAlongUnplaced = false;
        m_log.error("The look at where unplaced files go could not start: %{public}s", error.what());
    }
}

} // namespace DriveCore
