#pragma once
// What besides its own executable makes a process do what it does: a process tracing it, the
// libraries it was told to load first, the executable files mapped into it. Read from /proc,
// only when a trusted program's writes are found to destroy documents.
#include "Platform/EventFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The pid of the process tracing this one (a debugger attached), 0 when none; none when the
// process is gone.
std::optional<std::int32_t> getTracerPid(std::int32_t pid);

// The libraries named by LD_PRELOAD and LD_AUDIT in the environment the process was started
// with, one entry each (the loader splits them at spaces and colons).
std::vector<std::string> getPreloadedLibraries(std::int32_t pid);

// One file mapped executable into a process.
struct ExecutableMapping {
    std::string path;   // as the kernel names it, " (deleted)" cut off
    FileOnDevice file;
    bool memoryFile;    // memfd, deleted since, or otherwise on no real path
};
// The distinct files mapped executable into the process; empty when it is gone.
std::vector<ExecutableMapping> getExecutableMappings(std::int32_t pid);

// The distinct files mapped shared and writable into the process, whose pages it can change
// without a write; empty when it is gone.
std::vector<FileOnDevice> getSharedWritableMappings(std::int32_t pid);

} // namespace platform
