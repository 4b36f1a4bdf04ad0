#pragma once
// Recorded kernel file-event records (tidewall-replay, the tests): each record of a buffer
// read with its path, and turned into the file event the live source would have given, so
// that a recording goes through the file monitor the way live events do. Records carry no
// file, only its path, and name their writer by its pid alone.
#include "Daemon/KfsEvent.h"
#include "Platform/FileEvents.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

class KfsRecords {
public:
    using RecordHandler = std::function<void(const kfs_event_a& record, const std::optional<std::string>& path)>;

    // Hands each record of the buffer to handle, in order, with its path as advance2Next
    // reads it.
    static void forEachRecord(std::span<const uint8_t> buffer, const RecordHandler& handle);

    // The head of the record that starts at offset; all zero when fewer bytes than a head remain.
    static kfs_event_a recordHead(std::span<const uint8_t> buffer, size_t offset);

    // Reads the record that starts at currentOffsetPtr and leaves the offset at the start of
    // the next one. Returns the record's path (a rename's destination), or none for a
    // dropped-events record, a path that is not UTF-8, or a record cut short by the end of
    // the buffer, which ends the buffer.
    static std::optional<std::string> advance2Next(std::span<const uint8_t> buffer, size_t& currentOffsetPtr);

    // The record as a file event: a rename, lost events, or (any other code) a change of the
    // file's content; an empty path where the record names none.
    static platform::FileEvent fileEvent(const kfs_event_a& record, const std::optional<std::string>& path);
};
