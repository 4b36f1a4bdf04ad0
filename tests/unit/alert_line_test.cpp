#include "Daemon/AlertLine.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto patience = 20s; // only bounds a broken test; nothing is timed

AlertLine::Offenders listing(std::int32_t pid)
{
    return [pid] { return std::vector<SuspendedOffender>{{{pid, 7}, {}, {"/home/u/" + std::to_string(pid)}}}; };
}

std::vector<std::int32_t> listedPids(const AlertLine& line)
{
    std::vector<std::int32_t> pids;
    for (const SuspendedOffender& offender : line.listed()) {
        pids.push_back(offender.process.pid);
    }
    return pids;
}

// Two rules' questions in one line: the second waits until the first is answered, and the
// file of suspended processes lists exactly what waits.
TEST(AlertLine, OneQuestionAtATimeInTheOrderTheyJoined)
{
    TempDirectory stage;
    AlertLine line(stage.path(), std::chrono::seconds(3600));
    const auto first = line.join(listing(100));
    const auto second = line.join(AlertLine::Offenders{}); // a place that keeps nothing in the file
    const auto third = line.join(listing(300));
    EXPECT_EQ(listedPids(line), (std::vector<std::int32_t>{100, 300}));

    line.awaitTurn(first);
    std::atomic<int> shown{0};
    std::thread later([&] {
        line.awaitTurn(second);
        shown = 2;
        line.leave(second);
        line.awaitTurn(third);
        shown = 3;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shown, 0) << "shown beside an open question";
    line.leave(first);
    EXPECT_TRUE(eventually([&] { return shown == 3; }, patience));
    later.join();
    EXPECT_EQ(listedPids(line), (std::vector<std::int32_t>{300}));
    EXPECT_EQ(line.size(), 1u);
    line.leave(third);
    EXPECT_TRUE(line.listed().empty());
}

TEST(AlertLine, AQuestionOpenForTheHoldLimitNoLongerHoldsBackTheNext)
{
    TempDirectory stage;
    AlertLine line(stage.path(), std::chrono::seconds(1));
    const auto first = line.join(listing(100));
    const auto second = line.join(listing(200));
    line.awaitTurn(first);
    const auto shownAt = std::chrono::steady_clock::now();
    line.awaitTurn(second); // returns only once the first has been open for the limit
    EXPECT_GE(std::chrono::steady_clock::now() - shownAt, line.holdLimit);
    EXPECT_EQ(line.size(), 2u);
    line.leave(second);
    line.leave(first);
}

// An offender is listed before it is stopped, so a daemon that ends in between leaves no
// process stopped that the next one does not know of; one that did not join is dropped at the
// next write.
TEST(AlertLine, AnOffenderAboutToBeStoppedIsListedFirst)
{
    TempDirectory stage;
    AlertLine line(stage.path(), std::chrono::seconds(3600));
    const auto waiting = line.join(listing(100));
    line.writeDown(listing(200));
    EXPECT_EQ(listedPids(line), (std::vector<std::int32_t>{100, 200}));
    line.writeDown();
    EXPECT_EQ(listedPids(line), (std::vector<std::int32_t>{100}));
    line.leave(waiting);
}

} // namespace
