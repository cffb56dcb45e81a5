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

// Under nohup a hang-up stays ignored, and stays so afterwards.
TEST(TerminationSignals, AnIgnoredHangUpStaysIgnored)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        TerminationSignals watch;
        ASSERT_TRUE(watch.isWatching());
        struct sigaction during = {};
        ASSERT_EQ(::sigaction(SIGHUP, nullptr, &during), 0);
        EXPECT_EQ(during.sa_handler, SIG_IGN) << "a hang-up would quit";
        int requests = 0;
        QObject::connect(&watch, &TerminationSignals::terminateRequested, [&] { ++requests; });
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(TestSupport::spinUntil([&] { return requests > 0; })) << "AnIgnoredHangUpStaysIgnored: SIGTERM";
    }
    struct sigaction after = {};
    ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}
