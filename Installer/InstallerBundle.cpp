/*
 * Finds the installer's bundle by reading the running executable's link in /proc and climbing
 * three folders, so /opt/A.app/Contents/MacOS/x gives /opt/A.app, and reads the version from
 * there.
 */
#include "Installer/InstallerBundle.h"

#include "Platform/BundleReader.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace installerBundle {

std::string executablePath()
{
    // The error code keeps a failed read from throwing; the path is then empty.
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

std::string bundleDirectory()
{
    return fs::path(executablePath()).parent_path().parent_path().parent_path().string();
}

std::string resourcesDirectory()
{
    return (fs::path(bundleDirectory()) / "Contents" / "Resources").string();
}

} // namespace installerBundle

std::optional<std::string> getAppVersion()
{
    const auto bundle = platform::BundleReader::open(installerBundle::bundleDirectory());
    return bundle ? bundle->bundleVersion() : std::nullopt;
}
