// A test program's worst case, for the lifetime test: it leaves a stopped orphan behind (its
// grandchild, adopted by the first process), prints that orphan's pid, and once its input
// has closed ends as told: "exit" normally, "abort" by a crash, "hang" until a SIGKILL ends it
// (as a runner's time limit does). Linked with the test programs' lifetime group, so the orphan must not outlive it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: leaves_stopped_orphan exit|abort|hang\n");
        return 2;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        return 1;
    }
    const pid_t launcher = fork();
    if (launcher == 0) {
        const pid_t orphan = fork();
        if (orphan == 0) {
            close(ready[0]);
            close(ready[1]);
            raise(SIGSTOP);
            for (;;) {
                pause();
            }
        }
        // Stopped before it is handed on, so it is a stopped orphan whenever this program ends.
        int status = 0;
        if (orphan < 0 || waitpid(orphan, &status, WUNTRACED) != orphan || !WIFSTOPPED(status)) {
            _exit(1);
        }
        dprintf(ready[1], "%d\n", orphan);
        _exit(0);
    }
    close(ready[1]);
    waitpid(launcher, nullptr, 0);
    char line[32] = {};
    if (read(ready[0], line, sizeof line - 1) <= 0) {
        return 1;
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
    char ignored;
    while (read(0, &ignored, 1) > 0) {
    }
    if (std::strcmp(argv[1], "abort") == 0) {
        std::abort();
    }
    if (std::strcmp(argv[1], "hang") == 0) {
        for (;;) {
            pause();
        }
    }
    return 0;
}
