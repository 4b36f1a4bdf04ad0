#pragma once
// One fork, exec or end of a process, as a live process source hands it on: the kernel's
// tracepoints, or the process connector where they cannot load.
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessQueries.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An end is told once the process has been collected (tracepoints), or as the kernel reports
// it (connector; the start time then only while it is a zombie).
struct ProcessEvent {
    enum class Kind { fork, exec, exit };

    Kind kind = Kind::exec;
    ProcessIdentity process; // start time in clock ticks since boot, as /proc counts it
    // The connector knows the parent's pid only, and none when the process was gone before
    // its exec was read and no fork of it came just before.
    ProcessIdentity parent;
    // Its real user: the tracepoints tell it, the connector does not.
    std::optional<std::uint32_t> uid;
    // The file it runs (for a tracepoint fork, its parent's); none for an exit, and none where
    // the source could not reach it.
    std::optional<FileIdentity> executable;
    // The same file held open, where the source opened it through the process as it read the
    // notice (the connector's execs): a process that ends meanwhile is still judged by it.
    std::shared_ptr<ExecutableFile> opened;
    // The file's path in the process's mount tree; empty when it could not be spelled out.
    std::string path;
    // An exec's argument count, and its first arguments (each whole; the rest left off).
    std::uint32_t argumentCount = 0;
    std::vector<std::string> arguments;
};

using ProcessEventSink = std::function<void(ProcessEvent&& event)>;

} // namespace platform
