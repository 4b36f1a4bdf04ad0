#pragma once
// A progress line for the tools' long work (a recording of gigabytes, a digest of a huge
// file): shown on standard error only when that is a terminal, renewed at most a few times a
// second in place, and wiped when the work ends, so that nothing of it reaches a file or a pipe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class ProgressLine {
public:
    // label says what is going on ("reading /var/log/x"); total is the work's size in bytes,
    // when known.
    ProgressLine(std::string label, std::optional<std::uint64_t> total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Cheap enough to be called often: the line changes only when some time has passed.
    void update(std::uint64_t done);
    // Wipes the line (before other output goes to the terminal).
    void clear();

private:
    const std::string label_;
    const std::optional<std::uint64_t> total_;
    const bool shown_;
    bool onScreen_ = false;
    std::chrono::steady_clock::time_point nextUpdate_;
};

// "512 bytes", "3.2 MB", "4.3 GB": a size for people (powers of 1000).
std::string sizeInWords(std::uint64_t bytes);
