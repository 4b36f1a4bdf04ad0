#pragma once
// The main thread's event loop (sd-event). Sources are added on the main thread before or
// while it runs; their callbacks run on the main thread.
#include <chrono>
#include <functional>

namespace platform {

// Calls onReadable on the main loop whenever fd is readable. The fd stays the caller's.
// Returns false (cause logged) when the source cannot be added.
bool watchReadable(int fd, std::function<void()> onReadable);

// Calls onTime on the main loop every interval, the first time one interval from now.
// Returns false (cause logged) when the timer cannot be added.
bool repeatEvery(std::chrono::milliseconds interval, std::function<void()> onTime);

// Calls handle on the main loop each time the process receives the signal (a few received
// close together may come as one call). The signal's handler only notes its arrival, so
// the callback may do anything; programs the daemon starts get the default disposition back
// when they exec. Returns false (cause logged) when the signal cannot be caught.
bool onSignal(int signal, std::function<void()> handle);

// Until onSignal catches it, the signal does nothing rather than end the process: a request
// (such as SIGUSR1's counters) sent while the daemon is still starting is not its death.
void ignoreUntilCaught(int signal);

// Runs the loop. It returns only if the loop fails or is told to exit, which nothing in the
// daemon does; the result is then the loop's status.
int runMainLoop();

} // namespace platform
