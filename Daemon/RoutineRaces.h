#pragma once
// The races a busy machine brings all the time (a process that ended before it could be read,
// a writer gone before it was known): counted per cause, the first of each minute shown as a
// debug line, and each cause summed up in one line at most once a minute, so that no program
// can flood the log by starting and ending processes, while the log still tells how often they
// happen.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

class RoutineRaces {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes summaryInterval{1};

    enum class Cause : std::size_t {
        executableGone,  // a process ended before its executable could be opened
        scriptGone,      // an interpreter's script could not be opened through its process
        writerUnknown,   // a writer ended before anything of it was known
        count
    };

    explicit RoutineRaces(std::function<Clock::time_point()> now = Clock::now);

    // Counts the race, logging detail at debug level when it is the first of its cause since
    // the last sum; once summaryInterval has passed since the cause's last sum (or since the
    // start), logs the sum of what was counted meanwhile.
    void note(Cause cause, const std::string& detail);

private:
    struct Tally {
        std::size_t count = 0;
        Clock::time_point since;
    };
    const std::function<Clock::time_point()> now;
    std::mutex lock;
    std::array<Tally, static_cast<std::size_t>(Cause::count)> tallies;
};
