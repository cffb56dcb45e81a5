/*
 * Sends HTTP requests through Qt's QNetworkAccessManager as QCoro tasks and sorts each outcome
 * into either an answer with a status or a transport error. sharedNetworkAccess keeps one manager
 * per thread. On the application thread the manager comes from newApplicationNetworkAccess, whose
 * managers are listed and deleted by a post routine. On other threads a thread_local unique_ptr
 * owns it. sendHTTP checks the token, starts the request, lets a cancellation abort it while it
 * waits, and checks the token again before it reads the outcome. httpReasonPhrase is a plain
 * lookup with a fallback for each status class.
 */
#include "DriveCore/platform/HTTPSend.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

namespace DriveCore {

namespace {

// The main thread's managers, deleted by a routine the application object's destructor calls
// first thing.
std::vector<QPointer<QNetworkAccessManager>> &applicationManagers()
{
    // The QPointers turn null for managers that were already deleted elsewhere, and deleting a
    // null pointer does nothing.
    static std::vector<QPointer<QNetworkAccessManager>> managers;
    return managers;
}

void deleteApplicationManagers()
{
    // Emptying the list before deleting lets a later newApplicationNetworkAccess see it empty and
    // register the routine again.
    for (const QPointer<QNetworkAccessManager> &manager : std::exchange(applicationManagers(), {}))
        delete manager.data();
}

// One manager per thread, so connections are reused. The main thread's goes with the
// application object; other threads' go with the thread.
QNetworkAccessManager &sharedNetworkAccess()
{
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    thread_local QPointer<QNetworkAccessManager> manager;
    // The QPointer turns null once the post routine deletes the manager, so the next call on that
    // thread makes a fresh one. Without an application object, every thread owns its own manager.
    if (!manager) {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            manager = newApplicationNetworkAccess();
        } else {
            owned = std::make_unique<QNetworkAccessManager>();
            manager = owned.get();
        }
    }
    return *manager;
}

// Plain GETs go through get(), which also serves answers that are not HTTP (file:, data:).
QNetworkReply *start(QNetworkAccessManager &manager, const HTTPRequest &request)
{
    // A GET with a body goes through sendCustomRequest, because get() sends none.
    if (request.method == "GET" && request.body.isEmpty())
        return manager.get(request.request);
    return manager.sendCustomRequest(request.request, request.method, request.body);
}

// Qt keeps the status of a head that arrived when the connection then failed: a body cut short
// by a closed connection, a stall or a broken encoding is no answer. Errors that Qt derives
// from the status itself (401, 404, 500 ...) are answers.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    // Qt numbers its connection-level errors below the proxy errors. Proxy, content and server
    // errors therefore count as answers when a status arrived, and ProtocolFailure, a malformed
    // answer, is added by name.
    return (error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError)
        || error == QNetworkReply::ProtocolFailure;
}

struct DeleteLater {
    // Deleted later rather than at once, because the coroutine resumes from the reply's own
    // finished signal.
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

} // namespace

QNetworkAccessManager *newApplicationNetworkAccess()
{
    // Parented to the application object; it is null when none exists.
    auto *manager = new QNetworkAccessManager(QCoreApplication::instance());
    // The application object runs its routines once, so a later one needs it added again.
    if (applicationManagers().empty())
        qAddPostRoutine(deleteApplicationManagers);
    applicationManagers().emplace_back(manager);
    return manager;
}

QString httpReasonPhrase(int status)
{
    // Status 0 is what sendHTTP reports for an answer that was not HTTP.
    switch (status) {
    case 0:
        return QStringLiteral("No Response");
    case 100:
        return QStringLiteral("Continue");
    case 101:
        return QStringLiteral("Switching Protocols");
    case 300:
        return QStringLiteral("Multiple Choices");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 303:
        return QStringLiteral("See Other");
    case 304:
        return QStringLiteral("Not Modified");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 402:
        return QStringLiteral("Payment Required");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 406:
        return QStringLiteral("Not Acceptable");
    case 407:
        return QStringLiteral("Proxy Authentication Required");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 411:
        return QStringLiteral("Length Required");
    case 412:
        return QStringLiteral("Precondition Failed");
    case 413:
        return QStringLiteral("Content Too Large");
    case 414:
        return QStringLiteral("URI Too Long");
    case 415:
        return QStringLiteral("Unsupported Media Type");
    case 416:
        return QStringLiteral("Range Not Satisfiable");
    case 417:
        return QStringLiteral("Expectation Failed");
    case 421:
        return QStringLiteral("Misdirected Request");
    case 422:
        return QStringLiteral("Unprocessable Content");
    case 423:
        return QStringLiteral("Locked");
    case 425:
        return QStringLiteral("Too Early");
    case 426:
        return QStringLiteral("Upgrade Required");
    case 428:
        return QStringLiteral("Precondition Required");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 431:
        return QStringLiteral("Request Header Fields Too Large");
    case 451:
        return QStringLiteral("Unavailable For Legal Reasons");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 501:
        return QStringLiteral("Not Implemented");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    case 505:
        return QStringLiteral("HTTP Version Not Supported");
    case 507:
        return QStringLiteral("Insufficient Storage");
    case 511:
        return QStringLiteral("Network Authentication Required");
    }
    // Fallbacks by class: 299 gives "Success" and 418 gives "Client Error". Anything outside 100
    // to 599, negatives included, gives "Unknown Status".
    if (status >= 100 && status < 200)
        return QStringLiteral("Informational");
    if (status >= 200 && status < 300)
        return QStringLiteral("Success");
    if (status >= 300 && status < 400)
        return QStringLiteral("Redirection");
    if (status >= 400 && status < 500)
        return QStringLiteral("Client Error");
    if (status >= 500 && status < 600)
        return QStringLiteral("Server Error");
    return QStringLiteral("Unknown Status");
}

QCoro::Task<HTTPResponse> liveHTTPSend(HTTPRequest request, CancelToken token)
{
    // The manager is looked up on the calling thread when the call is made.
    return sendHTTP(sharedNetworkAccess(), std::move(request), std::move(token));
}

QCoro::Task<HTTPResponse> sendHTTP(QNetworkAccessManager &manager, HTTPRequest request, CancelToken token)
{
    // A token already cancelled sends nothing.
    checkCancelled(token);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(start(manager, request));
    {
        QNetworkReply *raw = reply.get();
        // An abort makes the reply finish, so the await resumes. The braces remove the hook before
        // the reply is read.
        const CancelHook abortOnCancel(token, raw, [raw] { raw->abort(); });
        co_await raw;
    }
    // Turns a cancellation of ours into CancelledError. Any OperationCanceledError left after this
    // check is therefore Qt's own transfer time-out.
    checkCancelled(token);
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Example: a 404 comes with ContentNotFoundError and is returned as status 404. A 200 whose
    // body was cut short by a closed connection carries RemoteHostClosedError and is thrown at the
    // end.
    if (status.isValid() && !isTransportFailure(error))
        co_return HTTPResponse{reply->readAll(), status.toInt()};
    // No error and no status means a file: or data: answer, reported as status 0.
    if (error == QNetworkReply::NoError)
        co_return HTTPResponse{reply->readAll(), 0};
    // Qt reports its transfer time-out as a cancellation; we did not cancel, so it timed out.
    if (error == QNetworkReply::OperationCanceledError)
        throw HTTPTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    throw HTTPTransportError(error, reply->errorString());
}

} // namespace DriveCore
