#include "Installer/Configure.h"

#include "Installer/InstallerBundle.h"
#include "Shared/InstalledLayout.h"
#include "Shared/LaunchItem.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string daemonDirectoryKey(layout::daemonDirectory);
const std::string oldDaemonDirectoryKey(layout::oldDaemonDirectory);

std::string joined(const std::string& directory, std::string_view name)
{
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path + (path == "/" ? "" : "/") + std::string(name);
}

bool existsAt(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Copies one file from the bundle, after checking that it is there. The copy fails when the
// destination exists; install only runs after an uninstall has cleared the way.
bool copyResource(const std::string& source, const std::string& destination, const std::string& failure)
{
    if (!existsAt(source)) {
        logMsg(LOG_ERR, "failed to find " + source);
        return false;
    }
    std::error_code error;
    if (!fs::copy_file(source, destination, fs::copy_options::none, error)) {
        logMsg(LOG_ERR, failure + " " + destination + " (" + error.message() + ")");
        return false;
    }
    return true;
}

bool removeItem(const std::string& path, const std::string& failure)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        logMsg(LOG_ERR, failure + " " + path + " (" + error.message() + ")");
        return false;
    }
    return true;
}

bool setOwnedByRoot(const std::string& path)
{
    return setFileOwner(path, 0, 0, true, OwnershipFailure::logged);
}

} // namespace

std::map<std::string, std::string> Configure::daemonInfo() const
{
    const std::string resources = installerBundle::resourcesDirectory();
    const std::string daemonDirectory = layout::rooted(layout::daemonDirectory);
    const std::string launchDaemons = layout::rooted(layout::launchDaemonsDirectory);
    return {
        {daemonDirectoryKey, daemonDirectory},
        {oldDaemonDirectoryKey, layout::rooted(layout::oldDaemonDirectory)},
        {"srcPath", joined(resources, layout::daemonName)},
        {"destPath", joined(daemonDirectory, layout::daemonName)},
        {"srcPlist", joined(resources, layout::launchDaemonPlistName)},
        {"destPlist", joined(launchDaemons, layout::launchDaemonPlistName)},
        {"srcIcon", joined(resources, layout::alertIconName)},
        {"destIcon", joined(daemonDirectory, layout::alertIconName)},
        {"srcWhiteList", joined(resources, layout::whiteListName)},
        {"destWhiteList", joined(daemonDirectory, layout::whiteListName)},
        {"srcGrayList", joined(resources, layout::grayListName)},
        {"destGrayList", joined(daemonDirectory, layout::grayListName)},
    };
}

bool Configure::isInstalled() const
{
    const auto info = daemonInfo();
    return existsAt(info.at("destPlist")) || existsAt(info.at(oldDaemonDirectoryKey)) ||
           existsAt(info.at(daemonDirectoryKey));
}

bool Configure::configure(unsigned action)
{
    // The real user ID becomes root too, so that the tools started below run wholly as root.
    if (setuid(0) != 0) {
        logMsg(LOG_ERR, "setuid(0) in controlLaunchItem() failed with " + std::to_string(errno));
        return false;
    }
    if (action == actionUninstall) {
        return uninstall(0);
    }
    if (action == actionInstall) {
        if (isInstalled() && !uninstall(1)) {
            return false;
        }
        return install();
    }
    return true;
}

bool Configure::install()
{
    const auto info = daemonInfo();
    const std::string& daemonDirectory = info.at(daemonDirectoryKey);

    if (!existsAt(daemonDirectory)) {
        std::error_code error;
        fs::create_directories(daemonDirectory, error);
        if (error) {
            logMsg(LOG_ERR, "failed to create daemon's directory " + daemonDirectory + " (" + error.message() + ")");
            return false;
        }
        if (!setOwnedByRoot(daemonDirectory)) {
            logMsg(LOG_ERR, "failed to set daemon's directory " + daemonDirectory + " to be owned by root");
            return false;
        }
    }

    if (!copyResource(info.at("srcPath"), info.at("destPath"), "failed to copy daemon into")) {
        return false;
    }

    // A Linux system has no launch-daemons folder of its own; it is made on first install and
    // goes with the uninstall once empty. Should making it fail, the copy says why.
    const std::string& destPlist = info.at("destPlist");
    std::error_code ignored;
    fs::create_directories(fs::path(destPlist).parent_path(), ignored);
    if (!copyResource(info.at("srcPlist"), destPlist, "failed to copy daemon's plist into")) {
        return false;
    }
    if (!setOwnedByRoot(destPlist)) {
        logMsg(LOG_ERR, "failed to set " + destPlist + ", to be owned by root");
        return false;
    }
    if (!setFilePermissions(destPlist, 0644)) {
        logMsg(LOG_ERR, "failed to set daemon's plist " + destPlist + ", to be 'rw-r-r'");
        return false;
    }

    if (!copyResource(info.at("srcIcon"), info.at("destIcon"), "failed to copy user alert icon into") ||
        !copyResource(info.at("srcWhiteList"), info.at("destWhiteList"), "failed to copy user whitelist") ||
        !copyResource(info.at("srcGrayList"), info.at("destGrayList"), "failed to copy user graylist")) {
        return false;
    }

    // Everything in the directory, a kept approvals file included, belongs to root.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(daemonDirectory, error)) {
        const std::string path = joined(daemonDirectory, entry.path().filename().string());
        if (!setOwnedByRoot(path)) {
            logMsg(LOG_ERR, "failed to set " + path + ", to be owned by root");
            return false;
        }
    }

    if (!controlLaunchItem(launchItemLoad, destPlist)) {
        logMsg(LOG_ERR, "failed to start daemon");
        return false;
    }
    return true;
}

bool Configure::uninstall(unsigned keepApprovals)
{
    const auto info = daemonInfo();
    bool succeeded = true;

    const std::string& destPlist = info.at("destPlist");
    if (existsAt(destPlist)) {
        if (!controlLaunchItem(launchItemUnload, destPlist)) {
            logMsg(LOG_ERR, "failed to stop daemon");
            succeeded = false;
        }
        std::error_code error;
        if (!fs::remove(destPlist, error)) {
            logMsg(LOG_ERR, "failed to delete daemon plist " + destPlist + " (" + error.message() + ")");
            succeeded = false;
        } else {
            // The folder the install made; one that still holds other software's items stays.
            fs::remove(fs::path(destPlist).parent_path(), error);
        }
    }

    const std::string& oldDirectory = info.at(oldDaemonDirectoryKey);
    if (existsAt(oldDirectory) && !removeItem(oldDirectory, "failed to delete daemon's (old) folder")) {
        succeeded = false;
    }

    const std::string& daemonDirectory = info.at(daemonDirectoryKey);
    if (!existsAt(daemonDirectory)) {
        return succeeded;
    }
    if (!keepApprovals) {
        return removeItem(daemonDirectory, "failed to delete daemon's folder") && succeeded;
    }
    std::error_code error;
    fs::recursive_directory_iterator walk(daemonDirectory, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path relative = walk->path().lexically_relative(daemonDirectory);
        if (relative == layout::approvedBinariesName) {
            continue;
        }
        // A removed folder took its contents with it: do not descend into it.
        walk.disable_recursion_pending();
        std::error_code removal;
        fs::remove_all(walk->path(), removal);
        if (removal) {
            logMsg(LOG_ERR, "failed to delete daemon's folder " + daemonDirectory + " (" + removal.message() + ")");
            succeeded = false;
        }
    }
    if (error) {
        logMsg(LOG_ERR, "failed to delete daemon's folder " + daemonDirectory + " (" + error.message() + ")");
        succeeded = false;
    }
    return succeeded;
}

bool Configure::controlLaunchItem(unsigned action, const std::string& plist)
{
    const std::string verb = action == launchItemLoad ? "load" : "unload";
    const int64_t status = ::controlLaunchItem(action, plist);
    if (status != 0) {
        logMsg(LOG_ERR, verb + "'ing failed with " + std::to_string(static_cast<uint64_t>(status)));
        return false;
    }
    return true;
}
