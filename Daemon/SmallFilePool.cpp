#include "Daemon/SmallFilePool.h"

#include "Daemon/content/ContentVerdict.h"

#include <algorithm>

std::vector<SmallFilePool::File> SmallFilePool::add(File file, std::span<const std::uint8_t> bytes, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    if (!files_.empty() && now - started_ > window) {
        files_.clear();
        bytes_.clear();
    }
    const bool known = std::any_of(files_.begin(), files_.end(), [&](const File& pooled) {
        return file.identity ? pooled.identity == file.identity : pooled.path == file.path;
    });
    if (known || bytes.empty()) {
        return {};
    }
    if (files_.empty()) {
        started_ = now;
    }
    files_.push_back(std::move(file));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), bytesToTell)));
    if (bytes_.size() < bytesToTell) {
        return {};
    }
    std::vector<File> found;
    if (lookRandomTogether(bytes_)) {
        found.swap(files_);
    }
    files_.clear();
    // The memory goes back: most writers never fill a pool again.
    std::vector<std::uint8_t>().swap(bytes_);
    return found;
}
