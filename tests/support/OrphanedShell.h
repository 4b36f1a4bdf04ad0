#pragma once
// Starting a shell that no program of the test's own has among its ancestors: the daemon
// judges a process by its ancestry, and a test program is itself an untrusted one.
#include <string>

// Runs /bin/sh -c script in a grandchild that waits until its parent has gone (so the
// first process, or a subreaper, has adopted it) before the shell starts. Returns at once;
// the shell runs on by itself.
void startOrphanedShell(const std::string& script);
