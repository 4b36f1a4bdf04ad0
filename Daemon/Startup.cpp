/*
 * Prepares what the daemon needs before its work: the lists cleared on request, its directory, and
 * the name of the console user. The name lives in a shared holder that is filled once at start-up
 * and again by a callback after each console change. Both fills go through the same query
 * function, so a null name means the same in either case: no user was found.
 */
#include "Daemon/Startup.h"

#include "Platform/ConsoleUser.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/LaunchItem.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Removes the file when something is there; false (after printing the error text) when that fails.
bool removeListFile(const std::string& path, const char* errorFormat)
{
    // A missing file counts as removed, so a reset with nothing stored still succeeds.
    if (!existsAt(path) || std::remove(path.c_str()) == 0) {
        return true;
    }
    std::printf(errorFormat, path.c_str(), std::strerror(errno));
    return false;
}

} // namespace

bool reset(const std::string& rootPrefix)
{
    bool removed = removeListFile(layout::daemonFileUnder(rootPrefix, layout::installedAppsName),
                                  "ERROR: failed to list of installed apps %s (%s)");
    // The call stands before && removed so that the second list is deleted even when the first
    // could not be.
    removed = removeListFile(layout::daemonFileUnder(rootPrefix, layout::approvedBinariesName),
                             "ERROR: failed to list of approvedBinsFile apps %s (%s)\n") && removed;
    // systemctl shares our standard output; keep what was written so far in front of it.
    std::fflush(stdout);
    const std::string plist = layout::launchDaemonPlistUnder(rootPrefix);
    controlLaunchItem(launchItemUnload, plist, rootPrefix);
    controlLaunchItem(launchItemLoad, plist, rootPrefix);
    if (!removed) {
        return false;
    }
    std::printf("\nTIDEWALL: reset\n");
    std::printf("\t      a) removed list of installed & user-approved binaries\n");
    std::printf("\t      b) stopped, then (re)started the launch daemon\n\n");
    return true;
}

bool initPaths(const std::string& rootPrefix)
{
    const std::string directory = layout::rootedUnder(rootPrefix, layout::daemonDirectory);
    if (existsAt(directory)) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        logMsg(LOG_ERR, "failed to create daemon's directory " + directory + " (" + error.message() + ")");
        return false;
    }
    if (!setFileOwner(directory, 0, 0, true)) {
        logMsg(LOG_ERR, "failed to set daemon's directory " + directory + " to be owned by root");
        return false;
    }
    return true;
}

std::shared_ptr<const std::string> CopyCurrentConsoleUsername(const platform::ConsoleUser* handle)
{
    // Without a monitor, as when its creation failed, the name comes from a one-off query.
    const auto name = handle ? handle->currentName() : platform::ConsoleUser::query();
    return name ? std::make_shared<const std::string>(*name) : nullptr;
}

void userChangedCallback(const platform::ConsoleUser* handle, ConsoleUserName& consoleUser)
{
    // Cleared first, so that while the query runs readers find no user instead of the one who may
    // have left.
    consoleUser.store(nullptr);
    consoleUser.store(CopyCurrentConsoleUsername(handle));
}

bool initUserName(std::shared_ptr<ConsoleUserName> consoleUser)
{
    // Lives for the life of the daemon, as its main-loop source does.
    static std::unique_ptr<platform::ConsoleUser> handle;
    handle = platform::ConsoleUser::create();
    consoleUser->store(CopyCurrentConsoleUsername(handle.get()));
    if (!handle) {
        return false;
    }
    // The callback holds a bare pointer, which stays valid because the static handle keeps the
    // monitor; consoleUser is captured by value, so the callback shares its ownership.
    const platform::ConsoleUser* watched = handle.get();
    return handle->watch([watched, consoleUser] { userChangedCallback(watched, *consoleUser); });
}
