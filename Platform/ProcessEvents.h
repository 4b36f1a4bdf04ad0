#pragma once
// The live process source where the kernel's tracepoints cannot load: the process connector.
// It tells only pids, so each fork of a process (not of a thread), each exec and each end of a
// process is completed from /proc as it is read, into the same events the tracepoints give.
#include "Platform/ProcessEvent.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct proc_event;

namespace platform {

class ProcessEvents {
public:
    // Bursts of process creation (a build, a shell loop) must fit while the loop classifies.
    static constexpr int defaultReceiveBufferBytes = 8 * 1024 * 1024;

    // receiveBufferBytes: how much the kernel may queue while the reader is busy.
    explicit ProcessEvents(int receiveBufferBytes = defaultReceiveBufferBytes);
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // Connects and subscribes. On failure the cause is logged and false returned.
    bool open();

    // Waits for the kernel's next notices and hands each fork, exec and end of a process (not
    // of a thread) to sink, in the kernel's order. A fork comes with the child's start time
    // and path (its executable is its parent's); an exec with its start time, parent,
    // arguments and executable, opened through the process; an end with its start time while
    // it is still a zombie (none once its parent has collected it). What is gone by the time
    // the notice is read is left unset. Lost notices (a full receive queue) are logged and
    // reading goes on. Returns false once the source has ended: stop() was called, or the
    // subscription or the socket failed (logged).
    bool read(const ProcessEventSink& sink);

    // Makes a read in progress, or the next one, return false. Callable from any thread.
    void stop();

private:
    bool subscribe(int operation);
    void dispatch(const ::proc_event& event, const ProcessEventSink& sink);
    ProcessEvent execOf(std::int32_t pid) const;

    // The latest forks of processes, so that an exec whose process is gone by the time it is
    // read still gets its parent when its fork came shortly before (other processes' forks
    // may come between the two on a busy machine).
    struct Fork {
        std::int32_t child = -1;
        std::int32_t parent = -1;
    };
    static constexpr std::size_t recentForksKept = 256;
    std::array<Fork, recentForksKept> recentForks_{};
    std::size_t nextFork_ = 0;

    const int receiveBufferBytes_;
    int socket_ = -1;
    int stopEvent_ = -1;
    unsigned sequence_ = 0;
    bool subscribed_ = false;
};

} // namespace platform
