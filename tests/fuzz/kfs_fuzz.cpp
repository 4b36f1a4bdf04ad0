// Recorded kernel file-event streams of any shape: the parser must stay inside the bytes it
// is given and always move on, and whatever path it yields must be text.
#include "Daemon/FSMonitor.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsEvent.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const std::span<const uint8_t> buffer(bytes);

    size_t offset = 0;
    while (offset < buffer.size()) {
        const size_t before = offset;
        const std::optional<std::string> path = FSMonitor::advance2Next(buffer, offset);
        if (offset <= before || offset > buffer.size()) {
            std::abort();
        }
        if (path && (path->empty() || path->find('\0') != std::string::npos)) {
            std::abort();
        }
    }

    FileEventFilter filter;
    FSMonitor::forEachRecord(buffer, [&](const kfs_event_a& record, const std::optional<std::string>& path) {
        (void)filter.admit(record.pid, path);
    });
    return 0;
}
