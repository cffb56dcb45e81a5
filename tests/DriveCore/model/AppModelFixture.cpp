/*
 * Gives the AppModel tests a model built over fake supervisor, secrets, connection, network and
 * change-sync objects, plus a table of hooks. Each fake records what it is asked in a list or
 * counter the test can inspect, and answers from fields the test sets. Hooks capture the fixture
 * and read those fields at call time, so answers can change between calls. Gates hold a fake's
 * coroutine at a fixed point until the test opens them, which lets a test observe in-progress
 * states. TearDown opens the hang gate, destroys the model and drains the thread pool before the
 * fixture's fields go away.
 */
#include "AppModelFixture.h"

#include "DriveCore/engine/DriveEngine.h"
#include "DriveCore/support/Tasks.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QThread>
#include <QThreadPool>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace AppModelTest {

// The waiter is counted before suspending, so a test can tell from waiting() that a call has
// reached the gate. The loop re-checks m_open after every wake, so a fire without opening does not
// let a waiter through. An already open gate returns without suspending.
QCoro::Task<> Gate::wait()
{
    ++m_waiting;
    while (!m_open)
        co_await qCoro(&m_waker, &detail::Waker::fired);
    --m_waiting;
}

// The flag is set before firing, so each woken waiter sees it open. The gate stays open for any
// later wait.
void Gate::open()
{
    m_open = true;
    m_waker.fire();
}

// Records, for example, "start nfs read-only". The state stays starting while the gate holds, then
// either becomes failWith and throws, or becomes running on nextPort.
QCoro::Task<> FakeSupervisor::start(DriveSettings, StorageSecrets, QString, bool readOnly, DriveEngine engine)
{
    events.append(QStringLiteral("start ") + engine.rawValue() + (readOnly ? QStringLiteral(" read-only") : QString()));
    currentState = SupervisorState{SupervisorState::starting, {}};
    // The local shared_ptr keeps the gate alive across the suspension even if the test clears
    // startGate meanwhile.
    if (const std::shared_ptr<Gate> gate = startGate)
        co_await gate->wait();
    if (failWith) {
        currentState = *failWith;
        throw std::runtime_error("the engine exited at once");
    }
    run(nextPort);
}

// Replaces any earlier client, so the model sees a client only on `port`.
void FakeSupervisor::run(int port)
{
    currentState = SupervisorState{SupervisorState::running, {}};
    client = RCClient(port, QStringLiteral("corvane"), QStringLiteral("secret"));
}

// Records "stop wait" or "stop". After the gate, it clears the state and the client. It then hands
// the file names being written to the model's cut handler, emptying the list, so a second stop
// reports nothing.
QCoro::Task<> FakeSupervisor::stop(bool waitForUploads, CancelToken)
{
    events.append(waitForUploads ? QStringLiteral("stop wait") : QStringLiteral("stop"));
    if (const std::shared_ptr<Gate> gate = stopGate)
        co_await gate->wait();
    currentState = SupervisorState{};
    client.reset();
    if (!writing.isEmpty() && writesCut)
        writesCut(std::exchange(writing, {}));
}

// Lets every held look go, then waits until none is in flight, so no look thread still uses the
// mutex or condition variable when they are destroyed.
WayLook::~WayLook()
{
    std::unique_lock lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_inFlight == 0; });
}

void WayLook::set(std::string seen)
{
    const std::lock_guard lock(m_mutex);
    m_seen = std::move(seen);
}

void WayLook::hold()
{
    const std::lock_guard lock(m_mutex);
    m_held = true;
}

void WayLook::release()
{
    const std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
}

int WayLook::looks() const
{
    const std::lock_guard lock(m_mutex);
    return m_looks;
}

// A look is counted before it may wait, so looks() shows it even while held. m_inFlight and the
// notify let the destructor know when the last look has left. The result is m_seen as it stands
// once the hold ends.
std::string WayLook::look()
{
    std::unique_lock lock(m_mutex);
    ++m_looks;
    ++m_inFlight;
    m_changed.wait(lock, [&] { return !m_held; });
    --m_inFlight;
    m_changed.notify_all();
    return m_seen;
}

// Replaces the list: a count of 2 gives "Saving 0.bin" and "Saving 1.bin". It then tells the model
// through its handler, if one is set.
void FakeSupervisor::setWriting(qint64 count)
{
    writing.clear();
    for (qint64 i = 0; i < count; ++i)
        writing.append(QStringLiteral("Saving %1.bin").arg(i));
    if (writersChanged)
        writersChanged();
}

QCoro::Task<> FakeSupervisor::checkHealthNow()
{
    events.append(QStringLiteral("health"));
    co_return;
}

// Clears ejected, so fskitEjected() reads false afterwards.
QCoro::Task<> FakeSupervisor::reconnectFSKit()
{
    events.append(QStringLiteral("reconnect"));
    ejected = false;
    co_return;
}

// Counts before the gate, so a test can see a save in flight while keys still hold the old value.
QCoro::Task<> FakeSecrets::save(StorageSecrets secrets, QString passphrase)
{
    ++saves;
    if (const std::shared_ptr<Gate> gate = saveGate)
        co_await gate->wait();
    keys = std::pair(secrets, passphrase);
}

// Counts even a failing load.
QCoro::Task<std::optional<std::pair<StorageSecrets, QString>>> FakeSecrets::load()
{
    ++loads;
    if (failLoad)
        throw KeychainError(Keychain::notAvailable);
    co_return std::optional(keys); // a copy: QCoro moves from what co_return names
}

// A failure leaves both the keys and the Cloudflare key as they were.
QCoro::Task<> FakeSecrets::deleteAll()
{
    if (failDeleteAll)
        throw KeychainError(Keychain::notAvailable);
    keys.reset();
    cloudflareKey.reset();
    co_return;
}

QCoro::Task<> FakeSecrets::saveCloudflareKey(std::optional<QString> key)
{
    cloudflareKey = key;
    co_return;
}

QCoro::Task<std::optional<QString>> FakeSecrets::loadCloudflareKey()
{
    if (failCloudflareLoad)
        throw KeychainError(Keychain::notAvailable);
    co_return std::optional(cloudflareKey);
}

QCoro::Task<std::optional<ConnectionError>> FakeConnection::testStorage(StorageSecrets, CancelToken)
{
    co_return std::nullopt;
}

QCoro::Task<PassphraseCheck> FakeConnection::checkPassphrase(QString, StorageSecrets, CancelToken)
{
    calls.append(QStringLiteral("check"));
    if (offline)
        throw ConnectionError(ConnectionError::offline);
    co_return check;
}

QCoro::Task<> FakeConnection::prepareNewDrive(QString, StorageSecrets, CancelToken)
{
    calls.append(QStringLiteral("prepare"));
    co_return;
}

// Being offline is checked before the unconfirmed passphrase. A success reports 3.
QCoro::Task<qint64> FakeConnection::migrateRootIntoDrive(QString, StorageSecrets, CancelToken)
{
    calls.append(QStringLiteral("migrate"));
    if (offline)
        throw ConnectionError(ConnectionError::offline);
    if (migrateUnconfirmed)
        throw PassphraseNotConfirmed();
    co_return 3;
}

// "stop <port>" is always noted first. "flushed <port>" is noted only when the token is not
// cancelled by the end.
QCoro::Task<> FakeChangeSync::stopAndFlush(CancelToken token)
{
    stop();
    if (flushHangs) {
        // Publishing the note waits on a storage that does not answer.
        co_await DriveCore::sleep(std::chrono::hours(1), token);
    }
    // A flush asked after its bound has no time to publish anything.
    DriveCore::checkCancelled(token);
    events->append(QStringLiteral("flushed %1").arg(port));
}

// Keeps the model's files inside the temporary home rather than the user's own folders.
void useHome(TestSupport::ScopedEnvironment &env, const QTemporaryDir &home)
{
    env.set("HOME", home.path().toUtf8());
    env.set("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    env.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    env.set("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
}

// Only the disk cache counts are set; the rest of the snapshot stays default.
UploadSnapshot snapshot(qint64 inProgress, qint64 queued, qint64 errored)
{
    UploadSnapshot taken;
    taken.vfs.diskCache = DiskCache{.uploadsInProgress = inProgress, .uploadsQueued = queued, .erroredFiles = errored};
    return taken;
}

// The home folder must be in place before the defaults object is made, because its file path lies
// under that home.
ModelTest::ModelTest()
{
    useHome(env, home);
    defaults = std::make_shared<UserDefaults>(home.filePath(QStringLiteral("config/com.corvane.drive.json")));
    settings = DriveSettings{.driveName = QStringLiteral("My Drive"),
                             .cacheGB = 30,
                             .deviceID = QUuid::createUuid(),
                             .deviceName = QStringLiteral("Laptop")};
    keys = StorageSecrets{.endpoint = QStringLiteral("http://127.0.0.1:9"),
                          .bucket = QStringLiteral("bucket"),
                          .accessKeyID = QStringLiteral("AKIAFAKEKEYID"),
                          .secretAccessKey = QStringLiteral("fakeSecret/123")};

    hooks = AppModelHooks{
        .snapshot = [this](RCClient, CancelToken) -> QCoro::Task<UploadSnapshot> {
            // Counts before the gate. With no nextSnapshot set, it fails as a core/stats error 500
            // would.
            ++snapshots;
            if (const std::shared_ptr<Gate> gate = snapshotGate)
                co_await gate->wait();
            if (!nextSnapshot)
                throw RCError(QStringLiteral("core/stats"), 500, QStringLiteral("failed"));
            co_return UploadSnapshot(*nextSnapshot); // QCoro moves from what co_return names
        },
        .pendingUploads = [this](RCClient, CancelToken) -> QCoro::Task<qint64> {
            // With no pendingCount set, it fails the way the engine's stats call would.
            if (!pendingCount)
                throw RCError(QStringLiteral("vfs/stats"), 500, QStringLiteral("failed"));
            co_return *pendingCount;
        },
        .trashStats = [](RCClient, CancelToken) -> QCoro::Task<TrashStats> { co_return TrashStats{}; },
        .listDeleted = [](RCClient, QString, CancelToken) -> QCoro::Task<QList<DeletedItem>> { co_return {}; },
        .restore = [](RCClient, QString, DeletedItem, CancelToken) -> QCoro::Task<QString> { co_return {}; },
        .deleteNow = [](RCClient, DeletedItem, CancelToken) -> QCoro::Task<> { co_return; },
        .emptyTrash = [](RCClient, CancelToken) -> QCoro::Task<> { co_return; },
        .purgeExpired = [this](RCClient, CancelToken) -> QCoro::Task<int> {
            // Counts even failing purges.
            ++purges;
            if (purgeFails)
                throw RCError(QStringLiteral("operations/purge"), 500, QStringLiteral("failed"));
            co_return 0;
        },
        .resolveConflict = [](RCClient, std::optional<QString>, DriveConflict, ConflictChoice,
                              CancelToken) -> QCoro::Task<ConflictOutcome> { co_return ConflictOutcome::keptBoth(); },
        .makeChangeSync = [this](RCClient rc, DriveSettings,
                                 std::shared_ptr<WritesInProgress>) -> std::shared_ptr<ChangeSyncing> {
            // The engine takes its port from the client and shares the fixture's event list.
            // flushHangs is copied when the engine is made, so changing changeSyncFlushHangs later
            // affects only engines made afterwards.
            auto changeSync = std::make_shared<FakeChangeSync>(rc.port(), changeSyncEvents);
            changeSync->flushHangs = changeSyncFlushHangs;
            changeSyncEvents->append(QStringLiteral("make %1").arg(rc.port()));
            changeSyncs.push_back(changeSync);
            return changeSync;
        },
        .verifyStorage = [](StorageSecrets, QString, CancelToken) -> QCoro::Task<> { co_return; },
        .setLoginItem = [](bool) {},
        .freeDiskBytes = [] { return qint64(100'000'000'000); },
        .localData = [](const DriveSettings &) { return DriveLocalData{}; },
        .cacheFolders = [this](DriveSettings) -> QCoro::Task<std::set<std::string>> {
            std::set<std::string> names = cacheFolderNames; // co_return would move from the member
            co_return names;
        },
        .recoverCache = [this](RCClient rc, DriveSettings, StorageSecrets, std::set<std::string>,
                               CacheRecovery::Rescued rescued, CancelToken token) -> QCoro::Task<> {
            // With a gate set, the rescue ignores its token. Once the gate opens, it reports each
            // of rescuePlaces as placed, then notes "end". Without a gate, it waits until
            // cancelled and notes "cancelled <port>", or "end" should the sleep finish.
            rescues.append(QStringLiteral("start %1").arg(rc.port()));
            if (const std::shared_ptr<Gate> gate = rescueGate) {
                co_await gate->wait();
                for (const std::string &path : rescuePlaces)
                    rescued(path);
                rescues.append(QStringLiteral("end %1").arg(rc.port()));
                co_return;
            }
            try {
                co_await DriveCore::sleep(std::chrono::hours(1), token);
            } catch (const CancelledError &) {
                rescues.append(QStringLiteral("cancelled %1").arg(rc.port()));
                co_return;
            }
            rescues.append(QStringLiteral("end %1").arg(rc.port()));
        },
        .sleep = sleeps.sleep(),
        .now = [] { return QDateTime(QDate(2026, 3, 4), QTime(12, 0)); },
        .fskitProblem = [this]() -> QCoro::Task<std::optional<QString>> {
            // When extensionAnswer is empty, the call waits on hang, which TearDown opens. It then
            // answers with extensionProblem, since value_or gives false. true answers no problem,
            // and false answers the problem text.
            ++extensionQuestions;
            if (!extensionAnswer) {
                const std::shared_ptr<Gate> gate = hang;
                co_await gate->wait();
            }
            if (extensionAnswer.value_or(false))
                co_return std::nullopt;
            // A copy: QCoro's co_return of another type moves from what it is given.
            co_return std::optional<QString>(extensionProblem);
        },
        .pins = [this](RCClient, CancelToken) -> QCoro::Task<PinsReply> {
            // The gate comes before the failure check, so a held call fails only once released.
            if (const std::shared_ptr<Gate> gate = pinsGate)
                co_await gate->wait();
            if (pinsFail)
                throw RCError(QStringLiteral("vfs/pins"), 500, QStringLiteral("failed"));
            co_return PinsReply(pinsReply);
        },
        .pinScan = [this](RCClient, CancelToken) -> QCoro::Task<> {
            ++pinScans;
            co_return;
        },
        .badgeQueue = [this](RCClient, CancelToken) -> QCoro::Task<QStringList> {
            // With no queue set, it fails as the engine's queue call would.
            if (!queue)
                throw RCError(QStringLiteral("vfs/queue"), 500, QStringLiteral("failed"));
            co_return QStringList(*queue);
        },
        .postFinderBadges = [this](const KeepShared::FinderBadgeSnapshot &snapshot) { badges.push_back(snapshot); },
        .postKeepState = [this](const KeepShared::KeepState &state) { keepStates.push_back(state); },
        .shareStorage = [](const StorageSecrets &) -> std::shared_ptr<ShareStorage> {
            return std::make_shared<UnavailableShareStorage>();
        },
        .cacheFreeBytes =
            [this](const DriveSettings &) {
                // Counts reads made on the application's thread, so a test can check where the
                // model reads this value. The counter is atomic because other reads run on pool
                // threads.
                if (QThread::currentThread() == QCoreApplication::instance()->thread())
                    ++cacheFreeReadsOnMain;
                return cacheFreeBytes;
            },
        .setAsideFiles = [this](const DriveSettings &) { return setAsideFiles.load(); },
        .unplacedFiles = [this](const DriveSettings &) { return unplacedFiles; },
        .unplacedLook = [this](const QString &, const std::string &) { return inTheWay.look(); },
        .notUploaded =
            [this](const DriveSettings &, std::vector<std::string> paths) {
                // Keeps only the paths in notUploaded: asked for a and b with only b dirty, it
                // gives b.
                std::erase_if(paths, [&](const std::string &path) { return !notUploaded.contains(path); });
                return paths;
            },
    };
}

// If an await timed out, hang is opened so the waits it holds can end. If they still have not
// ended after 60 seconds, the model is released without being destroyed.
void ModelTest::TearDown()
{
    // An await that ran out of time goes on in the model: it stays until that has ended, or for good.
    if (TestSupport::anyHungTask()) {
        hang->open();
        if (!TestSupport::hungTasksEnded(60s)) {
            ADD_FAILURE() << "an await that ran out of time did not end; the model is left to it";
            (void)m_model.release();
        }
    }
    // Destroying the model can begin new waits on hang, so hang is opened again. Opening an open
    // gate changes nothing.
    m_model.reset();
    hang->open();
    // The model's pool work calls the hooks, which read this fixture: it must be over before
    // the fixture goes.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000)) << "pool work of the model still running";
    // Lets the cancelled tasks of the model end.
    settle();
}

// The model is built on the first call, from the fixture's objects and fields as they stand at
// that time.
AppModel &ModelTest::model()
{
    if (!m_model)
        m_model = std::make_unique<AppModel>(supervisor, secrets, defaults, network, hooks, rcloneFound, connection);
    return *m_model;
}

// Writes the settings and engine to the defaults file and places the keys with the passphrase in
// the fake secrets, as a finished setup leaves them.
void ModelTest::setUpDrive(DriveEngine engine)
{
    settings.save(*defaults);
    engine.save(*defaults);
    secrets->keys = std::pair(keys, passphrase);
}

// The counter is shared with the lambda so it outlives this call. Using the model as the
// connection's context ends the connection with the model. Calling this builds the model if it has
// not been built yet.
std::shared_ptr<int> ModelTest::count(void (AppModel::*signal)())
{
    auto counter = std::make_shared<int>(0);
    QObject::connect(&model(), signal, &model(), [counter] { ++*counter; });
    return counter;
}

} // namespace AppModelTest
