#pragma once
// What a running process costs, for benchmarks that watch the daemon while it works.
#include <chrono>
#include <sys/types.h>

struct ProcessUsage {
    double cpuSeconds = 0;  // user + system
    double residentMiB = 0;
};

// Zero for a process that is gone.
ProcessUsage processUsage(pid_t pid);

// Only the CPU time of processUsage (user + system, in seconds), for frequent polls.
double processCpuSeconds(pid_t pid);

// Waits until the process has used no CPU for a while, or the limit has passed: the daemon
// content-tests what was just written, and a measurement taken behind that backlog would
// time the queue, not what it is meant to.
void waitUntilIdle(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));
