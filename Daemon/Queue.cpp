#include "Daemon/Queue.h"

#include "Shared/InstalledLayout.h"

Queue::Queue(Filter filter_, Job job_)
    : icon(layout::daemonFile(layout::alertIconName)), filter(std::move(filter_)), job(std::move(job_))
{
    consumer = std::thread([this] { dequeue(); });
}

Queue::~Queue()
{
    {
        std::lock_guard guard(queueConditionLock);
        stopping = true;
        queueCondition.notify_one();
    }
    consumer.join();
}

void Queue::enqueue(EventPtr event)
{
    std::lock_guard guard(queueConditionLock);
    eventQueue.enqueue(std::move(event));
    queueCondition.notify_one();
}

void Queue::dequeue()
{
    for (;;) {
        EventPtr event;
        {
            std::unique_lock guard(queueConditionLock);
            queueCondition.wait(guard, [this] { return stopping || !eventQueue.empty(); });
            event = eventQueue.dequeue();
        }
        if (!event) {
            return; // stopping, and nothing is left
        }
        if (filter(event)) {
            pool.submit([this, event] { job(event); });
        }
    }
}
