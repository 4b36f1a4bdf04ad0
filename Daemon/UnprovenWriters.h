#pragma once
// Which writers must not change a document before its original is kept: those that neither
// the trust rules nor the watch of documents would leave alone. A writer is proven only when
// its record is complete, the trust lists vouch for it as they vouch for a writer whose files
// are never tested, nothing an alert is about, and nothing else drives it (a tracer, a library
// it was told to load or maps from a file no package lists). Everything else is unproven: an
// untrusted program, one still being classified, one the table does not know yet.
#include "Daemon/Process.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class UnprovenWriters {
public:
    using Clock = std::chrono::steady_clock;
    // How long a trusted writer found driven by nothing else is taken at that: what it maps and
    // who traces it are read from /proc, too dear for every write.
    static constexpr std::chrono::seconds drivenRecheck{1};
    // How long a writer's record is waited for when the table does not hold it complete yet: a
    // program that has only just started is judged by its record once that is made, rather
    // than taken for one nothing vouches for.
    static constexpr std::chrono::milliseconds recordGrace{100};

    struct Sources {
        // The record the process table holds for the pid now, or null.
        std::function<ProcessPtr(std::int32_t pid)> recordOf;
        // Whether something besides its program drives the writer.
        std::function<bool(const Process& writer)> isDrivenByOthers;
        std::function<Clock::time_point()> now = Clock::now;
        // Makes the record of a process the table has not heard of even after the live source
        // handed over what it holds (from /proc, as the file monitor does for one); optional.
        std::function<void(const platform::ProcessIdentity& writer)> recordDirectly;
        // Waits a little before the table is asked again.
        std::function<void()> pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        // Has the live source hand over what it holds (ProcMonitor::catchUpWithLiveSource): the
        // writer exists, so the source has its record already if it is to tell it; optional.
        std::function<void()> catchUpWithLiveSource;
    };

    explicit UnprovenWriters(Sources sources);

    bool isUnproven(const platform::ProcessIdentity& writer);

private:
    Sources sources;
    struct Checked {
        std::weak_ptr<const Process> record; // the record it was checked on; an exec makes another
        Clock::time_point at;
        bool driven;
    };
    std::mutex lock;
    std::map<std::pair<std::int32_t, unsigned long long>, Checked> checked;
    static constexpr std::size_t checkedKept = 4096;
};
