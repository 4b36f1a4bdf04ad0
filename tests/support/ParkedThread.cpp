/*
 * Starts a thread that reports its kernel thread id through one promise, then sleeps on another
 * until the destructor releases and joins it.
 */
#include "tests/support/ParkedThread.h"

#include <sys/syscall.h>
#include <unistd.h>

ParkedThread::ParkedThread()
{
    std::promise<pid_t> started;
    std::future<void> released = release_.get_future();
    thread_ = std::thread([&started, released = std::move(released)] {
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        released.wait();
    });
    id_ = started.get_future().get();
}

ParkedThread::~ParkedThread()
{
    release_.set_value();
    thread_.join();
}
