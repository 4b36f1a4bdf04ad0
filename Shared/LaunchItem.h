#pragma once
// Loading and unloading the daemon's launch item. The launch-daemon property list stays the one
// description of the service; on Linux a systemd unit is derived from its Label and
// ProgramArguments and placed in /etc/systemd/system (under the caller's root prefix).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr unsigned launchItemLoad = 1;
inline constexpr unsigned launchItemUnload = 2; // any value other than launchItemLoad unloads

// What the property list says about the service.
struct LaunchItemService {
    std::string label;
    std::vector<std::string> programArguments; // the first is the absolute path of the program
};

// Reads Label and ProgramArguments; none (and the cause logged) when the file is missing or
// malformed, the label is not usable as a unit name, or the program path is not absolute.
std::optional<LaunchItemService> readLaunchItem(const std::string& plistPath);

// The unit's text: run as root, ready once it watches, restarted whenever it ends, started at
// boot, narrowed to what the daemon needs. The package ships the same text as its unit file.
std::string systemdUnitText(const LaunchItemService& service);

// Where the unit for a label is written, under rootPrefix ("" for the machine itself).
std::string systemdUnitPath(std::string_view rootPrefix, const std::string& label);

// Load (action launchItemLoad): write the unit, `systemctl daemon-reload`, `systemctl enable
// --now`. Unload (any other action): `systemctl disable --now`, remove the unit, reload; an item
// whose unit was never written is not loaded, and unloading it succeeds at once, whether systemd
// runs or not. Returns 0 on success; otherwise non-zero with the cause logged, e.g. when systemd
// is not running. systemctl is run directly from /bin or /usr/bin, never through a shell. The
// unit lies under rootPrefix. Where a package installed the unit (/lib/systemd/system), that
// unit is the service: load starts it and unload stops it, and nothing is written or removed.
int controlLaunchItem(unsigned action, const std::string& plistPath, const std::string& rootPrefix);
