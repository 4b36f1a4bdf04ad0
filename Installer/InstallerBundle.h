#pragma once
// The installer's own application bundle, found from the real path of the running executable
// (<bundle>/Contents/MacOS/TidewallInstaller), and what its information entries say.
#include <optional>
#include <string>

namespace installerBundle {

// The real path of the running executable.
std::string executablePath();

// The bundle folder that holds the running executable.
std::string bundleDirectory();

// Contents/Resources of that bundle.
std::string resourcesDirectory();

} // namespace installerBundle

// The bundle's "CFBundleVersion", or none when the entry is missing or unreadable.
std::optional<std::string> getAppVersion();
