#include "Daemon/FileEventFilter.h"

bool FileEventFilter::admit(std::int32_t pid, const std::optional<std::string>& path)
{
    if (!path || pid == 0 || path == lastPath_) {
        return false;
    }
    lastPath_ = path;
    return !shouldIgnore(*path);
}

bool FileEventFilter::shouldIgnore(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    return dot != std::string::npos && path.compare(dot, std::string::npos, ".data") == 0 &&
           slash != std::string::npos && path.compare(slash, 8, "/window_") == 0;
}
