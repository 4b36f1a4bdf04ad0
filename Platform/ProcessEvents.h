#pragma once
// The live process source: the kernel's process connector. Each fork of a process (not of a
// thread) and each exec becomes the tokens of one audit-style record, so the same record loop
// serves live and recorded data.
#include "Platform/AuditToken.h"

#include <functional>
#include <vector>

struct proc_event;

namespace platform {

class ProcessEvents {
public:
    using RecordSink = std::function<void(const std::vector<AuditToken>& record)>;

    ProcessEvents();
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // Connects and subscribes. On failure the cause is logged and false returned.
    bool open();

    // Waits for the kernel's next notices and hands each fork or exec to sink as one record.
    // Lost notices (a full receive queue) are logged and reading goes on. Returns false once
    // the source has ended: stop() was called, or the subscription or the socket failed
    // (logged).
    bool read(const RecordSink& sink);

    // Makes a read in progress, or the next one, return false. Callable from any thread.
    void stop();

private:
    bool subscribe(int operation);
    void dispatch(const ::proc_event& event, const RecordSink& sink);

    int socket_ = -1;
    int stopEvent_ = -1;
    unsigned sequence_ = 0;
    bool subscribed_ = false;
};

} // namespace platform
