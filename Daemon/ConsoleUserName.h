#pragma once
// The console user's short name as the daemon tracks it: replaced whole on the main loop at
// each console change, read by any thread. Each daemon (or test) holds its own.
#include <atomic>
#include <memory>
#include <string>

class ConsoleUserName {
public:
    // The name, or null when nobody (or only the login screen) has the console.
    std::shared_ptr<const std::string> load() const { return name.load(); }
    void store(std::shared_ptr<const std::string> value) { name.store(std::move(value)); }

private:
    std::atomic<std::shared_ptr<const std::string>> name;
};
