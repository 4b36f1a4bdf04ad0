#include "Platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

int sendSignal(std::int32_t pid, int signal)
{
    if (pid <= 1 || pid == getpid()) {
        return EPERM;
    }
    return kill(pid, signal) == 0 ? 0 : errno;
}
