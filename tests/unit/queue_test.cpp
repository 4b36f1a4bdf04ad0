/*
 * Checks the way of an event from enqueue to job: the fifo keeps arrival order, the queue's
 * consumer passes each event to a filter, and accepted events run as jobs on a WorkPool. Tests
 * follow this from outside through Seen, promises and counters, and wait for a condition instead
 * of assuming a speed. Several put the queue or pool in an inner scope, because its end waits for
 * submitted jobs and the results can then be read. What a queue's callbacks capture is declared
 * before the queue, so it outlives the threads that use it.
 */
#include "Daemon/EventFifo.h"
#include "Daemon/Queue.h"
#include "Daemon/WorkPool.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Generous: only reached when the behaviour under test is missing.
constexpr auto patience = 20s;

// Gives each event an empty Process of its own, as these tests tell events apart by path or by
// pointer.
EventPtr eventFor(const std::string& path)
{
    return std::make_shared<Event>(path, std::make_shared<Process>(), 4);
}

// Collects what the consumer's filter sees, and lets the test wait for it.
class Seen {
public:
    // Called from the queue's threads while the test waits on its own, so the change and the
    // notice are both made under the lock.
    void add(const std::string& path)
    {
        std::lock_guard guard(lock);
        paths.push_back(path);
        changed.notify_all();
    }
    // Returns false when patience runs out. The predicate is checked first, so paths that arrived
    // before the call count too.
    bool waitFor(std::size_t count)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, patience, [&] { return paths.size() >= count; });
    }
    // Returns a copy, which the test can compare without the lock while more paths arrive.
    std::vector<std::string> snapshot()
    {
        std::lock_guard guard(lock);
        return paths;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> paths;
};

// An empty fifo answers dequeue with null at once instead of waiting, both before the first event
// and after the last.
TEST(EventFifo, FirstInFirstOutAndEmpty)
{
    EventFifo fifo;
    EXPECT_TRUE(fifo.empty());
    EXPECT_EQ(fifo.dequeue(), nullptr);
    EXPECT_TRUE(fifo.empty());
    const auto a = eventFor("a"), b = eventFor("b"), c = eventFor("c");
    fifo.enqueue(a);
    fifo.enqueue(b);
    fifo.enqueue(c);
    EXPECT_FALSE(fifo.empty());
    EXPECT_EQ(fifo.dequeue(), a);
    EXPECT_EQ(fifo.dequeue(), b);
    EXPECT_EQ(fifo.dequeue(), c);
    EXPECT_EQ(fifo.dequeue(), nullptr);
    EXPECT_TRUE(fifo.empty());
}

TEST(Queue, FiltersInArrivalOrderAndRunsOneJobPerAcceptedEvent)
{
    constexpr int count = 500;
    Seen filtered, processed;
    std::vector<std::string> expectedFiltered, expectedProcessed;
    {
        Queue queue(
            [&](const EventPtr& event) {
                filtered.add(event->filePath);
                // The character '0' has the even code 48, so a digit's code is odd exactly when
                // the digit is. Of the 500 paths, 250 are accepted.
                return event->filePath.back() % 2 == 1; // odd last digit
            },
            [&](const EventPtr& event) { processed.add(event->filePath); });
        for (int i = 0; i < count; ++i) {
            const std::string path = "/d/" + std::to_string(i);
            expectedFiltered.push_back(path);
            if (path.back() % 2 == 1) {
                expectedProcessed.push_back(path);
            }
            queue.enqueue(eventFor(path));
        }
        // Waits until the filter has seen every event, so that the queue's end has only jobs left
        // to wait for.
        ASSERT_TRUE(filtered.waitFor(count));
    } // the queue's end waits for every job already handed to the pool
    EXPECT_EQ(filtered.snapshot(), expectedFiltered);
    auto jobs = processed.snapshot();
    // The filter sees events in order, but jobs run on several workers and may finish in any
    // order. Sorting both lists compares which jobs ran, and a job run twice would still show.
    std::sort(jobs.begin(), jobs.end());
    std::sort(expectedProcessed.begin(), expectedProcessed.end());
    EXPECT_EQ(jobs, expectedProcessed);
}

// The file monitor hands on each read's events as one batch: batches and single events, the
// consumer waiting or busy, reach the filter whole and in the order they were enqueued.
TEST(Queue, BatchesReachTheFilterWholeAndInOrder)
{
    Seen filtered;
    std::vector<std::string> expected;
    Queue queue(
        [&](const EventPtr& event) {
            filtered.add(event->filePath);
            return false;
        },
        [](const EventPtr&) {});
    // Adds to expected while it builds the batch, so the expectation grows in the order of the
    // enqueue calls.
    const auto batchOf = [&](int first, int count) {
        std::vector<EventPtr> batch;
        for (int i = first; i < first + count; ++i) {
            expected.push_back("/d/" + std::to_string(i));
            batch.push_back(eventFor(expected.back()));
        }
        return batch;
    };
    std::this_thread::sleep_for(50ms); // let the consumer reach its wait
    queue.enqueue(batchOf(0, 300));
    expected.push_back("/d/single");
    queue.enqueue(eventFor("/d/single"));
    // An empty batch must neither reach the filter nor hold up what follows it.
    queue.enqueue(std::vector<EventPtr>{});
    queue.enqueue(batchOf(300, 1));
    ASSERT_TRUE(filtered.waitFor(expected.size()));
    // Lets the consumer go back to waiting, so that the last batch has to wake it again.
    std::this_thread::sleep_for(50ms);
    queue.enqueue(batchOf(301, 2));
    ASSERT_TRUE(filtered.waitFor(expected.size()));
    EXPECT_EQ(filtered.snapshot(), expected);
}

TEST(Queue, WakesForAnEventThatArrivesWhileItWaits)
{
    Seen filtered;
    Queue queue(
        [&](const EventPtr& event) {
            filtered.add(event->filePath);
            return false;
        },
        [](const EventPtr&) {});
    std::this_thread::sleep_for(50ms); // let the consumer reach its wait
    queue.enqueue(eventFor("/d/late"));
    ASSERT_TRUE(filtered.waitFor(1));
    // The first event shows that a waiting consumer wakes; the pause and the second show that it
    // returns to its wait and wakes once more.
    std::this_thread::sleep_for(50ms);
    queue.enqueue(eventFor("/d/later"));
    ASSERT_TRUE(filtered.waitFor(2));
    EXPECT_EQ(filtered.snapshot(), (std::vector<std::string>{"/d/late", "/d/later"}));
}

TEST(Queue, NoJobWhenTheFilterRefusesEverything)
{
    Seen filtered;
    std::atomic<int> jobs{0};
    {
        Queue queue(
            [&](const EventPtr& event) {
                filtered.add(event->filePath);
                return false;
            },
            [&](const EventPtr&) { ++jobs; });
        for (int i = 0; i < 100; ++i) {
            queue.enqueue(eventFor("/d/" + std::to_string(i)));
        }
        ASSERT_TRUE(filtered.waitFor(100));
    }
    // Read after the queue has ended, so a job started by mistake would have been counted by now.
    EXPECT_EQ(jobs.load(), 0);
}

// While many jobs wait on one lock (as jobs do while an alert is open), a job that does not
// need the lock still runs, and the waiting jobs go on once the lock is free.
TEST(Queue, JobsWaitingOnALockDoNotStarveOthers)
{
    // More jobs than the pool runs at once by default: a maximum of 4 would give 11. Were blocked
    // jobs counted against the maximum, some would not start.
    const int blockers = static_cast<int>(WorkPool::defaultMaximumRunning()) * 2 + 3;
    std::recursive_mutex alertLock;
    std::atomic<int> waiting{0}, released{0};
    std::promise<void> freeJobRan;
    // Held by the test's thread. The mutex is recursive only for its owner, so the jobs on other
    // threads still block.
    std::unique_lock alertOpen(alertLock);
    {
        Queue queue([](const EventPtr&) { return true; },
                    [&](const EventPtr& event) {
                        if (event->filePath == "/d/free") {
                            freeJobRan.set_value();
                            return;
                        }
                        // Tells the pool that this job is about to wait, so that others may run in
                        // its place. It must come before the lock is requested, as the job can say
                        // nothing once it is blocked.
                        const WorkPool::BlockingScope waitsForTheLock;
                        // Counted before blocking, so the total shows how many jobs have started,
                        // not how many got the lock.
                        ++waiting;
                        std::lock_guard guard(alertLock);
                        ++released;
                    });
        for (int i = 0; i < blockers; ++i) {
            queue.enqueue(eventFor("/d/blocked-" + std::to_string(i)));
        }
        eventually([&] { return waiting.load() == blockers; }, patience);
        EXPECT_EQ(waiting.load(), blockers) << "every blocked job had a worker of its own";
        queue.enqueue(eventFor("/d/free"));
        EXPECT_EQ(freeJobRan.get_future().wait_for(patience), std::future_status::ready);
        EXPECT_EQ(released.load(), 0);
        alertOpen.unlock(); // before the queue ends, which waits for its jobs
    }
    EXPECT_EQ(released.load(), blockers);
}

// The depth counts the events waiting behind the one the consumer holds, and the highest stays.
TEST(Queue, CountsItsDepthAndWhatItsFilterRefused)
{
    const DaemonServices services;
    const auto& counters = services.counters;
    const auto value = [&](Counter counter) { return counters->snapshot()[static_cast<std::size_t>(counter)]; };
    std::promise<void> firstHeld;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Seen filtered;
    {
        Queue queue(
            [&](const EventPtr& event) {
                if (event->filePath == "/d/first") {
                    firstHeld.set_value();
                    // Holds the consumer inside the filter, so the events enqueued next stay in
                    // the queue and can be counted.
                    released.wait();
                }
                filtered.add(event->filePath);
                return event->filePath == "/d/accepted";
            },
            [](const EventPtr&) {}, services);
        queue.enqueue(eventFor("/d/first"));
        // The first event must have left the queue before the others come in; otherwise the depth
        // could read 4 instead of 3.
        ASSERT_EQ(firstHeld.get_future().wait_for(patience), std::future_status::ready);
        for (const char* path : {"/d/accepted", "/d/b", "/d/c"}) {
            queue.enqueue(eventFor(path));
        }
        EXPECT_EQ(value(Counter::queueDepth), 3u);
        EXPECT_EQ(value(Counter::queueDepthHighest), 3u);
        release.set_value();
        ASSERT_TRUE(filtered.waitFor(4));
    }
    // Read after the queue has ended, because waitFor(4) can return while the last filter call is
    // still running and its refusal is not yet counted. Refused are first, b and c, which makes 3
    // of 4.
    EXPECT_EQ(value(Counter::queueDepth), 0u);
    EXPECT_EQ(value(Counter::queueDepthHighest), 3u);
    EXPECT_EQ(value(Counter::eventsQueued), 4u);
    EXPECT_EQ(value(Counter::eventsRefusedByFilter), 3u);
}

// The icon's path is built from the root directory given to DaemonServices, not from a fixed
// location.
TEST(Queue, IconIsInTheDaemonDirectory)
{
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, DaemonServices("/tmp/stage"));
    EXPECT_EQ(queue.alerter.icon, "/tmp/stage/Library/Brightmoor/Tidewall/alertIcon.png");
}

// Jobs that keep their worker busy are run a few at a time; the rest wait their turn.
TEST(WorkPool, RunsAtMostTheMaximumAtOnce)
{
    constexpr int jobs = 24;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, mostAtOnce = 0, finished = 0;
    bool release = false;
    {
        WorkPool pool(3);
        for (int i = 0; i < jobs; ++i) {
            pool.submit([&] {
                std::unique_lock guard(lock);
                mostAtOnce = std::max(mostAtOnce, ++running);
                changed.notify_all();
                // Waiting gives up the mutex, so other jobs can enter and be counted while this
                // one still occupies its worker.
                changed.wait(guard, [&] { return release; });
                --running;
                ++finished;
            });
        }
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, patience, [&] { return running == 3; }));
        // Workers are started as jobs are submitted: a pool without a bound has one for each by now.
        EXPECT_EQ(pool.workerCount(), 3u) << "the waiting jobs have no worker to run on";
        // The guard is declared after the pool and so is destroyed first. The jobs can then take
        // the mutex while the pool's end waits for them.
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(finished, jobs);
    EXPECT_EQ(mostAtOnce, 3);
}

TEST(WorkPool, IdleWorkersEndAndNewJobsStillRun)
{
    // A short idle limit lets the workers end during the test.
    WorkPool pool(WorkPool::defaultMaximumRunning(), 20ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 16; ++i) {
        pool.submit([&] { ++ran; });
    }
    eventually([&] { return ran.load() == 16 && pool.workerCount() == 0; }, patience);
    EXPECT_EQ(ran.load(), 16);
    EXPECT_EQ(pool.workerCount(), 0u);

    std::promise<void> later;
    // No worker is left at this point, so the pool has to start a new one for this job.
    pool.submit([&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(patience), std::future_status::ready);
}

TEST(WorkPool, EndingRunsWhatWasSubmitted)
{
    std::atomic<int> ran{0};
    {
        WorkPool pool;
        for (int i = 0; i < 64; ++i) {
            pool.submit([&] {
                // Slows the jobs down so that many are likely still waiting when the pool's end
                // begins. They must be run, not dropped.
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 64);
}

} // namespace
