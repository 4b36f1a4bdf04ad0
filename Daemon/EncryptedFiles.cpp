#include "Daemon/EncryptedFiles.h"

void EncryptedFiles::record(const std::string& filePath, Clock::time_point now)
{
    std::lock_guard guard(lock);
    files[filePath] = now;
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
    std::erase_if(files, [&](const auto& entry) { return now - entry.second > window; });
}

std::vector<std::string> EncryptedFiles::paths() const
{
    std::lock_guard guard(lock);
    std::vector<std::string> snapshot;
    snapshot.reserve(files.size());
    for (const auto& entry : files) {
        snapshot.push_back(entry.first);
    }
    return snapshot;
}

void EncryptedFiles::forget(const std::vector<std::string>& filePaths)
{
    std::lock_guard guard(lock);
    for (const std::string& path : filePaths) {
        files.erase(path);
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
    for (const auto& [path, seen] : earlier.files) {
        auto [entry, added] = files.try_emplace(path, seen);
        if (!added && entry->second < seen) {
            entry->second = seen;
        }
    }
}
