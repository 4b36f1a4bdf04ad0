#pragma once
// A thread that stays alive, doing nothing, until the object goes: its id cannot be handed to
// another process while a test looks for it.
#include <future>
#include <sys/types.h>
#include <thread>

class ParkedThread {
public:
    ParkedThread();
    ~ParkedThread();
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    pid_t id() const { return id_; }

private:
    std::promise<void> release_;
    std::thread thread_;
    pid_t id_ = 0;
};
