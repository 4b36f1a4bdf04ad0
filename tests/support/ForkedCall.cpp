/*
 * Forks, runs the callable in the child with descriptor 2 on a pipe, and gathers that pipe's text
 * and the wait status in the parent.
 */
#include "tests/support/ForkedCall.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

ProgramResult runForked(const std::function<int()>& body)
{
    int output[2];
    if (pipe(output) != 0) {
        std::abort();
    }
    const pid_t child = fork();
    if (child < 0) {
        std::abort();
    }
    if (child == 0) {
        close(output[0]);
        dup2(output[1], 2);
        _exit(body());
    }
    // The parent must drop its own write end, or read would never see the end. Reading comes
    // before waitpid, so a child that fills the pipe cannot block forever.
    close(output[1]);
    ProgramResult result;
    char buffer[512];
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0) {
        result.standardError.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}
