#include "Platform/MainLoop.h"
#include "tests/support/ForkedCall.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A counters request that comes while the daemon still starts must not end it.
TEST(MainLoopSignals, ASignalNotYetCaughtIsIgnoredNotFatal)
{
    const ProgramResult ignored = runForked([] {
        platform::ignoreUntilCaught(SIGUSR1);
        raise(SIGUSR1);
        return 7;
    });
    EXPECT_EQ(ignored.signal, 0);
    EXPECT_EQ(ignored.exitStatus, 7);

    // The control: without it the same signal is the end of the process.
    const ProgramResult uncaught = runForked([] {
        raise(SIGUSR1);
        return 7;
    });
    EXPECT_EQ(uncaught.signal, SIGUSR1);
}

} // namespace
