/*
 * Tests the client for the engine's remote-control API against a loopback fake server. The server
 * records each request, along with the transfer time-out and thread Qt gave it while it was still
 * in flight, and answers with whatever reply the fixture last set. Each test sets a reply, drives
 * a client coroutine to completion through await or failureOf, then checks the recorded path,
 * headers and JSON body, the decoded result, or the error type and its fields. Case tables reuse
 * one fixture, so the recorded vectors are cleared, or the reply replaced, before each case.
 */
#include "DriveCore/engine/RCClient.h"

#include "support/fake-engine/RCServerProcess.h"
#include "support/FakeHttpServer.h"
#include "support/FreePort.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::failureOf;
using TestSupport::FakeHttpRequest;
using TestSupport::FakeHttpResponse;
using TestSupport::FakeHttpServer;

namespace {

// The call's task without its value.
template<typename T>
QCoro::Task<> ignore(QCoro::Task<T> task)
{
    // Awaiting runs the call and rethrows any failure, so a case that checks only the request or
    // the error type can drive any typed call through one task signature.
    co_await std::move(task);
}

QJsonObject json(const QByteArray &text)
{
    // A body that is not a JSON object gives an empty object, so comparing through this ignores
    // key order and spacing but cannot tell two unparsable bodies apart.
    return QJsonDocument::fromJson(text).object();
}

// A loopback server that records every request and gives the reply the test set.
class RCClientTest : public ::testing::Test {
protected:
    // The port is picked here, before any client() is built; a failure stops the test at once
    // instead of letting every later call be refused.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // Only status and body change; the reply stays in force for every later request until the next
    // call.
    void reply(int status, const QByteArray &body) { response = {status, body, "application/json", {}}; }
    // A fresh client each time, on the server's port; the password holds a colon so the
    // authorization check can see it is not split.
    RCClient client() const { return RCClient(server.port(), QStringLiteral("corvane"), QStringLiteral("pa:ss")); }

    // The time-out Qt was given for the unfinished request to `path`, and the thread it went
    // out from, as seen while the server holds it.
    struct InFlight {
        int transferTimeout = -1;
        QThread *thread = nullptr;
    };
    // Searches the application object's QNetworkReply children for an unfinished reply whose URL
    // path matches, so it finds only replies parented under the application. It is called from the
    // server handler while the reply is still open. With no match it returns -1 and null, so a
    // time-out or thread check fails visibly rather than crashing.
    static InFlight inFlight(const QByteArray &path)
    {
        for (const QNetworkReply *sent : QCoreApplication::instance()->findChildren<QNetworkReply *>()) {
            if (!sent->isFinished() && sent->url().path().toUtf8() == path)
                return {sent->request().transferTimeout(), sent->thread()};
        }
        return {};
    }

    // Every request in arrival order, kept across cases unless a test clears it.
    std::vector<FakeHttpRequest> requests;
    // One entry per recorded request, captured at the moment the server received it.
    std::vector<InFlight> sent;
    // Success with an empty object, used by any test that never calls reply().
    FakeHttpResponse response{200, "{}", "application/json", {}};
    // When set, requests are recorded but never answered, so only a time-out or a cancellation can
    // end the call.
    bool hang = false;
    std::function<void()> arrived; // once the server holds each request
    // The order matters. The in-flight state is read before respond(), while the reply is still
    // unfinished, and arrived is run afterwards, so the request is already held when it fires.
    FakeHttpServer server{[this](const FakeHttpRequest &request, const FakeHttpServer::Respond &respond) {
        requests.push_back(request);
        sent.push_back(inFlight(request.path));
        if (!hang)
            respond(response);
        // A zero-delay timer runs the callback on a later event-loop turn, after this handler has
        // returned.
        if (arrived)
            QTimer::singleShot(0, arrived);
    }};
};

TEST_F(RCClientTest, PostsJsonWithBasicAuthentication)
{
    reply(200, R"({"list": []})");
    // The remote "a b" keeps its space inside the JSON body, because parameters travel in the body
    // and not in the URL.
    await(client().list(QStringLiteral("drivecrypt:Drive"), QStringLiteral("a b"), false));

    ASSERT_EQ(requests.size(), 1u);
    const FakeHttpRequest &request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/operations/list");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The password's own ":" is sent as it is.
    EXPECT_EQ(request.header("authorization"), "Basic " + QByteArray("corvane:pa:ss").toBase64());
    // Compared as parsed objects, so field order and spacing in the sent body do not matter.
    EXPECT_EQ(json(request.body), json(R"({"fs": "drivecrypt:Drive", "remote": "a b", "opt": {"recurse": false}})"));
}

TEST_F(RCClientTest, SendsEachOperationsParameters)
{
    struct Case {
        const char *name;
        std::function<QCoro::Task<>(const RCClient &)> call;
        QByteArray path;
        QByteArray params;
    };
    const QString fs = QStringLiteral("drivecrypt:Drive");
    // Each case pairs a client method with the path it must post to and its exact parameters.
    // Options that are not set are left out as keys: stat without files-only sends no opt. Folders
    // to forget are numbered dir0, dir1, while an empty folder list sends only fs.
    const std::vector<Case> cases = {
        {"recursive list", [&](const RCClient &rc) { return ignore(rc.list(fs, {}, true)); }, "/operations/list",
         R"({"fs": "drivecrypt:Drive", "remote": "", "opt": {"recurse": true}})"},
        {"queue", [&](const RCClient &rc) { return ignore(rc.queuedUploads(fs)); }, "/vfs/queue",
         R"({"fs": "drivecrypt:Drive"})"},
        {"core stats", [&](const RCClient &rc) { return ignore(rc.coreStats()); }, "/core/stats", "{}"},
        {"transferred", [&](const RCClient &rc) { return ignore(rc.transferred()); }, "/core/transferred", "{}"},
        {"vfs stats", [&](const RCClient &rc) { return ignore(rc.vfsStats(fs)); }, "/vfs/stats",
         R"({"fs": "drivecrypt:Drive"})"},
        {"vfs list", [&](const RCClient &rc) { return ignore(rc.vfsList()); }, "/vfs/list", "{}"},
        {"stat", [&](const RCClient &rc) { return ignore(rc.stat(fs, QStringLiteral("a"), false)); },
         "/operations/stat", R"({"fs": "drivecrypt:Drive", "remote": "a"})"},
        {"stat of files only", [&](const RCClient &rc) { return ignore(rc.stat(fs, QStringLiteral("a"), true)); },
         "/operations/stat", R"({"fs": "drivecrypt:Drive", "remote": "a", "opt": {"filesOnly": true}})"},
        {"forget folders",
         [&](const RCClient &rc) { return rc.forgetDirs({QStringLiteral("x/y"), QStringLiteral("z")}, fs); },
         "/vfs/forget", R"({"fs": "drivecrypt:Drive", "dir0": "x/y", "dir1": "z"})"},
        {"forget the whole cache", [&](const RCClient &rc) { return rc.forgetDirs({}, fs); }, "/vfs/forget",
         R"({"fs": "drivecrypt:Drive"})"},
        {"forget files", [&](const RCClient &rc) { return rc.forgetFiles({QStringLiteral("f")}, fs); }, "/vfs/forget",
         R"({"fs": "drivecrypt:Drive", "file0": "f"})"},
        {"read the whole tree again", [&](const RCClient &rc) { return rc.refreshTree(fs); }, "/vfs/refresh",
         R"({"fs": "drivecrypt:Drive", "recursive": "true"})"},
        {"copy",
         [&](const RCClient &rc) {
             return rc.copyFile(fs, QStringLiteral("a"), QStringLiteral("b:"), QStringLiteral("c"));
         },
         "/operations/copyfile", R"({"srcFs": "drivecrypt:Drive", "srcRemote": "a", "dstFs": "b:", "dstRemote": "c"})"},
        {"move",
         [&](const RCClient &rc) {
             return rc.moveFile(fs, QStringLiteral("a"), QStringLiteral("b:"), QStringLiteral("c"));
         },
         "/operations/movefile", R"({"srcFs": "drivecrypt:Drive", "srcRemote": "a", "dstFs": "b:", "dstRemote": "c"})"},
        {"delete", [&](const RCClient &rc) { return rc.deleteFile(fs, QStringLiteral("a")); }, "/operations/deletefile",
         R"({"fs": "drivecrypt:Drive", "remote": "a"})"},
        {"purge", [&](const RCClient &rc) { return rc.purge(fs, QStringLiteral("d")); }, "/operations/purge",
         R"({"fs": "drivecrypt:Drive", "remote": "d"})"},
        {"move folder", [&](const RCClient &rc) { return rc.moveDir(QStringLiteral("a:"), fs); }, "/sync/move",
         R"({"srcFs": "a:", "dstFs": "drivecrypt:Drive", "deleteEmptySrcDirs": true})"},
    };
    // One reply that every reader in the table accepts: a list, a null item and a complete
    // diskCache. A case can then fail only on its request.
    reply(200, R"({"list": [], "item": null,
                   "diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0, "erroredFiles": 0}})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the size check counts only this call's request.
        requests.clear();
        await(c.call(client()));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(json(requests[0].body), json(c.params));
    }
}

TEST_F(RCClientTest, AReadOfTheWholeTreeFailsWhenTheAnswerNamesAFailure)
{
    // The engine answers 200 and names a failed read in the result.
    reply(200, R"({"result": {"": "directory not found"}})");
    // The HTTP status is 200, so the failure comes from the value under the empty key in result;
    // the error names the method without its leading slash.
    const auto error = failureOf<RCError>(client().refreshTree(QString::fromLatin1(RCClient::mountFs)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->method, QStringLiteral("vfs/refresh"));
    EXPECT_EQ(error->message, QStringLiteral("directory not found"));

    // "OK" under the same key counts as success, so this await must not throw.
    reply(200, R"({"result": {"": "OK"}})");
    await(client().refreshTree(QString::fromLatin1(RCClient::mountFs)));
}

TEST_F(RCClientTest, ForgettingNoFilesSendsNothing)
{
    // An empty file list returns without any request, unlike forgetDirs, where an empty list means
    // the whole cache.
    await(client().forgetFiles({}, QString::fromLatin1(RCClient::mountFs)));
    EXPECT_TRUE(requests.empty());
}

TEST_F(RCClientTest, FailedRepliesCarryTheEnginesMessage)
{
    struct Case {
        int status;
        QByteArray body;
        QString message;
    };
    // A string error field becomes the message exactly as sent, untrimmed, and an empty string
    // gives an empty message. A non-string error gives the whole body. A non-JSON body is trimmed
    // and decoded as UTF-8, with U+FFFD for invalid bytes. A blank body falls back to the HTTP
    // reason phrase, for example 404 becomes "Not Found" and 599 becomes "Server Error".
    const std::vector<Case> cases = {
        {500, R"({"error": "object not found", "input": {"fs": "x"}, "path": "operations/stat", "status": 500})",
         QStringLiteral("object not found")},
        {500, R"({"error": "  kept as sent\n"})", QStringLiteral("  kept as sent\n")},
        {500, R"({"error": ""})", QString()},
        {500, R"({"error": 42})", QStringLiteral(R"({"error": 42})")},
        {502, "  upstream went away\n", QStringLiteral("upstream went away")},
        {503, "\xff broken", QStringLiteral("\uFFFD broken")},
        {401, "", QStringLiteral("Unauthorized")},
        {404, " \n", QStringLiteral("Not Found")},
        {599, "", QStringLiteral("Server Error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        reply(c.status, c.body);
        const auto error = failureOf<RCError>(client().call(QStringLiteral("operations/stat"), {}));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->method, QStringLiteral("operations/stat"));
        EXPECT_EQ(error->status, c.status);
        EXPECT_EQ(error->message, c.message);
        // For example, 500 with "object not found" reads "rclone rc operations/stat failed (HTTP
        // 500): object not found", and what() holds the same text in UTF-8.
        EXPECT_EQ(error->description(),
                  QStringLiteral("rclone rc operations/stat failed (HTTP %1): ").arg(c.status) + c.message);
        EXPECT_EQ(QString::fromUtf8(error->what()), error->description());
    }
}

TEST_F(RCClientTest, RedirectsAreNotFollowed)
{
    // Following one would send the password to wherever it points.
    int elsewhereRequests = 0;
    // A second server is the redirect target and counts every request that reaches it.
    FakeHttpServer elsewhere([&](const FakeHttpRequest &, const FakeHttpServer::Respond &respond) {
        ++elsewhereRequests;
        respond({200, "{}", "application/json", {}});
    });
    ASSERT_TRUE(elsewhere.listen());
    // A 302 pointing at the second server must come back as a failed status carrying its reason
    // phrase, and must not be followed.
    response = {
        302, "", "text/plain", {{"Location", "http://127.0.0.1:" + QByteArray::number(elsewhere.port()) + "/x"}}};

    const auto error = failureOf<RCError>(client().call(QStringLiteral("core/stats"), {}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 302);
    EXPECT_EQ(error->message, QStringLiteral("Found"));
    EXPECT_EQ(elsewhereRequests, 0);
}

TEST_F(RCClientTest, DecodesRepliesWithTheirDefaults)
{
    const RCClient rc = client();
    const QString fs = QString::fromLatin1(RCClient::mountFs);

    reply(200, R"({"bytes": 0})");
    // A reply without transferring decodes to an empty list rather than an error.
    EXPECT_TRUE(await(rc.coreStats()).transferring.isEmpty());

    reply(200, R"({"transferring": [{"name": "a.txt", "size": 10, "bytes": 4, "percentage": 40, "eta": null,
                                     "group": "global_stats", "dstFs": "drivecrypt:Drive", "speed": 1.5}]})");
    // Transferring is built from seven values and speed is not among them, so its presence in the
    // reply does not affect the equality; a null eta becomes nullopt.
    const Transferring expected{
        QStringLiteral("a.txt"),           10, 4, 40, std::nullopt, QStringLiteral("global_stats"),
        QStringLiteral("drivecrypt:Drive")};
    EXPECT_EQ(await(rc.coreStats()).transferring, QList<Transferring>{expected});

    reply(200, R"({"diskCache": {"uploadsInProgress": 1, "uploadsQueued": 2, "erroredFiles": 3}})");
    VFSStats stats = await(rc.vfsStats(fs));
    EXPECT_EQ(stats.diskCache, (DiskCache{1, 2, 3}));
    // Trash is optional: absent from the reply, it is empty here.
    EXPECT_FALSE(stats.trash);

    reply(200, R"({"diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0, "erroredFiles": 0, "outOfSpace": true}})");
    // outOfSpace is optional in the reply and, when present, fills the fourth DiskCache value.
    EXPECT_EQ(await(rc.vfsStats(fs)).diskCache, (DiskCache{0, 0, 0, true}));

    reply(200,
          R"({"diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0, "erroredFiles": 0}, "trash": {"pending": 3}})");
    stats = await(rc.vfsStats(fs));
    // A trash object with only pending leaves its second value as nullopt.
    EXPECT_EQ(stats.trash, (TrashStats{3, std::nullopt}));

    reply(200, "{}");
    // An empty object gives empty results for these three readers and no item for stat, rather
    // than failing.
    EXPECT_TRUE(await(rc.queuedUploads(fs)).isEmpty());
    EXPECT_TRUE(await(rc.transferred()).isEmpty());
    EXPECT_TRUE(await(rc.vfsList()).isEmpty());
    EXPECT_FALSE(await(rc.stat(fs, QStringLiteral("a"), false)));

    reply(200, R"({"item": null})");
    // An explicit null item is also read as no item.
    EXPECT_FALSE(await(rc.stat(fs, QStringLiteral("a"), false)));

    reply(200,
          R"({"item": {"Path": "d/a", "Name": "a", "Size": 5, "ModTime": "2026-01-02T03:04:05Z", "IsDir": false}})");
    EXPECT_EQ(await(rc.stat(fs, QStringLiteral("d/a"), false)),
              (ListItem{QStringLiteral("d/a"), QStringLiteral("a"), 5, QStringLiteral("2026-01-02T03:04:05Z"), false}));

    reply(200, R"({"queue": [{"name": "b"}, {"name": "a", "size": 1}]})");
    // Queue names keep the reply's order, and other fields on an entry are not needed.
    EXPECT_EQ(await(rc.queuedUploads(fs)), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));

    // This size lies just past the range a double holds exactly, so it matches only if the decoder
    // keeps every integer digit rather than going through a double.
    reply(200, R"({"transferred": [{"name": "a", "size": 9007199254740993, "error": "", "completed_at": "t",
                                    "checked": false}]})");
    EXPECT_EQ(await(rc.transferred()),
              QList<Transferred>{(Transferred{QStringLiteral("a"), 9007199254740993, QString(), QStringLiteral("t"),
                                              false, std::nullopt, std::nullopt})});

    // An answer that is not read may be any well-formed JSON.
    for (const QByteArray body :
         {"{}", "[]", "5", "-1.5e3", "true", "null", R"("done")", " \n[1, {\"a\": null}]\r\n"}) {
        SCOPED_TRACE(body.toStdString());
        reply(200, body);
        // Empty reads nothing from the body, yet the body must still parse as a single JSON value
        // of any kind, surrounding whitespace included.
        EXPECT_NO_THROW(await(rc.call<RCClient::Empty>(QStringLiteral("vfs/pin-scan"), {})));
    }
}

TEST_F(RCClientTest, RejectsRepliesThatDoNotFit)
{
    struct Case {
        const char *name;
        QByteArray body;
        std::function<QCoro::Task<>(const RCClient &)> call;
    };
    const QString fs = QString::fromLatin1(RCClient::mountFs);
    const auto coreStats = [&](const RCClient &rc) { return ignore(rc.coreStats()); };
    const auto vfsStats = [&](const RCClient &rc) { return ignore(rc.vfsStats(fs)); };
    const auto empty = [](const RCClient &rc) { return ignore(rc.call<RCClient::Empty>(QStringLiteral("x"), {})); };
    // Each body is unusable for its reader in a different way: malformed or trailing JSON, a
    // non-object where call() needs an object, a missing required field, a field of the wrong
    // type, or a fraction where an integer is required. Each must fail as JsonDecodingError
    // instead of quietly taking a default.
    const std::vector<Case> cases = {
        {"empty body", "", empty},
        {"blank body", " \n", empty},
        {"two values", "1, 2", empty},
        {"bracket left over", "[1]]", empty},
        {"unclosed", R"({"a": 1)", empty},
        {"not JSON either", "ok", empty},
        {"not JSON", "ok", [](const RCClient &rc) { return ignore(rc.call(QStringLiteral("x"), {})); }},
        {"not an object", "[1]", [](const RCClient &rc) { return ignore(rc.call(QStringLiteral("x"), {})); }},
        {"transfer without size", R"({"transferring": [{"name": "a", "bytes": 0, "percentage": 0}]})", coreStats},
        {"fractional percentage", R"({"transferring": [{"name": "a", "size": 1, "bytes": 0, "percentage": 0.5}]})",
         coreStats},
        {"size as text", R"({"transferring": [{"name": "a", "size": "1", "bytes": 0, "percentage": 0}]})", coreStats},
        {"transferring not a list", R"({"transferring": {}})", coreStats},
        {"no disk cache", R"({"trash": {"pending": 1}})", vfsStats},
        {"null figure", R"({"diskCache": {"uploadsInProgress": null, "uploadsQueued": 0, "erroredFiles": 0}})",
         vfsStats},
        {"trash without pending",
         R"({"diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0, "erroredFiles": 0}, "trash": {}})", vfsStats},
        {"out of space as text",
         R"({"diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0, "erroredFiles": 0, "outOfSpace": "yes"}})",
         vfsStats},
        {"no listing", "{}", [&](const RCClient &rc) { return ignore(rc.list(fs, {}, false)); }},
        {"queue entry without name", R"({"queue": [{}]})",
         [&](const RCClient &rc) { return ignore(rc.queuedUploads(fs)); }},
        {"directory flag as number", R"({"item": {"Path": "a", "Name": "a", "Size": 1, "ModTime": "t", "IsDir": 0}})",
         [&](const RCClient &rc) { return ignore(rc.stat(fs, QStringLiteral("a"), false)); }},
        {"transfer without completion time", R"({"transferred": [{"name": "a", "size": 1, "error": ""}]})",
         [](const RCClient &rc) { return ignore(rc.transferred()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reply(200, c.body);
        EXPECT_TRUE(failureOf<JsonDecodingError>(c.call(client())));
    }
}

TEST_F(RCClientTest, DecodingErrorsNameWhereTheReplyWentWrong)
{
    // The second entry lacks size, so the error must point at index 1 and that field.
    reply(200, R"({"transferring": [{"name": "a", "size": 1, "bytes": 0, "percentage": 0},
                                     {"name": "b", "bytes": 0, "percentage": 0}]})");
    const auto error = failureOf<JsonDecodingError>(client().coreStats());
    ASSERT_TRUE(error);
    // contains() leaves the rest of the description free to change; the streamed text shows what
    // was actually produced when the check fails.
    EXPECT_TRUE(error->description.contains(QStringLiteral("transferring[1].size")))
        << error->description.toStdString();
}

TEST(RCClientTimeouts, FollowTheTableByWholeName)
{
    // Lookup is by exact method name. A different case, a trailing slash, or an unknown or empty
    // name all fall to the 3600-second default.
    const std::vector<std::pair<const char *, int>> cases = {
        {"core/version", 5},
        {"core/stats", 10},
        {"core/transferred", 10},
        {"vfs/stats", 10},
        {"vfs/forget", 10},
        {"vfs/list", 10},
        {"operations/stat", 10},
        {"vfs/pins", 10},
        {"vfs/pin-scan", 10},
        {"vfs/queue", 10},
        {"vfs/unpin", 60},
        {"vfs/pin", 120},
        {"operations/list", 60},
        {"operations/deletefile", 60},
        {"vfs/refresh", 600},
        {"VFS/PIN", 3600},
        {"vfs/pin/", 3600},
        {"operations/copyfile", 3600},
        {"operations/size", 3600},
        {"sync/move", 3600},
        {"", 3600},
    };
    for (const auto &[method, seconds] : cases) {
        SCOPED_TRACE(method);
        EXPECT_EQ(RCClient::timeout(QString::fromLatin1(method)), std::chrono::seconds(seconds));
    }
}

// The table above, as it reaches the request that is sent.
TEST_F(RCClientTest, EachRequestGoesOutWithItsMethodsTimeout)
{
    struct Case {
        const char *name;
        std::function<QCoro::Task<>(const RCClient &)> call;
        int milliseconds;
    };
    const QString fs = QString::fromLatin1(RCClient::mountFs);
    // A recursive listing gets the long default while a plain one gets the operations/list entry,
    // so recursion changes the limit. purge is not in the table and takes the default, and an
    // explicit limit such as 1500ms overrides the table.
    const std::vector<Case> cases = {
        {"recursive listing", [&](const RCClient &rc) { return ignore(rc.list(fs, {}, true)); }, 3'600'000},
        {"listing", [&](const RCClient &rc) { return ignore(rc.list(fs, {}, false)); }, 60'000},
        {"stats", [](const RCClient &rc) { return ignore(rc.coreStats()); }, 10'000},
        {"ping", [](const RCClient &rc) { return ignore(rc.ping()); }, 5'000},
        {"purge", [&](const RCClient &rc) { return rc.purge(fs, QStringLiteral("d")); }, 3'600'000},
        {"own limit", [](const RCClient &rc) { return ignore(rc.call(QStringLiteral("vfs/pin"), {}, 1500ms)); }, 1'500},
    };
    reply(200, R"({"list": []})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so sent holds only this case's request; transferTimeout is in milliseconds, so
        // 60 seconds must read 60000.
        sent.clear();
        await(c.call(client()));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].transferTimeout, c.milliseconds);
    }
}

// A call made on a pool thread is sent from the main thread, where the session lives, and its
// caller goes on on the pool thread with the answer or the error.
TEST_F(RCClientTest, CallsFromAnotherThreadAreSentFromTheMainThread)
{
    reply(200, R"({"list": [{"Path": "a", "Name": "a", "Size": 1, "ModTime": "t", "IsDir": false}]})");
    const RCClient rc = client();
    // Captures the client by value and records which thread the coroutine resumes on after the
    // call.
    const auto listing = [rc]() -> QCoro::Task<std::pair<QList<ListItem>, QThread *>> {
        QList<ListItem> list = co_await rc.list(QString::fromLatin1(RCClient::mountFs), {}, false);
        co_return std::pair(list, QThread::currentThread());
    };
    // The pool thread runs its own event loop while it waits, as await() does.
    QFuture<std::pair<QList<ListItem>, QThread *>> future = QtConcurrent::run([&] { return await(listing()); });
    // spinUntil keeps the main event loop turning, and the request is sent from this thread;
    // blocking on the future here instead would leave it unsent.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return future.isFinished(); }));
    const auto [list, resumedOn] = future.result();
    EXPECT_EQ(list.size(), 1);
    EXPECT_NE(resumedOn, QThread::currentThread());
    ASSERT_EQ(sent.size(), 1u);
    // The handler read the reply's thread while it was in flight: the main thread, although the
    // call started on the pool.
    EXPECT_EQ(sent[0].thread, QThread::currentThread());

    reply(500, R"({"error": "busy"})");
    QFuture<int> failed = QtConcurrent::run([&] {
        // failureOf drives the call on the pool thread, and the RCError reaches it with its status
        // intact.
        const auto error = failureOf<RCError>(rc.coreStats());
        return error ? error->status : 0;
    });
    ASSERT_TRUE(TestSupport::spinUntil([&] { return failed.isFinished(); }));
    EXPECT_EQ(failed.result(), 500);
}

TEST_F(RCClientTest, AnEngineThatStaysSilentTimesOut)
{
    hang = true;
    // A 200 ms limit against a server that never answers gives a transport error carrying Qt's
    // timeout code, not an RCError.
    const auto error = failureOf<HTTPTransportError>(client().call(QStringLiteral("vfs/stats"), {}, 200ms));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QNetworkReply::TimeoutError);
}

TEST_F(RCClientTest, CancellingAbortsTheRequest)
{
    hang = true;
    CancelSource source;
    // Stop is requested only once the server holds the request, so the abort hits a request
    // already sent.
    arrived = [&] { source.request_stop(); };
    // The engine never answers: only the cancellation can end the call before the await's limit.
    EXPECT_TRUE(
        failureOf<CancelledError>(client().call(QStringLiteral("operations/purge"), {}, 24h, source.get_token())));
    EXPECT_EQ(requests.size(), 1u);

    // Already cancelled: nothing is sent.
    EXPECT_TRUE(failureOf<CancelledError>(client().coreStats(source.get_token())));
    // Still one request: the already-stopped token is checked before anything is sent.
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(RCClientTest, PingTellsWhetherTheEngineAnswers)
{
    // The default reply, status 200 with an empty object, counts as answering.
    EXPECT_TRUE(await(client().ping()));
    EXPECT_EQ(requests.back().path, "/core/version");

    reply(500, R"({"error": "busy"})");
    // An error reply makes ping return false instead of throwing.
    EXPECT_FALSE(await(client().ping()));

    // A free port with nothing listening: ping reports false, while a regular call fails with Qt's
    // connection-refused code.
    const RCClient gone(TestSupport::freePort(), QStringLiteral("corvane"), QStringLiteral("x"));
    EXPECT_FALSE(await(gone.ping()));
    const auto error = failureOf<HTTPTransportError>(gone.coreStats());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QNetworkReply::ConnectionRefusedError);
}

// One rule for every reader of the queue: an engine without the method has nothing queued; any
// other failure is a failure, never an empty queue.
TEST_F(RCClientTest, AQueueOnlyAMissingMethodMakesEmpty)
{
    const QString fs = QString::fromLatin1(RCClient::mountFs);
    const RCClient rc = client();
    // Only a 404 whose error says the method cannot be found yields an empty queue.
    reply(404, R"({"error": "couldn't find method \"vfs/queue\"", "status": 404})");
    EXPECT_EQ(await(rc.queuedUploads(fs)), QStringList());

    const struct {
        int status;
        QByteArray body;
    } failures[] = {
        {404, R"({"error": "object not found"})"},
        {500, R"({"error": "couldn't find method \"vfs/queue\""})"},
        {500, R"({"error": "vfs not found"})"},
        {401, R"({"error": "Unauthorized"})"},
    };
    // Another 404 message, the same message under 500, or an authorization failure each stay
    // RCErrors with their own status.
    for (const auto &[status, body] : failures) {
        SCOPED_TRACE(body.toStdString());
        reply(status, body);
        const auto error = failureOf<RCError>(rc.queuedUploads(fs));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, status);
    }
    // A successful reply with an entry that cannot be decoded still fails; it is not read as an
    // empty queue.
    reply(200, R"({"queue": [{}]})");
    EXPECT_TRUE(failureOf<JsonDecodingError>(rc.queuedUploads(fs)));
}

TEST_F(RCClientTest, SequentialCallsReuseOneConnection)
{
    const RCClient rc = client();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(await(rc.ping()));
    // A copy of the client shares the same connection.
    EXPECT_TRUE(await(RCClient(rc).ping()));
    // Six sequential pings, the copy's included, opened a single connection, so keep-alive holds
    // across calls and across copies.
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

} // namespace
