#pragma once
// When a file and a process came to be, on one clock (nanoseconds since the epoch), so that the
// analysis can tell a file a writer made from one that was there before it started.
#include "Platform/EventFile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// When the open file was created (its birth time); none where the filesystem keeps no such time.
std::optional<std::int64_t> fileBirthTime(int fd);

// When a process started, from its start time in clock ticks since boot (as
// getProcessStartTime gives it), rounded down to the tick.
std::optional<std::int64_t> processStartedAt(unsigned long long startTicks);

// The regular file a name in a folder holds now, its link not followed; none for anything else.
std::optional<FileOnDevice> regularFileAt(const std::string& path);

} // namespace platform
