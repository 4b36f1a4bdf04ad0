#include "Daemon/KfsRecords.h"

#include "Shared/Utf8.h"

#include <string_view>

namespace {

uint16_t readU16(std::span<const uint8_t> buffer, size_t at)
{
    return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8);
}

// The text of a string argument's value: up to its NUL (or all of it when it has none).
// An empty path is no path.
std::optional<std::string> pathValue(std::span<const uint8_t> value)
{
    size_t length = 0;
    while (length < value.size() && value[length] != 0) {
        ++length;
    }
    const std::string_view text(reinterpret_cast<const char*>(value.data()), length);
    if (text.empty() || !isValidUtf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

} // namespace

platform::FileEvent KfsRecords::fileEvent(const kfs_event_a& record, const std::optional<std::string>& path)
{
    platform::FileEvent event;
    switch (record.type) {
    case FSE_RENAME:
        event.kind = platform::FileEventKind::rename;
        break;
    case FSE_EVENTS_DROPPED:
        event.kind = platform::FileEventKind::eventsDropped;
        break;
    default:
        // Whatever else a record says was done to a file is analysed as a change of it.
        event.kind = platform::FileEventKind::contentModified;
        break;
    }
    event.pid = record.pid;
    event.path = path.value_or(std::string());
    event.writer.process.pid = record.pid;
    return event;
}

std::optional<std::string> KfsRecords::advance2Next(std::span<const uint8_t> buffer, size_t& currentOffsetPtr)
{
    const size_t start = currentOffsetPtr;
    // Damaged data: whatever does not fit ends the buffer rather than being read past its end.
    const auto cutShort = [&]() -> std::optional<std::string> {
        currentOffsetPtr = buffer.size();
        return std::nullopt;
    };
    const auto has = [&](size_t at, size_t count) { return at <= buffer.size() && buffer.size() - at >= count; };
    // The value of the argument at `at` (type, length, value), when all of it lies in the buffer.
    const auto argumentValue = [&](size_t at) -> std::optional<std::span<const uint8_t>> {
        if (!has(at, 4)) {
            return std::nullopt;
        }
        const uint16_t length = readU16(buffer, at + 2);
        if (!has(at + 4, length)) {
            return std::nullopt;
        }
        return buffer.subspan(at + 4, length);
    };

    if (!has(start, 2)) {
        return cutShort();
    }
    const uint16_t eventType = readU16(buffer, start);
    if (eventType == FSE_EVENTS_DROPPED) {
        if (!has(start, FSE_EVENTS_DROPPED_SIZE)) {
            return cutShort();
        }
        currentOffsetPtr = start + FSE_EVENTS_DROPPED_SIZE;
        return std::nullopt;
    }

    size_t at = start + sizeof(kfs_event_a);
    if (!has(at, 2)) {
        return cutShort();
    }
    if (readU16(buffer, at) == FSE_ARG_DONE) {
        currentOffsetPtr = at + 2; // a record without arguments names no file
        return std::nullopt;
    }
    // The first argument is the file's path, whatever its type says.
    const auto pathArgument = argumentValue(at);
    if (!pathArgument) {
        return cutShort();
    }
    std::optional<std::string> path = pathValue(*pathArgument);
    at += 4 + pathArgument->size();

    if (!has(at, 2)) {
        return cutShort();
    }
    if (readU16(buffer, at) != FSE_ARG_DONE) {
        // The argument right after the path is never a destination; it is stepped over unread.
        const auto skipped = argumentValue(at);
        if (!skipped) {
            return cutShort();
        }
        at += 4 + skipped->size();
        for (;;) {
            if (!has(at, 2)) {
                return cutShort();
            }
            const uint16_t argumentType = readU16(buffer, at);
            if (argumentType == FSE_ARG_DONE) {
                break;
            }
            const auto value = argumentValue(at);
            if (!value) {
                return cutShort();
            }
            if (argumentType == FSE_ARG_STRING && eventType == FSE_RENAME) {
                path = pathValue(*value); // the last string is the destination
            }
            at += 4 + value->size();
        }
    }
    currentOffsetPtr = at + 2;
    return path;
}

kfs_event_a KfsRecords::recordHead(std::span<const uint8_t> buffer, size_t offset)
{
    kfs_event_a record{};
    if (offset <= buffer.size() && buffer.size() - offset >= sizeof record) {
        record.type = readU16(buffer, offset);
        record.refcount = readU16(buffer, offset + 2);
        record.pid = static_cast<int32_t>(readU16(buffer, offset + 4) | uint32_t{readU16(buffer, offset + 6)} << 16);
    }
    return record;
}

void KfsRecords::forEachRecord(std::span<const uint8_t> buffer, const RecordHandler& handle)
{
    size_t offset = 0;
    while (offset < buffer.size()) {
        const kfs_event_a record = recordHead(buffer, offset);
        const std::optional<std::string> path = advance2Next(buffer, offset);
        handle(record, path);
    }
}
