#pragma once
// The live process source: the kernel's process connector. Each fork of a process (not of a
// thread) and each exec becomes the tokens of one audit-style record, so the same record loop
// serves live and recorded data; each end of a process is handed on as the identity it had.
#include "Platform/AuditToken.h"
#include "Platform/ProcessQueries.h"

#include <functional>
#include <vector>

struct proc_event;

namespace platform {

class ProcessEvents {
public:
    using RecordSink = std::function<void(const std::vector<AuditToken>& record)>;
    // The process that ended: its pid, with its start time while it is still a zombie (none
    // once its parent has collected it).
    using ExitSink = std::function<void(const ProcessIdentity& ended)>;

    // Bursts of process creation (a build, a shell loop) must fit while the loop classifies.
    static constexpr int defaultReceiveBufferBytes = 8 * 1024 * 1024;

    // receiveBufferBytes: how much the kernel may queue while the reader is busy.
    explicit ProcessEvents(int receiveBufferBytes = defaultReceiveBufferBytes);
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // Connects and subscribes. On failure the cause is logged and false returned.
    bool open();

    // Waits for the kernel's next notices and hands each fork or exec to sink as one record,
    // and each end of a process (not of a thread) to exited, in the kernel's order. Lost
    // notices (a full receive queue) are logged and reading goes on. Returns false once the
    // source has ended: stop() was called, or the subscription or the socket failed (logged).
    bool read(const RecordSink& sink, const ExitSink& exited = {});

    // Makes a read in progress, or the next one, return false. Callable from any thread.
    void stop();

private:
    bool subscribe(int operation);
    void dispatch(const ::proc_event& event, const RecordSink& sink, const ExitSink& exited);

    const int receiveBufferBytes_;
    int socket_ = -1;
    int stopEvent_ = -1;
    unsigned sequence_ = 0;
    bool subscribed_ = false;
};

} // namespace platform
