// A program with leaks of its own planted where Qt runs our code: a timer's slot, a coroutine
// resumed by Qt, a pool task and a network reply's finished handler. The leak check must report each of them under the settings
// the tests run with (LeakCheckTest).
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtConcurrent>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Each leak has a size of its own, by which the report names it (frames may be inlined away).
void plant(std::size_t size)
{
    static void *volatile lost;
    lost = std::malloc(size);
    std::memset(lost, 1, size);
    lost = nullptr;
}

constexpr std::size_t inATimerSlot = 4001;
constexpr std::size_t inACoroutine = 4002;
constexpr std::size_t inAPoolTask = 4003;
constexpr std::size_t inAReplyHandler = 4004;

QCoro::Task<> resumedByQt()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::chrono::milliseconds(1));
    co_await timer;
    plant(inACoroutine);
}

// Answers every request on a loopback port with a short body, then closes the connection.
void answerRequests(QTcpServer &server)
{
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (!socket->peek(64 * 1024).contains("\r\n\r\n"))
                    return;
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        }
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        qFatal("planted-leak: cannot listen on a loopback port");
    answerRequests(server);
    QNetworkAccessManager network;
    QTimer::singleShot(0, &app, [] { plant(inATimerSlot); });
    resumedByQt().then([&] {
        auto *watcher = new QFutureWatcher<void>(&app);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, &app, [&] {
            const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
            QNetworkReply *reply = network.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, &app, [&app, reply] {
                plant(inAReplyHandler);
                reply->deleteLater();
                app.quit();
            });
        });
        watcher->setFuture(QtConcurrent::run([] { plant(inAPoolTask); }));
    });
    return app.exec();
}
