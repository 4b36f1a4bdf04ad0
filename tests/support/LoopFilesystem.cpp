#include "tests/support/LoopFilesystem.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The smallest size each mkfs accepts, with room for the tests' documents.
constexpr off_t imageSize = off_t{320} << 20;

} // namespace

LoopFilesystem::LoopFilesystem(const std::string& type, const std::string& mountPoint)
    : image_(mountPoint + ".img"), mountPoint_(mountPoint)
{
    std::filesystem::create_directories(mountPoint_);
    {
        std::ofstream image(image_, std::ios::binary | std::ios::trunc);
    }
    if (truncate(image_.c_str(), imageSize) != 0) {
        failure_ = "cannot make the image " + image_;
        return;
    }
    const std::string quiet = " >/dev/null 2>&1";
    const std::string make = type == "xfs"     ? "mkfs.xfs -q -f "
                             : type == "btrfs" ? "mkfs.btrfs -q -f "
                                               : "mkfs.ext4 -q -F ";
    if (std::system((make + "'" + image_ + "'" + quiet).c_str()) != 0) {
        failure_ = make + "failed (is its package installed?)";
        return;
    }
    if (std::system(("mount -o loop -t " + type + " '" + image_ + "' '" + mountPoint_ + "'" + quiet).c_str()) != 0) {
        failure_ = "mount -o loop failed";
        return;
    }
    mounted_ = true;
}

LoopFilesystem::~LoopFilesystem()
{
    if (mounted_) {
        umount2(mountPoint_.c_str(), MNT_DETACH); // the loop device is freed with its last mount
    }
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
}
