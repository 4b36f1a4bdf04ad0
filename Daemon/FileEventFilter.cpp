/*
 * Screens file events using one remembered path and the ignored names.
 */
#include "Daemon/FileEventFilter.h"

#include "Daemon/FSMonitor.h"

bool FileEventFilter::admit(std::int32_t pid, const std::optional<std::string>& path)
{
    // Repeats match whatever the pid: paths A, A, B, A admit three.
    if (!path || pid == 0 || path == lastPath_) {
        return false;
    }
    lastPath_ = path;
    return !FSMonitor::shouldIgnore(*path);
}
