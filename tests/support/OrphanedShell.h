#pragma once
// Starting a shell that no program of the test's own has among its ancestors: the daemon
// judges a process by its ancestry (however its parents end or hand it on), and a test
// program is itself an untrusted one.
#include <string>
#include <sys/types.h>

// own: the shell leads a session of its own, so that it and everything it starts can be
// killed at once.
enum class ShellSession { inherited, own };

// Runs /bin/sh -c script, started by a packaged shell that this test program left as an
// orphan of the first process before any daemon of the test could see it: a daemon learns of
// that starter from the running processes, its parent the first process. Returns with the
// shell's pid (-1 when it could not be started); the shell runs on by itself. Its standard
// input and output are the given descriptors (pipes or files; opened afresh through this
// process) when they are not -1; otherwise its input is empty and its output and errors go
// where this program's do.
pid_t startOrphanedShell(const std::string& script, ShellSession session = ShellSession::inherited,
                         int standardInput = -1, int standardOutput = -1);

// Starts a new starter now, in the mount namespace and with the environment the test has by
// then (the earlier one ends): each staged machine calls it before its daemon starts.
// Otherwise the first startOrphanedShell does.
void prepareOrphanedShells();
