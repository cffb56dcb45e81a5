/*
 * Runs RCClient against a real rclone remote-control server, started once for the suite, so
 * request shapes, authentication and error texts are checked against the engine itself. Each test
 * gets a fresh folder holding a.txt and sub/b.txt, reached through rclone's local backend by plain
 * paths. The in-memory backend serves as one that keeps no metadata. The server and its home are
 * shared by every test and released only in TearDownTestSuite.
 */
#include "DriveCore/engine/RCClient.h"

#include "support/fake-engine/RCServerProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace DriveCore;
using TestSupport::await;
using TestSupport::failureOf;

namespace {

void writeFile(const QString &path, const QByteArray &contents)
{
    // Creates any missing parent folders first. The QFile closes when it goes out of scope, so its
    // bytes are written before a test asks the server about them.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Debian's rclone serving its remote-control interface ("rclone rcd") for the whole suite, with
// an exact environment and no configuration file. Its local remote works on plain paths.
class RCClientRcloneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite's home and server are static and made here, once, before any test's SetUp
        // runs.
        home = std::make_unique<QTemporaryDir>();
        server = std::make_unique<TestSupport::RCServerProcess>();
        const QString rclone = QStandardPaths::findExecutable(QStringLiteral("rclone"));
        ASSERT_FALSE(rclone.isEmpty()) << "rclone is installed by scripts/bootstrap";
        // The environment is given whole: a short PATH, HOME in the suite's temporary folder, no
        // configuration file, and the remote-control credentials by variable, matching what the
        // client sends.
        const Environment environment{
            {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
            {QStringLiteral("HOME"), home->path()},
            {QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null")},
            {QStringLiteral("RCLONE_RC_USER"), user},
            {QStringLiteral("RCLONE_RC_PASS"), pass},
        };
        const bool started = server->start(
            rclone,
            [](int port) {
                return QStringList{QStringLiteral("rcd"), QStringLiteral("--rc-addr"),
                                   QStringLiteral("127.0.0.1:%1").arg(port)};
            },
            environment, user, pass);
        ASSERT_TRUE(started) << server->output().toStdString();
    }

    static void TearDownTestSuite()
    {
        server.reset();
        home.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(server) << "rclone did not start";
        // a.txt holds "hello\n", six bytes, which the listing test checks as its size.
        writeFile(folder.filePath(QStringLiteral("a.txt")), "hello\n");
        writeFile(folder.filePath(QStringLiteral("sub/b.txt")), "x\n");
    }

    static RCClient client() { return server->client(); }
    QString path(const QString &relative) const { return folder.filePath(relative); }

    // Shared by the server's environment and every client it hands out. Only the wrong-password
    // test departs from them.
    static inline const QString user = QStringLiteral("corvane");
    static inline const QString pass = QStringLiteral("rc:secret");
    static inline std::unique_ptr<QTemporaryDir> home;
    static inline std::unique_ptr<TestSupport::RCServerProcess> server;
    QTemporaryDir folder;
};

TEST_F(RCClientRcloneTest, AnswersVersionAndStatistics)
{
    EXPECT_TRUE(await(client().ping()));
    // A raw call returns the parsed JSON body. The version reported must start with v1.
    const QJsonObject version = await(client().call(QStringLiteral("core/version"), {}));
    EXPECT_TRUE(version.value(u"version").toString().startsWith(u"v1."))
        << QJsonDocument(version).toJson().toStdString();

    // With nothing copying, no transfers are listed. transferred is only required to answer
    // without throwing.
    EXPECT_TRUE(await(client().coreStats()).transferring.isEmpty());
    await(client().transferred());
}

TEST_F(RCClientRcloneTest, ListsAndStatsAFolder)
{
    // Without recursion, the folder's root gives a.txt, then the folder sub, in that order.
    const QList<ListItem> top = await(client().list(folder.path(), QString(), false));
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0].Path, QStringLiteral("a.txt"));
    EXPECT_EQ(top[0].Size, 6);
    EXPECT_FALSE(top[0].IsDir);
    EXPECT_EQ(top[1].Name, QStringLiteral("sub"));
    EXPECT_TRUE(top[1].IsDir);

    // The recursive listing adds sub/b.txt. Its order is not relied on, so the paths are sorted
    // before comparing.
    const QList<ListItem> all = await(client().list(folder.path(), QString(), true));
    QStringList paths;
    for (const ListItem &item : all)
        paths.append(item.Path);
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub"), QStringLiteral("sub/b.txt")}));

    const auto item = await(client().stat(folder.path(), QStringLiteral("sub/b.txt"), false));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Name, QStringLiteral("b.txt"));
    EXPECT_FALSE(await(client().stat(folder.path(), QStringLiteral("missing"), false)));
    // stat with its last argument true finds nothing for the folder sub, while false finds it. So
    // that argument limits the answer to files, and a missing name gives no item rather than an
    // error.
    EXPECT_FALSE(await(client().stat(folder.path(), QStringLiteral("sub"), true)));
    EXPECT_TRUE(await(client().stat(folder.path(), QStringLiteral("sub"), false)));

    // Listing a missing folder is an error, not an empty list: HTTP 404 with rclone's own text.
    const auto missing = failureOf<RCError>(client().list(folder.path(), QStringLiteral("missing"), false));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->message.contains(u"directory not found")) << missing->message.toStdString();
}

TEST_F(RCClientRcloneTest, CopiesMovesAndDeletes)
{
    const QString fs = folder.path();
    // The copy goes into a new folder, and the move then takes it from there. The original stays,
    // and only the moved file exists afterwards.
    await(client().copyFile(fs, QStringLiteral("a.txt"), fs, QStringLiteral("copies/a.txt")));
    await(client().moveFile(fs, QStringLiteral("copies/a.txt"), fs, QStringLiteral("moved/a.txt")));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("a.txt"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("copies/a.txt"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("moved/a.txt"))));

    await(client().deleteFile(fs, QStringLiteral("moved/a.txt")));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("moved/a.txt"))));
    // Deleting a file already gone fails with the engine's "not found" text rather than passing
    // silently.
    const auto gone = failureOf<RCError>(client().deleteFile(fs, QStringLiteral("moved/a.txt")));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->message.contains(u"not found")) << gone->message.toStdString();

    // moveDir takes two full paths, not a backend and a path inside it, and carries the folder's
    // contents along.
    await(client().moveDir(path(QStringLiteral("sub")), path(QStringLiteral("elsewhere"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("elsewhere/b.txt"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("sub/b.txt"))));

    await(client().purge(fs, QStringLiteral("elsewhere")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("elsewhere"))));
}

// Only metadata the engine gives tells whether a file has a time of its own; a backend that keeps
// none answers without it, which tells nothing.
TEST_F(RCClientRcloneTest, FileMetadataIsTheEnginesOwnOrNone)
{
    // The local backend gives metadata, and it includes the file's modification time.
    const std::optional<QJsonObject> local = await(client().fileMetadata(folder.path(), QStringLiteral("a.txt")));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->contains(u"mtime")) << QJsonDocument(*local).toJson().toStdString();

    // Copies a.txt into the in-memory backend. A raw stat asking for metadata then confirms the
    // item has none, so fileMetadata must answer nullopt rather than an empty object.
    const QString memory = QStringLiteral(":memory:bucket");
    await(client().copyFile(folder.path(), QStringLiteral("a.txt"), memory, QStringLiteral("a.txt")));
    ASSERT_TRUE(await(client().stat(memory, QStringLiteral("a.txt"), true)));
    const QJsonObject answer =
        await(client().call(QStringLiteral("operations/stat"),
                            QJsonObject{{QStringLiteral("fs"), memory},
                                        {QStringLiteral("remote"), QStringLiteral("a.txt")},
                                        {QStringLiteral("opt"), QJsonObject{{QStringLiteral("metadata"), true}}}}));
    ASSERT_FALSE(answer.value(u"item").toObject().contains(u"Metadata"))
        << "a backend without metadata: " << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(await(client().fileMetadata(memory, QStringLiteral("a.txt"))), std::nullopt);

    // A missing file also gives nullopt rather than an exception.
    EXPECT_EQ(await(client().fileMetadata(folder.path(), QStringLiteral("missing"))), std::nullopt);
}

TEST_F(RCClientRcloneTest, RefusesUnknownMethodsWithTheEnginesText)
{
    const auto error = failureOf<RCError>(client().call(QStringLiteral("nope/x"), {}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 404);
    EXPECT_EQ(error->message, QStringLiteral("couldn't find method \"nope/x\""));
    // The description names the method, the HTTP status and the engine's message, in that order.
    EXPECT_EQ(error->description(),
              QStringLiteral("rclone rc nope/x failed (HTTP 404): couldn't find method \"nope/x\""));
}

TEST_F(RCClientRcloneTest, RefusesAWrongPassword)
{
    // Same port and user, wrong password: ping reports false, while a real call throws RCError
    // with status 401 and the server's text.
    const RCClient wrong(client().port(), user, QStringLiteral("guess"));
    EXPECT_FALSE(await(wrong.ping()));
    const auto error = failureOf<RCError>(wrong.coreStats());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 401);
    EXPECT_EQ(error->message, QStringLiteral("Unauthorized"));
}

} // namespace
