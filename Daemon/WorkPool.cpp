#include "Daemon/WorkPool.h"

#include "Shared/Logging.h"

#include <algorithm>
#include <system_error>

namespace {
// The pool whose worker the calling thread is, if any.
thread_local WorkPool* currentPool = nullptr;
} // namespace

WorkPool::WorkPool(std::size_t maximumRunning_, std::chrono::milliseconds idleLifetime_)
    : maximumRunning(std::max<std::size_t>(1, maximumRunning_)), idleLifetime(idleLifetime_)
{
}

WorkPool::~WorkPool()
{
    std::unique_lock guard(lock);
    stopping = true;
    wake.notify_all();
    // A job may still submit another while the pool drains, so join until none is left.
    while (!workers.empty()) {
        auto running = std::move(workers);
        workers.clear();
        guard.unlock();
        for (auto& entry : running) {
            entry.second.join();
        }
        guard.lock();
    }
    retired.clear();
}

std::size_t WorkPool::defaultMaximumRunning()
{
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

void WorkPool::submit(std::function<void()> job)
{
    std::lock_guard guard(lock);
    joinRetired();
    pending.push_back(std::move(job));
    startWorkerIfNeeded();
    wake.notify_one();
}

std::size_t WorkPool::workerCount() const
{
    std::lock_guard guard(lock);
    return workers.size() - retired.size();
}

std::size_t WorkPool::waitingJobCount() const
{
    std::lock_guard guard(lock);
    return blockedWorkers;
}

void WorkPool::startWorkerIfNeeded()
{
    const std::size_t alive = workers.size() - retired.size();
    const std::size_t counted = alive - blockedWorkers; // idle or running
    if (pending.size() <= idleWorkers || counted >= maximumRunning) {
        return;
    }
    try {
        std::thread worker([this] { work(); });
        const auto id = worker.get_id();
        workers.emplace(id, std::move(worker));
    } catch (const std::system_error& error) {
        // The job stays queued for the workers there are.
        logMsg(LOG_ERR, std::string("failed to start an analysis worker (") + error.what() + ")");
    }
}

void WorkPool::joinRetired()
{
    // A retired worker has left the lock for good and is only returning; the join is short.
    for (const auto& id : retired) {
        const auto found = workers.find(id);
        if (found != workers.end()) {
            found->second.join();
            workers.erase(found);
        }
    }
    retired.clear();
}

void WorkPool::work()
{
    currentPool = this;
    std::unique_lock guard(lock);
    for (;;) {
        ++idleWorkers;
        const bool woken = wake.wait_for(guard, idleLifetime, [this] { return stopping || !pending.empty(); });
        --idleWorkers;
        if (!pending.empty()) {
            auto job = std::move(pending.front());
            pending.pop_front();
            guard.unlock();
            job();
            job = nullptr; // the job's captures go before the lock is taken again
            guard.lock();
            continue;
        }
        if (stopping || !woken) {
            retired.push_back(std::this_thread::get_id());
            return;
        }
    }
}

WorkPool::BlockingScope::BlockingScope() : pool(currentPool)
{
    if (pool) {
        std::lock_guard guard(pool->lock);
        ++pool->blockedWorkers;
        pool->startWorkerIfNeeded();
    }
}

WorkPool::BlockingScope::~BlockingScope()
{
    if (pool) {
        std::lock_guard guard(pool->lock);
        --pool->blockedWorkers;
    }
}
