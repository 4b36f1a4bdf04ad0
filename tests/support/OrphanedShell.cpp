#include "tests/support/OrphanedShell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t startOrphanedShell(const std::string& script, ShellSession session, int standardInput, int standardOutput)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t launcher = fork();
    if (launcher == 0) {
        const pid_t parent = getpid();
        const pid_t shell = fork();
        if (shell == 0) {
            if (session == ShellSession::own) {
                setsid();
            }
            while (getppid() == parent) {
                usleep(1000);
            }
            if ((standardInput >= 0 && dup2(standardInput, STDIN_FILENO) < 0) ||
                (standardOutput >= 0 && dup2(standardOutput, STDOUT_FILENO) < 0)) {
                _exit(126);
            }
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The launcher's pid report: the shell's number, or -1 when the fork failed.
        (void)!write(report[1], &shell, sizeof shell);
        _exit(0);
    }
    close(report[1]);
    pid_t shell = -1;
    if (launcher > 0) {
        waitpid(launcher, nullptr, 0);
        if (read(report[0], &shell, sizeof shell) != sizeof shell) {
            shell = -1;
        }
    }
    close(report[0]);
    return shell;
}
