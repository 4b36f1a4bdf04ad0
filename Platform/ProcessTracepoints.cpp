#include "Platform/ProcessTracepoints.h"

#include "Platform/ProcessTracepointRecord.h"
#include "Shared/Logging.h"

#include "ProcessTracepoints.skel.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// The loader's first message is kept here while it loads, so that a refusal can be told in
// one line; at other times its messages are of no interest. One load at a time fills it.
std::mutex loaderMessagesLock;
std::string* loaderMessages = nullptr;

int gatherLoaderMessage(enum libbpf_print_level level, const char* format, va_list arguments)
{
    if (level == LIBBPF_DEBUG || !loaderMessages || !loaderMessages->empty()) {
        return 0;
    }
    char line[512];
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length > 0) {
        std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // The first message names the cause; those after it say what failed because of it.
        *loaderMessages = text;
    }
    return 0;
}

// The kernel counts a process's start in nanoseconds since boot; /proc, and every identity in
// the daemon, in clock ticks.
unsigned long long ticksSinceBoot(std::uint64_t nanoseconds)
{
    static const auto nanosecondsPerTick = static_cast<std::uint64_t>(1000000000L / sysconf(_SC_CLK_TCK));
    return nanoseconds / nanosecondsPerTick;
}

// The kernel's device number (major in the top 12 bits of 32) as stat() gives it.
std::uint64_t statDevice(std::uint64_t kernelDevice)
{
    return makedev(static_cast<unsigned>(kernelDevice >> 20), static_cast<unsigned>(kernelDevice & 0xfffff));
}

// The components come leaf first, each NUL-ended.
std::string joinedPath(const char* components, std::size_t length)
{
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at < length;) {
        const std::size_t end = std::string_view(components + at, length - at).find('\0');
        if (end == std::string_view::npos) {
            return {};
        }
        names.emplace_back(components + at, end);
        at += end + 1;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += '/';
        path += *name;
    }
    return path.empty() ? "/" : path;
}

// Whole arguments only: one cut off by the end of what was read is left out with the rest.
std::vector<std::string> wholeArguments(const char* area, std::size_t length)
{
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < length;) {
        const std::size_t end = std::string_view(area + at, length - at).find('\0');
        if (end == std::string_view::npos) {
            break;
        }
        arguments.emplace_back(area + at, end);
        at += end + 1;
    }
    return arguments;
}

} // namespace

ProcessTracepoints::ProcessTracepoints(std::int32_t unwatchedProcess)
    : unwatchedProcess_(unwatchedProcess), stopEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ProcessTracepoints::~ProcessTracepoints()
{
    if (buffer_) {
        ring_buffer__free(buffer_);
    }
    if (programs_) {
        process_tracepoints::destroy(programs_);
    }
    if (stopEvent_ >= 0) {
        ::close(stopEvent_);
    }
}

bool ProcessTracepoints::open(std::string* failure)
{
    const auto fail = [&](const std::string& what, int error, const std::string& detail) {
        if (failure) {
            *failure = what + " (" + std::strerror(error) + (detail.empty() ? "" : "; " + detail) + ")";
        }
        return false;
    };
    if (stopEvent_ < 0) {
        return fail("no stop event", errno, "");
    }
    std::string messages;
    std::lock_guard gathering(loaderMessagesLock);
    loaderMessages = &messages;
    const libbpf_print_fn_t formerPrint = libbpf_set_print(gatherLoaderMessage);
    struct Restore {
        libbpf_print_fn_t print;
        ~Restore()
        {
            libbpf_set_print(print);
            loaderMessages = nullptr;
        }
    } restore{formerPrint};

    programs_ = process_tracepoints::open();
    if (!programs_) {
        return fail("the tracepoint programs cannot be opened", errno, messages);
    }
    programs_->rodata->unwatchedProcess = static_cast<__u32>(unwatchedProcess_ > 0 ? unwatchedProcess_ : 0);
    if (const int error = process_tracepoints::load(programs_)) {
        return fail("the kernel refused the tracepoint programs", -error, messages);
    }
    if (const int error = process_tracepoints::attach(programs_)) {
        return fail("the tracepoint programs cannot be attached", -error, messages);
    }
    buffer_ = ring_buffer__new(bpf_map__fd(programs_->maps.records), &ProcessTracepoints::received, this, nullptr);
    if (!buffer_) {
        return fail("the ring buffer cannot be read", errno, messages);
    }
    return true;
}

void ProcessTracepoints::stop()
{
    const std::uint64_t one = 1;
    if (stopEvent_ >= 0) {
        [[maybe_unused]] const auto written = write(stopEvent_, &one, sizeof one);
    }
}

ProcessTracepoints::Pacing::Clock::duration ProcessTracepoints::Pacing::pauseAfterRead(bool waited, Clock::time_point now)
{
    // A read that found records already waiting is part of a stream: the next waits for a
    // batch. One that had to wait is followed up soon, unless another was within the batch
    // interval, so that the follow-ups of a sparse stream cost no more than its batches.
    const bool followedUp = waited && (!lastFollowedUp_ || now - *lastFollowedUp_ >= batchInterval);
    if (followedUp) {
        lastFollowedUp_ = now;
    }
    return followedUp ? Clock::duration(followUpInterval) : Clock::duration(batchInterval);
}

bool ProcessTracepoints::read(const EventSink& sink)
{
    pollfd waits[2] = {{ring_buffer__epoll_fd(buffer_), POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    // A look first, to tell records that were waiting from those waited for.
    int ready = poll(waits, 2, 0);
    const bool waited = ready == 0;
    if (waited) {
        ready = poll(waits, 2, -1);
    }
    if (ready < 0) {
        if (errno == EINTR) {
            return true;
        }
        logMsg(LOG_ERR, std::string("failed to wait for process records (") + std::strerror(errno) + ")");
        return false;
    }
    if (waits[1].revents != 0) {
        return false;
    }
    int consumed = 0;
    {
        std::lock_guard guard(consuming_);
        sink_ = sink;
        readsStarted_ = true;
        consumed = ring_buffer__consume(buffer_);
    }
    if (consumed < 0 && consumed != -EINTR) {
        logMsg(LOG_ERR, std::string("failed to read process records (") + std::strerror(-consumed) + ")");
        return false;
    }
    const std::uint64_t lost = __atomic_load_n(&programs_->bss->lostRecords, __ATOMIC_RELAXED);
    if (lost != lostReported_) {
        // The start-up listing and the file monitor fill what was missed.
        logMsg(LOG_ERR, "lost " + std::to_string(lost - lostReported_) + " process records (ring buffer full)");
        lostReported_ = lost;
    }
    if (consumed > 0) {
        std::this_thread::sleep_for(pacing_.pauseAfterRead(waited, Pacing::Clock::now()));
    }
    return true;
}

void ProcessTracepoints::readWaiting()
{
    std::lock_guard guard(consuming_);
    if (readsStarted_) {
        ring_buffer__consume(buffer_); // a failure shows in the next read, which logs it
    }
}

int ProcessTracepoints::received(void* self, void* data, std::size_t size)
{
    auto* source = static_cast<ProcessTracepoints*>(self);
    if (auto event = decode(data, size); event && source->sink_) {
        source->sink_(std::move(*event));
    }
    return 0;
}

std::optional<ProcessEvent> ProcessTracepoints::decode(const void* data, std::size_t size)
{
    constexpr std::size_t headerBytes = offsetof(traced_process, data);
    if (size < headerBytes) {
        return std::nullopt;
    }
    traced_process record;
    std::memcpy(&record, data, std::min(size, sizeof record));
    const std::size_t dataBytes = std::min(size, sizeof record) - headerBytes;
    if (record.pathLength > dataBytes || record.argumentLength > dataBytes - record.pathLength) {
        return std::nullopt;
    }
    ProcessEvent event;
    switch (record.kind) {
    case tracedFork:
        event.kind = ProcessEvent::Kind::fork;
        break;
    case tracedExec:
        event.kind = ProcessEvent::Kind::exec;
        break;
    case tracedExit:
        event.kind = ProcessEvent::Kind::exit;
        break;
    default:
        return std::nullopt;
    }
    event.process = {static_cast<std::int32_t>(record.pid), ticksSinceBoot(record.startNs)};
    event.parent = {static_cast<std::int32_t>(record.parentPid), ticksSinceBoot(record.parentStartNs)};
    event.uid = record.uid;
    if (record.hasFile) {
        event.executable =
            FileIdentity{statDevice(record.device), record.inode, record.size, record.modifiedNs, record.changedNs};
        if (record.pathComplete) {
            event.path = joinedPath(record.data, record.pathLength);
        }
    }
    event.argumentCount = record.argumentCount;
    event.arguments = wholeArguments(record.data + record.pathLength, record.argumentLength);
    if (event.arguments.size() > event.argumentCount) {
        event.arguments.resize(event.argumentCount);
    }
    return event;
}

} // namespace platform
