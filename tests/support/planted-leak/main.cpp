// A program with leaks of its own planted where Qt runs our code: a timer's slot, a coroutine
// resumed by Qt and a pool task. The leak check must report each of them under the settings
// the tests run with (LeakCheckTest).
#include <QCoreApplication>
#include <QFutureWatcher>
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

QCoro::Task<> resumedByQt()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::chrono::milliseconds(1));
    co_await timer;
    plant(inACoroutine);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, &app, [] { plant(inATimerSlot); });
    resumedByQt().then([] {
        auto *watcher = new QFutureWatcher<void>(qApp);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, qApp, &QCoreApplication::quit);
        watcher->setFuture(QtConcurrent::run([] { plant(inAPoolTask); }));
    });
    return app.exec();
}
