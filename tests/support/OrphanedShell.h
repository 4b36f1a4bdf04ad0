#pragma once
// Starting a shell that no program of the test's own has among its ancestors: the daemon
// judges a process by its ancestry, and a test program is itself an untrusted one.
#include <string>
#include <sys/types.h>

// own: the shell leads a session of its own, so that it and everything it starts can be
// killed at once.
enum class ShellSession { inherited, own };

// Runs /bin/sh -c script in a grandchild that waits until its parent has gone (so the
// first process, or a subreaper, has adopted it) before the shell starts. Returns at once
// with the shell's pid (-1 when it could not be started); the shell runs on by itself.
// The shell's standard input and output are the given descriptors when they are not -1.
pid_t startOrphanedShell(const std::string& script, ShellSession session = ShellSession::inherited,
                         int standardInput = -1, int standardOutput = -1);
