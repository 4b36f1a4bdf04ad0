#pragma once
// A filesystem of a chosen kind (ext4, xfs, btrfs), made in a file and attached to a loop
// device that the kernel lets go of once nothing uses it any more: the test's descriptor closed
// and the filesystem unmounted (or its mount namespace ended). Made before a DaemonHarness
// hides the host's /dev; mounted afterwards, inside the harness's private mount namespace, so
// nothing of it reaches the host's mounts. Needs root.
#include "tests/support/TempDirectory.h"

#include <string>

class LoopFilesystem {
public:
    LoopFilesystem(const std::string& type, unsigned megabytes);
    ~LoopFilesystem();
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;

    // Mounts it at the folder (made when missing); false, with the cause in error(), on failure.
    bool mount(const std::string& mountPoint);
    // What went wrong.
    const std::string& error() const { return error_; }

private:
    TempDirectory imageFolder_;
    std::string type_;
    int device_ = -1; // the loop device, open
    std::string mountPoint_;
    std::string error_;
};
