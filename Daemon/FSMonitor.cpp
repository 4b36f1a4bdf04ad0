#include "Daemon/FSMonitor.h"

#include "Daemon/Event.h"
#include "Daemon/KfsEvent.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"
#include "Shared/Logging.h"
#include "Shared/Utf8.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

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

// The file monitor waits for the process monitor's announcements exactly where they come; the
// analysis finds an executable's processes in the same monitor's table.
FSMonitor::FSMonitor(const DaemonServices& services)
    : FSMonitor(std::make_unique<Queue>(services), ProcMonitor::usesLiveSource(), services)
{
}

FSMonitor::FSMonitor(std::unique_ptr<Queue> eventQueue_, bool waitForProcessMonitor_, const DaemonServices& services)
    : eventQueue(std::move(eventQueue_)), waitForProcessMonitor(waitForProcessMonitor_), counters(services.counters),
      processTable(services.processMonitor), consoleUser(services.consoleUserName), rootPrefix(services.rootPrefix)
{
}

FSMonitor::~FSMonitor() = default;

void FSMonitor::monitor()
{
    // A daemon staged under a root (tests, demonstrations) acts on the files below it only,
    // never on the machine it runs on.
    platform::FileEvents source(rootPrefix);
    source.refuseWriters([this](pid_t pid) { return refusesEveryEventOf(pid); });
    if (!source.open()) {
        logMsg(LOG_ERR, "watch() looped exited due to " + std::to_string(errno) + "\n");
        return;
    }
    std::vector<platform::FileEvent> batch;
    for (;;) {
        batch.clear();
        // A failed wait is simply tried again, as a failed read is.
        source.read(batch);
        const Clock::time_point readAt = Clock::now();
        for (platform::FileEvent& event : batch) {
            handleFileEvent(std::move(event), readAt);
        }
    }
}

bool FSMonitor::refusesEveryEventOf(std::int32_t pid) const
{
    // Only a writer known and classified: an unknown one is recorded, a pending one waited for.
    const ProcessPtr writer = processTable->findProcess(pid);
    return writer && !writer->isClassificationPending() && eventQueue->refusesEveryEventOf(*writer);
}

void FSMonitor::handleFileEvent(platform::FileEvent&& event, Clock::time_point readAt)
{
    counters->count(event.kind == platform::FileEventKind::eventsDropped ? Counter::eventsLost : Counter::eventsRead);
    if (event.writerRefused) {
        counters->count(Counter::eventsRefusedEarly);
        filter.forgetLastPath();
        return;
    }
    const kfs_event_a record{static_cast<uint16_t>(event.kind), 0, event.pid};
    if (event.kind == platform::FileEventKind::eventsDropped) {
        handleRecord(record, std::nullopt, readAt);
        return;
    }
    std::string path = event.path;
    if (path.empty() && event.file) {
        path.append("(").append(event.file.identityText()).append(")");
    }
    handleRecord(record, path, readAt, std::move(event.file));
}

void FSMonitor::handleRecord(const kfs_event_a& record, const std::optional<std::string>& path,
                             Clock::time_point readAt, platform::EventFile file)
{
    if (!filter.admit(record.pid, path)) {
        if (path) { // a lost-events mark is no event
            counters->count(Counter::eventsPassedOver);
        }
        return;
    }
    const ProcessPtr process = getProcessObject(record.pid, readAt);
    if (!process) {
        counters->count(Counter::eventsPassedOver);
        return;
    }
    // Unknown writers are recorded even while nobody is at the console.
    if (!consoleUser->load()) {
        counters->count(Counter::eventsPassedOver);
        return;
    }
    auto event = std::make_shared<Event>(*path, process, record.type);
    event->file = std::move(file);
    eventQueue->enqueue(std::move(event));
}

ProcessPtr FSMonitor::getProcessObject(std::int32_t pid, Clock::time_point readAt)
{
    // The live process source normally announces a writer before its first file is closed.
    // One look per lock hold, never sleeping under the lock.
    const Clock::time_point giveUp = readAt + processMonitorWait;
    for (int look = 0; look < 100; ++look) {
        if (ProcessPtr known = processTable->findProcess(pid)) {
            return classified(std::move(known), readAt);
        }
        if (!waitForProcessMonitor || Clock::now() >= giveUp) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::optional<std::string> path = platform::getProcessPath(pid);
    if (!path) {
        return nullptr;
    }
    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->path = *path;
    processTable->handleNewProcess(process);
    return classified(std::move(process), readAt);
}

ProcessPtr FSMonitor::classified(ProcessPtr process, Clock::time_point readAt)
{
    // A write is judged by its writer's own record, never by its parent's: until that record
    // is classified it trusts nothing, so a writer still pending when the wait ends is tested.
    if (!process->waitForClassification(readAt + Process::classificationWait)) {
        logMsg(LOG_ERR, "classification of " + std::to_string(process->pid) + " (" + process->path +
                            ") still pending after " + std::to_string(Process::classificationWait.count()) +
                            " s, so its write is tested as untrusted");
    }
    return process;
}

std::optional<std::string> FSMonitor::advance2Next(std::span<const uint8_t> buffer, size_t& currentOffsetPtr)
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

void FSMonitor::forEachRecord(std::span<const uint8_t> buffer, const RecordHandler& handle)
{
    size_t offset = 0;
    while (offset < buffer.size()) {
        kfs_event_a record{};
        if (buffer.size() - offset >= sizeof record) {
            record.type = readU16(buffer, offset);
            record.refcount = readU16(buffer, offset + 2);
            record.pid = static_cast<int32_t>(readU16(buffer, offset + 4) | uint32_t{readU16(buffer, offset + 6)} << 16);
        }
        const std::optional<std::string> path = advance2Next(buffer, offset);
        handle(record, path);
    }
}

bool FSMonitor::shouldIgnore(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    return dot != std::string::npos && path.compare(dot, std::string::npos, ".data") == 0 &&
           slash != std::string::npos && path.compare(slash, 8, "/window_") == 0;
}
