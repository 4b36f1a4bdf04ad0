#include "Installer/Configure.h"

#include "Daemon/SuspendedProcesses.h"
#include "Installer/InstallerBundle.h"
#include "Installer/InstallerLock.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/LaunchItem.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string bundled(std::string_view name)
{
    return installerBundle::resourcesDirectory() + "/" + std::string(name);
}

// Modes of the installed files, whatever the bundle's own or the caller's umask.
constexpr mode_t programMode = 0755;
constexpr mode_t dataMode = 0644;
// The alert program runs as the desktop user: unreadable to that user, the kernel keeps the
// user's processes from tracing it and forging its answer.
constexpr mode_t alertProgramMode = 0711;

// Copies one file from the bundle, after checking that it is there. The copy fails when the
// destination exists; install only runs after an uninstall has cleared the way.
bool copyResource(const std::string& source, const std::string& destination, mode_t mode, const std::string& failure)
{
    if (!existsAt(source)) {
        logMsg(LOG_ERR, "failed to find " + source);
        return false;
    }
    std::error_code error;
    if (!copyToNewFile(source, destination, mode, error)) {
        logMsg(LOG_ERR, failure + " " + destination + " (" + error.message() + ")");
        return false;
    }
    return true;
}

// A file of the bundle to the same name in the daemon's directory.
bool copyIntoDaemonDirectory(std::string_view name, mode_t mode, const std::string& failure)
{
    return copyResource(bundled(name), layout::daemonFile(name), mode, failure);
}

// The folders of an absolute layout path, below the root prefix, made root's alone.
std::optional<std::string> makeLayoutFoldersRootOnly(std::string_view folder)
{
    return makeRootOnlyFolders(layout::rootPrefix(), folder.substr(1));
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

// Where a reinstall keeps the earlier install until the new one is in place.
constexpr std::string_view earlierInstallName = ".Tidewall.earlier";

bool setOwnedByRoot(const std::string& path)
{
    return setFileOwner(path, 0, 0, true, OwnershipFailure::logged);
}

} // namespace

bool Configure::isInstalled() const
{
    return existsAt(layout::launchDaemonPlist()) || existsAt(layout::rooted(layout::oldDaemonDirectory)) ||
           existsAt(layout::rooted(layout::daemonDirectory));
}

bool Configure::configure(unsigned action)
{
    // The real user ID becomes root too, so that the tools started below run wholly as root.
    if (setuid(0) != 0) {
        logMsg(LOG_ERR, "setuid(0) in controlLaunchItem() failed with " + std::to_string(errno));
        return false;
    }
    if (action != actionUninstall && action != actionInstall) {
        return true;
    }
    // Two installers at once would each remove what the other put in place.
    const std::optional<InstallerLock> lock = InstallerLock::take();
    if (!lock) {
        return false;
    }
    if (action == actionUninstall) {
        return uninstall(0);
    }
    // Everything the install needs is there before anything of the earlier install goes.
    if (!bundleIsWhole()) {
        return false;
    }
    if (!isInstalled()) {
        return install();
    }
    const std::string earlier = layout::rooted(layout::makerDirectory) + "/" + std::string(earlierInstallName);
    if (!keepEarlierInstall(earlier)) {
        return false;
    }
    if (uninstall(1) && install()) {
        removeItem(earlier, "failed to delete the earlier install kept at");
        return true;
    }
    logMsg(LOG_ERR, "the install failed; putting the earlier install back");
    restoreEarlierInstall(earlier);
    return false;
}

bool Configure::bundleIsWhole() const
{
    bool whole = true;
    for (const std::string_view name : {layout::daemonName, layout::alertProgramName, layout::launchDaemonPlistName,
                                        layout::alertIconName, layout::whiteListName, layout::grayListName}) {
        const std::string source = bundled(name);
        std::error_code error;
        if (!fs::is_regular_file(source, error) || access(source.c_str(), R_OK) != 0) {
            logMsg(LOG_ERR, "failed to find " + source);
            whole = false;
        }
    }
    return whole;
}

bool Configure::keepEarlierInstall(const std::string& earlier) const
{
    std::error_code error;
    fs::remove_all(earlier, error);
    const std::string daemonDirectory = layout::rooted(layout::daemonDirectory);
    const std::string destPlist = layout::launchDaemonPlist();
    if (!error) {
        fs::create_directories(earlier, error);
    }
    if (!error && existsAt(daemonDirectory)) {
        fs::copy(daemonDirectory, earlier + "/daemon", fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 error);
    }
    if (!error && existsAt(destPlist)) {
        fs::copy_file(destPlist, earlier + "/" + std::string(layout::launchDaemonPlistName), error);
    }
    if (error) {
        logMsg(LOG_ERR, "failed to keep the earlier install at " + earlier + " (" + error.message() +
                            "), so it was left as it was");
        fs::remove_all(earlier, error);
        return false;
    }
    return true;
}

void Configure::restoreEarlierInstall(const std::string& earlier)
{
    // What the failed install left goes first, the approvals included: the earlier ones return.
    uninstall(0, SuspendedProcessesAtUninstall::kept);
    const std::string daemonDirectory = layout::rooted(layout::daemonDirectory);
    const std::string destPlist = layout::launchDaemonPlist();
    std::error_code error;
    if (existsAt(earlier + "/daemon")) {
        fs::rename(earlier + "/daemon", daemonDirectory, error);
    }
    const std::string keptPlist = earlier + "/" + std::string(layout::launchDaemonPlistName);
    if (!error && existsAt(keptPlist)) {
        if (const auto failure = makeLayoutFoldersRootOnly(layout::launchDaemonsDirectory)) {
            logMsg(LOG_ERR, "failed to put the earlier install back (" + *failure + ")");
            return;
        }
        fs::rename(keptPlist, destPlist, error);
    }
    if (error) {
        logMsg(LOG_ERR, "failed to put the earlier install back from " + earlier + " (" + error.message() + ")");
        return;
    }
    if (existsAt(destPlist) && !controlLaunchItem(launchItemLoad, destPlist)) {
        logMsg(LOG_ERR, "failed to start the earlier install again");
        return;
    }
    removeItem(earlier, "failed to delete the earlier install kept at");
    logMsg(LOG_ERR, "the earlier install is back in place");
}

bool Configure::install()
{
    const std::string daemonDirectory = layout::rooted(layout::daemonDirectory);

    // Every folder on the way to the daemon, which systemd starts as root, is root's alone
    // before anything is copied: made so when missing, repaired when others could write it.
    const bool created = !existsAt(daemonDirectory);
    if (const auto failure = makeLayoutFoldersRootOnly(layout::daemonDirectory)) {
        logMsg(LOG_ERR, "failed to create daemon's directory " + daemonDirectory + " (" + *failure + ")");
        return false;
    }
    if (created && !setOwnedByRoot(daemonDirectory)) {
        logMsg(LOG_ERR, "failed to set daemon's directory " + daemonDirectory + " to be owned by root");
        return false;
    }

    if (!copyIntoDaemonDirectory(layout::daemonName, programMode, "failed to copy daemon into") ||
        !copyIntoDaemonDirectory(layout::alertProgramName, alertProgramMode, "failed to copy alert program into")) {
        return false;
    }

    // A Linux system has no launch-daemons folder of its own; it is made on first install and
    // goes with the uninstall once empty.
    const std::string destPlist = layout::launchDaemonPlist();
    if (const auto failure = makeLayoutFoldersRootOnly(layout::launchDaemonsDirectory)) {
        logMsg(LOG_ERR, "failed to copy daemon's plist into " + destPlist + " (" + *failure + ")");
        return false;
    }
    if (!copyResource(bundled(layout::launchDaemonPlistName), destPlist, dataMode, "failed to copy daemon's plist into")) {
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

    if (!copyIntoDaemonDirectory(layout::alertIconName, dataMode, "failed to copy user alert icon into") ||
        !copyIntoDaemonDirectory(layout::whiteListName, dataMode, "failed to copy user whitelist") ||
        !copyIntoDaemonDirectory(layout::grayListName, dataMode, "failed to copy user graylist")) {
        return false;
    }

    // Everything in the directory belongs to root, the approvals kept from an earlier install
    // included, whatever their owner.
    std::error_code error;
    for (fs::directory_iterator entry(daemonDirectory, error), end; !error && entry != end; entry.increment(error)) {
        if (!setOwnedByRoot(entry->path().string())) {
            logMsg(LOG_ERR, "failed to set " + entry->path().string() + ", to be owned by root");
            return false;
        }
    }
    if (error) {
        logMsg(LOG_ERR, "failed to set " + daemonDirectory + ", to be owned by root (" + error.message() + ")");
        return false;
    }

    if (!controlLaunchItem(launchItemLoad, destPlist)) {
        logMsg(LOG_ERR, "failed to start daemon");
        return false;
    }
    return true;
}

bool Configure::uninstall(unsigned keepApprovals, SuspendedProcessesAtUninstall suspended)
{
    bool succeeded = true;

    const std::string destPlist = layout::launchDaemonPlist();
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

    // With the daemon stopped, nobody is left to ask about what it suspended: a plain uninstall
    // lets those processes go on. A reinstall keeps them, and their list, for the next daemon.
    const SuspendedProcesses suspendedList(SuspendedProcesses::pathsUnder(layout::rootPrefix()));
    if (!keepApprovals && suspended == SuspendedProcessesAtUninstall::resumed) {
        suspendedList.resumeAll();
    }

    const std::string oldDirectory = layout::rooted(layout::oldDaemonDirectory);
    if (existsAt(oldDirectory) && !removeItem(oldDirectory, "failed to delete daemon's (old) folder")) {
        succeeded = false;
    }

    const std::string daemonDirectory = layout::rooted(layout::daemonDirectory);
    if (!existsAt(daemonDirectory)) {
        return succeeded;
    }
    if (!keepApprovals) {
        return removeItem(daemonDirectory, "failed to delete daemon's folder") && succeeded;
    }
    std::error_code error;
    for (fs::directory_iterator entry(daemonDirectory, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() == layout::approvedBinariesName || entry->path() == suspendedList.paths.front()) {
            continue;
        }
        std::error_code removal;
        fs::remove_all(entry->path(), removal);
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
    const int64_t status = ::controlLaunchItem(action, plist, layout::rootPrefix());
    if (status != 0) {
        logMsg(LOG_ERR, verb + "'ing failed with " + std::to_string(status));
        return false;
    }
    return true;
}
