#pragma once
// Signals sent to one known process through a pidfd, named by their <csignal> constants
// (SIGSTOP, SIGCONT, SIGKILL), since their numbers differ between systems.
#include "Platform/ProcessQueries.h"

namespace platform {

// Sends the signal to that very process; returns 0, or the errno of the failure. A pid that
// now belongs to another process (its start time differs), or whose start time was never
// known, or that has ended (a zombie not yet reaped), counts as gone: ESRCH, and nothing is
// signalled. Never signals a process group or
// every process (pid 0 and below), the first process, or the calling process itself: those
// are refused with EPERM, as a failed delivery.
int sendSignal(const ProcessIdentity& process, int signal);

} // namespace platform
