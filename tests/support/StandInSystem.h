#pragma once
// A system where systemd looks booted and /usr/bin holds stand-in programs, for a process that
// enters a private mount namespace of its own. In a stand-in folder, bin is the upper layer of
// an overlay over /usr/bin (stand-in programs, or whiteouts that hide one) and work is the
// overlay's work folder.
#include "tests/support/SystemctlStandIn.h"

#include <string>

// Empties folder and makes its bin and work folders; returns bin, where the stand-ins go.
std::string makeStandInFolders(const std::string& folder);

// Enters a new private mount namespace, mounts a tmpfs on /run/systemd with its system folder
// (what marks systemd as running), lays folder's overlay over /usr/bin and binds systemctl's
// stand-in over /usr/bin/systemctl (after the overlay, which would hide it). False on failure.
bool enterStandInSystem(const std::string& folder, const SystemctlStandIn& systemctl);
