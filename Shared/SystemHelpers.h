#pragma once
// Small operating-system functions both programs use: the system version and its support
// rule, running a tool directly (never through a shell), and file ownership and permissions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

struct OSVersion {
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t bugfixVersion;
};

// The level the support rule below (and the installer's refusal text) is asked of: 10.15.7,
// which this build declares, or what TIDEWALL_PLATFORM_VERSION ("M.m.b") says, so that tests
// can run the programs as another level. None when that value is not three numbers. Nothing
// else decides by it: what the daemon needs of the system is asked of the system
// (platform::querySystemCapabilities).
std::optional<OSVersion> getOSVersion();

// The version as a person reads it: "Version 10.7.5", or "Version unknown".
std::string osVersionText();

// True on 10.8 and later 10.x. Logs "OS major version N not supported" or "OS minor version N
// not supported" when false; logs nothing when the version cannot be read.
bool isSupportedOS();

// Runs the tool with the caller's standard streams and waits for it. Returns its exit status
// (the signal number when a signal ended it); -1 when no file exists at the path ("cannot
// exec NSTask since PATH was not found") or it cannot be started.
int64_t execTaskAndWait(const std::string& path, const std::vector<std::string>& arguments);

enum class OwnershipFailure {
    silent, // the daemon: the caller reports
    logged, // the installer: "failed to set ownership for PATH (ATTRIBUTES)"
};

// Gives the path (and, when recursive, everything below it, symbolic links themselves and not
// their targets) to the owner and group. Stops at the first item that cannot be changed.
bool setFileOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool recursive,
                  OwnershipFailure report = OwnershipFailure::silent);

// Sets the permission bits; logs "failed to set permmisions (MODE) for PATH" on failure.
bool setFilePermissions(const std::string& path, mode_t mode);

// Makes every folder of relative (folders separated by "/") below base one that only root can
// change: a missing one is created root:root with mode 0755 whatever the umask; an existing one
// not owned by root is given to root:root, and one that group or others may write loses that
// permission (each repair is logged). Each folder is opened below the one before, never through
// a symbolic link, so nothing can be swapped in on the way. Returns none on success, otherwise
// why not ("PATH is a symbolic link", "PATH is not a folder", or a call's error).
std::optional<std::string> makeRootOnlyFolders(const std::string& base, std::string_view relative);

// Copies source to a new file at destination with exactly this mode, whatever the umask or the
// source's mode; the new file never has more permissions on the way. Fails (error set) when
// anything, a link included, is already at destination.
bool copyToNewFile(const std::string& source, const std::string& destination, mode_t mode, std::error_code& error);
