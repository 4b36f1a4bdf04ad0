#pragma once
// The daemon's process-wide state, set up by main before any worker thread exists.
#include <atomic>
#include <memory>
#include <string>

class ProcMonitor;
class Whitelist;

// The console user's short name, or null when nobody (or only the login screen) has the
// console. Replaced whole on the main thread; other threads only test for presence.
extern std::atomic<std::shared_ptr<const std::string>> consoleUserName;

// The one set of trust lists. Assigned once by main before the baseline is taken and never
// replaced while other threads run.
extern std::shared_ptr<Whitelist> whitelist;

// The one process monitor. Assigned once before the first worker thread starts and never
// replaced, so other threads read it without a lock.
extern std::shared_ptr<ProcMonitor> processMonitor;
