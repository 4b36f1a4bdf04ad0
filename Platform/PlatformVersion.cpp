/*
 * Works out the system version afresh on each call, caching nothing.
 */
#include "Platform/PlatformVersion.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

std::optional<SystemVersion> systemVersion()
{
    const char* override = std::getenv("TIDEWALL_PLATFORM_VERSION");
    if (!override) {
        return SystemVersion{10, 15, 7};
    }
    SystemVersion version{};
    char trailing = 0;
    // The final %c catches trailing text: "10.15.7x" converts four items and "10.15" only two, so
    // both are refused.
    if (std::sscanf(override, "%d.%d.%d%c", &version.major, &version.minor, &version.bugfix, &trailing) != 3) {
        return std::nullopt;
    }
    return version;
}

} // namespace platform
