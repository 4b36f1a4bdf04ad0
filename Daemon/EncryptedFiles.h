#pragma once
// The files one offender (a process, or an executable across its processes) has lately been
// seen to leave encrypted, each with the time it was seen, and the threshold over them. A file
// is known by its device and inode where the event held the file, so that one file is one
// file whatever its names (written under a temporary name and renamed into place, say); a
// recorded record, which has only its path, is known by that path.
#include "Platform/EventFile.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class EncryptedFiles {
public:
    // A monotonic clock: a stepped wall clock must neither stretch nor empty the window.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::duration<double> window{5.0};

    // Stores the file with the time now; a file already there only gets the new time, and
    // the path it was seen at last.
    void record(const std::string& filePath, const std::optional<platform::FileOnDevice>& file,
                Clock::time_point now = Clock::now());
    // Drops the entries recorded more than the window before now.
    void refresh(Clock::time_point now = Clock::now());
    // Refreshes, then answers whether two or more files remain.
    bool hitThreshold(Clock::time_point now = Clock::now());
    // A snapshot of the recorded files' paths, in the order of the paths.
    std::vector<std::string> paths() const;
    void clear();
    // Drops the files that other holds, wherever they are.
    void forget(const EncryptedFiles& other);
    // Adds what earlier recorded (the later time where both have a file).
    void takeOver(const EncryptedFiles& earlier);

private:
    using Key = std::variant<platform::FileOnDevice, std::string>;
    struct Entry {
        std::string path; // where it was seen last
        Clock::time_point seen;
    };
    void dropExpired(Clock::time_point now); // holding lock

    mutable std::mutex lock;
    std::map<Key, Entry> files;
};
