#pragma once
// Worker threads for the analysis jobs. At most a fixed number of jobs run at once (each
// content test holds a read buffer of its own), but a job that is about to wait for something
// other than the processor (the lock held while an alert is open) says so with a
// BlockingScope, and then does not count: a new worker takes its place, so waiting jobs never
// keep other jobs from running. Workers that stay idle for a while end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class WorkPool {
public:
    explicit WorkPool(std::size_t maximumRunning = defaultMaximumRunning(),
                      std::chrono::milliseconds idleLifetime = std::chrono::seconds(30));
    // Runs every job already submitted, then joins the workers.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void submit(std::function<void()> job);

    // Workers alive now: running, waiting in a BlockingScope, or idle.
    std::size_t workerCount() const;
    // Jobs waiting in a BlockingScope now.
    std::size_t waitingJobCount() const;
    std::size_t maximumRunningJobs() const { return maximumRunning; }

    // One per processor, and never fewer than four.
    static std::size_t defaultMaximumRunning();

    // Marks the calling job as waiting for as long as the scope lasts. Outside a worker of a
    // pool (a job called directly) it does nothing.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;

    private:
        WorkPool* pool;
    };

private:
    void work();
    void startWorkerIfNeeded(); // holding lock
    void joinRetired();         // holding lock

    const std::size_t maximumRunning;
    const std::chrono::milliseconds idleLifetime;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> retired;
    std::size_t idleWorkers = 0;
    std::size_t blockedWorkers = 0;
    bool stopping = false;
};
