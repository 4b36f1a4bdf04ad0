#pragma once
// The installer's own application bundle, found from the real path of the running executable
// (Contents/MacOS/TidewallInstaller), and what its information entries say.
#include <optional>
#include <string>

namespace installerBundle {

// The real path of the running executable.
std::string executablePath();

// Contents/Resources of the bundle that holds the running executable.
std::string resourcesDirectory();

// Contents/Info.plist of that bundle.
std::string infoPlistPath();

} // namespace installerBundle

// The bundle's "CFBundleVersion", or none when the entry is missing or the file unreadable.
std::optional<std::string> getAppVersion();
