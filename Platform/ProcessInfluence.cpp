#include "Platform/ProcessInfluence.h"

#include "Shared/FileContents.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <sys/sysmacros.h>

namespace platform {

namespace {

std::string procFile(std::int32_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

std::optional<std::int32_t> getTracerPid(std::int32_t pid)
{
    const std::optional<std::string> status = readWholeFile(procFile(pid, "status"));
    if (!status) {
        return std::nullopt;
    }
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            try {
                return static_cast<std::int32_t>(std::stol(line.substr(10)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> getPreloadedLibraries(std::int32_t pid)
{
    std::vector<std::string> libraries;
    const std::optional<std::string> environment = readWholeFile(procFile(pid, "environ"));
    if (!environment) {
        return libraries;
    }
    std::size_t at = 0;
    while (at < environment->size()) {
        const std::size_t end = std::min(environment->find('\0', at), environment->size());
        const std::string_view entry(environment->data() + at, end - at);
        for (const std::string_view name : {std::string_view("LD_PRELOAD="), std::string_view("LD_AUDIT=")}) {
            if (!entry.starts_with(name)) {
                continue;
            }
            std::string value(entry.substr(name.size()));
            std::replace(value.begin(), value.end(), ':', ' ');
            std::istringstream words(value);
            for (std::string library; words >> library;) {
                libraries.push_back(library);
            }
        }
        at = end + 1;
    }
    return libraries;
}

namespace {

// One file mapping of a process's maps listing.
struct FileMapping {
    std::string perms; // "rwxp", "rw-s", ...
    FileOnDevice file;
    std::string path;  // as the kernel names it
};

// Each file mapping of the process (anonymous ones left out), in the listing's order.
template <typename Visit>
void forEachFileMapping(std::int32_t pid, Visit visit)
{
    const std::optional<std::string> maps = readWholeFile(procFile(pid, "maps"));
    if (!maps) {
        return;
    }
    std::istringstream lines(*maps);
    std::string line;
    while (std::getline(lines, line)) {
        // range perms offset major:minor inode path
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long long inode = 0;
        if (!(fields >> range >> perms >> offset >> device >> inode) || perms.size() < 4 || inode == 0) {
            continue;
        }
        FileMapping mapping;
        mapping.perms = perms;
        std::getline(fields >> std::ws, mapping.path);
        const auto colon = device.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        unsigned major = 0, minor = 0;
        try {
            major = static_cast<unsigned>(std::stoul(device.substr(0, colon), nullptr, 16));
            minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1), nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        mapping.file = {static_cast<std::uint64_t>(makedev(major, minor)), inode};
        visit(mapping);
    }
}

} // namespace

std::vector<ExecutableMapping> getExecutableMappings(std::int32_t pid)
{
    std::vector<ExecutableMapping> mappings;
    forEachFileMapping(pid, [&](FileMapping& mapping) {
        if (mapping.perms[2] != 'x') {
            return;
        }
        std::string& path = mapping.path;
        constexpr std::string_view deleted = " (deleted)";
        bool memoryFile = !path.starts_with('/');
        if (path.ends_with(deleted)) {
            path.resize(path.size() - deleted.size());
            memoryFile = true;
        }
        memoryFile = memoryFile || path.starts_with("/memfd:");
        const bool seen =
            std::any_of(mappings.begin(), mappings.end(), [&](const auto& m) { return m.file == mapping.file; });
        if (!seen) {
            mappings.push_back({path, mapping.file, memoryFile});
        }
    });
    return mappings;
}

std::vector<FileOnDevice> getSharedWritableMappings(std::int32_t pid)
{
    std::vector<FileOnDevice> files;
    forEachFileMapping(pid, [&](const FileMapping& mapping) {
        if (mapping.perms[1] == 'w' && mapping.perms[3] == 's' &&
            std::find(files.begin(), files.end(), mapping.file) == files.end()) {
            files.push_back(mapping.file);
        }
    });
    return files;
}

} // namespace platform
