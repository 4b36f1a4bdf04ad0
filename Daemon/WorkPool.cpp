#include "Daemon/WorkPool.h"

#include "Shared/Logging.h"

#include <system_error>

WorkPool::WorkPool(std::chrono::milliseconds idleLifetime_) : idleLifetime(idleLifetime_) {}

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

void WorkPool::submit(std::function<void()> job)
{
    std::lock_guard guard(lock);
    joinRetired();
    pending.push_back(std::move(job));
    if (pending.size() > idleWorkers) {
        try {
            std::thread worker([this] { work(); });
            const auto id = worker.get_id();
            workers.emplace(id, std::move(worker));
        } catch (const std::system_error& error) {
            // The job stays queued for the workers there are.
            logMsg(LOG_ERR, std::string("failed to start an analysis worker (") + error.what() + ")");
        }
    }
    wake.notify_one();
}

std::size_t WorkPool::workerCount() const
{
    std::lock_guard guard(lock);
    return workers.size() - retired.size();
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
