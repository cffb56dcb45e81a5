/*
 * Exercises TestSupport::await and its handling of hung tasks. `never` suspends on a Waker's
 * `fired` signal, so each test decides whether a hung task ends by firing that waker or leaving it
 * alone. The cases check that a hang fails the current case by name and throws, that
 * hungTasksEnded waits only for a hung task that can still end, and that a finished await returns
 * the task's value or rethrows its error.
 */
#include "support/TestSupport.h"

#include "DriveCore/support/Tasks.h"

#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// A task that never ends: it waits on a waker that nobody fires.
QCoro::Task<int> never(std::shared_ptr<DriveCore::detail::Waker> waker)
{
    // The coroutine frame holds its own copy of the shared_ptr, so the waker lives as long as the
    // suspended frame, which hung keeps for the rest of the run.
    co_await qCoro(waker.get(), &DriveCore::detail::Waker::fired);
    co_return 1;
}

} // namespace

TEST(TestSupport, AHungAwaitFailsTheCaseByNameWithinItsLimit)
{
    auto waker = std::make_shared<DriveCore::detail::Waker>();
    // EXPECT_NONFATAL_FAILURE requires exactly one nonfatal failure containing this text, so the
    // test name and the 50 ms limit must both appear in the message.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(TestSupport::await(never(waker), 50ms), std::runtime_error),
                            "TestSupport.AHungAwaitFailsTheCaseByNameWithinItsLimit: an await did not finish within 50 ms");
}

// A hung task goes on in what it was started on; a fixture awaits its end before it destroys that.
TEST(TestSupport, AHungAwaitsTaskIsWaitedForUntilItEnds)
{
    // `ended` is written from the resumed coroutine, so it is declared outside the loop and shared
    // by both rounds; only the woken round can set it.
    const auto task = [](std::shared_ptr<DriveCore::detail::Waker> waker, bool &ended) -> QCoro::Task<> {
        co_await never(waker);
        ended = true;
    };
    bool ended = false;
    for (const bool woken : {false, true}) {
        SCOPED_TRACE(woken ? "woken" : "never woken");
        auto waker = std::make_shared<DriveCore::detail::Waker>();
        EXPECT_NONFATAL_FAILURE(EXPECT_THROW(TestSupport::await(task(waker, ended), 50ms), std::runtime_error),
                                "an await did not finish within 50 ms");
        if (woken)
            QTimer::singleShot(0, waker.get(), &DriveCore::detail::Waker::fire);
        // In the woken round the queued fire resumes the task within the wait. In the other round
        // 50 ms pass, false is returned, and the flag is dropped so the next round starts with one
        // entry.
        EXPECT_EQ(TestSupport::hungTasksEnded(woken ? 60s : 50ms), woken);
        EXPECT_EQ(ended, woken);
    }
    // The first round's task is still suspended, but its flag was dropped at its own limit, so
    // this returns true at once.
    EXPECT_TRUE(TestSupport::hungTasksEnded(50ms)) << "one given up on is not waited for again";
}

TEST(TestSupport, AnAwaitThatEndsGivesItsResultOrError)
{
    EXPECT_EQ(TestSupport::await([]() -> QCoro::Task<int> { co_return 7; }()), 7);
    EXPECT_THROW(TestSupport::await([]() -> QCoro::Task<> {
                     // Suspending first makes the throw come from a resumption inside the loop
                     // that await runs, not during the task's start.
                     co_await DriveCore::sleep(1ms);
                     throw std::logic_error("failed");
                 }()),
                 std::logic_error);
}
