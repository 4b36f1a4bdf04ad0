#pragma once
// The files one offender (a process, or an executable across its processes) has lately been
// seen to leave encrypted, each with the time it was seen, and the threshold over them.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class EncryptedFiles {
public:
    // A monotonic clock: a stepped wall clock must neither stretch nor empty the window.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::duration<double> window{5.0};

    // Stores the path with the time now; a path already there only gets the new time.
    void record(const std::string& filePath, Clock::time_point now = Clock::now());
    // Drops the entries recorded more than the window before now.
    void refresh(Clock::time_point now = Clock::now());
    // Refreshes, then answers whether two or more files remain.
    bool hitThreshold(Clock::time_point now = Clock::now());
    // A snapshot of the recorded paths, in the record's order.
    std::vector<std::string> paths() const;
    void clear();
    // Drops these paths, wherever they are.
    void forget(const std::vector<std::string>& filePaths);
    // Adds what earlier recorded (the later time where both have a path).
    void takeOver(const EncryptedFiles& earlier);

private:
    void dropExpired(Clock::time_point now); // holding lock

    mutable std::mutex lock;
    std::map<std::string, Clock::time_point> files;
};
