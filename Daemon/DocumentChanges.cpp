#include "Daemon/DocumentChanges.h"

#include <algorithm>

std::vector<std::string> DocumentChanges::documentFolders(const std::string& rootPrefix, const std::string& userName,
                                                          const std::string& home)
{
    std::vector<std::string> folders;
    if (!home.empty() && home != "/") {
        folders.push_back(rootPrefix + home);
    }
    // Where the desktop mounts the user's disks and sticks.
    folders.push_back(rootPrefix + "/media/" + userName);
    folders.push_back(rootPrefix + "/run/media/" + userName);
    folders.push_back(rootPrefix + "/mnt");
    for (std::string& folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
    }
    return folders;
}

bool DocumentChanges::isDocumentPath(const std::string& path, const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') {
            continue;
        }
        // Every folder on the way is a visible one; the file's own name may be hidden.
        const std::string_view below = std::string_view(path).substr(folder.size());
        const std::size_t lastSlash = below.rfind('/');
        return below.substr(0, lastSlash + 1).find("/.") == std::string_view::npos;
    }
    return false;
}

bool DocumentChanges::existedBeforeWriter(std::optional<std::int64_t> birth, std::optional<std::int64_t> writerStarted)
{
    const std::int64_t margin = std::chrono::duration_cast<std::chrono::nanoseconds>(inheritedMargin).count();
    return birth && writerStarted && *birth < *writerStarted - margin;
}

std::vector<std::string> DocumentChanges::originalNamesOf(const std::string& name)
{
    std::string base = name;
    while (!base.empty() && (base.front() == '.' || base.front() == '~')) {
        base.erase(base.begin());
    }
    while (!base.empty() && base.back() == '~') {
        base.pop_back();
    }
    std::vector<std::string> names;
    const auto add = [&](const std::string& candidate) {
        if (!candidate.empty() && candidate != name &&
            std::find(names.begin(), names.end(), candidate) == names.end()) {
            names.push_back(candidate);
        }
    };
    add(base);
    for (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0; dot = base.rfind('.', dot - 1)) {
        add(base.substr(0, dot));
    }
    return names;
}

void DocumentChanges::noteOriginal(Original original)
{
    std::lock_guard guard(stateLock);
    dropExpired(original.notedAt);
    std::erase_if(originals, [&](const Original& noted) { return noted.file == original.file; });
    originals.push_back(std::move(original));
}

std::optional<DocumentChanges::Original> DocumentChanges::takeIfGone(
    const std::string& path, const std::optional<platform::FileOnDevice>& holdsNow, Clock::time_point now)
{
    std::lock_guard guard(stateLock);
    dropExpired(now);
    const auto found = std::find_if(originals.begin(), originals.end(), [&](const Original& noted) {
        return noted.path == path && (!holdsNow || *holdsNow != noted.file);
    });
    if (found == originals.end()) {
        return std::nullopt;
    }
    Original taken = std::move(*found);
    originals.erase(found);
    return taken;
}

std::optional<DocumentChanges::Original> DocumentChanges::takeIfTruncated(const platform::FileOnDevice& file,
                                                                          std::int64_t sizeNow, Clock::time_point now)
{
    std::lock_guard guard(stateLock);
    dropExpired(now);
    const auto found = std::find_if(originals.begin(), originals.end(), [&](const Original& noted) {
        return noted.file == file && sizeNow * 2 < noted.size;
    });
    if (found == originals.end()) {
        return std::nullopt;
    }
    Original taken = std::move(*found);
    originals.erase(found);
    return taken;
}

void DocumentChanges::noteRemoval(const std::string& path, Clock::time_point now)
{
    std::lock_guard guard(stateLock);
    dropExpired(now);
    if (removals.size() == removalsKeptAtMost) {
        removals.pop_front();
    }
    removals.push_back({path, now});
}

bool DocumentChanges::wasRemovedSince(const std::string& path, Clock::time_point since) const
{
    std::lock_guard guard(stateLock);
    return std::any_of(removals.begin(), removals.end(),
                       [&](const Removal& removal) { return removal.path == path && removal.at >= since; });
}

void DocumentChanges::dropExpired(Clock::time_point now)
{
    while (!removals.empty() && now - removals.front().at > removalsKept) {
        removals.pop_front();
    }
    std::erase_if(originals, [&](const Original& noted) { return now - noted.notedAt > originalKept; });
}
