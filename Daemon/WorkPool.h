#pragma once
// Worker threads for the analysis jobs. A job that finds every worker busy gets a new one,
// so jobs parked on a lock (an open alert) never keep other jobs from running; workers that
// stay idle for a while end, so the pool shrinks back after a burst.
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
    explicit WorkPool(std::chrono::milliseconds idleLifetime = std::chrono::seconds(30));
    // Runs every job already submitted, then joins the workers.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void submit(std::function<void()> job);

    // Workers alive now, busy or idle.
    std::size_t workerCount() const;

private:
    void work();
    void joinRetired(); // holding lock

    const std::chrono::milliseconds idleLifetime;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> retired;
    std::size_t idleWorkers = 0;
    bool stopping = false;
};
