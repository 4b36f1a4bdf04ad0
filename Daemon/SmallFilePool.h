#pragma once
// The small files of one writer judged together. A file under the writer rule's floor is too
// short for its own statistics to tell ciphertext from other bytes that happen to spread
// evenly, so the writer rule passes it over; a writer that leaves many of them is judged on
// their bytes taken together instead. Only files the content verdict cannot settle alone join
// (mayBeShortCiphertext: no format accounts for them, and their bytes do not rule randomness
// out, as plain text does at any length). Memory is bounded: the pool keeps the bytes of such
// files until it holds enough for the statistics to tell, then decides and starts afresh.
#include "Platform/EventFile.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class SmallFilePool {
public:
    using Clock = std::chrono::steady_clock;
    // Enough bytes for the statistics of bytes taken together to tell.
    static constexpr std::size_t bytesToTell = 4096;
    // A pool that has not filled in this long starts afresh with its next file.
    static constexpr std::chrono::seconds window{10};

    struct File {
        std::string path;
        std::optional<platform::FileOnDevice> identity; // none: known by its path
    };

    // Adds a file with its bytes (a file already in the pool adds nothing). Returns the files
    // of the pool, this one last, once their bytes taken together are found random; none
    // while the pool fills, or when they are not (the pool then starts afresh).
    std::vector<File> add(File file, std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now());

private:
    std::mutex lock_;
    std::vector<std::uint8_t> bytes_;
    std::vector<File> files_;
    Clock::time_point started_{};
};
