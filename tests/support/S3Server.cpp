/*
 * Runs an s3rver under node for tests and speaks to it both over HTTP and through its folder.
 * start picks a free port and waits for the server's own "listening" line; the merged output
 * accumulates in m_output over every start, and the held-write and listing counters scan all of
 * it, so their counts run from the first start. Holds are told to the server through one file in
 * m_control, whose content names the hold; requestHead builds raw HTTP heads, signed with AWS
 * Signature V4, for put and for tests, while objectNames, storedObject, uploadFolder and
 * bytesStored read the server's folder layout directly.
 */
#include "support/S3Server.h"

#include "support/FreePort.h"
#include "support/StopProcess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

namespace TestSupport {

namespace {

// s3rver keeps each object as "<key>._S3rver_object" below the bucket's folder; one being
// written is "._S3rver_incoming/<id>.writing/object" until it is whole.
const QString objectSuffix = QStringLiteral("._S3rver_object");
const QString incomingFolder = QStringLiteral("._S3rver_incoming");
// Each unfinished multipart upload is a folder "._S3rver_uploads/<upload id>" holding its parts.
const QString uploadsFolder = QStringLiteral("._S3rver_uploads");

// QMessageAuthenticationCode::hash takes the message first and the key second, the reverse of this
// helper's parameters.
QByteArray hmac(const QByteArray &key, const QByteArray &text)
{
    return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
}

// A query's pairs as a signature has them: each name and value encoded, sorted.
QByteArray canonicalQuery(const QString &query)
{
    // Each name and value is decoded, then encoded again, so that already-encoded and plain input
    // both come out in one canonical form.
    QList<std::pair<QByteArray, QByteArray>> pairs;
    for (const QString &pair : query.split(u'&', Qt::SkipEmptyParts)) {
        // With no '=', `at` is -1: left(-1) keeps the whole pair and the value is empty, so
        // "uploads" becomes "uploads=".
        const qsizetype at = pair.indexOf(u'=');
        const auto encoded = [](const QString &part) {
            return QUrl::toPercentEncoding(QUrl::fromPercentEncoding(part.toUtf8()));
        };
        pairs.append({encoded(pair.left(at)), at < 0 ? QByteArray() : encoded(pair.mid(at + 1))});
    }
    // Pairs sort by encoded name, then value: "uploadId=x&partNumber=1" becomes
    // "partNumber=1&uploadId=x".
    std::sort(pairs.begin(), pairs.end());
    QByteArrayList joined;
    for (const auto &[name, value] : pairs)
        joined << name + '=' + value;
    return joined.join('&');
}

} // namespace

S3Server::S3Server(QString bucket) : m_bucket(std::move(bucket)) {}

bool S3Server::start()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString launcher = QStringLiteral(CORVANE_TOOLS_DIR "/s3-server.cjs");
    // At most five ports are tried; each failed attempt calls stop, which also clears any hold.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (m_logListings)
            environment.insert(QStringLiteral("S3_SERVER_LOG_LISTINGS"), QStringLiteral("1"));
        // The hold file's path is passed on every start, so a restart reads the same control file.
        environment.insert(QStringLiteral("S3_SERVER_HOLD_FILE"), holdFile());
        m_process.setProcessEnvironment(environment);
        m_process.start(node, {launcher, QStringLiteral("--silent"), QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--directory"), m_folder.path(),
                               QStringLiteral("--configure-bucket"), m_bucket});
        // Failing to start node at all, for instance with no node on PATH, ends start at once
        // without trying other ports.
        if (!m_process.waitForStarted())
            return false;
        // Its own line, not an answer on the port: another program may have taken the port
        // between choosing it and the start, and then s3rver exits; only then is another port
        // tried. Node loads s3rver for many seconds on a busy machine: the limit is for a server
        // that hangs, not for a slow start.
        const qsizetype from = m_output.size();
        const QDeadlineTimer deadline(std::chrono::minutes(3));
        while (m_process.state() == QProcess::Running && !deadline.hasExpired()) {
            m_process.waitForReadyRead(1000);
            m_output += m_process.readAll();
            if (m_output.indexOf("S3rver listening on ", from) >= 0)
                return true;
        }
        // A server that exited, as on a taken port, earns another port; one still running after
        // three minutes is stopped and start gives up.
        const bool ended = m_process.state() == QProcess::NotRunning;
        stop();
        if (!ended)
            return false;
    }
    return false;
}

void S3Server::holdWrites(Hold where)
{
    QFile file(holdFile());
    if (where == Hold::none) {
        file.remove();
        return;
    }
    // Whole or not at all: the server reads it while it is written.
    QSaveFile saved(holdFile());
    saved.open(QIODevice::WriteOnly);
    saved.write(where == Hold::beforeBody ? "body" : "answer");
    saved.commit();
}

QStringList S3Server::heldWrites()
{
    m_output += m_process.readAll();
    QStringList keys;
    // tools/s3-server.cjs says this once for every PUT it holds.
    static const QRegularExpression held(QStringLiteral("^Holding a PUT before its (?:body|answer): (.*)$"),
                                         QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch &match : held.globalMatch(QString::fromUtf8(m_output)))
        keys << match.captured(1);
    return keys;
}

void S3Server::holdTreeListings()
{
    // Same file as holdWrites, so "listing" replaces any write hold.
    QSaveFile saved(holdFile());
    saved.open(QIODevice::WriteOnly);
    saved.write("listing");
    saved.commit();
}

int S3Server::heldTreeListings()
{
    m_output += m_process.readAll();
    // tools/s3-server.cjs says this once for every listing it holds.
    return int(m_output.count("Holding a listing of the whole bucket: "));
}

QString S3Server::holdFile() const
{
    return m_control.filePath(QStringLiteral("hold"));
}

void S3Server::stop()
{
    // The hold is lifted before the process is stopped; the destructor and failed start attempts
    // go through here too.
    holdWrites(Hold::none);
    stopProcess(m_process);
    m_output += m_process.readAll();
}

void S3Server::kill()
{
    // Unlike stop, the hold file stays, so a start after kill finds the same hold in place.
    m_process.kill();
    m_process.waitForFinished(60'000);
    m_output += m_process.readAll();
}

void S3Server::beginClose()
{
    m_process.terminate();
}

std::optional<int> S3Server::waitForExit(std::chrono::milliseconds limit)
{
    // A process already ended needs no wait; a limit of 0 only checks. A timeout or an end by a
    // signal gives std::nullopt.
    const bool ended = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(int(limit.count()));
    m_output += m_process.readAll();
    if (!ended || m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

DriveCore::StorageSecrets S3Server::secrets() const
{
    return {endpoint(), m_bucket, accessKeyID, secretAccessKey};
}

QByteArray S3Server::requestHead(const QByteArray &method, const QString &target, qint64 length, const QString &secret,
                                 const QByteArray &payload, const Headers &headers, Signing *signing) const
{
    // Host is fixed without the port; being signed below, it must match what the server checks.
    const QByteArray host = "127.0.0.1";
    QByteArray head = method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: " + host
        + "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    // With an empty secret none of the x-amz and Authorization headers are added.
    if (secret.isEmpty())
        return head + "\r\n";

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray date = now.toString(QStringLiteral("yyyyMMdd")).toLatin1();
    const QByteArray time = now.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray scope = date + "/us-east-1/s3/aws4_request";
    // QMap keeps the names sorted, as the canonical headers need; a caller's header of the same
    // name replaces the default. Names are used exactly as given in both the canonical block and
    // SignedHeaders.
    QMap<QByteArray, QByteArray> signedHeaders{{"host", host}, {"x-amz-content-sha256", payload}, {"x-amz-date", time}};
    for (const auto &[name, value] : headers)
        signedHeaders.insert(name, value);
    QByteArray canonicalHeaders;
    for (auto it = signedHeaders.cbegin(); it != signedHeaders.cend(); ++it)
        canonicalHeaders += it.key() + ':' + it.value() + '\n';
    const QByteArray signedNames = signedHeaders.keys().join(';');
    // With no '?', left(-1) keeps the whole target as the path and the query part is empty.
    const qsizetype at = target.indexOf(u'?');
    // The headers block ends with '\n' and another follows it, giving the blank line between
    // headers and signed names.
    const QByteArray canonicalRequest = method + '\n' + target.left(at).toUtf8() + '\n'
        + (at < 0 ? QByteArray() : canonicalQuery(target.mid(at + 1))) + '\n' + canonicalHeaders + '\n' + signedNames
        + '\n' + payload;
    const QByteArray stringToSign = "AWS4-HMAC-SHA256\n" + time + '\n' + scope + '\n'
        + QCryptographicHash::hash(canonicalRequest, QCryptographicHash::Sha256).toHex();
    QByteArray key = "AWS4" + secret.toUtf8();
    // Splitting the scope gives date, region, service and "aws4_request", HMAC'd into the key in
    // that order.
    for (const QByteArray &part : scope.split('/'))
        key = hmac(key, part);
    const QByteArray signature = hmac(key, stringToSign).toHex();
    // These four values seed the chain of chunk signatures of an aws-chunked body.
    if (signing)
        *signing = {key, time, scope, signature};
    return head + "x-amz-content-sha256: " + payload + "\r\nx-amz-date: " + time
        + "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=" + accessKeyID.toUtf8() + '/' + scope
        + ", SignedHeaders=" + signedNames + ", Signature=" + signature + "\r\n\r\n";
}

int S3Server::put(const QString &key, const QByteArray &body) const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
    if (!socket.waitForConnected(10'000))
        return 0;
    // The bucket and key are percent-encoded with '/' left as is; the body goes unsigned
    // (UNSIGNED-PAYLOAD by default).
    socket.write(requestHead("PUT", u'/' + QString::fromLatin1(QUrl::toPercentEncoding(m_bucket + u'/' + key, "/")), body.size())
                 + body);
    // Writes until everything is sent or no progress comes for 10 s.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(10'000)) {
    }
    // The server closes the connection once it has answered.
    QByteArray answer;
    const QDeadlineTimer deadline(60'000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    // "HTTP/1.1 200 OK" gives bytes 9 to 11, so 200; anything else gives 0.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

QStringList S3Server::objectNames() const
{
    const QDir root(m_folder.filePath(m_bucket));
    QStringList names;
    // Hidden is needed for entries whose names begin with a dot.
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = root.relativeFilePath(it.next());
        // Only finished objects carry the suffix: "Photos/a.jpg._S3rver_object" gives
        // "Photos/a.jpg"; files of writes in progress are named "object" and left out.
        if (path.endsWith(objectSuffix))
            names << path.chopped(objectSuffix.size());
    }
    names.sort();
    return names;
}

std::optional<QByteArray> S3Server::storedObject(const QString &key) const
{
    // The key is used as a path under the bucket folder; an object that cannot be opened gives
    // nothing.
    QFile file(m_folder.filePath(m_bucket + u'/' + key + objectSuffix));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QString S3Server::uploadFolder(const QString &uploadID) const
{
    return m_folder.filePath(m_bucket + u'/' + uploadsFolder + u'/' + uploadID);
}

qint64 S3Server::bytesStored() const
{
    qint64 total = 0;
    QDirIterator it(m_folder.filePath(m_bucket), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file = it.nextFileInfo();
        // Counts finished objects and every "object" file of a write in progress under the
        // incoming folder; other files are not counted.
        if (file.fileName().endsWith(objectSuffix)
            || (file.fileName() == QStringLiteral("object") && file.path().contains(incomingFolder)))
            total += file.size();
    }
    return total;
}

QString S3Server::output()
{
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}

int S3Server::listingsAnswered()
{
    // Counts match only when the server was started after logListings().
    m_output += m_process.readAll();
    // tools/s3-server.cjs says this once for every listing asked of it.
    return int(m_output.count("Listing bucket \""));
}

} // namespace TestSupport
