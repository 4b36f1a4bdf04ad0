#include "Shared/TrustedPath.h"

#include "Shared/Logging.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

// One item: its owner can change it at will, group or others by write permission. A sticky
// directory (like /tmp) lets others add entries but not replace one they do not own, and the
// entry below it is checked in its own right.
std::optional<std::string> writerOf(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return path + " cannot be examined (" + std::strerror(errno) + ")";
    }
    if (info.st_uid != 0) {
        return path + " is owned by uid " + std::to_string(info.st_uid);
    }
    if (S_ISLNK(info.st_mode)) {
        return std::nullopt; // a link's own bits mean nothing; its directory and target are checked
    }
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
    if ((info.st_mode & S_IWGRP) && info.st_gid != 0 && !sticky) {
        return path + " is writable by group " + std::to_string(info.st_gid);
    }
    if ((info.st_mode & S_IWOTH) && !sticky) {
        return path + " is writable by everyone";
    }
    return std::nullopt;
}

std::optional<std::string> chainWriter(const std::filesystem::path& path)
{
    for (std::filesystem::path item = path;; item = item.parent_path()) {
        if (auto reason = writerOf(item.string())) {
            return reason;
        }
        if (item == item.root_path() || !item.has_relative_path()) {
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<std::string> nonRootWriter(const std::string& path)
{
    const std::filesystem::path given = std::filesystem::absolute(path).lexically_normal();
    std::filesystem::path lexical = given;
    if (lexical.has_relative_path() && !lexical.has_filename()) {
        lexical = lexical.parent_path(); // "dir/" names dir
    }
    if (auto reason = chainWriter(lexical)) {
        return reason;
    }
    char resolved[PATH_MAX];
    if (!realpath(lexical.c_str(), resolved)) {
        return lexical.string() + " cannot be resolved (" + std::strerror(errno) + ")";
    }
    return chainWriter(resolved);
}

bool isTrustedPath(const std::string& path)
{
    if (const auto reason = nonRootWriter(path)) {
        logMsg(LOG_ERR, "ignoring " + path + " for the trust lists (" + *reason + ")");
        return false;
    }
    return true;
}
