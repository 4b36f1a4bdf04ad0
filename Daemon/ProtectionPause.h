#pragma once
// A pause of protection asked for by root (`tidewall pause MINUTES`): a file under /run holding
// the time it ends, which the daemon reads again every few seconds. While it lasts, no file
// event is analysed; protection comes back by itself when it ends, when `tidewall resume`
// removes the file, and at the next boot. Programs already suspended are still asked about.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ProtectionPause {
public:
    // The longest pause that can be asked for.
    static constexpr std::int64_t longestMinutes = 24 * 60;

    // "/run/com.brightmoor.tidewall/pausedUntil", under rootPrefix.
    static std::string pathUnder(std::string_view rootPrefix);

    explicit ProtectionPause(std::string path);

    // Reads the file again: paused exactly while it names a time after now (seconds since the
    // epoch). A file that holds no such time counts as none. Returns that time while paused.
    std::optional<std::int64_t> refresh(std::int64_t now);
    bool isPaused() const { return paused_.load(); }

    // For the command: pause until then (its folder made root's alone when missing), or end
    // the pause; false with errno set on failure.
    bool pauseUntil(std::int64_t until) const;
    bool end() const;

    const std::string path;

private:
    std::atomic<bool> paused_{false};
};
