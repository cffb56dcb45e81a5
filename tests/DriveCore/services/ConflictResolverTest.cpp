/*
 * Tests three things: reading conflict copy names into DriveConflict, the texts in ConflictText,
 * and ConflictResolver, which settles a conflict by moving one of the two files into a dated
 * folder on the trash remote. The resolver tests run on an upstream drive fixture seeded with an
 * original and its copy. They inject the upload queue, the clock and recording nudge and forget
 * callbacks, then check which files remain, what reached the trash, which paths were forgotten and
 * which folder was nudged. EngineProxy sits between the resolver and the engine so a test can
 * change the drive between two steps. FakeEngine supplies the engine's own upload queue and
 * failing replies.
 */
#include "DriveCore/services/ConflictResolver.h"

#include "DriveCore/engine/DriveLayout.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/FakeHttpServer.h"
#include "support/FreePort.h"
#include "support/TestSupport.h"
#include "UpstreamDrive.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace DriveCore;
using ServicesTest::done;
using TestSupport::await;
using TestSupport::failureOf;

namespace {

// Wraps a fixed set of queued paths in a task, matching the asynchronous queue reader the resolver
// is given.
QCoro::Task<QSet<QString>> queueOf(QSet<QString> paths)
{
    co_return paths;
}

} // namespace

TEST(DriveConflict, ReadsCopyNames)
{
    // Each case is a path and either the expected original and device name, or null when the path
    // must not read as a conflict copy.
    const struct {
        const char *copy;
        const char *original; // none: not a conflict copy
        const char *device;
    } cases[] = {
        {"Docs/report (conflict from Mac).txt", "Docs/report.txt", "Mac"},
        {"Docs/report (conflict from Mac 2).txt", "Docs/report.txt", "Mac"},
        {"Docs/report (conflict from Mac 1).txt", "Docs/report.txt", "Mac 1"},
        {"Docs/report (conflict from Mac 02).txt", "Docs/report.txt", "Mac 02"},
        {"Docs/report (conflict from Mac +3).txt", "Docs/report.txt", "Mac +3"},
        {"Docs/report (conflict from Ann's Mac 12).txt", "Docs/report.txt", "Ann's Mac"},
        {"Makefile (conflict from Mac)", "Makefile", "Mac"},
        {"archive.tar (conflict from Mac).gz", "archive.tar.gz", "Mac"},
        {".env (conflict from Mac)", ".env", "Mac"},
        {"Bob (conflict from Bob (Work)).txt", "Bob.txt", "Bob (Work)"},
        {"a (conflict from X) (conflict from Y).txt", "a (conflict from X).txt", "Y"},
        {"x/y/z (conflict from A B)", "x/y/z", "A B"},
        {" (conflict from Mac).txt", nullptr, nullptr},
        {"Docs/ (conflict from Mac).txt", nullptr, nullptr},
        {"report.txt", nullptr, nullptr},
        {"report (conflict from Mac).txt.bak", nullptr, nullptr},
        {"A (conflict from X)/b.txt", nullptr, nullptr},
        {"report (conflict from ).txt", nullptr, nullptr},
        {"report (conflict from Mac", nullptr, nullptr},
    };
    // The cases show the rules. A plain trailing number is dropped from the device (Mac 2 gives
    // Mac) but not 1, a zero-padded or a signed number. The marker sits before the last extension,
    // and when there are two the last one is read. The device may contain parentheses. An empty
    // base name, an empty device, a marker on a folder, text after the extension, or a missing
    // closing parenthesis all reject the path.
    for (const auto &c : cases) {
        const QString copy = QString::fromUtf8(c.copy);
        const std::optional<DriveConflict> conflict = DriveConflict::fromCopyPath(copy);
        if (!c.original) {
            EXPECT_EQ(conflict, std::nullopt) << c.copy;
            continue;
        }
        EXPECT_EQ(conflict, (DriveConflict{QString::fromUtf8(c.original), copy, QString::fromUtf8(c.device)}))
            << c.copy;
    }
    const DriveConflict conflict = *DriveConflict::fromCopyPath(QStringLiteral("Docs/report (conflict from Mac).txt"));
    // A conflict's id is its copy path, and fileName is the last component of the original's path.
    EXPECT_EQ(conflict.id(), conflict.copy);
    EXPECT_EQ(conflict.fileName(), QStringLiteral("report.txt"));
}

TEST(ConflictText, Texts)
{
    const DriveConflict conflict{QStringLiteral("Docs/report.txt"),
                                 QStringLiteral("Docs/report (conflict from Mac).txt"), QStringLiteral("Mac")};
    EXPECT_EQ(ConflictText::title(conflict), QStringLiteral("\u201Creport.txt\u201D was changed on two computers"));
    EXPECT_EQ(
        ConflictText::occupied(conflict.fileName()),
        QStringLiteral("\u201Creport.txt\u201D changed again while you were choosing, so both versions were kept."));
    EXPECT_EQ(ConflictText::counter(2), QStringLiteral("1 of 2"));
    EXPECT_STREQ(ConflictText::keepThisMac, "Keep This Computer's Version");
    EXPECT_STREQ(ConflictText::smallPrint, "The version you don't keep goes to Recently Deleted for 30 days.");
}

TEST(ConflictResolver, KeepBothSendsNothing)
{
    // Nothing listens there: any request would fail.
    const RCClient nobody(TestSupport::freePort(), QStringLiteral("u"), QStringLiteral("p"));
    const ConflictResolver resolver(nobody, QStringLiteral("drivecrypt:Drive"),
                                    QStringLiteral("drivecrypt:Recently Deleted"),
                                    [](QString, QString) { return done(); });
    const DriveConflict conflict{QStringLiteral("a.txt"), QStringLiteral("a (conflict from M).txt"),
                                 QStringLiteral("M")};
    // keepBoth resolves to keptBoth without making any request to the engine.
    EXPECT_EQ(await(resolver.resolve(conflict, ConflictChoice::keepBoth)), ConflictOutcome::keptBoth());
}

namespace {

// Passes every request on to the engine and, once a request has been answered there, lets the
// test act before the answer goes back: another machine's change landing between two steps.
class EngineProxy {
public:
    using After = std::function<void(const QString &method, const QJsonObject &params)>;

    // Starts listening at once; if it cannot listen, qFatal aborts the test binary.
    explicit EngineProxy(RCClient engine) : m_engine(std::move(engine))
    {
        if (!m_server.listen())
            qFatal("cannot listen");
    }

    // A client aimed at the proxy's port, to hand to the resolver in place of the engine's own
    // client.
    RCClient client() const { return RCClient(m_server.port(), QStringLiteral("u"), QStringLiteral("p")); }
    // Called with the method and its parameters after the engine has answered but before the reply
    // goes back, so any change it makes lands between that step and the resolver's next one.
    After after;

private:
    // Relays one request. The engine's reply becomes the response body, and an RCError becomes the
    // same status with an error object, so the resolver sees the failure it would have seen from
    // the engine.
    static QCoro::Task<> forward(EngineProxy *self, QString method, QJsonObject params,
                                 TestSupport::FakeHttpServer::Respond respond)
    {
        TestSupport::FakeHttpResponse response;
        try {
            const QJsonObject reply = co_await self->m_engine.call(method, params);
            response.body = QJsonDocument(reply).toJson();
        } catch (const RCError &error) {
            response = {
                error.status, QJsonDocument(QJsonObject{{"error", error.message}}).toJson(), "application/json", {}};
        }
        // The hook runs after the engine has completed the call, so the engine's change is already
        // in place when the test acts.
        if (self->after)
            self->after(method, params);
        respond(response);
    }

    RCClient m_engine;
    TestSupport::FakeHttpServer m_server{
        [this](const TestSupport::FakeHttpRequest &request, TestSupport::FakeHttpServer::Respond respond) {
            // The request path without its leading slash is the method name, and the JSON body
            // holds its parameters. forward is started without being awaited and answers through
            // respond itself.
            forward(this, QString::fromUtf8(request.path.mid(1)), QJsonDocument::fromJson(request.body).object(),
                    std::move(respond));
        }};
};

} // namespace

// The resolver on a real bucket through Debian's rclone, with the drive's remotes.
class ConflictResolverTest : public ServicesTest::UpstreamDriveTest {
protected:
    // Every test starts with the original holding theirs and the copy holding mine! on the drive.
    // Looping tests call SetUp again to restore them.
    void SetUp() override
    {
        UpstreamDriveTest::SetUp();
        drive->put(filesFs, conflict.original, "theirs");
        drive->put(filesFs, conflict.copy, "mine!");
    }

    // Builds a resolver on the fixture's remotes, with the fixture's clock, the given upload queue
    // and recording nudge and forget callbacks. rc lets a test route the calls through a proxy
    // instead of the drive's client.
    ConflictResolver resolver(QSet<QString> queued = {}, std::optional<RCClient> rc = std::nullopt)
    {
        return ConflictResolver(
            rc.value_or(drive->client()), filesFs, trashFs, recordNudges(), mount.path(), [this] { return now; },
            [queued](CancelToken) { return queueOf(queued); }, recordForgets());
    }

    // Where a trashed path lands: under the date folder for now, so a test can find it on the
    // trash remote.
    QString trashed(const QString &path) const { return DriveLayout::dateFolder(now) + u'/' + path; }

    const DriveConflict conflict{QStringLiteral("Docs/report.txt"),
                                 QStringLiteral("Docs/report (conflict from Mac).txt"), QStringLiteral("Mac")};
    QTemporaryDir mount;
};

TEST_F(ConflictResolverTest, KeepOtherSendsTheCopyToRecentlyDeleted)
{
    EXPECT_EQ(await(resolver().resolve(conflict, ConflictChoice::keepOther)),
              ConflictOutcome::resolved(QStringLiteral("Docs")));
    // Only the original remains, with its own content. The copy is in the trash, the original's
    // path is forgotten, and the copy's folder Docs is nudged under the mount.
    EXPECT_EQ(drive->files(filesFs), QStringList{conflict.original});
    EXPECT_EQ(drive->contents(filesFs, conflict.original), "theirs");
    EXPECT_EQ(drive->contents(trashFs, trashed(conflict.copy)), "mine!");
    EXPECT_EQ(forgotten, QStringList{conflict.original});
    EXPECT_EQ(nudged, (QList<std::pair<QString, QString>>{{mount.path(), QStringLiteral("Docs")}}));
}

TEST_F(ConflictResolverTest, KeepThisMacPutsTheCopyInPlace)
{
    EXPECT_EQ(await(resolver().resolve(conflict, ConflictChoice::keepThisMac)),
              ConflictOutcome::resolved(QStringLiteral("Docs")));
    // The copy's content now sits at the original's path and the copy path is gone, while the
    // replaced original is in the trash.
    EXPECT_EQ(drive->files(filesFs), QStringList{conflict.original});
    EXPECT_EQ(drive->contents(filesFs, conflict.original), "mine!");
    EXPECT_EQ(drive->contents(trashFs, trashed(conflict.original)), "theirs");
    EXPECT_EQ(forgotten, QStringList{conflict.original});

    // Done already: a second resolve finds the copy gone.
    EXPECT_EQ(await(resolver().resolve(conflict, ConflictChoice::keepThisMac)), ConflictOutcome::alreadySortedOut());
}

TEST_F(ConflictResolverTest, ATopLevelFileResolvesToTheTopFolder)
{
    const DriveConflict top = *DriveConflict::fromCopyPath(QStringLiteral("a (conflict from Mac).txt"));
    drive->put(filesFs, top.original);
    drive->put(filesFs, top.copy);
    // A file at the top resolves to an empty folder name, which is also the folder that gets
    // nudged.
    EXPECT_EQ(await(resolver().resolve(top, ConflictChoice::keepOther)), ConflictOutcome::resolved(QString()));
    EXPECT_EQ(nudged, (QList<std::pair<QString, QString>>{{mount.path(), QString()}}));
}

TEST_F(ConflictResolverTest, AlreadySortedOutWhenEitherFileIsGone)
{
    // Every pairing of the missing file with a choice resolves to alreadySortedOut, trashes
    // nothing and forgets nothing.
    for (const QString &gone : {conflict.copy, conflict.original}) {
        for (const ConflictChoice choice : {ConflictChoice::keepThisMac, ConflictChoice::keepOther}) {
            SetUp();
            await(drive->client().deleteFile(filesFs, gone));
            EXPECT_EQ(await(resolver().resolve(conflict, choice)), ConflictOutcome::alreadySortedOut())
                << gone.toStdString();
            EXPECT_TRUE(drive->files(trashFs).isEmpty());
        }
    }
    EXPECT_TRUE(forgotten.isEmpty());
}

TEST_F(ConflictResolverTest, OccupiedWhileAFileInvolvedWaitsToUpload)
{
    // The queue lists paths still waiting to upload. A choice that would move a queued file is
    // refused as occupied and leaves both files in place.
    const struct {
        ConflictChoice choice;
        QSet<QString> queued;
        ConflictOutcome outcome;
    } cases[] = {
        {ConflictChoice::keepOther, {conflict.copy}, ConflictOutcome::occupied()},
        {ConflictChoice::keepThisMac, {conflict.original}, ConflictOutcome::occupied()},
        {ConflictChoice::keepThisMac, {conflict.copy}, ConflictOutcome::occupied()},
        // Only the copy is dropped: a queued original does not matter.
        {ConflictChoice::keepOther, {conflict.original}, ConflictOutcome::resolved(QStringLiteral("Docs"))},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(await(resolver(c.queued).resolve(conflict, c.choice)), c.outcome);
        const bool resolved = c.outcome.kind == ConflictOutcome::Kind::resolved;
        // A resolved case leaves one file on the drive, and an occupied one leaves both.
        EXPECT_EQ(drive->files(filesFs).size(), resolved ? 1 : 2);
    }
}

TEST_F(ConflictResolverTest, KeepThisMacStaysOccupiedWhenANewOriginalArrives)
{
    EngineProxy proxy(drive->client());
    // Fires once the move of the original into the trash has completed, and at once writes a new
    // original at its path, so the resolver's next step finds that path taken.
    proxy.after = [&](const QString &method, const QJsonObject &params) {
        // Another machine saves the file right after this one moved the old one away.
        if (method == u"operations/movefile" && params.value(u"srcRemote").toString() == conflict.original)
            drive->put(filesFs, conflict.original, "newest");
    };
    // The resolver reports occupied. The newer original and the untouched copy stay, the old
    // original remains in the trash, and the forget and a single nudge still happen.
    EXPECT_EQ(await(resolver({}, proxy.client()).resolve(conflict, ConflictChoice::keepThisMac)),
              ConflictOutcome::occupied());
    EXPECT_EQ(drive->contents(filesFs, conflict.original), "newest");
    EXPECT_EQ(drive->contents(filesFs, conflict.copy), "mine!");
    EXPECT_EQ(drive->contents(trashFs, trashed(conflict.original)), "theirs");
    EXPECT_EQ(forgotten, QStringList{conflict.original});
    EXPECT_EQ(nudged.size(), 1);
}

TEST_F(ConflictResolverTest, WithoutAQueueTheEnginesOwnIsReadAndItsAbsenceIsNoQueue)
{
    // Upstream rclone has no "vfs/queue": nothing counts as waiting.
    const ConflictResolver resolver(drive->client(), filesFs, trashFs, [](QString, QString) { return done(); });
    EXPECT_EQ(await(resolver.resolve(conflict, ConflictChoice::keepOther)),
              ConflictOutcome::resolved(QStringLiteral("Docs")));
}

// The drive's own engine reports its upload queue.
TEST(ConflictResolverEngine, ReadsTheEnginesUploadQueue)
{
    TestSupport::FakeEngine engine;
    for (const char *file : {"Drive/a.txt", "Drive/a (conflict from Mac).txt"}) {
        // Creates empty files for both paths in the fake engine's bucket before it starts.
        QFile out(engine.bucket() + u'/' + QLatin1String(file));
        QDir().mkpath(QFileInfo(out).path());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
    // The scenario makes vfs/queue list the copy, named relative to the drive, as waiting, so
    // keepOther is refused as occupied.
    engine.setScenario(QJsonDocument::fromJson(R"({"methods": {"vfs/queue": {"reply": {"queue": [
        {"name": "a (conflict from Mac).txt", "size": 1}]}}}})")
                           .object());

    const DriveConflict conflict = *DriveConflict::fromCopyPath(QStringLiteral("a (conflict from Mac).txt"));
    const ConflictResolver resolver(engine.client(), QString::fromLatin1(RCClient::mountFs),
                                    QStringLiteral("drivecrypt:Recently Deleted"),
                                    [](QString, QString) { return done(); });
    EXPECT_EQ(await(resolver.resolve(conflict, ConflictChoice::keepOther)), ConflictOutcome::occupied());

    // A failing stat, or a queue that cannot be read, fails the resolve before anything moves.
    for (const char *method : {"operations/stat", "vfs/queue"}) {
        SCOPED_TRACE(method);
        // Each scenario makes one method answer 500 with the error boom. For both choices the
        // resolve must fail with that message, and both files must still be in the bucket.
        engine.setScenario(QJsonDocument::fromJson(QByteArrayLiteral(R"({"methods": {")") + method
                                                   + R"(": {"status": 500, "error": "boom"}}})")
                               .object());
        for (const ConflictChoice choice : {ConflictChoice::keepThisMac, ConflictChoice::keepOther}) {
            const auto error = failureOf<RCError>(resolver.resolve(conflict, choice));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message, QStringLiteral("boom"));
        }
        EXPECT_TRUE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/a.txt")));
        EXPECT_TRUE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/a (conflict from Mac).txt")));
    }
}
