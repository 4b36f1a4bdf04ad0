#pragma once
// Signals sent by pid through kill(2), named by their <csignal> constants (SIGSTOP, SIGCONT,
// SIGKILL), since their numbers differ between systems.
#include <cstdint>

// Sends the signal; returns 0, or the errno of the failure. Never signals a process group or
// every process (pid 0 and below), the first process, or the calling process itself: those
// are refused with EPERM, as a failed delivery.
int sendSignal(std::int32_t pid, int signal);
