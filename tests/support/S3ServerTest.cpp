#include "support/S3Server.h"

#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::S3Server;
using TestSupport::spinUntil;

namespace {

// The smallest part S3 and R2 take but for the last of an upload.
constexpr qsizetype minPartSize = 5 << 20;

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

// The status and error code of a whole answer, for messages and tables.
struct Answer {
    int status = 0;
    QByteArray code;
    QByteArray bytes;

    explicit Answer(QByteArray answer) : bytes(std::move(answer))
    {
        if (bytes.startsWith("HTTP/1.1 "))
            status = bytes.mid(9, 3).toInt();
        const qsizetype from = bytes.indexOf("<Code>");
        if (from >= 0)
            code = bytes.sliced(from + 6, bytes.indexOf("</Code>", from) - from - 6);
    }
};

Answer exchange(const S3Server &server, const QByteArray &request)
{
    RawRequest raw(server);
    raw.send(request);
    return Answer(raw.answer());
}

// Begins a multipart upload of `key`; its id, empty when the server gave none.
QString beginUpload(const S3Server &server, const QString &key)
{
    const Answer answer =
        exchange(server, server.requestHead("POST", objectTarget(server, key, QStringLiteral("?uploads")), 0));
    return QRegularExpression(QStringLiteral("<UploadId>([^<]+)</UploadId>"))
        .match(QString::fromUtf8(answer.bytes))
        .captured(1);
}

QString partTarget(const S3Server &server, const QString &key, const QString &uploadID, int part)
{
    return objectTarget(server, key, QStringLiteral("?partNumber=%1&uploadId=%2").arg(part).arg(uploadID));
}

// Completes an upload of `key` from the parts whose bodies were `parts`, numbered from 1.
Answer completeUpload(const S3Server &server, const QString &key, const QString &uploadID, const QByteArrayList &parts)
{
    QByteArray list = "<CompleteMultipartUpload>";
    for (qsizetype i = 0; i < parts.size(); ++i)
        list += "<Part><PartNumber>" + QByteArray::number(i + 1) + "</PartNumber><ETag>\""
            + QCryptographicHash::hash(parts[i], QCryptographicHash::Md5).toHex() + "\"</ETag></Part>";
    list += "</CompleteMultipartUpload>";
    return exchange(
        server,
        server.requestHead("POST", objectTarget(server, key, QStringLiteral("?uploadId=") + uploadID), list.size())
            + list);
}

// What is kept, for messages: its size and how it begins ("764 bytes: 64;chunk-signature=8c21…").
std::string described(const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return "no object";
    std::string text = std::to_string(bytes->size()) + " bytes: ";
    for (const char c : bytes->first(std::min<qsizetype>(bytes->size(), 40)))
        text += c >= ' ' && c <= '~' ? c : '.';
    return bytes->size() > 40 ? text + "..." : text;
}

QByteArray sha256Hex(QByteArrayView data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &text)
{
    return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
}

// A CRC computed bit by bit, apart from the server's tables: `poly` reflected, the register all
// ones at the start and inverted at the end, as in each CRC that S3 takes; big-endian bytes.
QByteArray reflectedCrc(QByteArrayView data, quint64 poly, int bits)
{
    const quint64 ones = bits == 64 ? ~quint64(0) : (quint64(1) << bits) - 1;
    quint64 crc = ones;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ poly : crc >> 1;
    }
    crc ^= ones;
    QByteArray out(bits / 8, Qt::Uninitialized);
    for (int i = 0; i < bits / 8; ++i)
        out[i] = char(crc >> (bits - 8 * (i + 1)));
    return out;
}

constexpr quint64 crc32Poly = 0xedb88320;
constexpr quint64 crc32cPoly = 0x82f63b78;
constexpr quint64 crc64nvmePoly = 0x9a6c9329ac4bc9b5;

// The signature of a chunk holding `data`, chained on the signature before it (the request's
// own for the first chunk).
QByteArray chunkSignature(const S3Server::Signing &signing, const QByteArray &previous, QByteArrayView data)
{
    return hmacSha256(signing.key,
                      "AWS4-HMAC-SHA256-PAYLOAD\n" + signing.time + '\n' + signing.scope + '\n' + previous + '\n'
                          + sha256Hex({}) + '\n' + sha256Hex(data))
        .toHex();
}

// The signature of a trailer whose headers are `canonical` ("name:value\n" each), chained on the
// final chunk's signature.
QByteArray trailerSignature(const S3Server::Signing &signing, const QByteArray &previous, const QByteArray &canonical)
{
    return hmacSha256(signing.key,
                      "AWS4-HMAC-SHA256-TRAILER\n" + signing.time + '\n' + signing.scope + '\n' + previous + '\n'
                          + sha256Hex(canonical))
        .toHex();
}

// An aws-chunked body as a client frames it: each chunk's head line ("<hex size>" and, when
// signed, ";chunk-signature=<signature>") and data, the final chunk empty, then the trailer's
// lines. A test spoils it to send what a client should not.
struct ChunkedBody {
    QByteArrayList heads;
    QByteArrayList chunks;
    QByteArrayList trailer;

    QByteArray bytes() const
    {
        QByteArray out;
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            out += heads[i] + "\r\n";
            if (!chunks[i].isEmpty()) {
                out += chunks[i] + "\r\n";
                continue;
            }
            for (const QByteArray &line : trailer)
                out += line + "\r\n";
            out += "\r\n";
        }
        return out;
    }
};

// How an aws-chunked body is sent: x-amz-content-sha256 names the kind (signed or not, with a
// trailer or not); the trailer, if any, gives `checksum` as the data's `checksumHeader`.
struct Streamed {
    QByteArray payload;
    QByteArray data;
    // S3's smallest but for the last.
    qsizetype chunkSize = 8192;
    QByteArray checksumHeader = {};
    QByteArray checksum = {};
    // The header x-amz-decoded-content-length as sent; the data's size unless given, none when empty.
    std::optional<QByteArray> decodedLength = {};
    // What a test does to the body before it is sent.
    std::function<void(ChunkedBody &)> spoil = {};
};

ChunkedBody frame(const Streamed &streamed, const S3Server::Signing &signing)
{
    const bool isSigned = streamed.payload.startsWith("STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    ChunkedBody body;
    QByteArray previous = signing.signature;
    for (qsizetype at = 0;; at += streamed.chunkSize) {
        const QByteArray chunk = streamed.data.mid(at, streamed.chunkSize);
        QByteArray head = QByteArray::number(chunk.size(), 16);
        if (isSigned)
            head += ";chunk-signature=" + (previous = chunkSignature(signing, previous, chunk));
        body.heads << head;
        body.chunks << chunk;
        if (chunk.isEmpty())
            break;
    }
    if (!streamed.checksumHeader.isEmpty()) {
        body.trailer << streamed.checksumHeader + ':' + streamed.checksum;
        if (isSigned)
            body.trailer << "x-amz-trailer-signature:"
                    + trailerSignature(signing, previous, body.trailer.first() + '\n');
    }
    if (streamed.spoil)
        streamed.spoil(body);
    return body;
}

// The whole request that sends `streamed` as the body of `method` `target`, signed by this
// server's keys as a client that streams its body signs it.
QByteArray streamedRequest(const S3Server &server, const QByteArray &method, const QString &target,
                           const Streamed &streamed)
{
    S3Server::Headers headers{{"content-encoding", "aws-chunked"}};
    const QByteArray decodedLength = streamed.decodedLength.value_or(QByteArray::number(streamed.data.size()));
    if (!decodedLength.isEmpty())
        headers.append({"x-amz-decoded-content-length", decodedLength});
    if (!streamed.checksumHeader.isEmpty())
        headers.append({"x-amz-trailer", streamed.checksumHeader});
    // Every signature has 64 digits: the length is known before the chain that fills them in.
    const S3Server::Signing placeholder{{}, {}, {}, QByteArray(64, '0')};
    const qsizetype length = frame(streamed, placeholder).bytes().size();
    S3Server::Signing signing;
    const QByteArray head =
        server.requestHead(method, target, length, S3Server::secretAccessKey, streamed.payload, headers, &signing);
    return head + frame(streamed, signing).bytes();
}

const QByteArray signedPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
const QByteArray signedPayloadWithTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
const QByteArray unsignedPayloadWithTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// Sets the modification time of `path` and of everything below it `age` back.
void backdate(const QString &path, std::chrono::seconds age)
{
    const timespec when{::time(nullptr) - age.count(), 0};
    const timespec times[2]{when, when};
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, 0);
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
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
    HeldMultipartUpload upload{server, QStringLiteral("Photos/large.bin"), {randomBytes(minPartSize), randomBytes(1 << 20)}};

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
        const QString key = QStringLiteral("f55.dat");
        const QByteArray before = randomBytes(64 << 10);
        ASSERT_EQ(put(server, key, before), 200);
        ASSERT_EQ(put(server, QStringLiteral("other.dat"), "other"), 200);
        // The object in place stays the one before: never the new body as it comes, nor its cut.
        const auto keptCut = [&] { return server.storedObject(key) != before; };

        const QByteArray after = randomBytes(1 << 20);
        RawRequest request(server);
        request.begin("PUT", objectTarget(server, key), after.size(), after.first(after.size() / 2));
        // Until the half sent has come, aside or in place.
        ASSERT_TRUE(
            spinUntil([&] { return keptCut() || server.bytesStored() >= before.size() + 5 + after.size() / 2; }, 60s))
            << "the server took " << server.bytesStored() - before.size() - 5 << " of the " << after.size() / 2
            << " bytes sent";
        ASSERT_FALSE(keptCut()) << "f55.dat is cut in place while its body comes, "
                                << described(server.storedObject(key)) << " instead of its own " << before.size();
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

        EXPECT_TRUE(spinUntil([&] { return keptCut() || server.bytesStored() == before.size() + 5; }, 60s))
            << "the cut body is still held aside: " << server.bytesStored() - before.size() - 5 << " bytes";
        EXPECT_FALSE(keptCut()) << "f55.dat was kept cut, " << described(server.storedObject(key))
                                << " instead of its own " << before.size();
        const QMap<QString, qint64> objects = listed(server);
        EXPECT_EQ(objects, (QMap<QString, qint64>{{key, before.size()}, {QStringLiteral("other.dat"), 5}}));
        EXPECT_TRUE(read(server, key) == before);
    }
}

// The chunks these tests sign are signed as in the published example of a PUT in signed chunks
// (66,560 bytes of 'a' in chunks of 64 KiB, with and without a trailer), so the server is tested
// against a signer whose chain is known right.
TEST(S3Server, SignsChunksAsThePublishedExampleDoes)
{
    const QByteArray scope = "20130524/us-east-1/s3/aws4_request";
    QByteArray key = "AWS4wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    for (const QByteArray &part : scope.split('/'))
        key = hmacSha256(key, part);
    struct Example {
        const char *name;
        QByteArray payload;
        QByteArray seed;
        QByteArrayList chunks;
        QByteArray trailer;
    };
    const Example examples[]{
        {.name = "without a trailer",
         .payload = signedPayload,
         .seed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9",
         .chunks = {"10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648",
                    "400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497",
                    "0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9"},
         .trailer = {}},
        {.name = "with a trailer",
         .payload = signedPayloadWithTrailer,
         .seed = "106e2a8a18243abcf37539882f36619c00e2dfc72633413f02d3b74544bfeb8e",
         .chunks = {"10000;chunk-signature=b474d8862b1487a5145d686f57f013e54db672cee1c953b3010fb58501ef5aa2",
                    "400;chunk-signature=1c1344b170168f8e65b41376b44b20fe354e373826ccbbe2c1d40a8cae51e5c7",
                    "0;chunk-signature=2ca2aba2005185cf7159c6277faf83795951dd77a3a99e6e65d5c9f85863f992"},
         .trailer = "x-amz-trailer-signature:d81f82fc3505edab99d459891051a732e8730629a2e4a59689829ca17fe2e435"},
    };
    for (const Example &example : examples) {
        SCOPED_TRACE(example.name);
        const Streamed streamed{.payload = example.payload,
                                .data = QByteArray(66560, 'a'),
                                .chunkSize = 65536,
                                .checksumHeader = example.trailer.isEmpty() ? QByteArray() : "x-amz-checksum-crc32c",
                                .checksum = "sOO8/Q=="};
        const ChunkedBody body = frame(streamed, {key, "20130524T000000Z", scope, example.seed});
        EXPECT_EQ(body.heads, example.chunks);
        EXPECT_EQ(body.trailer.value(1), example.trailer);
    }
}

// An aws-chunked body, signed or not, with a trailer or not, is kept as its data, by a PUT and by
// a part of a multipart upload alike; every checksum S3 takes in a trailer is checked right
// over chunks of S3's smallest size and a shorter last one.
TEST(S3Server, KeepsTheDataOfAnAwsChunkedBody)
{
    // The CRCs' own check values, of "123456789".
    EXPECT_EQ(reflectedCrc("123456789", crc32Poly, 32).toHex(), "cbf43926");
    EXPECT_EQ(reflectedCrc("123456789", crc32cPoly, 32).toHex(), "e3069283");
    EXPECT_EQ(reflectedCrc("123456789", crc64nvmePoly, 64).toHex(), "ae8b14860a799888");

    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    // Three chunks of 8 KiB and a last one of 30 bytes.
    const QByteArray data = randomBytes(3 * 8192 + 32).first(3 * 8192 + 30);
    const auto base64 = [](QByteArrayView bytes) { return bytes.toByteArray().toBase64(); };
    struct Case {
        const char *name;
        Streamed streamed;
    };
    const Case cases[]{
        {"signed", {.payload = signedPayload, .data = data}},
        {"signed, in one chunk under 8 KiB", {.payload = signedPayload, .data = data.first(330)}},
        {"signed, a SHA-256 in its trailer",
         {.payload = signedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-sha256",
          .checksum = base64(QCryptographicHash::hash(data, QCryptographicHash::Sha256))}},
        {"unsigned, a SHA-1 in its trailer",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-sha1",
          .checksum = base64(QCryptographicHash::hash(data, QCryptographicHash::Sha1))}},
        {"unsigned, a CRC32 in its trailer",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-crc32",
          .checksum = base64(reflectedCrc(data, crc32Poly, 32))}},
        {"signed, a CRC32C in its trailer",
         {.payload = signedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-crc32c",
          .checksum = base64(reflectedCrc(data, crc32cPoly, 32))}},
        {"unsigned, a CRC64NVME in its trailer",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-crc64nvme",
          .checksum = base64(reflectedCrc(data, crc64nvmePoly, 64))}},
        {"signed, empty", {.payload = signedPayload, .data = {}}},
    };
    for (qsizetype i = 0; i < std::ssize(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const QByteArray etag =
            "ETag: \"" + QCryptographicHash::hash(c.streamed.data, QCryptographicHash::Md5).toHex() + '"';

        const QString key = QStringLiteral("put/%1").arg(i);
        const Answer put = exchange(server, streamedRequest(server, "PUT", objectTarget(server, key), c.streamed));
        EXPECT_EQ(put.status, 200) << put.bytes.toStdString();
        EXPECT_TRUE(put.bytes.contains(etag)) << put.bytes.toStdString();
        EXPECT_TRUE(server.storedObject(key) == c.streamed.data) << "kept " << described(server.storedObject(key));
        const Answer get = exchange(server, server.requestHead("GET", objectTarget(server, key), 0));
        const qsizetype headEnd = get.bytes.indexOf("\r\n\r\n");
        EXPECT_TRUE(get.bytes.sliced(headEnd + 4) == c.streamed.data)
            << "read " << described(get.bytes.sliced(headEnd + 4));
        EXPECT_FALSE(get.bytes.first(headEnd).toLower().contains("aws-chunked"))
            << get.bytes.first(headEnd).toStdString();

        const QString joined = QStringLiteral("parts/%1").arg(i);
        const QString upload = beginUpload(server, joined);
        ASSERT_FALSE(upload.isEmpty());
        // Its only part, and so its last, which may be of any size.
        const Answer part =
            exchange(server, streamedRequest(server, "PUT", partTarget(server, joined, upload, 1), c.streamed));
        EXPECT_EQ(part.status, 200) << part.bytes.toStdString();
        EXPECT_TRUE(part.bytes.contains(etag)) << part.bytes.toStdString();
        const Answer complete = completeUpload(server, joined, upload, {c.streamed.data});
        EXPECT_EQ(complete.status, 200) << complete.bytes.toStdString();
        EXPECT_TRUE(server.storedObject(joined) == c.streamed.data) << "kept " << described(server.storedObject(joined));
    }
}

// What S3 refuses of an aws-chunked body is refused, from a PUT and from a part alike, and nothing
// of it is kept: a chunk or a trailer whose signature is not the next in the chain from the
// request's own, a checksum that is not the data's, a length that is not the data's, a body cut
// short or framed wrong, a chunk under 8 KiB that is not the last, and a kind of body not decoded
// here.
TEST(S3Server, RefusesAnAwsChunkedBodyThatDoesNotCheckOut)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    ASSERT_EQ(put(server, QStringLiteral("kept.txt"), "kept"), 200);
    const QString parts = QStringLiteral("parts.bin");
    const QString upload = beginUpload(server, parts);
    ASSERT_FALSE(upload.isEmpty());

    // Three chunks of 8 KiB and a last one of 30 bytes.
    const QByteArray data = randomBytes(3 * 8192 + 32).first(3 * 8192 + 30);
    const QByteArray zeros(64, '0');
    const auto signedWith = [](qsizetype chunk, const QByteArray &signature) {
        return [=](ChunkedBody &body) {
            body.heads[chunk] = QByteArray::number(body.chunks[chunk].size(), 16) + ";chunk-signature=" + signature;
        };
    };
    const QByteArray sha256Header = "x-amz-checksum-sha256";
    const QByteArray sha256 = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toBase64();
    struct Case {
        const char *name;
        Streamed streamed;
        int status;
        QByteArray code;
        // What the error names besides its code, as S3 names it.
        QByteArray detail = {};
    };
    const Case cases[]{
        {"a chunk signed with 64 zeros",
         {.payload = signedPayload, .data = data, .spoil = signedWith(1, zeros)},
         403,
         "SignatureDoesNotMatch"},
        {"the final chunk signed with 64 zeros",
         {.payload = signedPayload, .data = data, .spoil = signedWith(4, zeros)},
         403,
         "SignatureDoesNotMatch"},
        {"a chunk without its signature",
         {.payload = signedPayload, .data = data, .spoil = [](ChunkedBody &body) { body.heads[2] = "2000"; }},
         403,
         "SignatureDoesNotMatch"},
        {"chunks sent out of their order",
         {.payload = signedPayload,
          .data = data,
          .spoil =
              [](ChunkedBody &body) {
                  body.heads.swapItemsAt(0, 1);
                  body.chunks.swapItemsAt(0, 1);
              }},
         403,
         "SignatureDoesNotMatch"},
        {"a trailer signed with 64 zeros",
         {.payload = signedPayloadWithTrailer,
          .data = data,
          .checksumHeader = sha256Header,
          .checksum = sha256,
          .spoil = [=](ChunkedBody &body) { body.trailer[1] = "x-amz-trailer-signature:" + zeros; }},
         403,
         "SignatureDoesNotMatch"},
        {"a signed trailer whose checksum is not the data's",
         {.payload = signedPayloadWithTrailer,
          .data = data,
          .checksumHeader = sha256Header,
          .checksum = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toBase64()},
         400,
         "BadDigest"},
        {"an unsigned trailer whose checksum is not the data's",
         {.payload = unsignedPayloadWithTrailer,
          .data = "123456789",
          .checksumHeader = "x-amz-checksum-crc32",
          .checksum = QByteArray::fromHex("cbf43927").toBase64()},
         400,
         "BadDigest"},
        {"a trailer without its checksum",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = sha256Header,
          .checksum = sha256,
          .spoil = [](ChunkedBody &body) { body.trailer.clear(); }},
         400,
         "MalformedTrailerError"},
        {"no decoded length",
         {.payload = signedPayload, .data = data, .decodedLength = ""},
         411,
         "MissingContentLength"},
        {"a decoded length short of the data",
         {.payload = signedPayload, .data = data, .decodedLength = QByteArray::number(data.size() - 1)},
         400,
         "IncompleteBody"},
        {"a decoded length past the data",
         {.payload = signedPayload, .data = data, .decodedLength = QByteArray::number(data.size() + 1)},
         400,
         "IncompleteBody"},
        {"a body that ends before its final chunk",
         {.payload = signedPayload,
          .data = data,
          .spoil =
              [](ChunkedBody &body) {
                  body.heads.removeLast();
                  body.chunks.removeLast();
              }},
         400,
         "IncompleteBody"},
        {"a chunk longer than its size",
         {.payload = signedPayload, .data = data, .spoil = [](ChunkedBody &body) { body.chunks[0] += 'x'; }},
         400,
         "IncompleteBody"},
        {"a chunk size that is not hexadecimal",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = sha256Header,
          .checksum = sha256,
          .spoil = [](ChunkedBody &body) { body.heads[0] = "6g"; }},
         400,
         "IncompleteBody"},
        {"a chunk under 8 KiB before the last",
         {.payload = signedPayload, .data = data, .chunkSize = 8191},
         403,
         "InvalidChunkSizeError",
         "<Message>Only the last chunk is allowed to have a size less than 8192 bytes</Message><Chunk>2</Chunk>"
         "<BadChunkSize>8191</BadChunkSize>"},
        {"a chunk under 8 KiB between chunks of 8 KiB",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = sha256Header,
          .checksum = sha256,
          .spoil =
              [](ChunkedBody &body) {
                  body.chunks.insert(1, body.chunks[1].first(100));
                  body.chunks[2].remove(0, 100);
                  body.heads.insert(1, "64");
                  body.heads[2] = QByteArray::number(8192 - 100, 16);
              }},
         403,
         "InvalidChunkSizeError",
         "<Chunk>3</Chunk><BadChunkSize>100</BadChunkSize>"},
        {"a body signed with ECDSA",
         {.payload = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", .data = data},
         501,
         "NotImplemented"},
        {"a trailer naming a checksum S3 does not take",
         {.payload = unsignedPayloadWithTrailer,
          .data = data,
          .checksumHeader = "x-amz-checksum-md5",
          .checksum = QCryptographicHash::hash(data, QCryptographicHash::Md5).toBase64()},
         501,
         "NotImplemented"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &target :
             {objectTarget(server, QStringLiteral("kept.txt")), partTarget(server, parts, upload, 1)}) {
            const Answer answer = exchange(server, streamedRequest(server, "PUT", target, c.streamed));
            EXPECT_EQ(answer.status, c.status) << target.toStdString() << '\n' << answer.bytes.toStdString();
            EXPECT_EQ(answer.code, c.code) << target.toStdString() << '\n' << answer.bytes.toStdString();
            EXPECT_TRUE(answer.bytes.contains(c.detail)) << target.toStdString() << '\n' << answer.bytes.toStdString();
        }
    }

    EXPECT_TRUE(server.storedObject(QStringLiteral("kept.txt")) == "kept")
        << described(server.storedObject(QStringLiteral("kept.txt")));
    EXPECT_EQ(listed(server), (QMap<QString, qint64>{{QStringLiteral("kept.txt"), 4}}));
    EXPECT_EQ(server.bytesStored(), 4) << "a refused body is left behind";
    const Answer complete = completeUpload(server, parts, upload, {data});
    EXPECT_EQ(complete.code, "InvalidPart") << "a refused part was kept\n" << complete.bytes.toStdString();
}

// A multipart upload is completed only when every part but the last holds 5 MiB or more, as on S3
// and R2: one that does not is refused as S3 refuses it, nothing is kept, and the upload stays for
// its client to send the part again. A real client (Debian's boto3) reads the refusal as S3's.
TEST(S3Server, CompletesAnUploadOnlyWhenEveryPartButTheLastHoldsFiveMiB)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    const QByteArray full = randomBytes(minPartSize);
    struct Case {
        const char *name;
        QByteArrayList parts;
        // The part refused, numbered from 1; none when the upload is completed.
        int refused = 0;
    };
    const Case cases[]{
        {.name = "a first part 1 byte short", .parts = {full.first(minPartSize - 1), "end"}, .refused = 1},
        {.name = "a short part between a full one and the last", .parts = {full, "short", "end"}, .refused = 2},
        {.name = "a short last part", .parts = {full, "end"}},
        {.name = "one short part", .parts = {"only"}},
    };
    QMap<QString, qint64> kept;
    for (qsizetype i = 0; i < std::ssize(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("upload/%1").arg(i);
        const QString upload = beginUpload(server, key);
        ASSERT_FALSE(upload.isEmpty());
        const auto putPart = [&](int number, const QByteArray &body) {
            return exchange(server, server.requestHead("PUT", partTarget(server, key, upload, number), body.size()) + body);
        };
        for (qsizetype at = 0; at < c.parts.size(); ++at)
            ASSERT_EQ(putPart(int(at) + 1, c.parts[at]).status, 200);

        QByteArrayList parts = c.parts;
        if (c.refused) {
            const Answer refused = completeUpload(server, key, upload, parts);
            EXPECT_EQ(refused.status, 400) << refused.bytes.toStdString();
            EXPECT_EQ(refused.code, "EntityTooSmall") << refused.bytes.toStdString();
            const QByteArray &part = parts[c.refused - 1];
            EXPECT_TRUE(refused.bytes.contains(
                "<Message>Your proposed upload is smaller than the minimum allowed object size.</Message><ProposedSize>"
                + QByteArray::number(part.size()) + "</ProposedSize><MinSizeAllowed>5242880</MinSizeAllowed><PartNumber>"
                + QByteArray::number(c.refused) + "</PartNumber><ETag>"
                + QCryptographicHash::hash(part, QCryptographicHash::Md5).toHex() + "</ETag>"))
                << refused.bytes.toStdString();
            EXPECT_FALSE(server.storedObject(key)) << "kept " << described(server.storedObject(key));
            // Sent again whole, the part completes the upload.
            parts[c.refused - 1] = full;
            ASSERT_EQ(putPart(c.refused, full).status, 200);
        }
        const Answer complete = completeUpload(server, key, upload, parts);
        EXPECT_EQ(complete.status, 200) << complete.bytes.toStdString();
        EXPECT_TRUE(server.storedObject(key) == parts.join()) << "kept " << described(server.storedObject(key));
        kept.insert(key, parts.join().size());
    }
    EXPECT_EQ(listed(server), kept);
    qint64 keptBytes = 0;
    for (const qint64 size : kept)
        keptBytes += size;
    EXPECT_EQ(server.bytesStored(), keptBytes) << "parts are left behind";

    const QString client = QStringLiteral(R"(
import sys, boto3, botocore.config, botocore.exceptions
endpoint, bucket = sys.argv[1:]
s3 = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='%1',
                  aws_secret_access_key='%2', config=botocore.config.Config(
                      s3={'addressing_style': 'path'}, retries={'total_max_attempts': 1}))
upload = s3.create_multipart_upload(Bucket=bucket, Key='small')['UploadId']
parts = [{'PartNumber': n, 'ETag': s3.upload_part(Bucket=bucket, Key='small', UploadId=upload, PartNumber=n,
                                                  Body=b'x' * 1000)['ETag']} for n in (1, 2)]
try:
    s3.complete_multipart_upload(Bucket=bucket, Key='small', UploadId=upload, MultipartUpload={'Parts': parts})
except botocore.exceptions.ClientError as e:
    error = e.response['Error']
    print(e.response['ResponseMetadata']['HTTPStatusCode'], error['Code'], error['PartNumber'], error['ProposedSize'],
          error['MinSizeAllowed'])
)")
                               .arg(S3Server::accessKeyID, S3Server::secretAccessKey);
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), client, server.endpoint(), server.bucket()});
    ASSERT_TRUE(python.waitForFinished(120'000)) << "CompletesAnUploadOnlyWhenEveryPartButTheLastHoldsFiveMiB: the client is still sending";
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(python.readAllStandardOutput(), "400 EntityTooSmall 1 1000 5242880\n");
    EXPECT_FALSE(server.storedObject(QStringLiteral("small")));
}

// A real S3 client (Debian's boto3) streams a PUT and the parts of a multipart upload in
// aws-chunked with the checksum in a trailer, as it does over TLS: each is kept as its data.
TEST(S3Server, KeepsWhatARealClientStreams)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    // boto3 sends the checksum in a trailer only over TLS; the same request over plain HTTP.
    // Prints how each body was sent.
    const QString client = QStringLiteral(R"(
import sys, boto3, botocore.config
endpoint, bucket, key, algorithm, source = sys.argv[1:]
data = open(source, 'rb').read()
s3 = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='%1',
                  aws_secret_access_key='%2', config=botocore.config.Config(
                      s3={'addressing_style': 'path'}, retries={'total_max_attempts': 1}))
def in_trailer(params, **kwargs):
    params['context']['checksum']['request_algorithm']['in'] = 'trailer'
def sent(request, **kwargs):
    print(request.headers['x-amz-content-sha256'].decode())
for operation in ('PutObject', 'UploadPart'):
    s3.meta.events.register('before-call.s3.' + operation, in_trailer)
    s3.meta.events.register('before-send.s3.' + operation, sent)
s3.put_object(Bucket=bucket, Key=key, Body=data, ChecksumAlgorithm=algorithm)
upload = s3.create_multipart_upload(Bucket=bucket, Key=key + '.parts')['UploadId']
parts = []
for number, body in enumerate([data, data[:1000]], 1):
    etag = s3.upload_part(Bucket=bucket, Key=key + '.parts', UploadId=upload, PartNumber=number, Body=body,
                          ChecksumAlgorithm=algorithm)['ETag']
    parts.append({'PartNumber': number, 'ETag': etag})
s3.complete_multipart_upload(Bucket=bucket, Key=key + '.parts', UploadId=upload, MultipartUpload={'Parts': parts})
)")
                               .arg(S3Server::accessKeyID, S3Server::secretAccessKey);
    // More than one of its chunks, and a part as large as S3 takes one before the last.
    const QByteArray data = randomBytes(minPartSize + (64 << 10));
    QTemporaryDir folder;
    QFile source(folder.filePath(QStringLiteral("data")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(data);
    source.close();
    for (const QString &algorithm : {QStringLiteral("CRC32"), QStringLiteral("SHA1"), QStringLiteral("SHA256")}) {
        SCOPED_TRACE(algorithm.toStdString());
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), client, server.endpoint(), server.bucket(), algorithm, algorithm,
                      source.fileName()});
        ASSERT_TRUE(python.waitForFinished(120'000)) << "KeepsWhatARealClientStreams: the client is still sending";
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
                  QStringList(3, QStringLiteral("STREAMING-UNSIGNED-PAYLOAD-TRAILER")));
        EXPECT_TRUE(server.storedObject(algorithm) == data) << "kept " << described(server.storedObject(algorithm));
        const QString joined = algorithm + QStringLiteral(".parts");
        EXPECT_TRUE(server.storedObject(joined) == data + data.first(1000))
            << "kept " << described(server.storedObject(joined));
    }
}

// A multipart upload begun more than 7 days ago and never finished is ended at the server's start,
// its parts removed, as R2 ends it; a younger one goes on where it was.
TEST(S3Server, EndsMultipartUploadsBegunMoreThanSevenDaysAgoAtItsStart)
{
    S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    const QByteArray first = randomBytes(minPartSize);
    const QByteArray second = "the rest";
    const auto putPart = [&](const QString &key, const QString &upload, int number, const QByteArray &body) {
        return exchange(server, server.requestHead("PUT", partTarget(server, key, upload, number), body.size()) + body);
    };
    const QString oldKey = QStringLiteral("old.bin");
    const QString youngKey = QStringLiteral("young.bin");
    const QString oldUpload = beginUpload(server, oldKey);
    const QString youngUpload = beginUpload(server, youngKey);
    ASSERT_FALSE(oldUpload.isEmpty() || youngUpload.isEmpty());
    ASSERT_EQ(putPart(oldKey, oldUpload, 1, first).status, 200);
    ASSERT_EQ(putPart(youngKey, youngUpload, 1, first).status, 200);

    server.stop();
    ASSERT_TRUE(QFileInfo::exists(server.uploadFolder(oldUpload)));
    backdate(server.uploadFolder(oldUpload), std::chrono::days(8));
    backdate(server.uploadFolder(youngUpload), std::chrono::days(6));
    ASSERT_TRUE(server.start()) << server.output().toStdString();

    EXPECT_FALSE(QFileInfo::exists(server.uploadFolder(oldUpload)))
        << "the parts of an upload begun 8 days ago are kept";
    EXPECT_TRUE(server.output().contains(QStringLiteral("never finished: old.bin"))) << server.output().toStdString();
    const Answer oldPart = putPart(oldKey, oldUpload, 2, second);
    EXPECT_EQ(oldPart.code, "NoSuchUpload") << oldPart.bytes.toStdString();
    EXPECT_EQ(completeUpload(server, oldKey, oldUpload, {first}).code, "NoSuchUpload");
    EXPECT_FALSE(QFileInfo::exists(server.uploadFolder(oldUpload))) << "a part of an ended upload made it again";

    EXPECT_EQ(putPart(youngKey, youngUpload, 2, second).status, 200);
    const Answer complete = completeUpload(server, youngKey, youngUpload, {first, second});
    EXPECT_EQ(complete.status, 200) << complete.bytes.toStdString();
    EXPECT_TRUE(server.storedObject(youngKey) == first + second) << "kept " << described(server.storedObject(youngKey));
    EXPECT_EQ(listed(server), (QMap<QString, qint64>{{youngKey, first.size() + second.size()}}));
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
