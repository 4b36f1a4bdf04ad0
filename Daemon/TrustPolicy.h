#pragma once
// What the flags of an executable's record vouch for, in one place, for every decision that
// asks: the order a writer is judged in and the order an ancestor is judged in, side by side.
// The two differ on purpose: a program from an application store is trusted as a writer but
// not as an ancestor; a baseline program is trusted as an ancestor even when graylisted, but
// as a writer only on the system's own program's terms. A record that could not be classified
// (none) trusts nothing.
#include "Daemon/Binary.h"

namespace trust_policy {

// A writer whose files are never tested, judged in this order: whitelisted; the system's
// own, unless graylisted or started by an untrusted program; from an application store; in
// the baseline, on the same terms as the system's own; approved.
bool trustsWriter(const Binary* binary, bool startedByUntrustedProgram);

// An ancestor that is not made the untrusted one of its descendants (and the image a process
// ran before an exec), judged in this order: the system's own and not graylisted;
// whitelisted; in the baseline; approved. The application-store flag is not consulted.
bool trustsAncestor(const Binary* binary);

// Whether anything vouches for the file itself (any of the system's own, application store,
// baseline, approved, whitelisted, graylisted or not): otherwise its processes are counted
// together as one offender. A record of no file is no shared executable either.
bool vouchesForFile(const Binary& binary);

} // namespace trust_policy
