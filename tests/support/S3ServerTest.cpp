#include "support/S3Server.h"

#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::S3Server;
using TestSupport::spinUntil;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The engine program, with the drive's own remotes on the server: "drive:<bucket>" is the bucket
// as it is, "drivecrypt:" the drive through its encryption.
RcloneResult rclone(const StorageSecrets &secrets, const QStringList &arguments, const QByteArray &input = {})
{
    Environment environment = RcloneCommand::environment(secrets, RcloneCommand::obscure(QStringLiteral("pass")));
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return await(ProcessRunner::run(QStandardPaths::findExecutable(QStringLiteral("rclone")), arguments, environment, input));
}

RcloneResult rclone(const S3Server &server, const QStringList &arguments, const QByteArray &input = {})
{
    return rclone(server.secrets(), arguments, input);
}

QString bucketRemote(const S3Server &server, const QString &path = {})
{
    return QStringLiteral("drive:%1/%2").arg(server.bucket(), path);
}

// The bucket's objects and their sizes, as the engine lists them.
QMap<QString, qint64> listed(const S3Server &server)
{
    const RcloneResult result = rclone(server, {QStringLiteral("lsjson"), QStringLiteral("-R"), QStringLiteral("--files-only"), bucketRemote(server)});
    EXPECT_EQ(result.status, 0) << result.stderrText().toStdString();
    QMap<QString, qint64> sizes;
    for (const QJsonValue entry : QJsonDocument::fromJson(result.stdoutBytes).array())
        sizes.insert(entry[QStringLiteral("Path")].toString(), entry[QStringLiteral("Size")].toInteger());
    return sizes;
}

QByteArray read(const S3Server &server, const QString &key)
{
    return rclone(server, {QStringLiteral("cat"), bucketRemote(server, key)}).stdoutBytes;
}

// One HTTP exchange on a connection of its own, written byte for byte as the test says, so that it
// can send less than it announces or go away halfway. Signed with the server's keys unless told
// otherwise, its body unsigned.
class RawRequest {
public:
    explicit RawRequest(const S3Server &server) : m_server(server)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(server.port()));
        m_socket.waitForConnected(10'000);
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(10'000)) {
        }
    }

    // Sends the request's head for `length` body bytes, signed with `secret` (none when empty),
    // and the first of them.
    void begin(const QByteArray &method, const QString &target, qint64 length, const QByteArray &body = {},
               const QString &secret = S3Server::secretAccessKey)
    {
        send(m_server.requestHead(method, target, length, secret) + body);
    }

    // Ends this side of the connection and keeps reading the answer.
    void endSending() { ::shutdown(int(m_socket.socketDescriptor()), SHUT_WR); }

    void goAway() { m_socket.abort(); }

    // The whole answer: until the server closes the connection (every request asks it to).
    QByteArray answer()
    {
        QByteArray bytes;
        const QDeadlineTimer deadline(60'000);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            m_socket.waitForReadyRead(100);
            bytes += m_socket.readAll();
        }
        return bytes + m_socket.readAll();
    }

    int status()
    {
        const QByteArray bytes = answer();
        return bytes.startsWith("HTTP/1.1 ") ? bytes.mid(9, 3).toInt() : 0;
    }

private:
    const S3Server &m_server;
    QTcpSocket m_socket;
};

QString objectTarget(const S3Server &server, const QString &key, const QString &query = {})
{
    return QStringLiteral("/%1/%2%3").arg(server.bucket(), key, query);
}

int put(const S3Server &server, const QString &key, const QByteArray &body)
{
    return server.put(key, body);
}

// A multipart upload of `parts` whose last part the server reads, once it joins them, from a pipe
// that the test writes: the join waits for the test, as one of a large upload takes its time.
class HeldMultipartUpload {
public:
    HeldMultipartUpload(S3Server &server, QString key, QList<QByteArray> parts)
        : m_server(server), m_key(std::move(key)), m_parts(std::move(parts))
    {
    }
    ~HeldMultipartUpload()
    {
        if (m_pipe >= 0)
            ::close(m_pipe);
    }

    QByteArray whole() const { return m_parts.join(); }

    // Uploads the parts, turns the last into the pipe and asks the server to complete the upload,
    // on a request left open for complete().
    void start()
    {
        RawRequest initiate(m_server);
        initiate.begin("POST", objectTarget(m_server, m_key, QStringLiteral("?uploads")), 0);
        const QString answer = QString::fromUtf8(initiate.answer());
        m_uploadID = QRegularExpression(QStringLiteral("<UploadId>([^<]+)</UploadId>")).match(answer).captured(1);
        ASSERT_FALSE(m_uploadID.isEmpty()) << answer.toStdString();
        QByteArray list = "<CompleteMultipartUpload>";
        for (qsizetype i = 0; i < m_parts.size(); ++i) {
            RawRequest part(m_server);
            const QByteArray body = i + 1 < m_parts.size() ? m_parts[i] : QByteArray("placeholder");
            part.begin("PUT", objectTarget(m_server, m_key, QStringLiteral("?partNumber=%1&uploadId=%2").arg(i + 1).arg(m_uploadID)),
                       body.size(), body);
            ASSERT_EQ(part.status(), 200);
            list += "<Part><PartNumber>" + QByteArray::number(i + 1) + "</PartNumber><ETag>\""
                + QCryptographicHash::hash(m_parts[i], QCryptographicHash::Md5).toHex() + "\"</ETag></Part>";
        }
        list += "</CompleteMultipartUpload>";
        const QString lastPart = QStringLiteral("%1/%2/._S3rver_uploads/%3/%4")
                                     .arg(m_server.folder(), m_server.bucket(), m_uploadID)
                                     .arg(m_parts.size());
        ASSERT_TRUE(QFile::remove(lastPart));
        ASSERT_EQ(::mkfifo(QFile::encodeName(lastPart).constData(), 0600), 0);

        m_storedBefore = m_server.bytesStored();
        m_complete = std::make_unique<RawRequest>(m_server);
        m_complete->begin("POST", objectTarget(m_server, m_key, QStringLiteral("?uploadId=") + m_uploadID), list.size(), list);
        // The pipe opens for writing once the join has come to it.
        ASSERT_TRUE(spinUntil(
            [&] { return (m_pipe = ::open(QFile::encodeName(lastPart).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s))
            << "the join never read the last part";
        ::fcntl(m_pipe, F_SETFL, ::fcntl(m_pipe, F_GETFL) & ~O_NONBLOCK);
        // Held with half of the last part written out.
        const QByteArray &last = m_parts.last();
        ASSERT_TRUE(writeToPipe(last.first(last.size() / 2)));
        ASSERT_TRUE(spinUntil([&] { return m_server.bytesStored() - m_storedBefore >= whole().size() - (last.size() - last.size() / 2); }, 60s))
            << "the join wrote " << m_server.bytesStored() - m_storedBefore << " bytes";
    }

    RawRequest &request() { return *m_complete; }

    // Gives the join the rest of the last part.
    bool finish()
    {
        const QByteArray &last = m_parts.last();
        const bool written = writeToPipe(last.sliced(last.size() / 2));
        ::close(m_pipe);
        m_pipe = -1;
        return written;
    }

    void dropPipe()
    {
        ::close(m_pipe);
        m_pipe = -1;
    }

private:
    bool writeToPipe(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const ssize_t written = ::write(m_pipe, bytes.data(), size_t(bytes.size()));
            if (written <= 0)
                return false;
            bytes = bytes.sliced(written);
        }
        return true;
    }

    S3Server &m_server;
    QString m_key;
    QList<QByteArray> m_parts;
    QString m_uploadID;
    qint64 m_storedBefore = 0;
    std::unique_ptr<RawRequest> m_complete;
    int m_pipe = -1;
};

// A server whose join of a multipart upload is held halfway through its last part.
struct ServerHoldingAJoin {
    S3Server server;
    HeldMultipartUpload upload{server, QStringLiteral("Photos/large.bin"), {randomBytes(1 << 20), randomBytes(1 << 20)}};

    void start()
    {
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        ASSERT_NO_FATAL_FAILURE(upload.start());
    }

    // Once the server has exited: started again, it holds the whole object.
    void expectWholeAfterRestart()
    {
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        EXPECT_EQ(listed(server), (QMap<QString, qint64>{{QStringLiteral("Photos/large.bin"), upload.whole().size()}}));
        EXPECT_TRUE(read(server, QStringLiteral("Photos/large.bin")) == upload.whole());
    }
};

} // namespace

// The engine program, with the drive's own remotes, writes through the encrypting remote into
// the server's bucket and reads the file back: the fixture every storage test builds on.
TEST(S3Server, ServesTheDrivesRemotesToTheEngineProgram)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();

    const auto put = rclone(server, {QStringLiteral("rcat"), QStringLiteral("drivecrypt:Drive/a.txt")}, QByteArray("hello\n"));
    ASSERT_EQ(put.status, 0) << put.stderrText().toStdString();
    const QStringList names = server.objectNames();
    ASSERT_EQ(names.size(), 1);
    EXPECT_FALSE(names.first().contains(QStringLiteral("a.txt"))) << "names are encrypted";

    const auto get = rclone(server, {QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/a.txt")});
    EXPECT_EQ(get.stdoutBytes, "hello\n");
}

// The server refuses what S3 refuses: a request signed with a wrong secret key, one whose body is
// not the one its signature names, and one with no authentication at all. None changes anything.
TEST(S3Server, RefusesWrongSignaturesAndUnsignedRequests)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    const auto put = rclone(server, {QStringLiteral("rcat"), bucketRemote(server, QStringLiteral("kept.txt"))}, "kept");
    ASSERT_EQ(put.status, 0) << put.stderrText().toStdString();
    const QMap<QString, qint64> before{{QStringLiteral("kept.txt"), 4}};
    ASSERT_EQ(listed(server), before);
    ASSERT_EQ(read(server, QStringLiteral("kept.txt")), "kept");

    StorageSecrets wrongSecret = server.secrets();
    wrongSecret.secretAccessKey = QStringLiteral("not-the-secret");
    const std::pair<const char *, QStringList> engineCases[]{
        {"a listing", {QStringLiteral("lsf"), bucketRemote(server)}},
        {"a PUT", {QStringLiteral("rcat"), bucketRemote(server, QStringLiteral("new.txt"))}},
        {"a PUT over an object", {QStringLiteral("rcat"), bucketRemote(server, QStringLiteral("kept.txt"))}},
    };
    for (const auto &[name, arguments] : engineCases) {
        const auto refused = rclone(wrongSecret, arguments, "changed");
        EXPECT_NE(refused.status, 0) << name;
        EXPECT_TRUE(refused.stderrText().contains(QStringLiteral("SignatureDoesNotMatch"))) << name << refused.stderrText().toStdString();
    }

    const QString kept = objectTarget(server, QStringLiteral("kept.txt"));
    const QString fresh = objectTarget(server, QStringLiteral("new.txt"));
    const QByteArray hashOfOther = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    const QString none;
    struct Case {
        const char *name;
        QByteArray head;
        QByteArray body;
        int status;
        QByteArray code;
    };
    const Case rawCases[]{
        {"an unsigned GET", server.requestHead("GET", kept, 0, none), {}, 403, "AccessDenied"},
        {"an unsigned listing", server.requestHead("GET", objectTarget(server, {}, QStringLiteral("?list-type=2")), 0, none), {}, 403, "AccessDenied"},
        {"an unsigned PUT", server.requestHead("PUT", kept, 7, none), "changed", 403, "AccessDenied"},
        {"an unsigned PUT of a new object", server.requestHead("PUT", fresh, 7, none), "changed", 403, "AccessDenied"},
        {"an unsigned DELETE", server.requestHead("DELETE", kept, 0, none), {}, 403, "AccessDenied"},
        {"a DELETE with a wrong secret", server.requestHead("DELETE", kept, 0, wrongSecret.secretAccessKey), {}, 403, "SignatureDoesNotMatch"},
        {"a GET's signature on a DELETE", server.requestHead("GET", kept, 0).replace(0, 3, "DELETE"), {}, 403, "SignatureDoesNotMatch"},
        {"a signature for another object", server.requestHead("PUT", fresh, 7).replace(fresh.toUtf8(), kept.toUtf8()), "changed", 403,
         "SignatureDoesNotMatch"},
        {"a PUT whose body is not the one signed", server.requestHead("PUT", kept, 7, S3Server::secretAccessKey, hashOfOther), "changed",
         400, "XAmzContentSHA256Mismatch"},
    };
    for (const Case &c : rawCases) {
        RawRequest request(server);
        request.send(c.head + c.body);
        const QByteArray answer = request.answer();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + ' ')) << c.name << '\n' << answer.toStdString();
        EXPECT_TRUE(answer.contains("<Code>" + c.code + "</Code>")) << c.name << '\n' << answer.toStdString();
    }

    EXPECT_EQ(listed(server), before);
    EXPECT_EQ(read(server, QStringLiteral("kept.txt")), "kept");
    EXPECT_EQ(server.objectNames(), QStringList{QStringLiteral("kept.txt")});
    EXPECT_EQ(server.bytesStored(), 4) << "a refused body is left behind";

    // The same requests signed right, the body's hash named, are taken.
    RawRequest signedPut(server);
    signedPut.send(server.requestHead("PUT", fresh, 5, S3Server::secretAccessKey, hashOfOther) + "other");
    EXPECT_EQ(signedPut.status(), 200);
    RawRequest signedDelete(server);
    signedDelete.begin("DELETE", kept, 0);
    EXPECT_EQ(signedDelete.status(), 204);
    EXPECT_EQ(listed(server), (QMap<QString, qint64>{{QStringLiteral("new.txt"), 5}}));
}

// A PUT whose body does not all arrive never replaces the object: the one there before stays,
// whole, and what had arrived is removed.
TEST(S3Server, KeepsNoObjectFromABodyThatEndedShort)
{
    enum class Ending { clientEndsSending, clientGoesAway, serverKilled };
    for (const Ending ending : {Ending::clientEndsSending, Ending::clientGoesAway, Ending::serverKilled}) {
        SCOPED_TRACE(int(ending));
        S3Server server;
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        const QByteArray before = randomBytes(64 << 10);
        ASSERT_EQ(put(server, QStringLiteral("f55.dat"), before), 200);
        ASSERT_EQ(put(server, QStringLiteral("other.dat"), "other"), 200);

        const QByteArray after = randomBytes(1 << 20);
        RawRequest request(server);
        request.begin("PUT", objectTarget(server, QStringLiteral("f55.dat")), after.size(), after.first(after.size() / 2));
        ASSERT_TRUE(spinUntil([&] { return server.bytesStored() >= before.size() + 5 + after.size() / 2; }, 60s))
            << "the server holds " << server.bytesStored() << " bytes";
        switch (ending) {
        case Ending::clientEndsSending:
            request.endSending();
            EXPECT_EQ(request.status(), 400);
            break;
        case Ending::clientGoesAway:
            request.goAway();
            break;
        case Ending::serverKilled:
            server.kill();
            ASSERT_TRUE(server.start()) << server.output().toStdString();
            break;
        }

        EXPECT_TRUE(spinUntil([&] { return server.bytesStored() == before.size() + 5; }, 60s))
            << "the cut body is still held: " << server.bytesStored() << " bytes";
        const QMap<QString, qint64> objects = listed(server);
        EXPECT_EQ(objects, (QMap<QString, qint64>{{QStringLiteral("f55.dat"), before.size()}, {QStringLiteral("other.dat"), 5}}));
        EXPECT_TRUE(read(server, QStringLiteral("f55.dat")) == before);
    }
}

// A kill while parts are being joined leaves no object: the parts' upload can be completed again.
TEST(S3Server, AKillDuringAMultipartJoinLeavesNoObject)
{
    ServerHoldingAJoin held;
    ASSERT_NO_FATAL_FAILURE(held.start());
    S3Server &server = held.server;

    server.kill();
    held.upload.dropPipe();
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    EXPECT_TRUE(listed(server).isEmpty()) << listed(server).firstKey().toStdString();
    EXPECT_EQ(server.bytesStored(), 0) << "what the join wrote is left behind";
}

// SIGTERM: the server takes no new connection but answers the requests it holds, a join whose
// client has gone included, and exits once they are done.
TEST(S3Server, ClosesOnSIGTERMOnceTheRequestsItHoldsAreAnswered)
{
    for (const bool clientStays : {true, false}) {
        SCOPED_TRACE(clientStays ? "client stays" : "client has gone");
        ServerHoldingAJoin held;
        ASSERT_NO_FATAL_FAILURE(held.start());
        S3Server &server = held.server;
        HeldMultipartUpload &upload = held.upload;
        if (!clientStays)
            upload.request().goAway();

        server.beginClose();
        ASSERT_TRUE(spinUntil([&] { return server.output().contains(QStringLiteral("S3rver closing")); }, 60s))
            << server.output().toStdString();
        EXPECT_FALSE(RawRequest(server).connected()) << "a new connection was taken while closing";
        EXPECT_FALSE(server.waitForExit(0ms)) << "it ended with the join unfinished";

        ASSERT_TRUE(upload.finish());
        if (clientStays) {
            const QByteArray answer = upload.request().answer();
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ") && answer.contains("<CompleteMultipartUploadResult>")) << answer.toStdString();
        }
        EXPECT_EQ(server.waitForExit(60s), 0) << server.output().toStdString();

        held.expectWholeAfterRestart();
    }
}

// A folder holding only folders is listed, through the drive's encryption too; and every page
// size, in both listing versions, gives the same listing when pages end on keys and on folders.
TEST(S3Server, ListsEveryFolderWithAnythingBelowIt)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    QTemporaryDir source;
    const QStringList files{QStringLiteral("Photos/2024/a.jpg"), QStringLiteral("Photos/2024/b.jpg"),
                            QStringLiteral("Photos/2025/trip/c.jpg"), QStringLiteral("Docs/report.txt"),
                            QStringLiteral("a-b.txt"), QStringLiteral("a/z.txt"), QStringLiteral("a0.txt"),
                            QStringLiteral("top.txt")};
    for (const QString &file : files) {
        QDir().mkpath(QFileInfo(source.filePath(file)).path());
        QFile out(source.filePath(file));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.toUtf8());
    }
    for (const QString &to : {bucketRemote(server, QStringLiteral("plain")), QStringLiteral("drivecrypt:Drive")}) {
        const auto copy = rclone(server, {QStringLiteral("copy"), source.path(), to});
        ASSERT_EQ(copy.status, 0) << copy.stderrText().toStdString();
    }

    const auto lines = [&](const QStringList &arguments) {
        const auto result = rclone(server, arguments);
        EXPECT_EQ(result.status, 0) << result.stderrText().toStdString();
        QStringList names = QString::fromUtf8(result.stdoutBytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        names.sort();
        return names;
    };
    const QStringList top{QStringLiteral("Docs/"), QStringLiteral("Photos/"), QStringLiteral("a-b.txt"),
                          QStringLiteral("a/"), QStringLiteral("a0.txt"), QStringLiteral("top.txt")};
    EXPECT_EQ(lines({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive")}), top);
    EXPECT_EQ(lines({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive/Photos")}),
              (QStringList{QStringLiteral("2024/"), QStringLiteral("2025/")}));
    EXPECT_EQ(lines({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive/Photos/2025")}), QStringList{QStringLiteral("trip/")});

    QStringList everything = files;
    everything.sort();
    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        for (const QString &chunk : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("1000")}) {
            SCOPED_TRACE(QStringLiteral("version %1, %2 a page").arg(version, chunk).toStdString());
            const QStringList paging{QStringLiteral("--s3-list-version"), version, QStringLiteral("--s3-list-chunk"), chunk};
            EXPECT_EQ(lines(QStringList{QStringLiteral("lsf"), bucketRemote(server, QStringLiteral("plain"))} + paging), top);
            EXPECT_EQ(lines(QStringList{QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("--files-only"),
                                        bucketRemote(server, QStringLiteral("plain"))}
                            + paging),
                      everything);
        }
    }
}

// scripts/run's stop, with a stand-in application: the storage is asked to close only once the
// application has exited and nothing is connected to it any more, and it answers the join it holds
// before it exits, whether the engine waits for the answer or has gone.
TEST(RunScript, StopsTheStorageAfterTheEngineOnceItHasAnsweredWhatItHolds)
{
    for (const bool engineStays : {true, false}) {
        SCOPED_TRACE(engineStays ? "engine waits for the join" : "engine has gone");
        ServerHoldingAJoin held;
        ASSERT_NO_FATAL_FAILURE(held.start());
        S3Server &server = held.server;
        HeldMultipartUpload &upload = held.upload;
        if (!engineStays)
            upload.request().goAway();

        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray said;
        const auto saidSoFar = [&] { return QString::fromUtf8(said += script.readAll()); };
        script.start(QStringLiteral("bash"),
                     {QStringLiteral("-c"),
                      QStringLiteral(R"(source "$1"; sleep 600 & app_pid=$!; storage_pid=$2; storage_port=$3; stop_all
                                        running "$app_pid" || echo "application ended")"),
                      QStringLiteral("stop"), QStringLiteral(CORVANE_SOURCE_DIR "/scripts/run"), QString::number(server.processId()),
                      QString::number(server.port())});
        ASSERT_TRUE(script.waitForStarted());
        if (engineStays) {
            ASSERT_TRUE(spinUntil([&] { return saidSoFar().contains(QStringLiteral("waiting for the engine")); }, 60s))
                << saidSoFar().toStdString();
            EXPECT_FALSE(server.output().contains(QStringLiteral("S3rver closing"))) << "asked to close under a connected engine";
        } else {
            ASSERT_TRUE(spinUntil([&] { return server.output().contains(QStringLiteral("S3rver closing: requests held: 1")); }, 60s))
                << server.output().toStdString() << saidSoFar().toStdString();
        }
        EXPECT_FALSE(server.waitForExit(0ms)) << "it ended with the join unfinished";

        ASSERT_TRUE(upload.finish());
        if (engineStays) {
            EXPECT_TRUE(upload.request().answer().startsWith("HTTP/1.1 200 "));
            upload.request().goAway();
        }
        EXPECT_TRUE(spinUntil([&] { return script.state() == QProcess::NotRunning; }, 60s)) << saidSoFar().toStdString();
        EXPECT_EQ(script.exitCode(), 0);
        EXPECT_TRUE(saidSoFar().contains(QStringLiteral("application ended"))) << saidSoFar().toStdString();
        EXPECT_EQ(server.waitForExit(60s), 0) << server.output().toStdString();

        held.expectWholeAfterRestart();
    }
}
