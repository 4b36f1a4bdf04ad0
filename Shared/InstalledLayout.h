#pragma once
// Fixed paths of the installed layout. Every one of them is placed under the optional root
// prefix TIDEWALL_ROOT (unset means "/"), so tests and packaging can stage a whole tree.
#include <string>
#include <string_view>

namespace layout {

inline constexpr std::string_view daemonDirectory = "/Library/Brightmoor/Tidewall";
inline constexpr std::string_view makerDirectory = "/Library/Brightmoor";
inline constexpr std::string_view oldDaemonDirectory = "/Library/Tidewall";
inline constexpr std::string_view launchDaemonsDirectory = "/Library/LaunchDaemons";
inline constexpr std::string_view launchDaemonPlistName = "com.brightmoor.tidewall.plist";
inline constexpr std::string_view systemdUnitDirectory = "/etc/systemd/system";
// What the daemon keeps only while the machine runs (suspended offenders, its status).
inline constexpr std::string_view runDirectory = "/run/com.brightmoor.tidewall";

inline constexpr std::string_view daemonName = "Tidewall";
// The program the daemon runs, as the console user, to show an alert; it lies beside the daemon.
inline constexpr std::string_view alertProgramName = "tidewall-alert";
inline constexpr std::string_view alertIconName = "alertIcon.png";
inline constexpr std::string_view whiteListName = "whiteList.plist";
inline constexpr std::string_view grayListName = "grayList.plist";
inline constexpr std::string_view installedAppsName = "installedApps.plist";
inline constexpr std::string_view approvedBinariesName = "approvedBinaries.plist";
inline constexpr std::string_view receiptRootsName = "receiptRoots.pem";

// The value of TIDEWALL_ROOT without a trailing slash; empty when unset or "/".
std::string rootPrefix();

// An absolute layout path with the root prefix in front.
std::string rooted(std::string_view absolutePath);

// A file in the daemon directory, with the root prefix.
std::string daemonFile(std::string_view name);

// The same under a prefix the caller read once (the daemon's components, given theirs), and
// a file in the daemon's run directory.
std::string rootedUnder(std::string_view prefix, std::string_view absolutePath);
std::string daemonFileUnder(std::string_view prefix, std::string_view name);
std::string runFileUnder(std::string_view prefix, std::string_view name);

// The launch-daemon property list, with the root prefix.
std::string launchDaemonPlist();
std::string launchDaemonPlistUnder(std::string_view prefix);

} // namespace layout
