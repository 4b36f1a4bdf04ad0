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
// orphan of the first process when it began, before any daemon of the test could see it:
// a daemon learns of that shell from the running processes, its parent the first process.
// Returns at once with the shell's pid (-1 when it could not be started); the shell runs on
// by itself, its standard input empty. The starter ends with the test program.
pid_t startOrphanedShell(const std::string& script, ShellSession session = ShellSession::inherited);
