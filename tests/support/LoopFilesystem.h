#pragma once
// A filesystem of a given type made in a sparse file and loop-mounted at a folder, for tests
// that need ext4, xfs or btrfs whatever the machine's own disk is. Mount it only inside a
// private mount namespace (enterPrivateMountNamespace): the mount then never reaches the host,
// and its loop device is freed when it is unmounted (or the namespace ends).
#include <string>

class LoopFilesystem {
public:
    // type: "ext4", "xfs" or "btrfs"; the image lies beside the mount point.
    LoopFilesystem(const std::string& type, const std::string& mountPoint);
    ~LoopFilesystem();
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;

    // Whether it is mounted; when not, why.
    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }
    const std::string& path() const { return mountPoint_; }

private:
    std::string image_;
    std::string mountPoint_;
    bool mounted_ = false;
    std::string failure_;
};
