/*
 * Tests for DriveCore's coroutine helpers: cancellable sleeps, time limits, hops between the
 * thread pool and the main thread, task handles and the combinators that join, bound or clean up
 * tasks. Each test builds QCoro tasks, then drives them with TestSupport::await or polls a flag
 * with spinUntil. Timers, queued calls and cross-thread hops only make progress inside those two
 * helpers or processEvents. The helpers below read CLOCK_BOOTTIME, and the armed boot-clock timers
 * this process holds, so that a sleep's clock and deadline can be checked.
 */
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;

namespace {

// Measures in milliseconds, truncated, how long a sleep took on the monotonic clock. That is why
// its caller accepts 29 for a 30 ms sleep.
QCoro::Task<qint64> timedSleep(std::chrono::milliseconds duration, CancelToken token)
{
    QElapsedTimer timer;
    timer.start();
    co_await sleep(duration, token);
    co_return timer.elapsed();
}

std::chrono::nanoseconds bootTime()
{
    // CLOCK_BOOTTIME keeps counting while the machine is suspended, unlike CLOCK_MONOTONIC. Its
    // reading is therefore the right reference for a continuous-clock sleep.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time left on each of this process's armed timer files that count CLOCK_BOOTTIME, as the
// kernel shows them in /proc/self/fdinfo.
std::vector<std::chrono::nanoseconds> bootTimersLeft()
{
    std::vector<std::chrono::nanoseconds> left;
    // Each open descriptor has one info file here. The entries are named after descriptor numbers.
    for (const QString &name : QDir(QStringLiteral("/proc/self/fdinfo")).entryList(QDir::Files)) {
        QFile file(QStringLiteral("/proc/self/fdinfo/") + name);
        // A descriptor closed after the listing has no info file left to open, so it is skipped.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString info = QString::fromLatin1(file.readAll());
        // The regexes are static, so they compile once. MultilineOption lets ^ and $ match each
        // line of the info text.
        static const QRegularExpression clock(QStringLiteral("^clockid: (\\d+)$"), QRegularExpression::MultilineOption);
        static const QRegularExpression value(QStringLiteral("^it_value: \\((\\d+), (\\d+)\\)$"),
                                              QRegularExpression::MultilineOption);
        const QRegularExpressionMatch clockMatch = clock.match(info);
        const QRegularExpressionMatch valueMatch = value.match(info);
        // Descriptors that are not timers have no clockid line. Timers on other clocks are ignored
        // as well.
        if (!clockMatch.hasMatch() || clockMatch.captured(1).toInt() != CLOCK_BOOTTIME || !valueMatch.hasMatch())
            continue;
        // it_value is (seconds, nanoseconds) until expiry. For example, (2, 499000000) gives 2.499
        // s.
        const auto remaining = std::chrono::seconds(valueMatch.captured(1).toLongLong())
            + std::chrono::nanoseconds(valueMatch.captured(2).toLongLong());
        // A disarmed timer shows (0, 0), so it is left out.
        if (remaining > 0ns)
            left.push_back(remaining);
    }
    return left;
}

} // namespace

// A sleep counts the clock that goes on while the computer is suspended, and its deadline is
// exactly its duration away: no slack that a coarse timer would take.
TEST(Tasks, SleepIsArmedOnTheContinuousClockForExactlyItsDuration)
{
    // Any other boot-clock timer already armed would spoil the count of one below.
    ASSERT_TRUE(bootTimersLeft().empty());
    CancelSource source;
    const auto before = bootTime();
    // The test relies on the timer being armed by the time sleep returns the task, before anyone
    // awaits it.
    QCoro::Task<> sleeping = sleep(2500ms, source.get_token());
    const auto after = bootTime();
    // The timer list is read between readFrom and readUntil, so the true deadline is some reading
    // instant plus left[0].
    const auto readFrom = bootTime();
    const std::vector<std::chrono::nanoseconds> left = bootTimersLeft();
    const auto readUntil = bootTime();
    ASSERT_EQ(left.size(), 1u) << "one timer on CLOCK_BOOTTIME";
    // The deadline lies between (read from + left) and (read until + left).
    EXPECT_GE(readUntil + left[0], before + 2500ms) << "not shortened";
    EXPECT_LE(readFrom + left[0], after + 2500ms) << "not stretched";
    source.request_stop();
    // Stopping the source must both end the sleep with CancelledError and release its timer
    // descriptor.
    EXPECT_THROW(await(std::move(sleeping)), CancelledError);
    EXPECT_TRUE(bootTimersLeft().empty()) << "the timer goes with its sleep";
}

// Waits of 2 s and more, where Qt's default timers allow themselves 5% either way, each measured
// on the continuous clock.
TEST(Tasks, LongSleepsAreNeverCutShort)
{
    // Sized before any task starts and never resized, so the references handed to the coroutines
    // stay valid.
    std::vector<std::chrono::nanoseconds> slept(5);
    std::vector<QCoro::Task<>> sleeps;
    for (size_t i = 0; i < slept.size(); ++i) {
        // The duration and the reference are passed as parameters rather than captures. Parameters
        // are stored in the coroutine frame, while a temporary lambda's captures die with the
        // lambda.
        sleeps.push_back([](std::chrono::milliseconds duration, std::chrono::nanoseconds &took) -> QCoro::Task<> {
            const auto start = bootTime();
            co_await sleep(duration);
            took = bootTime() - start;
        }(2010ms + 20ms * int(i), slept[i]));
    }
    // All five sleeps were created, and so started, before this await. They run side by side and
    // finish in about 2.1 s rather than 10.
    await(awaitInOrder(std::move(sleeps)));
    for (size_t i = 0; i < slept.size(); ++i)
        EXPECT_GE(slept[i], 2010ms + 20ms * int(i))
            << "sleep " << i << " took " << std::chrono::duration_cast<std::chrono::microseconds>(slept[i]).count()
            << " us";
}

TEST(Tasks, SleepCancelledMidwayEndsAtOnceWithCancellation)
{
    CancelSource source;
    // The single-shot only fires while await runs the event loop.
    QTimer::singleShot(20ms, [&] { source.request_stop(); });
    // A day-long sleep: only the cancellation can end it before the await's limit.
    EXPECT_THROW(await(sleep(24h, source.get_token())), CancelledError);
}

TEST(Tasks, SleepWithCancelledTokenThrowsWithoutWaiting)
{
    CancelSource source;
    source.request_stop();
    // A token already stopped must end the sleep at once. Otherwise the 10 s sleep would run out
    // first.
    EXPECT_THROW(await(sleep(10s, source.get_token())), CancelledError);
}

TEST(Tasks, SleepCancelledFromAnotherThread)
{
    CancelSource source;
    // request_stop is called from a plain std::thread. The sleep, waiting on the main thread, must
    // still notice it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    EXPECT_THROW(await(sleep(10s, source.get_token())), CancelledError);
    canceller.join();
}

TEST(Tasks, SleepRunsItsDuration)
{
    // A default-constructed token is never stopped, so only the duration ends this sleep.
    EXPECT_GE(await(timedSleep(30ms, {})), 29);
}

TEST(Tasks, TimeLimitFiresAndTheOperationSeesCancellation)
{
    bool sawCancellation = false;
    // The token is the one withTimeout hands in. The 20 ms limit stops it, which ends the 10 s
    // sleep early.
    auto op = [&](CancelToken token) -> QCoro::Task<int> {
        try {
            co_await sleep(10s, token);
        } catch (const CancelledError &) {
            sawCancellation = true;
            throw;
        }
        co_return 1;
    };
    // The operation itself ends in CancelledError, yet the caller sees TimeoutError because the
    // limit caused the cut.
    EXPECT_THROW(await(withTimeout(20ms, {}, op)), TimeoutError);
    // The catch ran, so the cancellation reached the operation before withTimeout gave up.
    EXPECT_TRUE(sawCancellation);
}

TEST(Tasks, TimeLimitPassesTheResultThrough)
{
    auto op = [](CancelToken token) -> QCoro::Task<int> {
        co_await sleep(1ms, token);
        co_return 42;
    };
    EXPECT_EQ(await(withTimeout(5s, {}, op)), 42);
}

TEST(Tasks, TimeLimitKeepsTheOperationsOwnErrorAndTheParentsCancellation)
{
    auto failing = [](CancelToken) -> QCoro::Task<> {
        throw std::runtime_error("own");
        co_return;
    };
    // An error of the operation's own passes through unchanged instead of being turned into a
    // timeout.
    EXPECT_THROW(await(withTimeout(5s, {}, failing)), std::runtime_error);

    CancelSource parent;
    QTimer::singleShot(10ms, [&] { parent.request_stop(); });
    auto sleeping = [](CancelToken token) -> QCoro::Task<> { co_await sleep(10s, token); };
    // The parent stops at 10 ms, well before the 5 s limit. The result is therefore a
    // cancellation, not a TimeoutError.
    EXPECT_THROW(await(withTimeout(5s, parent.get_token(), sleeping)), CancelledError);
}

TEST(Tasks, WorkerResultArrivesOnTheMainThread)
{
    QThread *main = QThread::currentThread();
    QThread *worker = nullptr;
    auto task = [&]() -> QCoro::Task<QThread *> {
        auto work = [&] {
            worker = QThread::currentThread();
            return 7;
        };
        // The lambda runs on a pool thread. The coroutine resumes on the thread that awaited it.
        const int value = co_await runInPool(std::move(work));
        EXPECT_EQ(value, 7);
        co_return QThread::currentThread();
    };
    EXPECT_EQ(await(task()), main);
    EXPECT_NE(worker, main);
}

TEST(Tasks, WorkerErrorIsRethrownToTheAwaiter)
{
    // An exception thrown on the pool thread crosses back and is rethrown at the co_await. Work
    // returning void is accepted too.
    EXPECT_THROW(await(runInPool([]() -> int { throw std::invalid_argument("bad"); })), std::invalid_argument);
    EXPECT_NO_THROW(await(runInPool([] {})));
}

TEST(Tasks, OnMainThreadHopsFromAWorker)
{
    QThread *ranOn = nullptr;
    // onMainThread only queues the call. The worker is joined before any event is processed, so
    // ranOn can be set only inside spinUntil.
    std::thread worker([&] { onMainThread([&] { ranOn = QThread::currentThread(); }); });
    worker.join();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QThread::currentThread());
}

TEST(Tasks, TaskWhoseOwnerIsGoneEndsQuietly)
{
    // The owner holds the handle; the coroutine holds the owner weakly.
    struct Owner : QObject {
        int ticks = 0;
        TaskHandle<> loop;
    };
    auto *owner = new Owner;
    bool ended = false;
    owner->loop = TaskHandle<>::start([weak = QPointer<Owner>(owner), &ended](CancelToken token) -> QCoro::Task<> {
        try {
            while (true) {
                co_await sleep(5ms, token);
                // QPointer becomes null when the owner is deleted, so the loop stops before
                // touching freed memory.
                if (!weak)
                    break;
                ++weak->ticks;
            }
        } catch (const CancelledError &) {
        }
        ended = true;
    });
    // At least two ticks prove the loop runs before the owner goes away.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return owner->ticks >= 2; }));
    // Deleting the owner destroys the handle as well. The loop then ends either by cancellation,
    // which is swallowed, or through the null check; both paths set ended.
    delete owner;
    EXPECT_TRUE(TestSupport::spinUntil([&] { return ended; }));
}

TEST(Tasks, HandleCancelAndResult)
{
    auto handle = TaskHandle<int>::start([](CancelToken token) -> QCoro::Task<int> {
        co_await sleep(10s, token);
        co_return 1;
    });
    EXPECT_FALSE(handle.isFinished());
    handle.cancel();
    // After cancel, result() rethrows the cancellation, and the handle then reports itself
    // finished.
    EXPECT_THROW(await(handle.result()), CancelledError);
    EXPECT_TRUE(handle.isFinished());

    auto quick = TaskHandle<QString>::start([](CancelToken token) -> QCoro::Task<QString> {
        co_await sleep(1ms, token);
        co_return QStringLiteral("done");
    });
    EXPECT_EQ(await(quick.result()), QStringLiteral("done"));
}

TEST(Tasks, EveryWaiterSeesTheEndEvenAfterTheHandleIsGone)
{
    CancelSource release;
    auto handle = std::make_unique<TaskHandle<>>(
        TaskHandle<>::start([&](CancelToken) -> QCoro::Task<> { co_await sleep(10s, release.get_token()); }));
    int ended = 0;
    const auto waiter = [&ended](QCoro::Task<> end) -> QCoro::Task<> {
        co_await std::move(end);
        ++ended;
    };
    // Each ended() call gives its own task, so two independent waiters watch the same end.
    auto first = waiter(handle->ended());
    auto second = waiter(handle->ended());
    // Going away cancels only the handle's own token; the task ends when its sleep does.
    handle.reset();
    QCoreApplication::processEvents();
    // One event pass after the reset shows that neither waiter was resumed early.
    EXPECT_EQ(ended, 0);
    release.request_stop();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return ended == 2; }));

    auto failed = TaskHandle<>::start([](CancelToken) -> QCoro::Task<> {
        co_await sleep(1ms);
        throw std::runtime_error("broken");
    });
    // ended() completes normally even for a failed task, and can be awaited more than once. Only
    // result() rethrows the failure.
    await(failed.ended());
    await(failed.ended());
    EXPECT_THROW(await(failed.result()), std::runtime_error);
}

// A bounded wait for a task that goes on: the cancel ends the wait, not the task.
TEST(Tasks, EndedBeforeWaitsForTheEndOrTheCancelWhicheverComesFirst)
{
    CancelSource release;
    auto handle = TaskHandle<>::start([&](CancelToken) -> QCoro::Task<> { co_await sleep(10s, release.get_token()); });
    CancelSource bound;
    bool answer = true;
    bool answered = false;
    auto waiting = [](QCoro::Task<bool> ended, bool &answer, bool &answered) -> QCoro::Task<> {
        answer = co_await std::move(ended);
        answered = true;
    }(endedBefore(handle.ended(), bound.get_token()), answer, answered);
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    bound.request_stop();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return answered; }));
    EXPECT_FALSE(answer);
    // The bound's cancel ended only the wait; the task keeps sleeping.
    EXPECT_FALSE(handle.isFinished());

    release.request_stop();
    // With a never-stopped token, endedBefore waits for the end and answers true.
    EXPECT_TRUE(await(endedBefore(handle.ended(), {})));
    auto failed = TaskHandle<>::start([](CancelToken) -> QCoro::Task<> {
        co_await sleep(1ms);
        throw std::runtime_error("broken");
    });
    // A task that failed still counts as ended.
    EXPECT_TRUE(await(endedBefore(failed.ended(), {})));
}

TEST(Tasks, ChildTasksAreAwaitedInOrder)
{
    auto child = [](int value, std::chrono::milliseconds delay) -> QCoro::Task<int> {
        co_await sleep(delay);
        co_return value;
    };
    std::vector<QCoro::Task<int>> tasks;
    // The finish order is 2, 3, 1, but the results come back in vector order.
    tasks.push_back(child(1, 30ms));
    tasks.push_back(child(2, 1ms));
    tasks.push_back(child(3, 10ms));
    EXPECT_EQ(await(awaitInOrder(std::move(tasks))), (std::vector<int>{1, 2, 3}));
}

TEST(Tasks, CancelHookDoesNothingAfterItIsGone)
{
    CancelSource source;
    int calls = 0;
    {
        QObject context;
        // The hook is destroyed before the stop, so its action must never run.
        CancelHook hook(source.get_token(), &context, [&] { ++calls; });
    }
    source.request_stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);

    QObject context;
    CancelHook hook(source.get_token(), &context, [&] { ++calls; });
    // On a token already stopped, the hook posts its action instead of calling it from its
    // constructor.
    EXPECT_EQ(calls, 0) << "the action is queued, not run inline";
    EXPECT_TRUE(TestSupport::spinUntil([&] { return calls == 1; }));
}

TEST(Tasks, WhileAliveReportsAnOwnerDestroyedDuringTheWait)
{
    const auto later = [](int value, bool fail) -> QCoro::Task<int> {
        co_await DriveCore::sleep(10ms);
        if (fail)
            throw std::runtime_error("failed");
        co_return value;
    };
    for (const bool fail : {false, true}) {
        auto *owner = new QObject;
        // The owner is deleted at about 1 ms, before the 10 ms task ends. OwnerGone wins whether
        // the task would succeed or fail.
        QTimer::singleShot(1ms, owner, [owner] { owner->deleteLater(); });
        EXPECT_TRUE(TestSupport::failureOf<OwnerGone>(whileAlive(QPointer(owner), later(1, fail)))) << fail;
    }
    QObject owner;
    EXPECT_EQ(await(whileAlive(QPointer(&owner), later(7, false))), 7);
    // While the owner lives, the task's own result or error passes through.
    EXPECT_TRUE(TestSupport::failureOf<std::runtime_error>(whileAlive(QPointer(&owner), later(7, true))));
}

TEST(Tasks, AwaitBothGivesBothValuesOrTheFailureThatCancelledTheOther)
{
    const auto value = [](int v, std::chrono::milliseconds after) {
        return [v, after](CancelToken token) -> QCoro::Task<int> {
            co_await sleep(after, token);
            co_return v;
        };
    };
    const auto failing = [](std::chrono::milliseconds after) {
        return [after](CancelToken token) -> QCoro::Task<int> {
            co_await sleep(after, token);
            throw std::runtime_error("failed");
        };
    };
    EXPECT_EQ(await(awaitBoth(value(1, 1ms), value(2, 2ms), {})), std::pair(1, 2));
    // The second fails first: the first, cancelled, gives way to the failure.
    EXPECT_THROW(await(awaitBoth(value(1, 10min), failing(1ms), {})), std::runtime_error);
    EXPECT_THROW(await(awaitBoth(failing(1ms), value(2, 10min), {})), std::runtime_error);
    // The caller's cancellation stays a cancellation.
    CancelSource source;
    source.request_stop();
    // Both tasks see a stopped token at once, and the caller's cancellation is reported as
    // CancelledError.
    EXPECT_THROW(await(awaitBoth(value(1, 10min), value(2, 10min), source.get_token())), CancelledError);
}

// The clean-up runs only after a failure, before the failure goes on; a failing clean-up
// does not hide the failure it cleaned up after.
TEST(Tasks, CleanupOnFailureRunsBeforeTheFailureGoesOn)
{
    struct Case {
        const char *name;
        bool taskFails;
        bool cleanupFails;
    };
    // There is no case where only the clean-up fails, because the clean-up never runs when the
    // task succeeds.
    for (const Case c : {Case{"success", false, false}, Case{"failure", true, false}, Case{"both fail", true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<QString> steps;
        const auto task = [&]() -> QCoro::Task<int> {
            // The zero sleep makes each step resume asynchronously, so the recorded order reflects
            // the real sequencing.
            co_await sleep(0ms);
            steps.push_back(QStringLiteral("task"));
            if (c.taskFails)
                throw std::runtime_error("task");
            co_return 7;
        };
        const auto cleanup = [&]() -> QCoro::Task<> {
            co_await sleep(0ms);
            steps.push_back(QStringLiteral("cleanup"));
            if (c.cleanupFails)
                throw std::runtime_error("cleanup");
        };
        try {
            EXPECT_EQ(await(cleanupOnFailure(task(), cleanup)), 7);
            steps.push_back(QStringLiteral("returned"));
        } catch (const std::runtime_error &error) {
            steps.push_back(QString::fromUtf8(error.what()) + QStringLiteral(" thrown"));
        }
        // In "both fail" the caller still gets "task". The clean-up's own error is dropped.
        const std::vector<QString> expected = c.taskFails ? std::vector<QString>{"task", "cleanup", "task thrown"}
                                                          : std::vector<QString>{"task", "returned"};
        EXPECT_EQ(steps, expected);
    }
}

// The caller of untilBound goes on whatever the operation did; a failure that is no cut of the
// bound's still leaves its cause in the log, once.
TEST(Tasks, UntilBoundSaysWhetherTheOperationEndedAndLogsAFailureThatIsNoCancellation)
{
    struct Case {
        const char *name;
        std::function<QCoro::Task<>(CancelToken)> op;
        bool ended;
        QStringList logged;
    };
    const Case cases[] = {
        {.name = "ends", .op = [](CancelToken) -> QCoro::Task<> { co_await sleep(0ms); }, .ended = true, .logged = {}},
        {.name = "cut by the bound",
         .op = [](CancelToken token) -> QCoro::Task<> { co_await sleep(1h, token); },
         .ended = false,
         .logged = {}},
        {.name = "fails",
         .op = [](CancelToken) -> QCoro::Task<> {
             co_await sleep(0ms);
             throw std::runtime_error("the engine went away");
         },
         .ended = false,
         .logged = {QStringLiteral("An operation awaited within a bound failed: the engine went away")}},
        {.name = "throws something that is no exception",
         .op = [](CancelToken) -> QCoro::Task<> {
             co_await sleep(0ms);
             throw 7;
         },
         .ended = false,
         .logged = {QStringLiteral("An operation awaited within a bound failed: unknown error")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Messages are captured per case, for this scope only.
        const TestSupport::LogCapture logs;
        CancelSource bound;
        std::optional<bool> ended;
        auto waiting = [](QCoro::Task<bool> run, std::optional<bool> &ended) -> QCoro::Task<> {
            ended = co_await std::move(run);
        }(untilBound(bound.get_token(), c.op), ended);
        // One event pass lets the zero-length operations finish before the bound is stopped. The
        // hour-long sleep is still pending, so the stop cuts it.
        QCoreApplication::processEvents();
        bound.request_stop();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return ended.has_value(); })) << "UntilBound…: " << c.name;
        EXPECT_EQ(*ended, c.ended);
        // Only the "tasks" category is compared. A cut logs nothing, and a failure logs its
        // message once; a thrown non-exception is logged as "unknown error".
        EXPECT_EQ(logs.messages(QStringLiteral("tasks")), c.logged);
    }
}
