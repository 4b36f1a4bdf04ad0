#include "tests/support/OrphanedShell.h"

#include <sys/wait.h>
#include <unistd.h>

void startOrphanedShell(const std::string& script)
{
    const pid_t launcher = fork();
    if (launcher == 0) {
        const pid_t parent = getpid();
        if (fork() == 0) {
            while (getppid() == parent) {
                usleep(1000);
            }
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    if (launcher > 0) {
        waitpid(launcher, nullptr, 0);
    }
}
