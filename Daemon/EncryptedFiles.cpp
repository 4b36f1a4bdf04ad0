/*
 * Keeps one entry per file under a mutex and drops entries by age when refresh or hitThreshold
 * runs. The other methods leave expired entries in place, so paths may still list them.
 */
#include "Daemon/EncryptedFiles.h"

#include <algorithm>

void EncryptedFiles::record(const std::string& filePath, const std::optional<platform::FileOnDevice>& file,
                            Clock::time_point now)
{
    std::lock_guard guard(lock);
    files.insert_or_assign(file ? Key(*file) : Key(filePath), Entry{filePath, now});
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
    // Strictly more than the window: an entry exactly 5 seconds old still counts.
    std::erase_if(files, [&](const auto& item) { return now - item.second.seen > window; });
}

std::vector<std::string> EncryptedFiles::paths() const
{
    std::vector<std::string> snapshot;
    {
        std::lock_guard guard(lock);
        snapshot.reserve(files.size());
        for (const auto& item : files) {
            snapshot.push_back(item.second.path);
        }
    }
    // The map is ordered by key, with device keys ahead of path keys, so the paths need sorting.
    std::sort(snapshot.begin(), snapshot.end());
    return snapshot;
}

void EncryptedFiles::forget(const EncryptedFiles& other)
{
    // Locking the same mutex twice below would be undefined behaviour.
    if (&other == this) {
        clear();
        return;
    }
    // Takes both locks without deadlock, even if another thread does the same with the objects
    // swapped.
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
        if (!added && entry->second.seen < seen.seen) {
            entry->second = seen;
        }
    }
}
