// What /proc says of processes and mounts, in any shape: a process's name in its stat line and
// its arguments are its own to choose, and a mount point is whoever mounted it's.
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    if (const auto status = platform::parseProcessStat(bytes); status && status->state == '\0') {
        std::abort(); // a state is one visible letter, never the NUL a failed parse leaves
    }

    // Split and joined again, the arguments give back the bytes, bar a last NUL.
    std::string joined;
    for (const std::string& argument : platform::splitCommandLine(bytes)) {
        if (argument.find('\0') != std::string::npos) {
            std::abort();
        }
        joined += argument;
        joined += '\0';
    }
    if (joined != bytes && joined != bytes + '\0') {
        std::abort();
    }

    for (const platform::MountEntry& mount : platform::parseMountInfo(bytes)) {
        if (mount.fsType.empty()) {
            std::abort();
        }
    }
    return 0;
}
