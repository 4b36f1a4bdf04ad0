/*
 * Gives the calling process mounts of its own and changes them there. Enter the namespace before
 * the other mount calls, or they act on the host.
 */
#include "tests/support/MountNamespace.h"

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

bool enterPrivateMountNamespace()
{
    // The new namespace starts as a copy whose mounts may still be shared with the host, hence the
    // second step.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mountTmpfs(const std::string& directory, const std::string& options)
{
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    return mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID, options.c_str()) == 0;
}

bool bindMount(const std::string& source, const std::string& target, bool readOnly)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    return !readOnly || mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::string writeScript(const std::string& path, const std::string& text)
{
    {
        // The inner scope closes the stream, so the text is written out before the path is
        // returned.
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), 0755);
    return path;
}
