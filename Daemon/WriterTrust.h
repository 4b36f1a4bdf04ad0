#pragma once
// Whether the trust lists and the package database vouch for a process, as they vouch for a
// writer whose files are never tested.
#include "Daemon/Process.h"

// Whitelisted, from an application store, approved, or the system's own or in the baseline
// while neither graylisted nor started by an untrusted program. A record whose executable
// could not be classified is trusted for nothing.
bool trustedByTheLists(const Process& process);
