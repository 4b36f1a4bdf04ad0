/*
 * Holds a console name and one change callback behind a mutex.
 */
#include "tests/support/ConsoleUserTwin.h"

std::optional<std::string> ConsoleUserTwin::currentName() const
{
    std::lock_guard guard(lock_);
    return name_;
}

bool ConsoleUserTwin::watch(std::function<void()> onChange)
{
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
    return true;
}

void ConsoleUserTwin::change(std::optional<std::string> name)
{
    std::function<void()> notify;
    {
        std::lock_guard guard(lock_);
        name_ = std::move(name);
        // Copied to run after the lock is released: a callback that calls currentName would
        // otherwise deadlock.
        notify = onChange_;
    }
    if (notify) {
        notify();
    }
}
