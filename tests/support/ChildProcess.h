#pragma once
// A real child process for tests, in a process group of its own: started from an argument
// list; the group is killed and the child reaped when the object goes, unless the test
// reaped it first.
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end and returns its wait status.
    int wait();

    // The one-letter state from /proc/PID/stat ('S', 'R', 'T', 'Z', ...), or 0 when gone.
    static char state(pid_t pid);

    // Polls until the pid's state is the given letter; false after the deadline (seconds).
    static bool waitForState(pid_t pid, char wanted, double deadlineSeconds = 10);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};
