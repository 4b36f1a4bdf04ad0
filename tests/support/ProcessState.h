#pragma once
// What the kernel says a process is doing, for tests that stop and resume real processes.
#include <string>
#include <sys/types.h>
#include <vector>

// The contents of /proc/PID/<name>, or empty when the process is gone (even mid-read).
std::string procFileText(pid_t pid, const char* name);

// The fields of /proc/PID/stat after the command name (which may itself hold spaces): [0] is
// the state, [3] the session, [11] and [12] user and system time, [19] the start time; empty
// when gone.
std::vector<std::string> procStatFields(pid_t pid);

// The one-letter state from /proc/PID/stat ('S', 'R', 'T', 'Z', ...), or 0 when gone.
char processState(pid_t pid);

// Polls until the pid is in the wanted state; false once the deadline (seconds) has passed.
bool waitForProcessState(pid_t pid, char wanted, double deadlineSeconds = 10);

// The pid of a child that has already ended and been reaped: it names no process (until the
// kernel hands the number out again). Aborts the test run when fork fails.
pid_t pidOfEndedProcess();

// Every process of the session with its state, and each thread's wait, system call and kernel
// stack: what a test that found an attack stuck prints.
std::string describeSession(pid_t session);
