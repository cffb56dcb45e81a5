/*
 * Tests SharesModel against a real rclone engine and a loopback S3 bucket, where link records, the
 * link page's record and share objects are really written, while the model's context, blocked
 * reason, key store, clock and HTTP sender are closures over the fixture's fields. Because each
 * closure reads those fields when the model calls it, a test steers a running model by flipping a
 * field such as notConnected, keptKey or storage between calls. FakeWeb records every request and
 * answers Cloudflare and link-status routes from tables the test fills. SteppedStorage wraps the
 * bucket storage so a test can hold, cancel or alter a creation between objects. Creation runs in
 * the background, so tests poll it with spinUntil, while loads, picks and set-ups are awaited
 * directly.
 */
#include "DriveCore/shares/SharesModel.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/shares/RcloneShareStorage.h"
#include "DriveCore/shares/ShareFormat.h"
#include "DriveCore/shares/ShareRecords.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Tasks.h"
#include "ShareEngine.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace DriveCore {

// Readable rows and states in failure messages.
void PrintTo(const SharesModel::Row &row, std::ostream *out)
{
    *out << row.id().toStdString() << ": ";
    // An empty status means the model has not received this row's status yet, which is not the
    // same as the unknown kind a failed request gives.
    if (!row.status)
        *out << "not asked";
    else
        *out << (row.status->kind == ShareInfo::Status::live        ? "live"
                     : row.status->kind == ShareInfo::Status::ended ? "ended"
                                                                    : "unknown");
}

// Prints a CreateState's kind, byte progress, made record id and text, so a mismatched state shows
// what the model actually reached.
void PrintTo(const SharesModel::CreateState &state, std::ostream *out)
{
    // The array is indexed by the CreateState kind's value, so its words must follow the
    // enumerators' order; adding a kind means adding its word at the same position.
    const char *kinds[] = {"preparing", "done", "failed", "idle"};
    *out << kinds[state.kind] << " " << state.progress.done << "/" << state.progress.total << " "
         << (state.record ? state.record->id.toStdString() : std::string()) << " " << state.text.toStdString();
}

} // namespace DriveCore

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::failureOf;
using TestSupport::spinUntil;

namespace {

// The context closure throws this when notConnected is set, and RefusesALinkItCannotMake also uses
// it as the blocked reason. So tests can compare the model's messages against this one string.
const QString notConnectedText =
    QStringLiteral("Your drive isn't connected right now. Try again when Ovra shows your drive.");
// A storage endpoint the model accepts for setting up the link page; ShowsWhyASetUpFailed swaps in
// a non-R2 host to get noAccountText instead.
const QString endpoint = QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com");
// Must agree with the subdomain the fake Cloudflare subdomain route answers, because
// SetsUpTheLinkPageAndKeepsANewToken expects the deployed worker's URL to equal this.
const QUrl workerURL(QStringLiteral("https://ovra-share-photos.alice.workers.dev"));
// The fixed clock: the fixture's now starts here, so made links get this createdAt and a seven-day
// link expires exactly seven days later.
const QDateTime start = QDateTime::fromSecsSinceEpoch(1'796'810'400, Qt::UTC);
// The link page's modules as the model receives them; ShareWorkerDeploy::version of this list is
// the version a fresh deploy is expected to save.
const QList<ShareWorkerDeploy::Module> modules{
    {QStringLiteral("worker.js"), QStringLiteral("export default {};\n")},
    {QStringLiteral("format.js"), QStringLiteral("// f\n")},
    {QStringLiteral("assets.js"), QStringLiteral("// a\n")},
};

// An already finished task, for functions that must return a task but have nothing left to wait
// for.
QCoro::Task<> nothing()
{
    co_return;
}

// Cloudflare's API and the link page's status route as the model reaches them through its HTTP
// sender: Cloudflare agrees to everything unless `cloudflare` says otherwise, and the link page
// answers each link's status from `statuses` (404 for a link it does not know). A missing
// answer is a transport failure. Status requests wait while `holdStatus` is set.
struct FakeWeb {
    // Every request respond has seen, link-status and Cloudflare alike, in arrival order;
    // cloudflareRequests and statusIDs both read it.
    std::vector<HTTPRequest> requests;
    // The default Cloudflare answer: the subdomain route reports a subdomain and any other call
    // succeeds. Tests replace the function to answer 403, or nullopt for a transport failure.
    std::function<std::optional<HTTPResponse>(const HTTPRequest &)> cloudflare = [](const HTTPRequest &request) {
        if (request.request.url().path().endsWith(u"/workers/subdomain"))
            return std::optional(HTTPResponse{R"({"success":true,"result":{"subdomain":"alice"}})", 200});
        return std::optional(HTTPResponse{R"({"success":true})", 200});
    };
    // Keyed by link id. A key holding nullopt makes the request fail as a transport error, and an
    // id missing from the table gets a 404.
    QHash<QString, std::optional<HTTPResponse>> statuses;
    // While true, each status request waits in 10 ms sleeps, which lets a test look at the model
    // in the middle of a load.
    bool holdStatus = false;
    // Becomes true once a status request has reached the hold, so tests spinUntil it before
    // checking rows mid-load.
    bool statusWaiting = false;

    // The returned sender captures this, so the FakeWeb must outlive the models using it.
    // Assigning a fresh FakeWeb, as ShowsWhyASetUpFailed does, keeps the same address, so later
    // models still reach it.
    HTTPSend send()
    {
        return [this](HTTPRequest request, CancelToken token) { return respond(this, std::move(request), token); };
    }

    // A static coroutine taking a pointer rather than a member one, so the object it works on is
    // named explicitly. Each call records the request first, then routes by path.
    static QCoro::Task<HTTPResponse> respond(FakeWeb *web, HTTPRequest request, CancelToken token)
    {
        web->requests.push_back(request);
        const QString path = request.request.url().path();
        std::optional<HTTPResponse> answer;
        // For a path such as "/api/s/ID", section(u'/', 3, 3) splits into "", "api", "s", "ID" and
        // picks "ID", the link id.
        if (path.startsWith(u"/api/s/")) {
            web->statusWaiting = true;
            // The sleep gets the request's token, so a cancelled request's wait is handed that
            // token rather than left to poll forever on its own.
            while (web->holdStatus)
                co_await DriveCore::sleep(10ms, token);
            web->statusWaiting = false;
            // value's default gives an unknown id a 404 with an empty object; a known id whose
            // entry is nullopt leaves answer empty and reaches the throw below.
            answer = web->statuses.value(path.section(u'/', 3, 3), HTTPResponse{"{}", 404});
        } else {
            answer = web->cloudflare(request);
        }
        // HostNotFoundError is the error that SharesModel::message turns into the offline text,
        // per WordsEveryFailure, so a missing answer reads as being offline.
        if (!answer)
            throw HTTPTransportError(QNetworkReply::HostNotFoundError, QStringLiteral("Host not found"));
        co_return *answer;
    }

    // Counts only requests under /client/v4/, the Cloudflare API, leaving status requests out; a
    // full link-page deploy is expected to make 4.
    qsizetype cloudflareRequests() const
    {
        return std::count_if(requests.begin(), requests.end(),
                             [](const HTTPRequest &r) { return r.request.url().path().startsWith(u"/client/v4/"); });
    }
    // Ids of link-status requests in the order they were asked, used to check which links cost a
    // request.
    QStringList statusIDs() const
    {
        QStringList ids;
        for (const HTTPRequest &request : requests) {
            if (request.request.url().path().startsWith(u"/api/s/"))
                ids.append(request.request.url().path().section(u'/', 3, 3));
        }
        return ids;
    }
};

// The bucket's share storage with a step of the test's before each object is written, and the
// ids of the links it wrote and removed.
class SteppedStorage : public ShareStorage {
public:
    using Step = std::function<QCoro::Task<>(QString id, QString name, CancelToken token)>;

    // Wraps the storage the test would otherwise use; step runs before every upload or put, for
    // every object of the link.
    SteppedStorage(std::shared_ptr<const ShareStorage> inner, Step step)
        : m_inner(std::move(inner)), m_step(std::move(step))
    {
    }

    // The id is recorded before the step runs, so written holds it even when the step or the inner
    // upload fails or is cancelled.
    QCoro::Task<> upload(QString id, QString name, qint64 size, Produce produce, CancelToken token = {}) const override
    {
        written.append(id);
        co_await m_step(id, name, token);
        co_await m_inner->upload(id, name, size, std::move(produce), token);
    }
    // Same order as upload: record, step, then the real write, so put objects such as meta.json
    // can be held too.
    QCoro::Task<> put(QString id, QString name, QByteArray data, CancelToken token = {}) const override
    {
        written.append(id);
        co_await m_step(id, name, token);
        co_await m_inner->put(id, name, std::move(data), token);
    }
    // Single-object deletes pass through unrecorded; only whole-link removals are tracked.
    QCoro::Task<> deleteObject(QString id, QString name, CancelToken token = {}) const override
    {
        return m_inner->deleteObject(std::move(id), std::move(name), std::move(token));
    }
    // Records the id before delegating; tests compare removed with the first written id to show
    // the link's folder was purged after a failure or cancel.
    QCoro::Task<> deleteAll(QString id, CancelToken token = {}) const override
    {
        removed.append(id);
        return m_inner->deleteAll(std::move(id), std::move(token));
    }

    // Mutable because the ShareStorage overrides are const.
    mutable QStringList written;
    mutable QStringList removed;

private:
    std::shared_ptr<const ShareStorage> m_inner;
    Step m_step;
};

// The model over Debian's rclone and the loopback S3 server: link records, the link page's
// record and share objects are real; the app model's side (context, blocked reason, key store)
// and the web (Cloudflare, the link page) are the test's. The drive's mount folder is a folder
// of the test's.
class SharesModelTest : public TestSupport::ShareEngineTest {
protected:
    // Each dependency reads fixture fields when called, not when the model is built, so changing
    // notConnected, blockedReason, modulesMissing or now afterwards changes what an existing model
    // sees. appBuild defaults to 200 for the build comparisons.
    std::unique_ptr<SharesModel> makeModel(qint64 appBuild = 200)
    {
        return std::make_unique<SharesModel>(SharesModel::Deps{
            .context = [this] { return context(); },
            .blocked = [this] { return blockedReason; },
            .appBuild = appBuild,
            .send = web.send(),
            .modules =
                [this] {
                    // Throws the model's own missing-modules text, as a real reader would when the
                    // files are absent.
                    if (modulesMissing)
                        throw AppModelError(SharesModel::missingModulesText);
                    return modules;
                },
            .passwordRounds = 1000,
            .now = [this] { return now; },
            .metaFs = metaFs,
            .keepKey = [this](QString token) { return keep(std::move(token)); },
        });
    }

    // Hands over the current storage, endpoint, blocked reason and kept key on each call, which is
    // why tests can swap storage between two creations on one model.
    QCoro::Task<ShareContext> context()
    {
        if (notConnected)
            throw AppModelError(notConnectedText);
        co_return ShareContext{engine->client(), storage,       QStringLiteral("Kitchen Mac"),
                               mount.path(),     driveEndpoint, QStringLiteral("photos"),
                               blockedReason,    keptKey};
    }

    // Has no co_await or co_return, so it is an ordinary function: the throw leaves at the call
    // itself, before any task exists, and an accepted token is recorded at once.
    QCoro::Task<> keep(QString token)
    {
        if (keepFailure)
            throw AppModelError(*keepFailure);
        keptTokens.append(token);
        return nothing();
    }

    // A file below the mount folder (or any folder), made with its parents.
    static QString file(const QString &folder, const QString &relative, const QByteArray &data = "hello")
    {
        // Parent folders are made first so nested relatives such as "Holiday/one.bin" work; a
        // failed or short write stops the whole test run.
        const QString path = folder + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Waits until the model's creation has ended.
    static void finish(SharesModel &model)
    {
        // Polls the event loop for up to 60 s; a timeout records a fatal failure and returns from
        // this helper.
        ASSERT_TRUE(spinUntil([&] { return !model.isCreating(); }, 60s));
    }

    // Reads the link records straight from the engine, independent of the model's own list.
    QList<ShareRecord> storedRecords() { return await(ShareRecords(engine->client(), metaFs).all()); }

    // A ready-made link record; the secret is 43 characters, the same length the list test expects
    // of each status request's access header.
    static ShareRecord record(const QString &id, qint64 createdAt)
    {
        ShareRecord record;
        record.id = id;
        record.secret = QString(43, u's');
        record.title = QStringLiteral("Photos");
        record.items = {QStringLiteral("Photos")};
        record.fileCount = 1;
        record.totalBytes = 5;
        record.createdAt = QDateTime::fromSecsSinceEpoch(createdAt, Qt::UTC);
        record.workerURL = workerURL;
        record.createdBy = QStringLiteral("Kitchen Mac");
        return record;
    }

    // Saves a link-page record for workerURL with the given version and build, dated at start, so
    // set-up and load see an existing page.
    void saveWorkerRecord(const QString &version, std::optional<qint64> build)
    {
        await(ShareWorkerConfig{workerURL, version, build, start}.save(engine->client(), metaFs));
    }

    FakeWeb web;
    QTemporaryDir mount;
    QTemporaryDir outside;
    // Starts as the bucket's plain storage; tests replace it with stepped or failing storage, and
    // context passes whichever is current.
    std::shared_ptr<const ShareStorage> storage = engine->bucket().storage();
    // Checked by set-up; ShowsWhyASetUpFailed changes it to a non-R2 host.
    QString driveEndpoint = endpoint;
    bool notConnected = false;
    // Feeds both the model's blocked dependency and the context's blocked field.
    std::optional<QString> blockedReason;
    // The token the key store already holds; set-up and load compare against it to decide whether
    // to keep a token and whether to deploy without one being typed.
    std::optional<QString> keptKey;
    // When set, keep throws this text instead of recording the token.
    std::optional<QString> keepFailure;
    QStringList keptTokens;
    bool modulesMissing = false;
    QDateTime now = start;
};

// Each case first re-picks the earlier list, so a refused pick can be seen to leave the earlier
// choice in place.
TEST_F(SharesModelTest, PicksOnlyWhatLiesInsideTheDrive)
{
    const QString a = file(mount.path(), QStringLiteral("a.txt"));
    const QString folder = QFileInfo(file(mount.path(), QStringLiteral("F/x.txt"))).path();
    const QString away = file(outside.path(), QStringLiteral("o.txt"));
    // linkOut lies in the drive but points to a file outside it; linkIn lies outside but points to
    // a.txt in the drive.
    const QString linkOut = mount.filePath(QStringLiteral("out"));
    const QString linkIn = outside.filePath(QStringLiteral("in"));
    ASSERT_TRUE(QFile::link(away, linkOut) && QFile::link(a, linkIn));
    // Lexically under the mount but not really: from mount/F, ".." twice reaches the folder
    // holding both temporary folders, then enters the outside one, so this resolves to
    // outside/o.txt.
    const QString escaping =
        mount.path() + QStringLiteral("/F/../../") + QFileInfo(outside.path()).fileName() + QStringLiteral("/o.txt");

    // Links are judged by where they lead. The drive's own folder is refused with or without a
    // trailing slash, and one bad path refuses the whole list.
    const std::vector<std::pair<QStringList, bool>> cases{
        {{a}, true},
        {{folder, a}, true},
        {{linkIn}, true}, // a link from elsewhere into the drive
        {{mount.path()}, false},
        {{mount.path() + u'/'}, false},
        {{away}, false},
        {{linkOut}, false}, // a link in the drive that leads out of it
        {{escaping}, false},
        {{a, away}, false},
    };
    const auto model = makeModel();
    const QStringList earlier{mount.filePath(QStringLiteral("a.txt"))};
    for (const auto &[paths, accepted] : cases) {
        SCOPED_TRACE(paths.join(u", ").toStdString());
        await(model->pick(earlier));
        const auto refused = failureOf<AppModelError>(model->pick(paths));
        EXPECT_EQ(refused.has_value(), !accepted);
        if (refused)
            EXPECT_EQ(refused->message, SharesModel::outsideDriveText);
        // An accepted pick is kept as the paths were given, not as resolved.
        EXPECT_EQ(model->picked(), accepted ? paths : earlier);
    }
    // The last case was refused, so the earlier single pick remains and titles the selection.
    EXPECT_EQ(model->pickedTitle(), QStringLiteral("a.txt"));

    // Picking asks the context, so a disconnected drive refuses even a path already accepted.
    notConnected = true;
    const auto refused = failureOf<AppModelError>(model->pick({a}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, notConnectedText);
}

// Creates a link from a file and a folder of two files, tracking every distinct progress value
// reported while creating.
TEST_F(SharesModelTest, MakesALinkListedFirstWithItsProgress)
{
    const auto model = makeModel();
    await(model->setUpWorker(QStringLiteral("tok")));
    ASSERT_TRUE(model->worker());
    const QString notes = file(mount.path(), QStringLiteral("notes.txt"), QByteArray(10, 'n'));
    file(mount.path(), QStringLiteral("Holiday/one.bin"), QByteArray((1 << 20) + 5, 'o'));
    file(mount.path(), QStringLiteral("Holiday/two.txt"), "two");
    await(model->pick({notes, mount.filePath(QStringLiteral("Holiday"))}));
    // A title for two picks is the first item's name and the count of the rest.
    EXPECT_EQ(model->pickedTitle(), QStringLiteral("notes.txt and 1 more"));

    QList<ShareProgress> progress;
    QObject::connect(model.get(), &SharesModel::changed, [&] {
        // Only changes while creating, and only new values, so the list shows the sequence of
        // progress steps without repeats.
        if (model->isCreating() && (progress.isEmpty() || progress.last() != model->createState().progress))
            progress.append(model->createState().progress);
    });
    model->create({ShareExpiry::sevenDays, 3, QStringLiteral("pw")});
    EXPECT_TRUE(model->isCreating());
    finish(*model);

    // 10 + 1,048,581 + 3 = 1,048,594 bytes: the notes file, the 1 MiB plus 5 bytes file and the
    // three-byte one, counted through the folder.
    const qint64 total = 10 + (1 << 20) + 5 + 3;
    ASSERT_EQ(model->createState().kind, SharesModel::CreateState::done) << model->createState().text.toStdString();
    const ShareRecord made = *model->createState().record;
    EXPECT_EQ(made.title, QStringLiteral("notes.txt and 1 more"));
    EXPECT_EQ(made.items, (QStringList{QStringLiteral("notes.txt"), QStringLiteral("Holiday")}));
    EXPECT_EQ(made.fileCount, 3);
    EXPECT_EQ(made.totalBytes, total);
    EXPECT_EQ(made.password, QStringLiteral("pw"));
    EXPECT_EQ(made.maxDownloads, 3);
    EXPECT_EQ(made.createdAt, start);
    EXPECT_EQ(made.expiresAt, start.addDays(7));
    EXPECT_EQ(made.workerURL, model->worker()->url);
    EXPECT_EQ(made.createdBy, QStringLiteral("Kitchen Mac"));

    EXPECT_EQ(model->rows(), (QList<SharesModel::Row>{{made, std::nullopt}}));
    ASSERT_FALSE(progress.isEmpty());
    // The first reported progress is zero of zero, before the sizes are counted; the last has all
    // bytes done.
    EXPECT_EQ(progress.first(), (ShareProgress{0, 0}));
    EXPECT_EQ(progress.last(), (ShareProgress{total, total}));
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].done, progress[i].done);
    EXPECT_EQ(model->picked().size(), 2) << "a made link keeps what was picked";

    const QList<ShareRecord> stored = storedRecords();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].id, made.id);
    // The link's meta.json must exist in the bucket under the link's id.
    EXPECT_TRUE(
        engine->bucket().server().objectNames().contains(QStringLiteral("ovra-shares/%1/meta.json").arg(made.id)));
}

// Holds the meta.json write so a load runs between the record's save and the link's finishing,
// then checks the finished link replaces the listed row instead of adding one.
TEST_F(SharesModelTest, ALinkListedByALoadWhileItWasBeingFinishedIsListedOnce)
{
    // The link's record is saved before its "meta.json": a load in between lists it already.
    bool held = true;
    bool waiting = false;
    // Only meta.json is held; the file objects go straight through.
    storage = std::make_shared<SteppedStorage>(engine->bucket().storage(),
                                               [&](QString, QString name, CancelToken token) -> QCoro::Task<> {
                                                   if (name != u"meta.json")
                                                       co_return;
                                                   waiting = true;
                                                   while (held)
                                                       co_await DriveCore::sleep(10ms, token);
                                               });
    // Older by 100 s than start, so the new link sorts first and this one second.
    const ShareRecord older = record(QString(22, u'O'), start.toSecsSinceEpoch() - 100);
    await(ShareRecords(engine->client(), metaFs).save(older));
    const auto model = makeModel();
    await(model->setUpWorker(QStringLiteral("tok")));
    await(model->pick({file(mount.path(), QStringLiteral("a.txt"))}));
    model->create({});
    ASSERT_TRUE(spinUntil([&] { return waiting; }, 120s));
    await(model->load());
    ASSERT_EQ(model->rows().size(), 2);
    // Kept so the final comparison accepts whatever status the early load gave the new row.
    const std::optional<ShareInfo::Status> listedStatus = model->rows()[0].status;

    held = false;
    finish(*model);
    ASSERT_EQ(model->createState().kind, SharesModel::CreateState::done) << model->createState().text.toStdString();
    const ShareRecord made = *model->createState().record;
    EXPECT_EQ(model->rows(), (QList<SharesModel::Row>{{made, listedStatus}, {older, model->rows()[1].status}}));
}

// The checks run in a fixed order: a blocked drive refuses before the limit is looked at, a limit
// outside 1 to 10,000 refuses before the link page, and no link page has been set up here, so
// valid limits end on noLinkPageText.
TEST_F(SharesModelTest, RefusesALinkItCannotMake)
{
    struct Case {
        const char *what;
        ShareOptions options;
        std::function<void()> arrange;
        QString text;
    };
    // Worked bounds: 0 and 10,001 give downloadLimitText, while 1 and 10,000 pass that check and
    // reach the missing link page; no limit at all also reaches it.
    const std::vector<Case> cases{
        {"a blocked drive, before all else",
         {ShareExpiry::oneHour, 0, std::nullopt},
         [this] { blockedReason = notConnectedText; },
         notConnectedText},
        {"a limit of 0", {ShareExpiry::oneHour, 0, std::nullopt}, [] {}, SharesModel::downloadLimitText},
        {"a limit of 10,001", {ShareExpiry::oneHour, 10'001, std::nullopt}, [] {}, SharesModel::downloadLimitText},
        {"a limit of 1, but no link page", {ShareExpiry::oneHour, 1, std::nullopt}, [] {}, SharesModel::noLinkPageText},
        {"a limit of 10,000, but no link page",
         {ShareExpiry::oneHour, 10'000, std::nullopt},
         [] {},
         SharesModel::noLinkPageText},
        {"no limit, but no link page",
         {ShareExpiry::never, std::nullopt, std::nullopt},
         [] {},
         SharesModel::noLinkPageText},
        {"a drive that stopped", {}, [this] { notConnected = true; }, notConnectedText},
    };
    const QString a = file(mount.path(), QStringLiteral("a.txt"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        blockedReason.reset();
        notConnected = false;
        const auto model = makeModel();
        await(model->pick({a}));
        // Arranged after the pick, so a disconnected drive refuses the creation rather than the
        // pick.
        c.arrange();
        model->create(c.options);
        finish(*model);
        EXPECT_EQ(model->createState(), SharesModel::CreateState::makeFailed(c.text));
        EXPECT_TRUE(model->rows().isEmpty());
    }
    EXPECT_TRUE(storedRecords().isEmpty());
    // No refusal may reach the web, Cloudflare or status route.
    EXPECT_TRUE(web.requests.empty());

    const auto model = makeModel();
    // With nothing picked, create leaves the state as it was instead of failing.
    model->create({});
    EXPECT_EQ(model->createState(), SharesModel::CreateState{}) << "nothing picked";
}

TEST_F(SharesModelTest, NamesWhatCouldNotBeShared)
{
    const auto model = makeModel();
    await(model->setUpWorker(QStringLiteral("tok")));

    // A folder holding only a hidden file is treated as having nothing to share.
    file(mount.path(), QStringLiteral("Empty/.hidden"));
    await(model->pick({mount.filePath(QStringLiteral("Empty"))}));
    model->create({});
    finish(*model);
    EXPECT_EQ(model->createState(), SharesModel::CreateState::makeFailed(SharesModel::nothingToShareText));

    // The file grows after it was collected, as a copy still under way would.
    const QString grows = file(mount.path(), QStringLiteral("grows.txt"), "12345");
    // The step appends 3 bytes before each object write, so the file collected at 5 bytes is 8
    // when read; the model must name it as changed.
    const auto stepped = std::make_shared<SteppedStorage>(storage, [grows](QString, QString, CancelToken) {
        QFile file(grows);
        if (!file.open(QIODevice::Append) || file.write("678") != 3)
            qFatal("cannot grow the file");
        return nothing();
    });
    storage = stepped;
    await(model->pick({grows}));
    model->create({});
    finish(*model);
    EXPECT_EQ(model->createState(),
              SharesModel::CreateState::makeFailed(SharesModel::fileChangedText(QStringLiteral("grows.txt"))));
    EXPECT_EQ(
        model->createState().text,
        QStringLiteral(
            "“grows.txt” changed while it was being shared. Wait until it has finished copying, then try again."));
    // After the failure only the first written id, the link's folder, is removed.
    EXPECT_EQ(stepped->removed, stepped->written.mid(0, 1)) << "the link's folder is removed";
    EXPECT_TRUE(storedRecords().isEmpty());
    EXPECT_TRUE(model->rows().isEmpty());
}

// The failing engine makes chosen rclone commands fail. If only the meta.json upload fails, the
// cleanup removes the record; if the purge also fails, the link may still work, so the record
// stays.
TEST_F(SharesModelTest, AFailedLinkTakesItsRecordAlongUnlessItMayStillWork)
{
    const QString engineProgram = engine->bucket().failingEngine();
    const QString a = file(mount.path(), QStringLiteral("a.txt"));
    struct Case {
        QString failing;
        QString text;
        qsizetype recordsKept;
    };
    const std::vector<Case> cases{
        {QStringLiteral("rcat *meta.json"),
         SharesModel::storagePrefix + QStringLiteral("upload failed: injected failure: rcat"), 0},
        {QStringLiteral("rcat *meta.json\npurge *"), SharesModel::mayStillBeLiveText, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing.toStdString());
        const auto model = makeModel();
        await(model->setUpWorker(QStringLiteral("tok")));
        // Swapped after set-up, so the link-page record is written with working storage and only
        // the creation meets the failures.
        storage = engine->bucket().storage(engineProgram, c.failing);
        await(model->pick({a}));
        model->create({});
        finish(*model);
        EXPECT_EQ(model->createState(), SharesModel::CreateState::makeFailed(c.text));
        EXPECT_EQ(storedRecords().size(), c.recordsKept);
        // Removes what a case kept, so the next case starts with no records.
        for (const ShareRecord &kept : storedRecords())
            await(ShareRecords(engine->client(), metaFs).remove(kept.id));
        storage = engine->bucket().storage();
    }
}

// Holds creation at either the first file object or meta.json until cancelled, then checks a
// cancel always ends idle with the folder purged and no record left.
TEST_F(SharesModelTest, ACancelledLinkEndsIdleAndLeavesNothing)
{
    const QString a = file(mount.path(), QStringLiteral("a.txt"));
    const QString b = file(mount.path(), QStringLiteral("b.txt"));
    bool waiting = false;
    for (const QString &held : {QStringLiteral("f/0"), QStringLiteral("meta.json")}) {
        SCOPED_TRACE(held.toStdString());
        waiting = false;
        const auto stepped = std::make_shared<SteppedStorage>(
            engine->bucket().storage(), [&waiting, held](QString, QString name, CancelToken token) -> QCoro::Task<> {
                if (name != held)
                    co_return;
                waiting = true;
                // Ends only when the sleep is cancelled, which is what cancelCreate must cause.
                for (;;) // until cancelled
                    co_await DriveCore::sleep(10ms, token);
            });
        storage = stepped;
        const auto model = makeModel();
        await(model->setUpWorker(QStringLiteral("tok")));
        await(model->pick({a}));
        model->create({});
        ASSERT_TRUE(spinUntil([&] { return waiting; }, 120s));

        // While it runs, picking, starting again and resetting change nothing.
        await(model->pick({b}));
        model->create({});
        model->reset();
        EXPECT_EQ(model->picked(), QStringList{a});
        EXPECT_TRUE(model->isCreating());

        model->cancelCreate();
        finish(*model);
        EXPECT_EQ(model->createState(), SharesModel::CreateState{});
        // The single removed id must be the link's folder, whichever object was held.
        EXPECT_EQ(stepped->removed, stepped->written.mid(0, 1));
        EXPECT_TRUE(storedRecords().isEmpty()) << "a record saved before the cancel goes again";
        EXPECT_TRUE(model->rows().isEmpty());
    }
}

// Saved out of order; listing sorts by createdAt, newest first, and asks the link page for each
// live link's status in that order.
TEST_F(SharesModelTest, ListsLinksNewestFirstAndAsksForEachStatusInTurn)
{
    ShareRecord live = record(QString(22, u'L'), start.toSecsSinceEpoch() - 100);
    ShareRecord expired = record(QString(22, u'E'), start.toSecsSinceEpoch() - 200);
    // Expiring exactly at now counts as ended, so this link gets no status request.
    expired.expiresAt = start;
    ShareRecord unreachable = record(QString(22, u'U'), start.toSecsSinceEpoch() - 300);
    for (const ShareRecord &stored : {unreachable, live, expired})
        await(ShareRecords(engine->client(), metaFs).save(stored));
    web.statuses.insert(live.id, HTTPResponse{R"({"downloads":2,"expiresAt":null,"fileCount":1,"totalBytes":5})", 200});
    // A transport failure for this link, which must show as unknown rather than fail the whole
    // load.
    web.statuses.insert(unreachable.id, std::nullopt);

    const auto model = makeModel();
    bool sawLoading = false;
    QObject::connect(model.get(), &SharesModel::changed, [&] { sawLoading = sawLoading || model->loading(); });
    await(model->load());
    const ShareInfo::Status liveStatus = ShareInfo::Status::makeLive({std::nullopt, std::nullopt, 2, 1, 5});
    const ShareInfo::Status ended{ShareInfo::Status::ended, std::nullopt};
    const ShareInfo::Status unknown{ShareInfo::Status::unknown, std::nullopt};
    EXPECT_EQ(model->rows(), (QList<SharesModel::Row>{{live, liveStatus}, {expired, ended}, {unreachable, unknown}}));
    EXPECT_EQ(web.statusIDs(), (QStringList{live.id, unreachable.id})) << "an expired link costs no request";
    for (const HTTPRequest &request : web.requests)
        EXPECT_EQ(request.request.rawHeader("X-Ovra-Access").size(), 43);
    EXPECT_TRUE(sawLoading);
    EXPECT_FALSE(model->loading());
    EXPECT_EQ(model->listMessage(), std::nullopt);
    // A load also looks up the link page; none is saved here, so it is checked and absent.
    EXPECT_TRUE(model->workerChecked());
    EXPECT_EQ(model->worker(), std::nullopt);

    // Offline, a reloaded link keeps its last status until its new one arrives.
    web.statuses.insert(live.id, std::nullopt);
    // Holds the reload's status requests so the rows can be read while it runs.
    web.holdStatus = true;
    QCoro::Task<> reload = model->load();
    ASSERT_TRUE(spinUntil([&] { return web.statusWaiting; }, 120s));
    // Mid-reload, the row still shows its last status rather than none.
    EXPECT_EQ(model->rows()[0].status, liveStatus);
    web.holdStatus = false;
    await(std::move(reload));
    EXPECT_EQ(model->rows(), (QList<SharesModel::Row>{{live, unknown}, {expired, ended}, {unreachable, unknown}}));

    // Without the drive the list stays as it was, under the reason.
    notConnected = true;
    await(model->load());
    EXPECT_EQ(model->listMessage(), notConnectedText);
    EXPECT_EQ(model->rows().size(), 3);
    EXPECT_FALSE(model->loading());
}

// Stops a link while a load is waiting on statuses; when the load finishes, it must not bring the
// stopped link back.
TEST_F(SharesModelTest, ALinkStoppedDuringALoadStaysGone)
{
    const ShareRecord a = record(QString(22, u'A'), start.toSecsSinceEpoch() - 100);
    const ShareRecord b = record(QString(22, u'B'), start.toSecsSinceEpoch() - 200);
    for (const ShareRecord &stored : {a, b})
        await(ShareRecords(engine->client(), metaFs).save(stored));
    const auto model = makeModel();
    web.holdStatus = true;
    QCoro::Task<> loading = model->load();
    ASSERT_TRUE(spinUntil([&] { return web.statusWaiting; }, 120s));
    ASSERT_EQ(model->rows().size(), 2);
    await(model->stop(b));
    web.holdStatus = false;
    await(std::move(loading));
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows()[0].record, a);
    EXPECT_EQ(storedRecords(), QList<ShareRecord>{a});
}

TEST_F(SharesModelTest, StoppingEndsTheLinkFirstAndForgetsIt)
{
    const QString engineProgram = engine->bucket().failingEngine();
    // The failing engine without failures records every rclone call, so the stop's calls can be
    // counted.
    storage = engine->bucket().storage(engineProgram);
    const auto model = makeModel();
    await(model->setUpWorker(QStringLiteral("tok")));
    const QString a = file(mount.path(), QStringLiteral("a.txt"));
    const auto make = [&] {
        await(model->pick({a}));
        model->create({});
        finish(*model);
        EXPECT_EQ(model->createState().kind, SharesModel::CreateState::done);
        return *model->createState().record;
    };

    const ShareRecord first = make();
    const qsizetype callsBefore = engine->bucket().calls().size();
    // A stop makes exactly two storage calls: deleting meta.json first, then purging the link's
    // folder.
    await(model->stop(first));
    const QStringList calls = engine->bucket().calls().mid(callsBefore);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls[0].startsWith(u"deletefile ") && calls[0].endsWith(first.id + QStringLiteral("/meta.json")));
    EXPECT_TRUE(calls[1].startsWith(u"purge ") && calls[1].endsWith(first.id));
    EXPECT_TRUE(model->rows().isEmpty());
    // Stopping the link that was just made also clears the create state and the pick.
    EXPECT_EQ(model->createState(), SharesModel::CreateState{}) << "the link just made was stopped";
    EXPECT_TRUE(model->picked().isEmpty());
    EXPECT_TRUE(storedRecords().isEmpty());
    for (const QString &name : engine->bucket().server().objectNames())
        EXPECT_FALSE(name.contains(first.id)) << name.toStdString();

    const ShareRecord second = make();
    // Now the meta.json delete fails, so the stop must throw and keep the row, the record and the
    // done state.
    storage = engine->bucket().storage(engineProgram, QStringLiteral("deletefile *"));
    const auto refused = failureOf<RcloneShareStorage::Failure>(model->stop(second));
    ASSERT_TRUE(refused);
    EXPECT_EQ(SharesModel::message(*refused),
              SharesModel::storagePrefix + QStringLiteral("delete failed: injected failure: deletefile"));
    EXPECT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->createState().kind, SharesModel::CreateState::done);
    EXPECT_EQ(storedRecords().size(), 1);
}

// The typed token is trimmed, used as the bearer for all 4 Cloudflare calls, and kept because no
// token was kept before.
TEST_F(SharesModelTest, SetsUpTheLinkPageAndKeepsANewToken)
{
    const auto model = makeModel(200);
    bool sawSettingUp = false;
    QObject::connect(model.get(), &SharesModel::changed, [&] { sawSettingUp = sawSettingUp || model->settingUp(); });
    await(model->setUpWorker(QStringLiteral(" tok\n")));

    EXPECT_EQ(model->setupMessage(), std::nullopt);
    ASSERT_EQ(web.cloudflareRequests(), 4);
    for (const HTTPRequest &request : web.requests)
        EXPECT_EQ(request.request.rawHeader("Authorization"), "Bearer tok");
    // The saved page's version comes from the modules, its build from appBuild and its date from
    // the clock.
    const ShareWorkerConfig expected{workerURL, ShareWorkerDeploy::version(modules), 200, start};
    EXPECT_EQ(model->worker(), expected);
    EXPECT_EQ(await(ShareWorkerConfig::load(engine->client(), metaFs)), expected);
    EXPECT_EQ(keptTokens, QStringList{QStringLiteral("tok")});
    EXPECT_TRUE(model->workerChecked());
    EXPECT_FALSE(model->workerOutdated());
    EXPECT_TRUE(sawSettingUp);
    EXPECT_FALSE(model->settingUp());
}

TEST_F(SharesModelTest, KeepsTheTokenOnlyWhenItIsNew)
{
    keptKey = QStringLiteral("tok");
    // With "tok" already kept, "tok" and "tok " (trimmed to the same) keep nothing, while "other"
    // is kept.
    for (const auto &[typed, kept] :
         std::vector<std::pair<QString, QStringList>>{{QStringLiteral("tok"), {}},
                                                      {QStringLiteral("tok "), {}},
                                                      {QStringLiteral("other"), {QStringLiteral("other")}}}) {
        keptTokens.clear();
        await(makeModel()->setUpWorker(typed));
        EXPECT_EQ(keptTokens, kept) << typed.toStdString();
    }

    // A failing key store shows its text as the set-up message but does not undo the set-up page.
    keepFailure = QStringLiteral("Keyring error -25308: interaction not allowed.");
    const auto model = makeModel();
    await(model->setUpWorker(QStringLiteral("new")));
    EXPECT_EQ(model->setupMessage(), keepFailure);
    EXPECT_TRUE(model->worker()) << "the link page stays set up";
    EXPECT_TRUE(model->workerChecked());
}

TEST_F(SharesModelTest, RunsOneSetUpAtATime)
{
    const auto model = makeModel();
    // settingUp is already true when the first call returns its task, so the second call sees it
    // and returns without any request.
    QCoro::Task<> first = model->setUpWorker(QStringLiteral("tok"));
    ASSERT_TRUE(model->settingUp());
    await(model->setUpWorker(QStringLiteral("tok")));
    EXPECT_EQ(web.cloudflareRequests(), 0);
    await(std::move(first));
    EXPECT_EQ(web.cloudflareRequests(), 4);
}

TEST_F(SharesModelTest, LeavesALinkPageOfANewerBuildAlone)
{
    struct Case {
        std::optional<qint64> recordBuild;
        qint64 build;
        bool deploys;
    };
    // Record build against app build: 130 against 129 is left alone with newerBuildText; 130 and
    // 131 deploy; a record without a build always deploys.
    for (const Case &c :
         std::vector<Case>{{130, 129, false}, {130, 130, true}, {130, 131, true}, {std::nullopt, 1, true}}) {
        SCOPED_TRACE(c.build);
        saveWorkerRecord(QStringLiteral("other"), c.recordBuild);
        web.requests.clear();
        const auto model = makeModel(c.build);
        await(model->setUpWorker(QStringLiteral("tok")));
        EXPECT_EQ(web.cloudflareRequests(), c.deploys ? 4 : 0);
        EXPECT_EQ(model->setupMessage(), c.deploys ? std::nullopt : std::optional(SharesModel::newerBuildText));
        EXPECT_EQ(model->worker().has_value(), c.deploys);
    }
}

TEST_F(SharesModelTest, ShowsWhyASetUpFailed)
{
    struct Case {
        const char *what;
        std::function<void()> arrange;
        QString text;
        qsizetype requests;
    };
    // A 403 and an offline answer each stop after one Cloudflare request; missing modules, a
    // disconnected drive and a non-R2 endpoint stop before any.
    const std::vector<Case> cases{
        {"a token without the permission",
         [this] { web.cloudflare = [](const HTTPRequest &) { return std::optional(HTTPResponse{"{}", 403}); }; },
         QString::fromUtf8(ShareWorkerDeploy::permissionText), 1},
        {"offline", [this] { web.cloudflare = [](const HTTPRequest &) { return std::optional<HTTPResponse>(); }; },
         SharesModel::offlineText, 1},
        {"modules missing", [this] { modulesMissing = true; }, SharesModel::missingModulesText, 0},
        {"a drive that stopped", [this] { notConnected = true; }, notConnectedText, 0},
        {"storage that is not R2", [this] { driveEndpoint = QStringLiteral("https://s3.example.com"); },
         SharesModel::noAccountText, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh FakeWeb clears the requests and restores the default Cloudflare answer before
        // each case.
        web = FakeWeb();
        modulesMissing = notConnected = false;
        driveEndpoint = endpoint;
        c.arrange();
        const auto model = makeModel();
        await(model->setUpWorker(QStringLiteral("tok")));
        EXPECT_EQ(model->setupMessage(), c.text);
        EXPECT_EQ(web.cloudflareRequests(), c.requests);
        EXPECT_EQ(model->worker(), std::nullopt);
        EXPECT_FALSE(model->workerChecked());
        EXPECT_FALSE(model->settingUp());
        EXPECT_TRUE(keptTokens.isEmpty());
    }
}

// Covers loading the link page three ways: with the drive disconnected, with nothing kept, and
// with a kept token that deploys a page.
TEST_F(SharesModelTest, LooksUpTheLinkPageAndSetsItUpWithTheKeptToken)
{
    const auto stopped = makeModel();
    notConnected = true;
    await(stopped->loadWorker());
    EXPECT_EQ(stopped->workerLoadError(), notConnectedText);
    EXPECT_FALSE(stopped->workerChecked());
    notConnected = false;

    const auto model = makeModel();
    await(model->loadWorker());
    EXPECT_EQ(model->worker(), std::nullopt);
    EXPECT_FALSE(model->workerOutdated());
    EXPECT_EQ(model->workerLoadError(), std::nullopt);
    EXPECT_TRUE(model->workerChecked());
    EXPECT_EQ(web.cloudflareRequests(), 0) << "no kept token";

    keptKey = QStringLiteral("tok");
    const auto withKey = makeModel();
    bool setUpBeforeChecked = false;
    QObject::connect(withKey.get(), &SharesModel::changed, [&] {
        // Records whether a change ever showed a worker before the check finished.
        setUpBeforeChecked = setUpBeforeChecked || (withKey->worker() && !withKey->workerChecked());
    });
    await(withKey->loadWorker());
    EXPECT_EQ(web.cloudflareRequests(), 4);
    EXPECT_TRUE(withKey->worker());
    EXPECT_TRUE(withKey->workerChecked());
    EXPECT_TRUE(setUpBeforeChecked);
    // Deploying with the kept token does not store that token again.
    EXPECT_TRUE(keptTokens.isEmpty()) << "the kept token is kept already";
}

// With a token kept, a load replaces the page only when its modules differ and it came from an
// older or unknown build; unreadable modules leave the old page, and none of the cases ends
// outdated.
TEST_F(SharesModelTest, ReplacesOnlyALinkPageThatIsOutdated)
{
    const QString current = ShareWorkerDeploy::version(modules);
    struct Case {
        const char *what;
        QString version;
        std::optional<qint64> build;
        bool modulesMissing;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"other modules of an older build", QStringLiteral("other"), 100, false, true},
        {"other modules of no known build", QStringLiteral("other"), std::nullopt, false, true},
        {"this build's modules from an older build", current, 100, false, false},
        {"other modules of a newer build", QStringLiteral("other"), 300, false, false},
        {"modules that can't be read", QStringLiteral("other"), 100, true, false},
    };
    keptKey = QStringLiteral("tok");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        saveWorkerRecord(c.version, c.build);
        web.requests.clear();
        modulesMissing = c.modulesMissing;
        const auto model = makeModel(200);
        await(model->load());
        EXPECT_EQ(web.cloudflareRequests(), c.replaced ? 4 : 0);
        ASSERT_TRUE(model->worker());
        EXPECT_EQ(model->worker()->version, c.replaced ? current : c.version);
        EXPECT_FALSE(model->workerOutdated());
        EXPECT_TRUE(model->workerChecked());
    }
}

// Maps each failure type to its user text; host-not-found reads as offline, other transport errors
// keep their own message, and a non-exception gets a generic text.
TEST(SharesModelMessage, WordsEveryFailure)
{
    const std::vector<std::pair<std::exception_ptr, QString>> cases{
        {std::make_exception_ptr(AppModelError(QStringLiteral("Share links aren't available."))),
         QStringLiteral("Share links aren't available.")},
        {std::make_exception_ptr(RcloneShareStorage::Failure(QStringLiteral("upload failed: no space"))),
         QStringLiteral("Couldn't reach your storage: upload failed: no space")},
        {std::make_exception_ptr(
             HTTPTransportError(QNetworkReply::HostNotFoundError, QStringLiteral("Host x not found"))),
         QStringLiteral("You're offline. Try again when you're back online.")},
        {std::make_exception_ptr(
             HTTPTransportError(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"))),
         QStringLiteral("Connection refused")},
        {std::make_exception_ptr(RCError(QStringLiteral("operations/list"), 500, QStringLiteral("boom"))),
         QStringLiteral("rclone rc operations/list failed (HTTP 500): boom")},
        {std::make_exception_ptr(ShareFormat::Failure(ShareFormat::Failure::pbkdf2)), SharesModel::internalFailureText},
        {std::make_exception_ptr(42), QStringLiteral("The operation couldn't be completed.")},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(SharesModel::message(error), text);
}

// modulesIn returns a reader: the installed folder yields three modules with worker.js first, a
// missing folder gives the reinstall message, and an existing empty folder throws
// std::system_error.
TEST(SharesModelModules, LoadsTheLinkPageOrSaysItIsMissing)
{
    const QList<ShareWorkerDeploy::Module> installed = SharesModel::modulesIn(QStringLiteral(SHARE_WORKER_FOLDER))();
    ASSERT_EQ(installed.size(), 3);
    EXPECT_EQ(installed[0].name, QStringLiteral("worker.js"));

    const QTemporaryDir empty;
    try {
        SharesModel::modulesIn(empty.filePath(QStringLiteral("share-worker")))();
        ADD_FAILURE() << "no error";
    } catch (const AppModelError &error) {
        EXPECT_EQ(error.message, QStringLiteral("This copy of Ovra is missing its link page files. Reinstall Ovra."));
    }
    EXPECT_THROW(SharesModel::modulesIn(empty.path())(), std::system_error) << "a folder without the modules";
}

} // namespace
