#pragma once
// The live process source in the kernel: programs on the scheduler's fork, exec and release
// tracepoints read, as each happens, what a process record needs (the process and its parent
// by pid and start time, the file it runs by device and inode with its path, its user, an
// exec's first arguments) and leave it in a ring buffer that is read in batches. Nothing of
// /proc is read, so a process gone before its record is read is still known. Where the
// kernel refuses the programs (no BTF, too old, locked down), open() says why and the process
// connector serves instead.
#include "Platform/ProcessEvent.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct process_tracepoints;
struct ring_buffer;

namespace platform {

class ProcessTracepoints {
public:
    using EventSink = ProcessEventSink;

    // Each wake of the reader costs more than the records it reads (tens of microseconds on a
    // busy or a virtual machine): under a stream of new processes it wakes no more often than
    // this. A record waits that long at most; the file monitor waits for a writer's far longer.
    static constexpr auto batchInterval = std::chrono::milliseconds(20);
    // A record that comes while the reader waits is read at once, and the reader looks again
    // this soon for those that follow it closely (a fork's exec, its end), so that a lone new
    // process is known within a few milliseconds; at most once per batch interval.
    static constexpr auto followUpInterval = std::chrono::milliseconds(2);

    // When the reader takes records: how long it pauses after a read that found some.
    class Pacing {
    public:
        using Clock = std::chrono::steady_clock;
        // Records were read at now; waited: none were there when the reader looked, so it
        // waited for them.
        Clock::duration pauseAfterRead(bool waited, Clock::time_point now);

    private:
        std::optional<Clock::time_point> lastFollowedUp_; // the last read followed up soon
    };

    // unwatchedProcess: a process (the daemon) whose own events and those of the processes it
    // starts are dropped in the kernel; 0 drops none.
    explicit ProcessTracepoints(std::int32_t unwatchedProcess = 0);
    ~ProcessTracepoints();
    ProcessTracepoints(const ProcessTracepoints&) = delete;
    ProcessTracepoints& operator=(const ProcessTracepoints&) = delete;

    // Loads and attaches the programs. False, with the kernel's or the loader's reason in
    // failure, when they cannot run here.
    bool open(std::string* failure = nullptr);

    // Waits for records and hands each one there is to sink, in the kernel's order. Records
    // the ring buffer had no room for are logged. A record that comes while the reader waits is
    // read at once (and those that follow it closely soon after); a steady stream at most every
    // batchInterval, many records at a time. False once stop() was called or the buffer failed
    // (logged). The sink is kept for readWaiting: it must stay callable until the next read or
    // the source's end.
    bool read(const EventSink& sink);

    // Hands the records the ring buffer holds now to the sink of the reads, on the calling
    // thread, in the kernel's order: for one that must know every process made before a moment
    // (a writer held for its answer) without waiting for the next batch. Nothing before the
    // first read.
    void readWaiting();

    // Makes a read in progress, or the next one, return false. Callable from any thread.
    void stop();

    // Turns one raw record of the kernel programs into an event; none when it is malformed.
    static std::optional<ProcessEvent> decode(const void* data, std::size_t size);

private:
    static int received(void* self, void* data, std::size_t size);

    const std::int32_t unwatchedProcess_;
    process_tracepoints* programs_ = nullptr;
    ring_buffer* buffer_ = nullptr;
    int stopEvent_ = -1;
    // Reads on any thread take the records one at a time, so that each is handed on once and
    // in order.
    std::mutex consuming_;
    EventSink sink_; // the reads' sink, while one is taking records
    bool readsStarted_ = false;
    std::uint64_t lostReported_ = 0;
    Pacing pacing_;
};

} // namespace platform
