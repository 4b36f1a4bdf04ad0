#pragma once
// The platform level this Linux layer provides, as the three numbers of a system version.
#include <optional>

namespace platform {

struct SystemVersion {
    int major;
    int minor;
    int bugfix;
};

// 10.15.7: the level whose process source (the audit-style live stream) and file-monitor
// behaviour this layer implements. TIDEWALL_PLATFORM_VERSION ("M.m.b") overrides it so tests
// can run the daemon as another level; a malformed value means the version cannot be read.
std::optional<SystemVersion> systemVersion();

} // namespace platform
