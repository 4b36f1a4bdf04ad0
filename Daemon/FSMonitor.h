#pragma once
// The file-system event monitor: turns every rename and content change on the machine into
// an event for the analysis queue, after dropping the ones that never matter.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

struct kfs_event_a;

class FSMonitor {
public:
    using RecordHandler = std::function<void(const kfs_event_a& record, const std::optional<std::string>& path)>;

    // Hands each record of a buffer of recorded kernel records to handle, in order, with its
    // path as advance2Next reads it.
    static void forEachRecord(std::span<const uint8_t> buffer, const RecordHandler& handle);

    // Reads the record that starts at currentOffsetPtr in a buffer of recorded kernel records
    // and leaves the offset at the start of the next one. Returns the record's path (a
    // rename's destination), or none for a dropped-events record, a path that is not UTF-8,
    // or a record cut short by the end of the buffer, which ends the buffer.
    static std::optional<std::string> advance2Next(std::span<const uint8_t> buffer, size_t& currentOffsetPtr);

    // True for files named "window_" followed by anything and ending ".data", in any folder.
    static bool shouldIgnore(const std::string& path);
};
