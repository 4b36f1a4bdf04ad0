#include "tests/support/OrphanedShell.h"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads a request (mode, input, output, errors, and the script in base64 so that any script
// fits on one line) and starts the script; the shell started answers with its own pid once
// its descriptors are in place. Ends when this program's end closes its input.
constexpr const char* starterScript =
    "exec 3>&1; "
    "while IFS= read -r mode && IFS= read -r in && IFS= read -r out && IFS= read -r err && IFS= read -r encoded; do"
    " script=$(printf %s \"$encoded\" | /usr/bin/base64 -d);"
    " if [ \"$mode\" = own ]; then set -- /usr/bin/setsid; else set --; fi;"
    " \"$@\" /bin/sh -c 'echo $$ >&3; exec 3>&-; exec /bin/sh -c \"$1\"' sh \"$script\""
    " <\"$in\" >>\"$out\" 2>>\"$err\" &"
    " done";

// How long a started shell may take to answer before it counts as not started.
constexpr int answerTimeoutMs = 20000;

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

// One of this program's descriptors as the starter's shells open it.
std::string throughThisProcess(int fd)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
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
            answers_ = answers[0];
        } else {
            close(commands[1]);
            close(answers[0]);
        }
    }

    ~Starter()
    {
        if (commands_ >= 0) {
            close(commands_);
            close(answers_);
        }
    }
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    pid_t start(const std::string& script, ShellSession session, int standardInput, int standardOutput)
    {
        if (commands_ < 0) {
            return -1;
        }
        const std::string request = std::string(session == ShellSession::own ? "own" : "inherited") + "\n" +
                                    (standardInput >= 0 ? throughThisProcess(standardInput) : "/dev/null") + "\n" +
                                    throughThisProcess(standardOutput >= 0 ? standardOutput : 1) + "\n" +
                                    throughThisProcess(2) + "\n" + base64(script) + "\n";
        if (write(commands_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return -1;
        }
        std::string line;
        for (;;) {
            pollfd ready{answers_, POLLIN, 0};
            char c;
            if (poll(&ready, 1, answerTimeoutMs) != 1 || read(answers_, &c, 1) != 1) {
                return -1;
            }
            if (c == '\n') {
                break;
            }
            line += c;
        }
        return static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
    }

private:
    int commands_ = -1;
    int answers_ = -1;
};

// The current starter; a new one for each staged machine, in its namespace and environment.
std::mutex startersLock;
std::unique_ptr<Starter> current;

} // namespace

void prepareOrphanedShells()
{
    auto fresh = std::make_unique<Starter>();
    std::lock_guard guard(startersLock);
    current = std::move(fresh); // the earlier one ends as its input closes
}

pid_t startOrphanedShell(const std::string& script, ShellSession session, int standardInput, int standardOutput)
{
    std::lock_guard guard(startersLock);
    if (!current) {
        current = std::make_unique<Starter>();
    }
    return current->start(script, session, standardInput, standardOutput);
}
