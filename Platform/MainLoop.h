#pragma once
// The main thread's event loop (sd-event). Sources are added on the main thread before or
// while it runs; their callbacks run on the main thread.
#include <functional>

namespace platform {

// Calls onReadable on the main loop whenever fd is readable. The fd stays the caller's.
// Returns false (cause logged) when the source cannot be added.
bool watchReadable(int fd, std::function<void()> onReadable);

// Runs the loop. It returns only if the loop fails or is told to exit, which nothing in the
// daemon does; the result is then the loop's status.
int runMainLoop();

} // namespace platform
