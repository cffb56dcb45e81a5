#include "DriveCore/platform/TerminationSignals.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace DriveCore;

// A closed terminal (SIGHUP) must stop the drive in order, as SIGTERM and Ctrl+C do, not end
// the process at once with the engine left running.
TEST(TerminationSignals, TermIntAndHangUpEachAskForAnOrderlyQuit)
{
    TerminationSignals watch;
    ASSERT_TRUE(watch.isWatching());
    int requests = 0;
    QObject::connect(&watch, &TerminationSignals::terminateRequested, [&] { ++requests; });
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = requests;
        ASSERT_EQ(::raise(number), 0);
        EXPECT_TRUE(TestSupport::spinUntil([&] { return requests > before; }))
            << "TermIntAndHangUpEachAskForAnOrderlyQuit: no request for signal " << number;
    }
}
