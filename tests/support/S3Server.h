#pragma once

#include "DriveCore/keys/SecretStore.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <utility>

namespace TestSupport {

// An S3 server on a free loopback port (npm s3rver, from tests/node_modules, started through
// tools/s3-server.cjs), serving one bucket out of its own temporary folder. Stopped, and its
// folder removed, when this goes away.
// It checks signatures as S3 does and refuses requests that carry none, decodes aws-chunked
// bodies, and at its start ends multipart uploads begun more than 7 days before.
class S3Server {
public:
    static inline const QString accessKeyID = QStringLiteral("S3RVER");
    static inline const QString secretAccessKey = QStringLiteral("S3RVER");

    explicit S3Server(QString bucket = QStringLiteral("bucket"));
    S3Server(const S3Server &) = delete;
    S3Server &operator=(const S3Server &) = delete;
    ~S3Server() { stop(); }

    // The server says every listing asked of it, from its start on; before start().
    void logListings() { m_logListings = true; }
    // Where the server holds every object PUT it gets from now on, until told otherwise: before
    // reading its body (an upload in flight) or once the object is in place, before answering (an
    // upload done that its client does not know of yet). A held PUT whose client has gone is
    // then refused, or its object stays, as S3 would do.
    enum class Hold { none, beforeBody, beforeAnswer };
    void holdWrites(Hold where);
    // The keys of the PUTs it has held so far, in the order it held them.
    QStringList heldWrites();
    // Holds every listing of the whole bucket (one without a delimiter, as a read of the whole
    // tree asks) before answering, from now on until told otherwise; holdWrites(Hold::none) lets
    // them go too. One hold at a time: this replaces a hold of writes.
    void holdTreeListings();
    // How many listings of the whole bucket it has held so far.
    int heldTreeListings();
    // Starts the server and waits until it answers; false (see output()) when it does not.
    bool start();
    // SIGTERM, then SIGKILL when it has not closed within a few seconds.
    void stop();
    // Ends it at once, as a crash would; start() again serves the same folder.
    void kill();
    // Asks it to close (SIGTERM) and returns at once.
    void beginClose();
    // Waits up to `limit` for it to end; its exit status when it ended by itself, not by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);

    int port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    const QString &bucket() const { return m_bucket; }
    // Where it keeps its buckets.
    QString folder() const { return m_folder.path(); }
    // The keys of this server's bucket, as setup would store them.
    DriveCore::StorageSecrets secrets() const;
    // What a request's V4 signature was made with, and the signature: a body sent in signed
    // chunks (aws-chunked) signs each chunk with the same key, time and scope, in a chain that
    // begins with this signature.
    struct Signing {
        QByteArray key;
        QByteArray time;
        QByteArray scope;
        QByteArray signature;
    };
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    // The head of a request for `target` (its path and query, as sent) announcing `length` body
    // bytes and asking the server to close the connection once it has answered. Signed as an S3
    // client signs (AWS Signature V4) with this server's access key id and `secret`, naming
    // `payloadHash` as the body's SHA-256 (hex) or how the body is sent, with `headers` (lower-case
    // names) signed too; with an empty `secret` it carries no authentication at all. What it was
    // signed with goes to `signing`, when given.
    QByteArray requestHead(const QByteArray &method, const QString &target, qint64 length,
                           const QString &secret = secretAccessKey,
                           const QByteArray &payloadHash = QByteArrayLiteral("UNSIGNED-PAYLOAD"),
                           const Headers &headers = {}, Signing *signing = nullptr) const;
    // PUTs `body` as the object `key` as a plain S3 client would: with none of the engine's
    // metadata (no modification time of its own). The answer's HTTP status; 0 when none came.
    int put(const QString &key, const QByteArray &body) const;
    // The names of every object in the bucket, sorted, read from the server's folder.
    QStringList objectNames() const;
    // The bytes of the object `key` as the server keeps it in place, read from its folder;
    // nothing when it has no such object.
    std::optional<QByteArray> storedObject(const QString &key) const;
    // The folder where the server keeps the parts of the multipart upload `uploadID` until it is
    // completed or ended.
    QString uploadFolder(const QString &uploadID) const;
    // The bytes of every object in the bucket, including those being written.
    qint64 bytesStored() const;
    // What the server wrote, for failure messages.
    QString output();
    // How many listings of the bucket (one page each) were asked of it so far; with logListings().
    int listingsAnswered();

private:
    QString holdFile() const;

    QString m_bucket;
    QTemporaryDir m_folder;
    QTemporaryDir m_control;
    QProcess m_process;
    QByteArray m_output;
    int m_port = 0;
    bool m_logListings = false;
};

} // namespace TestSupport
