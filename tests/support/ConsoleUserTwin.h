#pragma once
// A console whose user a test sets by hand: the daemon's console-user tracking reads it as it
// reads logind or utmp, without a seat, a login monitor or a session bus.
#include "Platform/ConsoleUser.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

class ConsoleUserTwin final : public platform::ConsoleUser {
public:
    std::optional<std::string> currentName() const override;
    // Keeps onChange for the next change; no main loop is involved.
    bool watch(std::function<void()> onChange) override;

    // Puts name at the console (none: nobody, or only the login screen) and then gives the
    // change notice to the watcher, on the calling thread, as a session change would.
    void change(std::optional<std::string> name);

private:
    mutable std::mutex lock_;
    std::optional<std::string> name_;
    std::function<void()> onChange_;
};
