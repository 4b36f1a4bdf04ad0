#pragma once
// A program started by a test, with its standard output and error kept in files that the test
// can read at any time (no pipe can fill up and stall the program).
//
// The program's parent is not the test but a keeper: a process of the test's own, in a session
// of its own, whose parent is the first process. The daemon acts on a program's ancestors (it
// suspends and kills a chain up to the nearest unpackaged one), so a fault in that walk can reach
// at most the keeper, never the test runner or the programs above it. The keeper only waits for
// the program and hands its wait status back.
#include "tests/support/TempDirectory.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramRun {
    std::vector<std::string> arguments;   // arguments[0] is the program's path
    std::vector<std::string> environment; // "NAME=value" set (or "NAME" removed) on top of the test's own
    std::optional<uid_t> asUser;          // drop to this user (its primary group, no others) before exec
    std::function<void()> beforeExec;     // runs in the child first, e.g. to mount something
    std::string standardInput = "/dev/null"; // opened for reading in the child (a FIFO waits for its writer)
};

struct ProgramResult {
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    std::string standardOutput;
    std::string standardError;
};

class ChildProcess {
public:
    // Starts the program; aborts the test run when fork fails.
    explicit ChildProcess(const ProgramRun& run);
    ~ChildProcess(); // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The program's parent.
    pid_t keeperPid() const { return keeper_; }
    std::string standardOutput() const;
    std::string standardError() const;
    // True once it has ended (reaping it); the result is then complete.
    bool hasEnded();
    void sendSignal(int signalNumber) const;
    // Waits for the end and returns everything it wrote.
    ProgramResult wait();

private:
    // Takes the keeper's report once it is there (blocking or not); -1 when the keeper ended
    // without one.
    void collect(bool block);
    // Until the keeper has written to its pipe or ended, resuming it should it be stopped.
    void awaitKeeper() const;

    TempDirectory outputs_;
    pid_t pid_ = -1;
    pid_t keeper_ = -1;
    int statusPipe_ = -1;  // the keeper writes both pids, then the program's wait status, here
    int releasePipe_ = -1; // closed once the end is collected: the keeper may then reap
    std::optional<int> waitStatus_;
};

// Runs the program to its end.
ProgramResult runProgram(const ProgramRun& run);
