#include "tests/support/OrphanedShell.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads a mode line and a script line (in base64, so any script fits on one), starts the
// script, and answers with its pid; ends when the test program's end closes its input.
constexpr const char* starterScript =
    "while IFS= read -r mode && IFS= read -r encoded; do"
    " script=$(printf %s \"$encoded\" | /usr/bin/base64 -d);"
    " if [ \"$mode\" = own ]; then /usr/bin/setsid /bin/sh -c \"$script\" </dev/null &"
    " else /bin/sh -c \"$script\" </dev/null & fi;"
    " echo $!;"
    " done";

std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], alphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[n >> 18], alphabet[n >> 12 & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[n >> 18], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], '='};
    }
    return out;
}

// The starter shell: a grandchild of this program that waits until its parent has gone (so
// the first process, or a subreaper, has adopted it) before it becomes the packaged shell.
class Starter {
public:
    Starter()
    {
        int commands[2], answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t launcher = fork();
        if (launcher == 0) {
            const pid_t parent = getpid();
            if (fork() == 0) {
                dup2(commands[0], 0);
                dup2(answers[1], 1);
                while (getppid() == parent) {
                    usleep(1000);
                }
                execl("/bin/sh", "sh", "-c", starterScript, static_cast<char*>(nullptr));
            }
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        if (launcher > 0) {
            waitpid(launcher, nullptr, 0);
            commands_ = commands[1];
            answers_ = fdopen(answers[0], "r");
        }
    }

    pid_t start(const std::string& script, ShellSession session)
    {
        std::lock_guard guard(lock_);
        if (commands_ < 0 || !answers_) {
            return -1;
        }
        const std::string request = (session == ShellSession::own ? "own\n" : "inherited\n") + base64(script) + "\n";
        if (write(commands_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return -1;
        }
        int pid = -1;
        return std::fscanf(answers_, "%d", &pid) == 1 ? pid : -1;
    }

private:
    std::mutex lock_;
    int commands_ = -1;
    FILE* answers_ = nullptr;
};

// Made as the test program starts, before any daemon of its tests runs.
Starter starter;

} // namespace

pid_t startOrphanedShell(const std::string& script, ShellSession session)
{
    return starter.start(script, session);
}
