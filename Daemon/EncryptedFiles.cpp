#include "Daemon/EncryptedFiles.h"

#include <algorithm>

void EncryptedFiles::record(const std::string& filePath, const std::optional<platform::FileOnDevice>& file,
                            Clock::time_point now)
{
    std::lock_guard guard(lock);
    const Key key = file ? Key(*file) : Key(filePath);
    auto [entry, added] = files.try_emplace(key, Entry{filePath, now, now});
    if (!added) {
        entry->second.path = filePath;
        entry->second.lastSeen = now;
    }
}

void EncryptedFiles::refresh(Clock::time_point now)
{
    std::lock_guard guard(lock);
    dropExpired(now);
}

bool EncryptedFiles::hitThreshold(Clock::time_point now)
{
    std::lock_guard guard(lock);
    dropExpired(now);
    return files.size() > 1;
}

void EncryptedFiles::dropExpired(Clock::time_point now)
{
    std::erase_if(files, [&](const auto& item) { return now - item.second.lastSeen > window; });
}

std::vector<std::string> EncryptedFiles::paths() const
{
    std::vector<const Entry*> entries;
    std::lock_guard guard(lock);
    entries.reserve(files.size());
    for (const auto& item : files) {
        entries.push_back(&item.second);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->firstSeen < b->firstSeen; });
    std::vector<std::string> snapshot;
    snapshot.reserve(entries.size());
    for (const Entry* entry : entries) {
        snapshot.push_back(entry->path);
    }
    return snapshot;
}

void EncryptedFiles::forget(const EncryptedFiles& other)
{
    if (&other == this) {
        clear();
        return;
    }
    std::scoped_lock guard(lock, other.lock);
    for (const auto& item : other.files) {
        files.erase(item.first);
    }
}

void EncryptedFiles::clear()
{
    std::lock_guard guard(lock);
    files.clear();
}

void EncryptedFiles::takeOver(const EncryptedFiles& earlier)
{
    if (&earlier == this) {
        return;
    }
    std::scoped_lock guard(lock, earlier.lock);
    for (const auto& [key, seen] : earlier.files) {
        auto [entry, added] = files.try_emplace(key, seen);
        if (!added) {
            entry->second.firstSeen = std::min(entry->second.firstSeen, seen.firstSeen);
            if (entry->second.lastSeen < seen.lastSeen) {
                entry->second.lastSeen = seen.lastSeen;
                entry->second.path = seen.path;
            }
        }
    }
}
