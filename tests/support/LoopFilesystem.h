#pragma once
// A filesystem of a given type made in a sparse file and attached to a loop device, for tests
// that need ext4, xfs or btrfs whatever the machine's own disk is. Mount it only inside a
// private mount namespace (enterPrivateMountNamespace, or a DaemonHarness's): the mount then
// never reaches the host, and its loop device is freed once it is unmounted (or the namespace
// ends) and this object is gone.
#include "tests/support/TempDirectory.h"

#include <memory>
#include <string>

class LoopFilesystem {
public:
    // type: "ext4", "xfs" or "btrfs"; made and mounted at once, the image beside the mount point.
    LoopFilesystem(const std::string& type, const std::string& mountPoint);
    // Made now, while the host's /dev is in view, and mounted later with mount(): a
    // DaemonHarness hides the host's /dev (its loop devices with it) from what comes after it.
    explicit LoopFilesystem(const std::string& type);
    ~LoopFilesystem();
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;

    // Mounts it at the folder (made when missing); false, with the cause in failure(), when it cannot.
    bool mount(const std::string& mountPoint);

    // Whether it is mounted; when not, why.
    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }
    const std::string& path() const { return mountPoint_; }
    // The file the filesystem is made in: what it holds is what reached the disk.
    const std::string& image() const { return image_; }

private:
    // Makes the filesystem in the image and attaches the loop device; false with failure_ set.
    bool make(const std::string& type, const std::string& image);

    std::unique_ptr<TempDirectory> imageFolder_; // for an image not beside its mount point
    std::string type_;
    std::string image_;
    int device_ = -1; // the loop device, open
    std::string mountPoint_;
    bool mounted_ = false;
    std::string failure_;
};
